// The browser table.
#include "CoreModel/BrowserApps.hpp"

#include <array>

namespace corvel::BrowserApps {

namespace {

struct Entry {
    std::string_view id;
    Engine engine;
};

constexpr Engine webKit = Engine::webKit, chromium = Engine::chromium, gecko = Engine::gecko;

// Identifiers as the other desktop reports them, then as this one does: the desktop entry's
// name without ".desktop" (distribution packages and Flatpak), or the program's name when an
// app has no entry.
constexpr std::array<Entry, 40> exact{{
    {"com.apple.Safari", webKit},
    {"com.apple.SafariTechnologyPreview", webKit},
    {"org.mozilla.firefox", gecko},
    {"org.mozilla.firefoxdeveloperedition", gecko},
    {"org.mozilla.nightly", gecko},
    {"company.thebrowser.Browser", chromium},
    {"company.thebrowser.dia", chromium},
    {"org.chromium.Chromium", chromium},
    {"com.kagi.kagimacOS", webKit},
    {"com.duckduckgo.macos.browser", webKit},
    {"app.zen-browser.zen", gecko},
    {"io.gitlab.librewolf-community.librewolf", gecko},
    {"one.ablaze.floorp", gecko},
    {"net.waterfox.waterfox", gecko},
    {"firefox", gecko},
    {"firefox-esr", gecko},
    {"firefox-developer-edition", gecko},
    {"firefox-nightly", gecko},
    {"chromium", chromium},
    {"chromium-browser", chromium},
    {"google-chrome", chromium},
    {"google-chrome-beta", chromium},
    {"google-chrome-unstable", chromium},
    {"chrome", chromium},
    {"microsoft-edge", chromium},
    {"microsoft-edge-beta", chromium},
    {"microsoft-edge-dev", chromium},
    {"brave-browser", chromium},
    {"brave", chromium},
    {"vivaldi-stable", chromium},
    {"vivaldi", chromium},
    {"opera", chromium},
    {"librewolf", gecko},
    {"io.gitlab.librewolf-community", gecko},
    {"waterfox", gecko},
    {"floorp", gecko},
    {"epiphany", webKit},
    {"org.gnome.Epiphany", webKit},
    {"falkon", chromium},
    {"org.kde.falkon", chromium},
}};
constexpr std::array<std::string_view, 6> families{"com.google.Chrome", "com.microsoft.edgemac",
                                                   "com.brave.Browser", "com.vivaldi.Vivaldi",
                                                   "com.microsoft.Edge", "com.opera.Opera"};
constexpr std::string_view operaPrefix = "com.operasoftware.Opera";

} // namespace

std::optional<Engine> engine(std::string_view id) {
    for (const Entry& e : exact)
        if (id == e.id) return e.engine;
    for (std::string_view family : families) {
        if (id == family) return chromium;
        if (id.size() > family.size() && id.substr(0, family.size()) == family && id[family.size()] == '.')
            return chromium;
    }
    if (id.substr(0, operaPrefix.size()) == operaPrefix) return chromium;
    return std::nullopt;
}

bool isBrowser(std::string_view id) {
    return engine(id).has_value();
}

bool isBrowser(const std::optional<std::string>& bundleID) {
    return bundleID && isBrowser(std::string_view(*bundleID));
}

} // namespace corvel::BrowserApps
