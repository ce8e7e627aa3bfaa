// The browser table.
#include "CoreModel/BrowserApps.hpp"

#include <array>

namespace corvel::BrowserApps {

namespace {

// Identifiers as the other desktop reports them, then as this one does: the desktop entry's
// name without ".desktop" (distribution packages and Flatpak), or the program's name when an
// app has no entry.
constexpr std::array<std::string_view, 40> exact{
    "com.apple.Safari",       "com.apple.SafariTechnologyPreview",
    "org.mozilla.firefox",    "org.mozilla.firefoxdeveloperedition",
    "org.mozilla.nightly",    "company.thebrowser.Browser",
    "company.thebrowser.dia", "org.chromium.Chromium",
    "com.kagi.kagimacOS",     "com.duckduckgo.macos.browser",
    "app.zen-browser.zen",    "io.gitlab.librewolf-community.librewolf",
    "one.ablaze.floorp",      "net.waterfox.waterfox",
    "firefox",                "firefox-esr",
    "firefox-developer-edition", "firefox-nightly",
    "chromium",               "chromium-browser",
    "google-chrome",          "google-chrome-beta",
    "google-chrome-unstable", "chrome",
    "microsoft-edge",         "microsoft-edge-beta",
    "microsoft-edge-dev",     "brave-browser",
    "brave",                  "vivaldi-stable",
    "vivaldi",                "opera",
    "librewolf",              "io.gitlab.librewolf-community",
    "waterfox",               "floorp",
    "epiphany",               "org.gnome.Epiphany",
    "falkon",                 "org.kde.falkon",
};
constexpr std::array<std::string_view, 6> families{"com.google.Chrome", "com.microsoft.edgemac",
                                                   "com.brave.Browser", "com.vivaldi.Vivaldi",
                                                   "com.microsoft.Edge", "com.opera.Opera"};
constexpr std::string_view operaPrefix = "com.operasoftware.Opera";

} // namespace

bool isBrowser(std::string_view id) {
    for (std::string_view e : exact)
        if (id == e) return true;
    for (std::string_view family : families) {
        if (id == family) return true;
        if (id.size() > family.size() && id.substr(0, family.size()) == family && id[family.size()] == '.')
            return true;
    }
    return id.substr(0, operaPrefix.size()) == operaPrefix;
}

bool isBrowser(const std::optional<std::string>& bundleID) {
    return bundleID && isBrowser(std::string_view(*bundleID));
}

} // namespace corvel::BrowserApps
