// Deterministic fonts and measurement for tests and headless runs: every character is half the
// font size wide, a line is 1.25 sizes high, and only the fonts a test installs resolve by name.
#pragma once

#include "Platform/FontResolver.hpp"
#include "Platform/TextMeasurer.hpp"
#include "Support/Text.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvel {

class SimulatedTextMeasurer final : public TextMeasurer {
  public:
    static constexpr double advancePerSize = 0.5;
    static constexpr double lineHeightPerSize = 1.25;

    Size measure(std::string_view text, const Font& font) override;
    double wrappedHeight(std::string_view text, const Font& font, double width, double firstLineIndent,
                         double lineSpacing) override;
    // Lines the wrapped text takes (the same rule as wrappedHeight).
    static int wrappedLines(std::string_view text, double size, double width, double firstLineIndent);
};

class SimulatedFontResolver final : public FontResolver {
  public:
    static constexpr const char* systemFamily = "System UI";
    static constexpr const char* monospacedFamily = "System Mono";

    // Names are matched without regard to case; a name "Family-Style" resolves to "Family".
    void install(std::string name) { installed_.insert(std::move(name)); }
    std::optional<Font> named(std::string_view name, double size) override;
    // Font matching substitutes `family` for `name` (case-insensitive) once told so.
    void alias(std::string name, std::string family) { aliases_[text::lowercased(name)] = std::move(family); }
    std::optional<Font> matched(std::string_view name, double size) override;
    Font system(double size) override { return Font{systemFamily, size, false, false}; }
    Font monospacedSystem(double size) override { return Font{monospacedFamily, size, true, false}; }
    // Installs the file's stem as a name.
    void registerFontFile(const std::filesystem::path& file) override;
    const std::vector<std::filesystem::path>& registeredFiles() const { return registered_; }

  private:
    std::set<std::string> installed_;
    std::map<std::string, std::string> aliases_;
    std::vector<std::filesystem::path> registered_;
};

} // namespace corvel
