// The identifiers of the meeting app whose chat editor hides its text from accessibility: as the
// other desktop reports it, and as this one does (the desktop entry of the native package and of
// the Flatpak, or the program's name when no entry is known). Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::ZoomApps {

bool isZoom(std::string_view identifier);
bool isZoom(const std::optional<std::string>& identifier);

} // namespace corvel::ZoomApps
