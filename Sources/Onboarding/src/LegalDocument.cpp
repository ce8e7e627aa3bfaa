#include "Onboarding/LegalDocument.hpp"

#include "Support/AppInfo.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace corvel {

namespace {

// Splits at every single line separator (LF, CR, VT, FF, NEL, LS, PS); CR LF gives an empty line.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const char32_t c = text::nextScalar(text, i);
        if (text::isNewline(c)) {
            out.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    out.push_back(std::move(current));
    return out;
}

// Horizontal white space only; the lines hold no line breaks any more.
std::string trimLine(std::string_view s) { return text::trimmed(s); }

bool isRule(const std::string& line, char c) {
    return !line.empty() && line.find_first_not_of(c) == std::string::npos;
}

} // namespace

std::vector<LegalBlock> LegalBlock::parse(std::string_view input) {
    static constexpr std::string_view bullet = "\u2022 ";
    const auto all = lines(input);
    std::vector<LegalBlock> out;
    size_t i = 0;
    while (i < all.size()) {
        const std::string line = trimLine(all[i]);
        if (line.empty()) {
            ++i;
            continue;
        }
        const std::string next = i + 1 < all.size() ? trimLine(all[i + 1]) : std::string();
        LegalBlock block{AppInfo::makeUUID(), Kind::paragraph, line};
        if (isRule(next, '=')) {
            block.kind = Kind::title;
            i += 2;
        } else if (isRule(next, '-')) {
            block.kind = Kind::heading;
            i += 2;
        } else if (text::startsWith(line, bullet)) {
            block.kind = Kind::bullet;
            block.text = line.substr(bullet.size());
            ++i;
        } else {
            ++i;
        }
        out.push_back(std::move(block));
    }
    return out;
}

bool LegalDocument::isAcceptableName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

LegalDocument LegalDocument::load(const std::filesystem::path& resourceDirectory, std::string_view name) {
    if (!isAcceptableName(name)) return LegalDocument{{}, true};
    std::string bytes;
    try {
        bytes = readFile(resourceDirectory / (std::string(name) + ".txt"));
    } catch (...) {
        return LegalDocument{{}, true};
    }
    if (!text::isValidUtf8(bytes)) return LegalDocument{{}, true};
    return LegalDocument{LegalBlock::parse(bytes), false};
}

LegalDocument LegalDocument::bundled(std::string_view name) { return load(Resources::directory(), name); }

namespace Resources {

std::filesystem::path directory() {
    if (const char* env = std::getenv("CORVEL_RESOURCES_DIR"); env && *env) return env;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = exe.parent_path() / "resources";
        if (std::filesystem::is_directory(beside, ec)) return beside;
        const auto shared = exe.parent_path().parent_path() / "share" / "velmarin";
        if (std::filesystem::is_directory(shared, ec)) return shared;
    }
    return "/usr/share/velmarin";
}

} // namespace Resources
} // namespace corvel
