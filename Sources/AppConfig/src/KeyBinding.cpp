#include "AppConfig/KeyBinding.hpp"

#include "Support/Json.hpp"
#include "Support/KeyCombination.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace corvel {
namespace {

// ANSI key positions and what they are shown as.
constexpr std::array<std::pair<uint16_t, std::string_view>, 50> keyNames{{
    {0, "A"},      {1, "S"},  {2, "D"},  {3, "F"},  {4, "H"},  {5, "G"},  {6, "Z"},  {7, "X"},  {8, "C"},
    {9, "V"},      {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {31, "O"},
    {32, "U"},     {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"}, {18, "1"},
    {19, "2"},     {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"}, {29, "0"},
    {49, "Space"}, {36, "Return"}, {48, "Tab"}, {51, "Backspace"}, {53, "Esc"}, {43, ","}, {47, "."}, {44, "/"}, {41, ";"},
    {39, "'"},     {33, "["}, {30, "]"}, {27, "-"}, {24, "="},
}};

} // namespace

std::optional<std::string_view> KeyBinding::keyName(uint16_t code) {
    for (const auto& [k, name] : keyNames)
        if (k == code) return name;
    return std::nullopt;
}

std::string KeyBinding::displayString() const {
    const KeyModifiers held{(modifiers & control) != 0, (modifiers & option) != 0, (modifiers & shift) != 0,
                            (modifiers & command) != 0};
    if (auto name = keyName(keyCode)) return keyCombinationText(held, *name);
    return keyCombinationText(held, "key" + std::to_string(keyCode));
}

std::string KeyBinding::toJson() const {
    nlohmann::json j{{"keyCode", keyCode}, {"modifiers", modifiers}};
    return j.dump();
}

std::optional<KeyBinding> KeyBinding::fromJson(std::string_view text) {
    auto parsed = jsonutil::parseOrNothing(text);
    if (!parsed) return std::nullopt;
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return std::nullopt;
    auto code = j.find("keyCode");
    auto mods = j.find("modifiers");
    if (code == j.end() || mods == j.end()) return std::nullopt;
    if (!code->is_number_unsigned() || !mods->is_number_unsigned()) return std::nullopt;
    uint64_t rawCode = code->get<uint64_t>();
    if (rawCode > std::numeric_limits<uint16_t>::max()) return std::nullopt;
    // Taken as stored: masking belongs to recording a binding, not to reading one back.
    KeyBinding binding;
    binding.keyCode = static_cast<uint16_t>(rawCode);
    binding.modifiers = mods->get<uint64_t>();
    return binding;
}

} // namespace corvel
