// Conversions between UTF-8 and the legacy character sets some data files are written in (older
// dictionaries: ISO-8859-2, KOI8-R, windows-1251 ...), on ICU's converters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::charset {

// Whether the name denotes UTF-8 ("UTF-8", "utf8", empty counts as UTF-8).
bool isUtf8(std::string_view charsetName);
// The text in the character set; nothing when the set is unknown or cannot hold a character.
std::optional<std::string> fromUtf8(std::string_view utf8, std::string_view charsetName);
// The text decoded from the character set; nothing when the set is unknown or a byte is invalid.
std::optional<std::string> toUtf8(std::string_view bytes, std::string_view charsetName);

} // namespace corvel::charset
