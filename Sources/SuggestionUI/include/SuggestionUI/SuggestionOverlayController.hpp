// The ghost text: the suggestion in grey right after the caret of another app's field, or a
// spelling correction in orange with the misspelled word underlined, in click-through panels that
// never take focus. Chooses size and position per host app, keeps the ghost inside the field and
// the screen, wraps long suggestions, skips redraws when nothing changed, and carries the
// position-calibration mode with its report. Main thread only.
#pragma once

#include "CoreModel/TypedRun.hpp"
#include "Platform/FontResolver.hpp"
#include "Platform/Panel.hpp"
#include "Platform/TextMeasurer.hpp"
#include "SuggestionUI/HostProfiles.hpp"
#include "SuggestionUI/ScreenGeometry.hpp"
#include "Support/MainQueue.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvel {

class SuggestionOverlayController {
  public:
    using HostProfile = corvel::HostProfile;
    using FontSizing = corvel::FontSizing;
    using VerticalNudge = corvel::VerticalNudge;
    using HorizontalNudge = corvel::HorizontalNudge;

    enum class Style { suggestion, correction };

    // One show() call. Rectangles are top-left screen coordinates, as other apps report them.
    struct ShowArgs {
        std::string text;
        Rect rect; // the caret
        std::optional<double> fontSize;
        std::optional<std::string> fontName;
        Style style = Style::suggestion;
        bool caretFromMarker = false;
        std::optional<Rect> fieldFrame;
        bool insideWebContent = false;
        std::optional<std::string> hostAppBundleID;
        // Corrections only: the misspelled word and the text between its end and the caret.
        std::optional<std::string> misspelledWord;
        std::optional<std::string> textAfterWord;
        bool hasTextAfterCaret = false;
        // Where the caret line's text starts (right of a line-number border or padding): the
        // lines a long ghost wraps onto start there.
        std::optional<double> textLeft;
        // The caret's paragraph is centred or aligned right: a long ghost stays on the caret's line.
        bool centredOrRightAligned = false;
        // The typed text before the caret and its glyphs' box: the ghost is drawn at the size that
        // text is (in web content, and in other fields zoomed away from their reported size), and
        // in web content on its line.
        std::optional<TypedRun> typedRun;
        bool operator==(const ShowArgs&) const = default;
    };

    // The placement of the last drawn ghost, for the position report.
    struct CalibrationSample {
        std::optional<std::string> hostAppBundleID;
        std::optional<double> reportedSize;
        std::optional<std::string> reportedFont;
        std::string resolvedFamily;
        double drawnFontSize = 0;
        double caretHeight = 0;
        double lineBoxHeight = 0;
        bool insideWebContent = false;
        bool caretFromMarker = false;
        VerticalNudge profileVertical;
        HorizontalNudge profileHorizontal = HorizontalNudge::none;
        double appliedNudgeY = 0;
        double appliedNudgeX = 0;
        bool operator==(const CalibrationSample&) const = default;
    };

    struct Dependencies {
        PanelFactory& panels;
        TextMeasurer& measurer;
        FontResolver& fonts;
        ScreenSource screens;
        // Where a host app is installed (for the fonts it ships); nothing when unknown.
        std::function<std::optional<std::filesystem::path>(const std::string& bundleID)> applicationDirectory;
        const Clock* clock = nullptr; // wall time of the transition log lines; the system clock by default
    };

    static const Color suggestionColor;
    static const Color correctionColor;
    static const Color calibrationBackground;
    // Below this much room beside the caret a suggestion is not drawn.
    static constexpr double minimumRoom = 24;
    static constexpr double underlineHeight = 2;
    static constexpr double calibrationFontSize = 11;

    // The diagnostics sink; while it is empty no diagnostic text is built.
    static std::function<void(std::string_view)> debugLog;

    explicit SuggestionOverlayController(Dependencies dependencies);
    ~SuggestionOverlayController();
    SuggestionOverlayController(const SuggestionOverlayController&) = delete;
    SuggestionOverlayController& operator=(const SuggestionOverlayController&) = delete;

    void show(const ShowArgs& args);
    void hide();
    // The ghost or the correction underline is on screen (the calibration readout does not count).
    bool isVisible() const;

    // --- Position calibration -------------------------------------------------------------------
    bool calibrationEnabled() const { return calibrationEnabled_; }
    void setCalibration(bool enabled);
    // Moves the ghost of the host last drawn by (dx, dy) points, x to the right, y upwards.
    void nudgeCalibration(double dx, double dy);
    // The offset dialed for the host of the last drawn ghost. Offsets are kept per host (and web
    // flag), so a report never credits one app with the correction dialed in another.
    Point calibrationOffset() const;
    Point calibrationOffset(const std::optional<std::string>& hostAppBundleID, bool insideWebContent) const;
    bool calibrationHasSample() const { return lastSample_.has_value(); }
    const std::optional<CalibrationSample>& lastSample() const { return lastSample_; }
    std::optional<std::string> calibrationEmailBody(const std::optional<std::string>& appName) const;
    static std::string calibrationReportBody(const CalibrationSample& sample, Point offset,
                                             const std::optional<std::string>& appName);
    static std::string describe(const VerticalNudge& nudge);
    static std::string describe(HorizontalNudge nudge);

    // --- Fonts ------------------------------------------------------------------------------------
    Font ghostFont(const std::optional<std::string>& reportedName, double size,
                   const std::optional<std::string>& hostAppBundleID);

    // The panels, for the app's diagnostics and for tests.
    const Panel& ghostPanel() const { return *panel_; }
    const Panel& underlinePanel() const { return *underlinePanel_; }
    const Panel& calibrationPanel() const { return *calibrationPanel_; }

  private:
    struct RenderKey;
    struct Placement;

    void hideIfNothingDrawn();
    // The typed run whose glyphs' box may give the ghost's size (and in a page its line).
    static const TypedRun* typedRunToMeasure(const ShowArgs& args, const HostProfile& profile);
    void registerBundledFontsIfNeeded(const std::optional<std::string>& reportedName,
                                      const std::optional<std::string>& hostAppBundleID);
    void repaintForCalibration();
    void showCalibrationReadout(const Rect& ghostFrame);
    void logTransition(std::string_view event, const std::string& detail) const;
    void setGhostText(PanelText text);

    Dependencies deps_;
    std::unique_ptr<Panel> panel_;
    std::unique_ptr<Panel> underlinePanel_;
    std::unique_ptr<Panel> calibrationPanel_;
    std::unique_ptr<RenderKey> lastRenderKey_;
    bool calibrationEnabled_ = false;
    std::map<std::pair<std::string, bool>, Point> calibrationOffsets_;
    std::optional<ShowArgs> lastShowArgs_;
    std::optional<CalibrationSample> lastSample_;
    std::set<std::string> registeredFontHosts_;
};

} // namespace corvel
