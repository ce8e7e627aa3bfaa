// The meeting app's identifiers.
#include "CoreModel/ZoomApps.hpp"

#include <array>

namespace corvel::ZoomApps {

namespace {

// Exact, case-sensitive: "Zoom.desktop" is the native package's entry, "us.zoom.Zoom" the
// Flatpak's, "zoom" the program (/opt/zoom/zoom) and its window class.
constexpr std::array<std::string_view, 4> identifiers{"us.zoom.xos", "Zoom", "zoom", "us.zoom.Zoom"};

} // namespace

bool isZoom(std::string_view identifier) {
    for (std::string_view id : identifiers)
        if (identifier == id) return true;
    return false;
}

bool isZoom(const std::optional<std::string>& identifier) {
    return identifier && isZoom(std::string_view(*identifier));
}

} // namespace corvel::ZoomApps
