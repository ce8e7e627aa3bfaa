// Decides whether a focused text element is prose, a search field or a browser's address bar,
// from what the element reports about itself and never from its text. Pure; any thread.
#pragma once

#include "CoreModel/FieldKind.hpp"

#include <optional>
#include <set>
#include <string>

namespace corvel {

struct FieldIdentity {
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    std::optional<std::string> identifier;
    std::optional<std::string> bundleID;
    std::optional<bool> isInsideWebContent;
    bool operator==(const FieldIdentity&) const = default;
};

namespace FieldClassifier {

// A browser's own (non-web) text fields are address bars; the browsers are those of BrowserApps.
// Identifiers that mark an address bar in any app.
const std::set<std::string, std::less<>>& addressBarIdentifiers();

FieldKind kind(const FieldIdentity& identity);

} // namespace FieldClassifier
} // namespace corvel
