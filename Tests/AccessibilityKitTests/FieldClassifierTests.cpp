#include "AccessibilityKit/FieldClassifier.hpp"

#include <gtest/gtest.h>

using namespace corvel;

namespace {
struct ClassifyCase {
    const char* name;
    FieldIdentity identity;
    FieldKind expected;
};
constexpr std::nullopt_t none = std::nullopt;
} // namespace

TEST(FieldClassifier, RulesApplyInOrder) {
    const ClassifyCase cases[] = {
        {"browser toolbar field outside web",
         {"AXTextField", none, none, "com.apple.Safari", false},
         FieldKind::browserAddress},
        {"browser toolbar combo outside web",
         {"AXComboBox", none, none, "com.apple.Safari", false},
         FieldKind::browserAddress},
        {"browser field, web status unknown",
         {"AXTextField", none, none, "com.apple.Safari", none},
         FieldKind::prose},
        {"browser field, unknown, search subrole",
         {"AXTextField", "AXSearchField", none, "com.apple.Safari", none},
         FieldKind::search},
        {"address identifier wins anywhere",
         {"AXTextArea", none, "urlbar-input", "org.example.Editor", true},
         FieldKind::browserAddress},
        {"other address identifier",
         {none, none, "WEB_BROWSER_ADDRESS_AND_SEARCH_FIELD", none, none},
         FieldKind::browserAddress},
        {"web page search box",
         {"AXTextField", "AXSearchField", none, "com.google.Chrome", true},
         FieldKind::search},
        {"web page text area", {"AXTextArea", none, none, "com.google.Chrome", true}, FieldKind::prose},
        {"native combo box", {"AXComboBox", none, none, "org.example.Mail", false}, FieldKind::search},
        {"web combo box", {"AXComboBox", none, none, "org.example.Mail", true}, FieldKind::prose},
        {"combo box, status unknown", {"AXComboBox", none, none, "org.example.Mail", none}, FieldKind::prose},
        {"toolbar search in browser is an address bar",
         {"AXTextField", "AXSearchField", none, "org.mozilla.firefox", false},
         FieldKind::browserAddress},
        {"all absent", {}, FieldKind::prose},
        {"a channel of a browser family (one browser table for every rule)",
         {"AXTextField", none, none, "com.google.Chrome.dev", false},
         FieldKind::browserAddress},
        {"a browser's desktop entry on this desktop",
         {"AXTextField", none, none, "firefox-esr", false},
         FieldKind::browserAddress},
        {"a Flatpak browser's entry with its channel",
         {"AXTextField", none, none, "com.microsoft.Edge.beta", false},
         FieldKind::browserAddress},
        {"an editor's desktop entry",
         {"AXTextField", none, none, "org.xfce.mousepad", false},
         FieldKind::prose},
        {"only a prefix of a browser id",
         {"AXTextField", none, none, "com.google.Chromecast", false},
         FieldKind::prose},
        {"subrole compared with its case",
         {"AXTextField", "AXSEARCHFIELD", none, none, none},
         FieldKind::prose},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FieldClassifier::kind(c.identity), c.expected) << c.name;
}

TEST(FieldClassifier, TablesHoldTheListedEntries) {
    EXPECT_EQ(FieldClassifier::addressBarIdentifiers().size(), 2u);
    // The browsers come from the one browser table, channels and the Opera family included.
    for (const char* id : {"com.operasoftware.Opera", "com.google.Chrome.canary", "net.waterfox.waterfox"})
        EXPECT_EQ(FieldClassifier::kind({"AXTextField", std::nullopt, std::nullopt, std::string(id), false}),
                  FieldKind::browserAddress)
            << id;
    EXPECT_EQ(FieldClassifier::kind({"AXTextField", std::nullopt, std::nullopt, std::string("com.brave.BrowserX"), false}),
              FieldKind::prose);
}
