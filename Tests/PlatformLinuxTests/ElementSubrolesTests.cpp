#include "PlatformLinux/ElementSubroles.hpp"

#include <gtest/gtest.h>

using namespace corvel;

namespace {

TEST(ElementSubroles, SearchBoxesOfPagesAndToolkitsAreSearchFields) {
    struct Case {
        const char* name;
        elementsubroles::Description description;
        std::optional<std::string> subrole;
    };
    const Case cases[] = {
        // <input type="search"> in Firefox and Chromium: no ARIA role, only the input type.
        {"input type search", {"", "search", ""}, "AXSearchField"},
        {"role searchbox", {"searchbox", "", ""}, "AXSearchField"},
        {"role searchbox among others", {"searchbox combobox", "", ""}, "AXSearchField"},
        {"extended role search", {"", "", "search"}, "AXSearchField"},
        {"extended role search box", {"", "", "Search Box"}, "AXSearchField"},
        {"landmark main", {"main", "", ""}, "AXLandmarkMain"},
        {"landmark navigation", {"navigation", "", ""}, "AXLandmarkNavigation"},
        // Other input types and plain fields stay without a subrole (prose).
        {"input type text", {"", "text", ""}, std::nullopt},
        {"input type email", {"", "email", ""}, std::nullopt},
        {"textarea", {"", "", ""}, std::nullopt},
        {"other extended role", {"", "", "terminal"}, std::nullopt},
        {"a role that only contains the word", {"searchboxes", "", ""}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(elementsubroles::subrole(c.description), c.subrole) << c.name;
}

} // namespace
