// Offsets at the accessibility boundary: toolkits count text positions either in code points (the
// ATK-based ones) or in UTF-16 units (Qt); the rest of the program speaks UTF-16 only. The unit is
// told apart per element from what the element itself answers, never from the toolkit's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel::textunits {

enum class OffsetUnit { unknown, scalars, utf16 };

// The unit a text whose toolkit length is `toolkitLength` counts in; unknown while the text has no
// character outside the Basic Multilingual Plane (both units agree there) or the length fits neither.
OffsetUnit detect(int64_t toolkitLength, std::string_view text);

// The UTF-16 offset of toolkit offset `toolkitOffset`, given the element's text from its start up
// to at least that offset (`prefix`, as the toolkit returned it).
int64_t toUtf16(OffsetUnit unit, int64_t toolkitOffset, std::string_view prefix);

// The toolkit offset of UTF-16 offset `utf16Offset`, given the text from the start up to at least
// that offset. An offset inside a surrogate pair counts the whole character.
int64_t fromUtf16(OffsetUnit unit, int64_t utf16Offset, std::string_view prefix);

// The length argument of an insertion request: ATK-based toolkits read it as bytes, Qt as UTF-16
// units (and truncates or pads to it).
int64_t insertionLength(OffsetUnit unit, std::string_view text);

// Font sizes: toolkits report them in points. Qt 5 draws a point size at the X resource "Xft.dpi"
// when it is set and else at the screen's physical resolution, in whole pixels; the others draw
// at 96 dots per inch unless the desktop says otherwise to them alone.
struct FontResolution {
    double qtFiveDotsPerInch = 96;
};
// "Xft.dpi" from the X resource string (RESOURCE_MANAGER), when it holds a usable value.
std::optional<double> xftDotsPerInch(std::string_view resources);
// The resolution Qt 5 sizes fonts at, from the resources and the screen's size in pixels and mm.
FontResolution fontResolution(std::string_view resources, int screenWidthPixels, int screenWidthMillimetres);
// The pixel size of a font of `points`, drawn by a Qt 5 app or another.
double fontPixels(double points, bool qtFive, const FontResolution& resolution);

} // namespace corvel::textunits
