// Offsets at the accessibility boundary: toolkits count text positions either in code points (the
// ATK-based ones) or in UTF-16 units (Qt); the rest of the program speaks UTF-16 only. Gecko counts
// UTF-16 units too, but hands its text over with a U+FEFF after every character outside the Basic
// Multilingual Plane, so that its code points line up with its offsets: that padding is no part of
// the text. The unit is told apart per element from what the element itself answers; the
// toolkit's name gives it beforehand only where the toolkit fixes it (Qt's strings and Gecko's
// are UTF-16), so a read of a part of a long text needs no look at the text before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::textunits {

enum class OffsetUnit { unknown, scalars, utf16, paddedUtf16 };

// Whether offsets in `unit` are UTF-16 offsets of the text as the app means it.
inline bool countsUtf16(OffsetUnit unit) {
    return unit == OffsetUnit::utf16 || unit == OffsetUnit::paddedUtf16;
}

// The unit a toolkit fixes for all its elements, from its name ("Qt", "Gecko"; Qt apps may give
// none); unknown for the rest, whose elements tell by their text.
OffsetUnit toolkitUnit(std::string_view toolkitName);

// `text` as a padding toolkit handed it over, without its padding: every U+FEFF right after a
// character outside the BMP, and a leading one when the text was read from an offset past the
// start (it pads the character before). Any other U+FEFF is the app's own.
std::string withoutPadding(std::string_view text, bool readFromTheStart);

// The unit a text whose toolkit length is `toolkitLength` counts in; unknown while the text has no
// character outside the Basic Multilingual Plane (both units agree there) or the length fits neither.
OffsetUnit detect(int64_t toolkitLength, std::string_view text);

// The UTF-16 offset of toolkit offset `toolkitOffset`, given the element's text from its start up
// to at least that offset (`prefix`, as the toolkit returned it).
int64_t toUtf16(OffsetUnit unit, int64_t toolkitOffset, std::string_view prefix);

// The toolkit offset of UTF-16 offset `utf16Offset`, given the text from the start up to at least
// that offset. An offset inside a surrogate pair counts the whole character.
int64_t fromUtf16(OffsetUnit unit, int64_t utf16Offset, std::string_view prefix);

// In an element that counts UTF-16 units, `around` is its text for the two units from `at - 1` to
// `at + 1` as the toolkit handed it over (padding kept): whether `at` falls inside one character,
// which is when the first of the two units begins a character outside the BMP. (After a padding
// toolkit's text has lost its padding, the two units after a character outside the BMP would look
// like the next one.)
bool insideCharacter(std::string_view around);

// The length argument of an insertion request: ATK-based toolkits (Gecko among them) read it as
// bytes, Qt as UTF-16 units (and truncates or pads to it).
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
