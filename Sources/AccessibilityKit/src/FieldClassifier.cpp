#include "AccessibilityKit/FieldClassifier.hpp"

#include "CoreModel/BrowserApps.hpp"

namespace corvel::FieldClassifier {

const std::set<std::string, std::less<>>& addressBarIdentifiers() {
    static const std::set<std::string, std::less<>> ids{"WEB_BROWSER_ADDRESS_AND_SEARCH_FIELD",
                                                        "urlbar-input"};
    return ids;
}

FieldKind kind(const FieldIdentity& f) {
    if (f.identifier && addressBarIdentifiers().count(*f.identifier)) return FieldKind::browserAddress;
    const bool outsideWeb = f.isInsideWebContent.has_value() && !*f.isInsideWebContent;
    if (outsideWeb && BrowserApps::isBrowser(f.bundleID)) return FieldKind::browserAddress;
    if (f.subrole == "AXSearchField") return FieldKind::search;
    if (f.role == "AXComboBox" && outsideWeb) return FieldKind::search;
    return FieldKind::prose;
}

} // namespace corvel::FieldClassifier
