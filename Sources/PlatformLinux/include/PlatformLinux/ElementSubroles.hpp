// The subrole of an AT-SPI element from what it says of itself beyond its role: web content names
// landmarks and search boxes in its "xml-roles" object attribute, browsers mark an
// <input type="search"> with "text-input-type", and a toolkit with a role of its own for search
// entries names it in the role name of an extended role.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::elementsubroles {

struct Description {
    std::string_view xmlRoles;       // the "xml-roles" attribute, empty when absent
    std::string_view textInputType;  // the "text-input-type" attribute, empty when absent
    std::string_view extendedRole;   // the role name of an extended role, empty otherwise
};

std::optional<std::string> subrole(const Description& d);

} // namespace corvel::elementsubroles
