#include "OverlayFixture.hpp"

#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace corvel;
using namespace corvel::testing;

TEST(HostProfiles, GhostSizesFollowTheRowsAndStayLegible) {
    struct Case {
        const char* host;
        bool web;
        std::optional<double> reported;
        double caret;
        double expected;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases{
        {"org.example.Notes", false, std::nullopt, 4, 13.5}, // no usable caret, no size
        {"org.example.Notes", false, 60, 3, 48},
        {"org.example.Notes", false, 6, 3, 9},
        {"com.microsoft.Word", false, 12, 14, 12},        // ratio 1.17: the reported size
        {"com.microsoft.Word", false, 12, 28, 28 / 1.42}, // zoomed to 200 %
        {"com.microsoft.Word", false, 12, 10.5, 9},       // ratio 0.875: 7.4, clamped
        {"com.microsoft.Word", false, 12, 10.8, 12},      // ratio 0.9 exactly
        {"com.microsoft.Word", false, 12, 21, 12},        // ratio 1.75 exactly
        {"com.apple.Safari", true, 16, 40, 16},
        {"com.apple.Safari", true, std::nullopt, 24, 15},
        // Pages in this desktop's browsers: the size they report, 16 px, whatever the line's
        // height (a 19 px box for a line of normal height, 24 px for one of 1.5), unless the box
        // is far larger than that size allows (the page is zoomed to 200 %).
        {"firefox-esr", true, 16, 19, 16},
        {"chromium", true, 16, 19, 16},
        {"firefox-esr", true, 16, 24, 16},
        {"org.mozilla.firefox", true, 16, 19, 16}, // a Flatpak build
        {"chromium", true, 16, 38, 38 / 1.2},
        {"firefox-esr", true, std::nullopt, 24, 20},
        {"org.example.Notes", false, nan, 20, 16}, // a size that is not a number is none
        {"org.example.Notes", false, -3, 20, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " caret " + std::to_string(c.caret));
        EXPECT_NEAR(hostprofiles::ghostFontSize(c.reported, c.caret, c.web, std::string(c.host)), c.expected,
                    1e-9);
    }
}

TEST(HostProfiles, ProfilesByHostAndWebFlag) {
    using hostprofiles::defaultProfile;
    using hostprofiles::profile;
    // The rows of the other desktop's browsers stay as data; their pages draw here as this
    // desktop's browsers report them.
    EXPECT_EQ(hostprofiles::profileEntry("com.google.Chrome.canary")->fontSizing,
              FontSizing::deriveFromCaret(1.125, 1.6));
    EXPECT_EQ(hostprofiles::profileEntry("org.mozilla.firefoxdeveloperedition")->fontSizing,
              FontSizing::deriveFromCaret(1.375, 1.6));
    EXPECT_EQ(profile("com.google.Chrome.canary", true), hostprofiles::desktopBrowserPage());
    EXPECT_EQ(profile("com.apple.Safari", true).fontSizing, FontSizing::reportedElseCaret(1.6));
    // A browser's own fields (the address bar) are ordinary fields.
    EXPECT_EQ(profile("com.google.Chrome", false), defaultProfile(false));
    // Row 1 needs the exact identifier.
    EXPECT_FALSE(hostprofiles::isBrowserHost(std::string("com.apple.Safari.beta")));
    EXPECT_EQ(profile("com.apple.Safari.beta", true), defaultProfile(true));
    EXPECT_EQ(profile("com.hnc.Discord.ptb", false).fontFallback, "AvenirNext-Regular");
    EXPECT_EQ(profile("com.microsoft.Outlook", false).bundledFontDirectory, "Contents/Resources/DFonts");
    // Apps without a row, and fields with no known app, get the default of their web flag.
    EXPECT_EQ(profile("org.example.Notes", true).fontSizing, FontSizing::reportedElseCaret(1.6));
    EXPECT_EQ(profile("org.example.Notes", false).fontSizing, FontSizing::reportedUnlessZoomed(1.25));
    EXPECT_EQ(profile(std::nullopt, false), defaultProfile(false));
    EXPECT_EQ(profile(std::nullopt, true), defaultProfile(true));
    EXPECT_FALSE(hostprofiles::isBrowserHost(std::nullopt));
}

TEST_F(OverlayFixture, GhostFontsFallBackByNameHostAndSystem) {
    fonts.install("Inter-Regular");
    EXPECT_EQ(overlay->ghostFont("Inter-Regular", 14, "org.example.Notes").family, "Inter");
    EXPECT_EQ(overlay->ghostFont(" GG Sans\n", 14, "com.hnc.Discord").family,
              SimulatedFontResolver::systemFamily);
    fonts.install("AvenirNext-Regular");
    EXPECT_EQ(overlay->ghostFont(" GG Sans\n", 14, "org.example.Chat").family, "AvenirNext");
    EXPECT_EQ(overlay->ghostFont("Lucida", 14, "com.apple.mail").family, SimulatedFontResolver::systemFamily);
    fonts.install("Helvetica");
    EXPECT_EQ(overlay->ghostFont("Lucida", 14, "com.apple.mail"), (Font{"Helvetica", 14}));
    EXPECT_EQ(overlay->ghostFont("Lucida", 14, "org.example.Notes"), fonts.system(14));
    EXPECT_EQ(overlay->ghostFont(std::nullopt, 14, std::nullopt), fonts.system(14));
}

TEST_F(OverlayFixture, GhostFontNamesLoseScintillasMarkerAndTheGenericMonospaceIsTheFixedFont) {
    fonts.install("DejaVu Sans Mono");
    struct Case {
        const char* reported;
        Font expected;
    };
    const std::vector<Case> cases{
        {"!Monospace", fonts.monospacedSystem(13)},
        {"monospace", fonts.monospacedSystem(13)},
        {" ! DejaVu Sans Mono", Font{"DejaVu Sans Mono", 13}},
        {"!", fonts.system(13)},
        {"Mono!space", fonts.system(13)},
        // Qt apps quote the family.
        {"\"Monospace\"", fonts.monospacedSystem(13)},
        {" '\"DejaVu Sans Mono\"' ", Font{"DejaVu Sans Mono", 13}},
        {"\"", fonts.system(13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(overlay->ghostFont(std::string(c.reported), 13, "geany"), c.expected);
    }
    // KDE's editor reports no font and draws in the fixed-width one.
    EXPECT_EQ(overlay->ghostFont(std::nullopt, 13, "org.kde.kwrite"), fonts.monospacedSystem(13));
    EXPECT_EQ(overlay->ghostFont(std::nullopt, 13, "org.example.Notes"), fonts.system(13));
}

// A web engine that names a generic family draws in the font the desktop's font matching gives
// for it (Evolution's plain-text body: "-webkit-monospace").
TEST_F(OverlayFixture, AGenericFamilyAWebEngineNamesIsTheFontMatchingGivesForIt) {
    fonts.alias("monospace", "DejaVu Sans Mono");
    fonts.alias("sans-serif", "DejaVu Sans");
    fonts.alias("serif", "DejaVu Serif");
    fonts.alias("cursive", "Z003");
    const std::vector<std::pair<const char*, const char*>> cases{
        {"-webkit-monospace", "DejaVu Sans Mono"}, {"monospace", "DejaVu Sans Mono"},
        {"-webkit-sans-serif", "DejaVu Sans"},     {"-webkit-serif", "DejaVu Serif"},
        {"serif", "DejaVu Serif"},                 {"cursive", "Z003"},
        // A generic name matching gives nothing for: the desktop's font.
        {"-webkit-fantasy", SimulatedFontResolver::systemFamily},
    };
    for (const auto& [reported, family] : cases) {
        SCOPED_TRACE(reported);
        EXPECT_EQ(overlay->ghostFont(std::string(reported), 13, "evolution").family, family);
    }
    // KDE's editor reports no font and draws in the desktop's fixed-width one, whatever matching says.
    EXPECT_EQ(overlay->ghostFont(std::nullopt, 13, "org.kde.kwrite"), fonts.monospacedSystem(13));
}

TEST_F(OverlayFixture, GhostFontOfAFamilyThatIsNotInstalledIsTheOneFontMatchingGivesTheApp) {
    fonts.alias("Times New Roman", "Liberation Serif");
    EXPECT_EQ(overlay->ghostFont("\"Times New Roman\"", 16, "focuswriter"), (Font{"Liberation Serif", 16}));
    EXPECT_EQ(overlay->ghostFont("Times New Roman", 16, std::nullopt), (Font{"Liberation Serif", 16}));
    // An installed family, and a host's own fallback, come before matching.
    fonts.install("Times New Roman");
    EXPECT_EQ(overlay->ghostFont("Times New Roman", 16, std::nullopt).family, "Times New Roman");
    fonts.install("Helvetica");
    fonts.alias("Lucida", "DejaVu Sans");
    EXPECT_EQ(overlay->ghostFont("Lucida", 14, "com.apple.mail"), (Font{"Helvetica", 14}));
    EXPECT_EQ(overlay->ghostFont("Lucida", 14, "org.example.Notes"), (Font{"DejaVu Sans", 14}));
}

TEST(HostProfiles, GeckoAndChromiumPagesFollowTheReportedSizeAtTheCharactersEdge) {
    using hostprofiles::defaultProfile;
    using hostprofiles::profile;
    const HostProfile chrome = hostprofiles::desktopBrowserPage();
    const HostProfile firefox = hostprofiles::desktopBrowserPage();
    struct Case {
        const char* host;
        HostProfile inWeb;
    };
    const std::vector<Case> cases{
        {"firefox", firefox},          {"firefox-esr", firefox},       {"org.mozilla.firefox", firefox},
        {"chromium", chrome},          {"chromium-browser", chrome},   {"google-chrome", chrome},
        {"org.chromium.Chromium", chrome}, {"epiphany", defaultProfile(true)}, {"org.example.Notes", defaultProfile(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(profile(std::string(c.host), true), c.inWeb);
        // The browser's own fields (its address bar) are ordinary fields.
        EXPECT_EQ(profile(std::string(c.host), false), defaultProfile(false));
    }
    EXPECT_TRUE(hostprofiles::isBrowserHost(std::string("firefox-esr")));
    EXPECT_TRUE(hostprofiles::isBrowserHost(std::string("google-chrome")));
    EXPECT_FALSE(hostprofiles::isBrowserHost(std::string("org.example.Notes")));
}

TEST(HostProfiles, TheSizeDrawnIsTheReportedOneScaledByTheGlyphsBoxAgainstTheTextAtIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double reported, atReported, box;
        std::optional<double> expected;
    };
    const std::vector<Case> cases{
        {"as reported", 16, 120, 120, 16},
        {"a page zoomed to 125 %", 14, 100, 125, 17.5},
        {"Gecko's 11 points for 14 pixels", 44.0 / 3, 132, 126, 14},
        {"a page zoomed to 50 %", 16, 200, 100, 9},
        {"clamped to the legible range", 40, 100, 200, 48},
        {"a box too narrow to tell", 14, 30, 20, std::nullopt},
        {"a text too short to tell", 14, 20, 30, std::nullopt},
        {"a box beyond any zoom", 14, 30, 300, std::nullopt},
        {"a box far too small", 14, 300, 30, std::nullopt},
        {"not a number", 14, nan, 100, std::nullopt},
        {"no size", 0, 100, 100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = hostprofiles::sizeFromGlyphBoxes(c.reported, c.atReported, c.box);
        ASSERT_EQ(size.has_value(), c.expected.has_value());
        if (size) {
            EXPECT_NEAR(*size, *c.expected, 1e-9);
        }
    }
}

TEST(HostProfiles, WebEnginesGenericFamilyNamesAreKnownWithOrWithoutTheirPrefix) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"-webkit-monospace", "monospace"}, {"-WEBKIT-Sans-Serif", "sans-serif"}, {" -webkit-serif ", "serif"},
        {"monospace", "monospace"},         {"cursive", "cursive"},               {"fantasy", "fantasy"},
        {"system-ui", "system-ui"},         {"DejaVu Sans", std::nullopt},         {"-webkit-", std::nullopt},
        {"-webkit-DejaVu Sans", std::nullopt}, {"monospaced", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& [name, generic] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(hostprofiles::genericFamily(name), generic);
    }
}

TEST(OverlayFonts, AHostsBundledFontsAreRegisteredOnceAndOnlyPlainFontFiles) {
    namespace fs = std::filesystem;
    const fs::path app = fs::temp_directory_path() / ("velmarin-fonts-" + std::to_string(::getpid()));
    const fs::path dir = app / "Contents/Resources/DFonts";
    fs::create_directories(dir);
    for (const char* name : {"a.ttf", "B.OTF", "c.ttc", "notes.txt"})
        std::ofstream(dir / name) << "x";
    fs::create_directory(dir / "sub.ttf");
    fs::create_symlink("/etc/hostname", dir / "link.ttf");

    SimulatedPanelFactory panels;
    SimulatedTextMeasurer measurer;
    SimulatedFontResolver fonts;
    int lookups = 0;
    SuggestionOverlayController overlay({panels, measurer, fonts, [] { return std::vector<Screen>{}; },
                                         [&](const std::string& id) -> std::optional<fs::path> {
                                             ++lookups;
                                             return id == "com.microsoft.Outlook" ? std::optional(app)
                                                                                  : std::nullopt;
                                         },
                                         nullptr});
    SuggestionOverlayController::ShowArgs args;
    args.text = "hello";
    args.rect = {10, 10, 2, 20};
    args.hostAppBundleID = "com.microsoft.Outlook";
    overlay.show(args); // no reported font name: nothing is registered yet
    EXPECT_TRUE(fonts.registeredFiles().empty());
    args.fontName = "Aptos";
    overlay.show(args);
    std::vector<std::string> names;
    for (const auto& f : fonts.registeredFiles())
        names.push_back(f.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.OTF", "a.ttf", "c.ttc"}));

    std::ofstream(dir / "later.ttf") << "x";
    args.text = "hello there";
    overlay.show(args);
    EXPECT_EQ(fonts.registeredFiles().size(), 3u);
    args.hostAppBundleID = "org.example.Notes"; // no font folder in its profile
    overlay.show(args);
    EXPECT_EQ(lookups, 1);
    fs::remove_all(app);
}
