// Fonts by name, and the fonts a host app ships in its own folder. Sizes are in screen units
// (the unit of every rectangle the program exchanges), not typographic points.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

struct Font {
    std::string family; // the resolved family; empty when the desktop cannot name it
    double size = 13;
    bool monospaced = false;
    bool bold = false;
    bool operator==(const Font&) const = default;
};

class FontResolver {
  public:
    virtual ~FontResolver() = default;
    // The installed font with that family or full name (for example "Inter" or "Inter-Regular")
    // at the size; nothing when none is installed under that name.
    virtual std::optional<Font> named(std::string_view name, double size) = 0;
    // The font the desktop's font matching (fontconfig) substitutes for that name, as the app that
    // named it gets: "Times New Roman" a metric-compatible serif, a generic name the desktop's
    // choice. Nothing when the name is empty or matching gives no family.
    virtual std::optional<Font> matched(std::string_view name, double size) = 0;
    virtual Font system(double size) = 0;
    virtual Font monospacedSystem(double size) = 0;
    // Makes the fonts in one font file (ttf, otf, ttc) resolvable by name for the rest of this
    // process run; a file that is not a font is ignored.
    virtual void registerFontFile(const std::filesystem::path& file) = 0;
};

} // namespace corvel
