#include "SuggestionUI/HostProfiles.hpp"

#include "CoreModel/BrowserApps.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>

namespace corvel {

double FontSizing::ghostSize(std::optional<double> reported, double caretHeight) const {
    // A size that is not a positive finite number is no report at all.
    if (reported && !(std::isfinite(*reported) && *reported > 0)) reported.reset();
    if (!(caretHeight > hostprofiles::unusableCaretHeight) || !std::isfinite(caretHeight))
        return reported ? hostprofiles::clampToLegibleRange(*reported) : hostprofiles::defaultGhostSize;
    const double caretSize = caretHeight / fallbackDivisor;
    if (!reported) return hostprofiles::clampToLegibleRange(caretSize);
    switch (kind) {
    case Kind::reportedUnlessZoomed: {
        const double ratio = caretHeight / *reported;
        return hostprofiles::clampToLegibleRange(ratio >= 0.9 && ratio <= 1.75 ? *reported : caretSize);
    }
    case Kind::reportedElseCaret:
        return hostprofiles::clampToLegibleRange(*reported);
    case Kind::deriveFromCaret:
        return hostprofiles::clampToLegibleRange(caretHeight / deriveDivisor);
    }
    return hostprofiles::clampToLegibleRange(*reported);
}

namespace hostprofiles {

double clampToLegibleRange(double size) {
    return std::max(minimumGhostSize, std::min(size, maximumGhostSize));
}

std::optional<double> sizeFromGlyphBoxes(double reported, double widthAtReported, double boxWidth) {
    // Boxes come in whole pixels: below this width a pixel is more than 4 % of it.
    constexpr double shortestWidth = 24;
    // Pages zoom from 30 % to 500 %; a size more than that far from the reported one is a box
    // that is not the text's.
    constexpr double smallestScale = 0.3, largestScale = 5;
    if (!(std::isfinite(reported) && reported > 0 && std::isfinite(widthAtReported) &&
          widthAtReported >= shortestWidth && std::isfinite(boxWidth) && boxWidth >= shortestWidth))
        return std::nullopt;
    const double scale = boxWidth / widthAtReported;
    if (scale < smallestScale || scale > largestScale) return std::nullopt;
    return clampToLegibleRange(reported * scale);
}

std::optional<std::string> genericFamily(std::string_view name) {
    std::string key = text::lowercased(text::trimmed(name));
    if (text::startsWith(key, "-webkit-")) key.erase(0, 8);
    for (const char* generic : {"monospace", "sans-serif", "serif", "cursive", "fantasy", "system-ui"})
        if (key == generic) return key;
    return std::nullopt;
}

namespace {

struct Row {
    const char* bundleID;
    bool prefix;
    HostProfile profile;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"com.apple.Safari",
         false,
         {FontSizing::reportedElseCaret(1.6), VerticalNudge::none(), HorizontalNudge::webCaret, {}, {}}},
        {"com.google.Chrome",
         true,
         {FontSizing::deriveFromCaret(1.125, 1.6),
          VerticalNudge::measuredLeading(),
          HorizontalNudge::webCaret,
          {},
          {}}},
        {"org.mozilla.firefox",
         true,
         {FontSizing::deriveFromCaret(1.375, 1.6),
          VerticalNudge::measuredLeading(),
          HorizontalNudge::webCaret,
          {},
          {}}},
        {"com.microsoft.Word",
         false,
         {FontSizing::reportedUnlessZoomed(1.42),
          VerticalNudge::measuredLeading(),
          HorizontalNudge::none,
          {},
          {}}},
        {"com.microsoft.Outlook",
         false,
         {FontSizing::deriveFromCaret(1.22, 1.6),
          VerticalNudge::fraction(-0.03),
          HorizontalNudge::none,
          {},
          "Contents/Resources/DFonts"}},
        {"com.apple.mail",
         false,
         {FontSizing::reportedElseCaret(1.08),
          VerticalNudge::none(),
          HorizontalNudge::none,
          "Helvetica",
          {}}},
        {"com.tinyspeck.slackmacgap",
         false,
         {FontSizing::reportedUnlessZoomed(1.25),
          VerticalNudge::fraction(-0.07),
          HorizontalNudge::none,
          {},
          {}}},
        // KDE's text editor reports no font; it draws in the desktop's fixed-width font.
        {"org.kde.kwrite",
         false,
         {FontSizing::reportedUnlessZoomed(1.25), VerticalNudge::none(), HorizontalNudge::none, "monospace", {}}},
        {"org.kde.kate",
         false,
         {FontSizing::reportedUnlessZoomed(1.25), VerticalNudge::none(), HorizontalNudge::none, "monospace", {}}},
        {"com.hnc.Discord",
         true,
         {FontSizing::deriveFromCaret(1.375, 1.25),
          VerticalNudge::none(),
          HorizontalNudge::none,
          "AvenirNext-Regular",
          {}}},
    };
    return table;
}

} // namespace

std::optional<HostProfile> profileEntry(std::string_view bundleID) {
    for (const Row& row : rows()) {
        if (row.prefix ? text::startsWith(bundleID, row.bundleID) : bundleID == row.bundleID)
            return row.profile;
    }
    return std::nullopt;
}

bool isBrowserHost(const std::optional<std::string>& id) {
    return BrowserApps::isBrowser(id);
}

HostProfile defaultProfile(bool insideWebContent) {
    HostProfile p;
    p.fontSizing =
        insideWebContent ? FontSizing::reportedElseCaret(1.6) : FontSizing::reportedUnlessZoomed(1.25);
    return p;
}

HostProfile desktopBrowserPage() {
    // Gecko and Chromium on this desktop report a page's font size as drawn (CSS pixels) and the
    // caret as the character's box, whose left edge is where the glyphs start. The size is kept
    // unless the box disagrees with it (the page is zoomed, and the reported size is not); a box
    // is about 1.2 times the size of the font drawn in it.
    return {FontSizing::reportedUnlessZoomed(1.2), VerticalNudge::measuredLeading(), HorizontalNudge::none, {}, {}};
}

HostProfile profile(const std::optional<std::string>& bundleID, bool insideWebContent) {
    if (!bundleID) return defaultProfile(insideWebContent);
    if (auto engine = BrowserApps::engine(*bundleID)) {
        // The browser's own fields (its address bar) are ordinary fields.
        if (!insideWebContent) return defaultProfile(false);
        // Gecko and Chromium report pages here as they draw them, under whichever identifier
        // (a Flatpak build is "org.mozilla.firefox" here too): the rows of those browsers describe
        // the other desktop's reports.
        if (*engine != BrowserApps::Engine::webKit) return desktopBrowserPage();
        return profileEntry(*bundleID).value_or(defaultProfile(true));
    }
    return profileEntry(*bundleID).value_or(defaultProfile(insideWebContent));
}

double ghostFontSize(std::optional<double> reported, double caretHeight, bool insideWebContent,
                     const std::optional<std::string>& hostAppBundleID) {
    return profile(hostAppBundleID, insideWebContent).fontSizing.ghostSize(reported, caretHeight);
}

} // namespace hostprofiles
} // namespace corvel
