#include "Platform/SimulatedText.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {

Size SimulatedTextMeasurer::measure(std::string_view value, const Font& font) {
    return {static_cast<double>(text::graphemeCount(value)) * font.size * advancePerSize,
            font.size * lineHeightPerSize};
}

int SimulatedTextMeasurer::wrappedLines(std::string_view value, double size, double width,
                                        double firstLineIndent) {
    const double advance = size * advancePerSize;
    int lines = 1;
    double used = firstLineIndent;
    bool lineHasWord = false;
    for (const std::string& word : text::split(value, ' ')) {
        double w = static_cast<double>(text::graphemeCount(word)) * advance;
        double needed = (lineHasWord ? advance : 0) + w;
        if (lineHasWord && used + needed > width) {
            ++lines;
            used = w;
        } else {
            used += needed;
        }
        lineHasWord = true;
    }
    return lines;
}

double SimulatedTextMeasurer::wrappedHeight(std::string_view value, const Font& font, double width,
                                            double firstLineIndent, double lineSpacing) {
    int lines = wrappedLines(value, font.size, width, firstLineIndent);
    return lines * font.size * lineHeightPerSize + (lines - 1) * lineSpacing;
}

std::optional<Font> SimulatedFontResolver::named(std::string_view name, double size) {
    std::string wanted = text::lowercased(name);
    for (const auto& n : installed_) {
        if (text::lowercased(n) != wanted) continue;
        std::string family = n.substr(0, n.find('-'));
        return Font{family, size, false, false};
    }
    return std::nullopt;
}

std::optional<Font> SimulatedFontResolver::matched(std::string_view name, double size) {
    auto it = aliases_.find(text::lowercased(name));
    if (it == aliases_.end()) return std::nullopt;
    return Font{it->second, size, false, false};
}

void SimulatedFontResolver::registerFontFile(const std::filesystem::path& file) {
    registered_.push_back(file);
    install(file.stem().string());
}

} // namespace corvel
