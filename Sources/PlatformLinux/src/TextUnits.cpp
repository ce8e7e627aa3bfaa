#include "PlatformLinux/TextUnits.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace corvel::textunits {

OffsetUnit toolkitUnit(std::string_view toolkitName) {
    const std::string lower = text::lowercased(toolkitName);
    if (lower == "gecko") return OffsetUnit::paddedUtf16;
    if (lower.empty() || lower.find("qt") != std::string::npos) return OffsetUnit::utf16;
    return OffsetUnit::unknown;
}

std::string withoutPadding(std::string_view text, bool readFromTheStart) {
    constexpr std::string_view padding = "\xEF\xBB\xBF"; // U+FEFF
    if (text.find(padding) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    if (!readFromTheStart && text.substr(0, padding.size()) == padding) i = padding.size();
    while (i < text.size()) {
        const size_t at = i;
        const char32_t c = text::nextScalar(text, i);
        out.append(text.substr(at, i - at));
        if (c > 0xFFFF && text.substr(i, padding.size()) == padding) i += padding.size();
    }
    return out;
}

OffsetUnit detect(int64_t toolkitLength, std::string_view text) {
    const auto utf16 = static_cast<int64_t>(text::utf16Length(text));
    const auto scalars = static_cast<int64_t>(text::scalarCount(text));
    if (utf16 == scalars) return OffsetUnit::unknown;
    if (toolkitLength == utf16) return OffsetUnit::utf16;
    if (toolkitLength == scalars) return OffsetUnit::scalars;
    return OffsetUnit::unknown;
}

int64_t toUtf16(OffsetUnit unit, int64_t toolkitOffset, std::string_view prefix) {
    if (toolkitOffset <= 0) return 0;
    if (unit != OffsetUnit::scalars) return toolkitOffset;
    // Count UTF-16 units over the first `toolkitOffset` code points.
    int64_t units = 0, seen = 0;
    size_t i = 0;
    while (i < prefix.size() && seen < toolkitOffset) {
        char32_t c = text::nextScalar(prefix, i);
        units += c > 0xFFFF ? 2 : 1;
        ++seen;
    }
    // A prefix shorter than asked: the rest is beyond the text; keep the offset's excess as is.
    return units + (toolkitOffset - seen);
}

int64_t fromUtf16(OffsetUnit unit, int64_t utf16Offset, std::string_view prefix) {
    if (utf16Offset <= 0) return 0;
    if (unit != OffsetUnit::scalars) return utf16Offset;
    int64_t units = 0, scalars = 0;
    size_t i = 0;
    while (i < prefix.size() && units < utf16Offset) {
        char32_t c = text::nextScalar(prefix, i);
        units += c > 0xFFFF ? 2 : 1;
        ++scalars;
    }
    return scalars + std::max<int64_t>(0, utf16Offset - units);
}

bool insideCharacter(std::string_view around) {
    if (around.empty()) return false;
    size_t i = 0;
    return text::nextScalar(around, i) > 0xFFFF;
}

int64_t insertionLength(OffsetUnit unit, std::string_view text) {
    if (unit == OffsetUnit::scalars || unit == OffsetUnit::paddedUtf16) return static_cast<int64_t>(text.size());
    return static_cast<int64_t>(text::utf16Length(text));
}

std::optional<double> xftDotsPerInch(std::string_view resources) {
    for (std::string_view line : text::split(resources, '\n')) {
        line = text::trimmedView(line);
        if (!text::startsWith(line, "Xft.dpi:")) continue;
        const std::string value = text::trimmed(std::string(line.substr(8)));
        char* end = nullptr;
        const double dpi = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || !std::isfinite(dpi) || dpi < 24 || dpi > 1200) return std::nullopt;
        return dpi;
    }
    return std::nullopt;
}

FontResolution fontResolution(std::string_view resources, int screenWidthPixels, int screenWidthMillimetres) {
    FontResolution r;
    if (auto dpi = xftDotsPerInch(resources)) {
        r.qtFiveDotsPerInch = *dpi;
    } else if (screenWidthPixels > 0 && screenWidthMillimetres > 0) {
        const double physical = screenWidthPixels * 25.4 / screenWidthMillimetres;
        if (physical >= 24 && physical <= 1200) r.qtFiveDotsPerInch = physical;
    }
    return r;
}

double fontPixels(double points, bool qtFive, const FontResolution& resolution) {
    if (!qtFive) return points * 96.0 / 72.0;
    return std::round(points * resolution.qtFiveDotsPerInch / 72.0);
}

} // namespace corvel::textunits
