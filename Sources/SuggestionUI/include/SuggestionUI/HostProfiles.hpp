// Per-app rules for the ghost's font size and fine position. Apps report carets and fonts very
// differently (true sizes, sizes that ignore zoom, none at all; caret boxes on the text line or on
// the whole line box), so each known host has a row, and every other app a default that depends
// only on whether the field is web content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel {

struct FontSizing {
    enum class Kind {
        // The reported size, unless the caret height disagrees with it (the app is zoomed).
        reportedUnlessZoomed,
        // The reported size whenever there is one, else the caret height divided by the divisor.
        reportedElseCaret,
        // Always from the caret height: by deriveDivisor with a reported size, else fallbackDivisor.
        deriveFromCaret,
    };
    Kind kind = Kind::reportedUnlessZoomed;
    double fallbackDivisor = 1.25;
    double deriveDivisor = 0; // deriveFromCaret only

    static FontSizing reportedUnlessZoomed(double fallbackDivisor) {
        return {Kind::reportedUnlessZoomed, fallbackDivisor, 0};
    }
    static FontSizing reportedElseCaret(double fallbackDivisor) {
        return {Kind::reportedElseCaret, fallbackDivisor, 0};
    }
    static FontSizing deriveFromCaret(double deriveDivisor, double fallbackDivisor) {
        return {Kind::deriveFromCaret, fallbackDivisor, deriveDivisor};
    }
    bool operator==(const FontSizing&) const = default;

    // The ghost size for a reported size (absent when the field reports none) and a caret height;
    // always within the legible range.
    double ghostSize(std::optional<double> reported, double caretHeight) const;
};

// How far the ghost line moves up from the caret's bottom.
struct VerticalNudge {
    enum class Kind { fraction, none, measuredLeading };
    Kind kind = Kind::none;
    double value = 0; // fraction only: a multiple of the ghost size, negative moves down

    static VerticalNudge fraction(double f) { return {Kind::fraction, f}; }
    static VerticalNudge none() { return {Kind::none, 0}; }
    static VerticalNudge measuredLeading() { return {Kind::measuredLeading, 0}; }
    bool operator==(const VerticalNudge&) const = default;
};

enum class HorizontalNudge { none, webCaret };

struct HostProfile {
    FontSizing fontSizing;
    VerticalNudge verticalNudge;
    HorizontalNudge horizontalNudge = HorizontalNudge::none;
    std::optional<std::string> fontFallback;
    // Folder, relative to the host app's install location, whose fonts this process registers.
    std::optional<std::string> bundledFontDirectory;
    bool operator==(const HostProfile&) const = default;
};

namespace hostprofiles {

inline constexpr double defaultGhostSize = 13.5;
inline constexpr double minimumGhostSize = 9;
inline constexpr double maximumGhostSize = 48;
// A caret this high or lower carries no size information.
inline constexpr double unusableCaretHeight = 4;

double clampToLegibleRange(double size);
// The size a field draws its text at, from the width its glyphs' box spans against the width of
// the same text in the reported font at the reported size: a zoomed page reports the size it
// has unzoomed, and Gecko rounds sizes to whole points. Nothing when the text is too short to
// tell, or the two widths differ beyond any zoom; else within the legible range.
std::optional<double> sizeFromGlyphBoxes(double reported, double widthAtReported, double boxWidth);
// The generic family ("monospace", "sans-serif", "serif", "cursive", "fantasy", "system-ui") a
// web engine's name stands for, with or without its "-webkit-" prefix, in any case; nothing for
// any other name.
std::optional<std::string> genericFamily(std::string_view name);
// The built-in row of a host, when it has one.
std::optional<HostProfile> profileEntry(std::string_view bundleID);
bool isBrowserHost(const std::optional<std::string>& bundleID);
HostProfile defaultProfile(bool insideWebContent);
// A page in a Gecko or Chromium browser of this desktop (its identifiers have no row).
HostProfile desktopBrowserPage();
HostProfile profile(const std::optional<std::string>& bundleID, bool insideWebContent);
double ghostFontSize(std::optional<double> reported, double caretHeight, bool insideWebContent,
                     const std::optional<std::string>& hostAppBundleID);

} // namespace hostprofiles

} // namespace corvel
