#include "PlatformLinux/ElementSubroles.hpp"

#include "Support/Text.hpp"

namespace corvel::elementsubroles {

std::optional<std::string> subrole(const Description& d) {
    const std::string extended = text::lowercased(d.extendedRole);
    if (extended == "search" || extended == "search box" || extended == "searchbox") return "AXSearchField";
    // "xml-roles" may list several roles, the first the one the page gave.
    const std::string_view first = d.xmlRoles.substr(0, d.xmlRoles.find(' '));
    if (first == "main") return "AXLandmarkMain";
    if (first == "navigation") return "AXLandmarkNavigation";
    if (first == "searchbox" || d.textInputType == "search") return "AXSearchField";
    return std::nullopt;
}

} // namespace corvel::elementsubroles
