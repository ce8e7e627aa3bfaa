// The browser table.
#include "CoreModel/BrowserApps.hpp"

#include <array>

namespace corvel::BrowserApps {

namespace {

constexpr std::array<std::string_view, 14> exact{
    "com.apple.Safari",       "com.apple.SafariTechnologyPreview",
    "org.mozilla.firefox",    "org.mozilla.firefoxdeveloperedition",
    "org.mozilla.nightly",    "company.thebrowser.Browser",
    "company.thebrowser.dia", "org.chromium.Chromium",
    "com.kagi.kagimacOS",     "com.duckduckgo.macos.browser",
    "app.zen-browser.zen",    "io.gitlab.librewolf-community.librewolf",
    "one.ablaze.floorp",      "net.waterfox.waterfox",
};
constexpr std::array<std::string_view, 4> families{"com.google.Chrome", "com.microsoft.edgemac",
                                                   "com.brave.Browser", "com.vivaldi.Vivaldi"};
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
