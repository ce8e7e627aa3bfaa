#include "SuggestionUI/SuggestionOverlayController.hpp"

#include "Platform/ScreenCoordinates.hpp"
#include "Support/KeyCombination.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvel {

namespace {

// A reported font name as a family to look up: Scintilla-based editors (Geany) mark a Pango font
// name with a leading "!", and Qt apps may report a family in quotes ("\"Monospace\""); neither
// is part of the name.
std::string reportedFamily(std::string_view name) {
    std::string out = text::trimmed(std::string(name));
    for (;;) {
        if (!out.empty() && out.front() == '!') {
            out = text::trimmed(out.substr(1));
        } else if (out.size() >= 2 && (out.front() == '"' || out.front() == '\'') &&
                   out.back() == out.front()) {
            out = text::trimmed(out.substr(1, out.size() - 2));
        } else {
            return out;
        }
    }
}

// The keys that nudge the suggestion while calibrating, as the readout names them.
std::string calibrationKeys() {
    return keyCombinationText({.control = true, .alt = true}, "arrow keys");
}

constexpr double markerPadPerSize = 0.14;
constexpr double webNudgePerSize = 0.12;
constexpr double leadingLineFactor = 1.15;
// Outside web content, how far the size the typed text's glyphs give may differ from the size
// chosen without them before they are taken (an app's own zoom, a size it rounds).
constexpr double appSizeAgreement = 0.02;
constexpr double maximumLeadingNudge = 4;
constexpr double screenMargin = 8;
constexpr double fieldMargin = 4;
constexpr double enclosingSlack = 8;
// How close to the caret the right edge of an element that ends with its text lies.
constexpr double textEndSlack = 2;
constexpr double minimumFieldWidth = 40;
constexpr double minimumFieldHeight = 8;
constexpr double minimumFieldLinesToWrap = 1.9;
constexpr int maximumExtraLines = 3;
constexpr double readoutGap = 4;
constexpr double readoutMargin = 4;
// An underline must be wider than this to be seen as one (a narrower bar is a dot).
constexpr double minimumUnderlineWidth = 1;

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

std::string flag(bool b) {
    return b ? "true" : "false";
}

// Names other apps report (fonts, identifiers) go into log lines: one line each, bounded.
std::string loggable(const std::optional<std::string>& name) {
    if (!name) return "nil";
    std::string s = name->substr(0, 80);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

// The field, grown a little, holds the caret: the ghost may be kept inside it.
bool enclosesCaret(const Rect& field, const Rect& caret) {
    if (!(field.width >= minimumFieldWidth && field.height >= minimumFieldHeight)) return false;
    Rect grown{field.x - enclosingSlack, field.y - enclosingSlack, field.width + 2 * enclosingSlack,
               field.height + 2 * enclosingSlack};
    return grown.contains({caret.minX(), caret.midY()});
}

std::string withoutLeadingLineFeeds(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && s[i] == '\n')
        ++i;
    return s.substr(i);
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

PanelText ghostText(const std::string& display, const Font& font, const Color& color, const Rect& frame) {
    PanelText t;
    t.runs = {TextRun{display, false, std::nullopt}};
    t.font = font;
    t.color = color;
    t.frame = frame;
    return t;
}

} // namespace

const Color SuggestionOverlayController::suggestionColor = Color::white(0.5, 1.0);
const Color SuggestionOverlayController::correctionColor = Color{1.0, 149.0 / 255.0, 0.0, 0.95};
const Color SuggestionOverlayController::calibrationBackground = Color{0.0, 122.0 / 255.0, 1.0, 0.9};

std::function<void(std::string_view)> SuggestionOverlayController::debugLog;

struct SuggestionOverlayController::RenderKey {
    ShowArgs args; // with the display text in place of the text
    bool operator==(const RenderKey&) const = default;
};

SuggestionOverlayController::SuggestionOverlayController(Dependencies dependencies)
    : deps_(std::move(dependencies)), panel_(deps_.panels.makePanel({})),
      underlinePanel_(deps_.panels.makePanel({})), calibrationPanel_(deps_.panels.makePanel({})) {
    if (!deps_.clock) deps_.clock = &SystemClock::shared();
}

SuggestionOverlayController::~SuggestionOverlayController() = default;

bool SuggestionOverlayController::isVisible() const {
    return panel_->isVisible() || underlinePanel_->isVisible();
}

void SuggestionOverlayController::hideIfNothingDrawn() {
    if (!panel_->isVisible() && !underlinePanel_->isVisible()) hide();
}

void SuggestionOverlayController::hide() {
    if (panel_->isVisible()) logTransition("vanish", "");
    panel_->orderOut();
    underlinePanel_->orderOut();
    calibrationPanel_->orderOut();
    panel_->setContent(PanelContent{}); // the ghost panel holds only its text
    lastRenderKey_.reset();
    // A dismissed ghost stays dismissed: nothing may redraw it later at a caret that has moved on
    // (switching calibration on or off redraws only a ghost that is still up).
    lastShowArgs_.reset();
}

void SuggestionOverlayController::setGhostText(PanelText text) {
    PanelContent content;
    content.text = std::move(text);
    panel_->setContent(std::move(content));
}

void SuggestionOverlayController::show(const ShowArgs& args) {
    latencyMark("show");
    if (args.text.empty()) {
        hideIfNothingDrawn();
        return;
    }
    const std::string display = withoutLeadingLineFeeds(args.text);
    if (blank(display)) {
        hideIfNothingDrawn();
        return;
    }
    lastShowArgs_ = args;

    RenderKey key{args};
    key.args.text = display;
    if (lastRenderKey_ && *lastRenderKey_ == key && panel_->isVisible() && !calibrationEnabled_) return;
    lastRenderKey_ = std::make_unique<RenderKey>(key);

    const Rect& caret = args.rect;
    const Color color = args.style == Style::correction ? correctionColor : suggestionColor;

    // Font and size from the host's profile.
    const HostProfile profile = hostprofiles::profile(args.hostAppBundleID, args.insideWebContent);
    registerBundledFontsIfNeeded(args.fontName, args.hostAppBundleID);
    double size = profile.fontSizing.ghostSize(args.fontSize, caret.height);
    // A page's glyphs are drawn at its zoom, its reported size is not (and Gecko's is rounded to
    // whole points), and a mail program's body zooms so too: the typed text's box against the same
    // text at the reported size tells the size drawn, and in a page the middle of that box the line's.
    const TypedRun* typedRun = typedRunToMeasure(args, profile);
    if (typedRun) {
        auto widthAt = [&](double at) {
            return deps_.measurer.measure(typedRun->text, ghostFont(args.fontName, at, args.hostAppBundleID)).width;
        };
        // Hinted advances do not grow quite in proportion to the size: once more from the size found.
        std::optional<double> drawn = hostprofiles::sizeFromGlyphBoxes(*args.fontSize, widthAt(*args.fontSize),
                                                                       typedRun->box.width);
        if (drawn)
            if (auto again = hostprofiles::sizeFromGlyphBoxes(*drawn, widthAt(*drawn), typedRun->box.width))
                drawn = again;
        // Outside a page a size the glyphs confirm is kept (the app's zoom is what is looked for).
        if (drawn && !args.insideWebContent && std::fabs(*drawn / size - 1) <= appSizeAgreement) drawn.reset();
        if (drawn)
            size = *drawn;
        else
            typedRun = nullptr;
    }
    const Font font = ghostFont(args.fontName, size, args.hostAppBundleID);
    const Size natural = deps_.measurer.measure(display, font);
    const double naturalWidth = natural.width;
    const double lineHeight = natural.height;

    // Fine position.
    const double markerPad = args.caretFromMarker ? std::round(size * markerPadPerSize) : 0;
    const double webNudge = profile.horizontalNudge == HorizontalNudge::webCaret && !args.caretFromMarker
                                ? std::round(size * webNudgePerSize)
                                : 0;
    double verticalNudge = 0;
    switch (profile.verticalNudge.kind) {
    case VerticalNudge::Kind::fraction:
        verticalNudge = size * profile.verticalNudge.value;
        break;
    case VerticalNudge::Kind::none:
        break;
    case VerticalNudge::Kind::measuredLeading:
        verticalNudge = std::clamp((caret.height - leadingLineFactor * size) * 0.5, 0.0, maximumLeadingNudge);
        break;
    }
    // A web engine lays a line's glyphs out in the middle of their line box, and reports their
    // box as that line box or as the glyphs' own height: either way the ghost's line is centred
    // on it (the caret's box may be the line's whole height, or another element's).
    if (typedRun && args.insideWebContent) verticalNudge = caret.maxY() - (typedRun->box.midY() + lineHeight * 0.5);
    const double ghostX = args.caretFromMarker ? caret.maxX() - markerPad : caret.minX() - webNudge;
    const Point offset =
        calibrationEnabled_ ? calibrationOffset(args.hostAppBundleID, args.insideWebContent) : Point{0, 0};

    // Where the ghost must end: the screen's edge, or the field's when the field holds the caret.
    const std::vector<Screen> screens = deps_.screens ? deps_.screens() : std::vector<Screen>{};
    const Screen* screen = screengeometry::screenContaining(screens, {ghostX, caret.midY()});
    std::optional<double> limitX;
    if (screen) limitX = screen->frame.maxX() - screenMargin;
    // An element that ends where its text does (a spreadsheet's cell editor, a paragraph whose
    // text box was not found) grows with what is typed: its right edge is not where a ghost must stop.
    const bool frameEndsWithTheText = args.fieldFrame && !args.hasTextAfterCaret &&
                                      std::fabs(args.fieldFrame->maxX() - caret.minX()) <= textEndSlack;
    const bool fieldHoldsCaret =
        args.fieldFrame && !frameEndsWithTheText && enclosesCaret(*args.fieldFrame, caret);
    if (fieldHoldsCaret) {
        const double fieldLimit = args.fieldFrame->maxX() - fieldMargin;
        if (!limitX || fieldLimit < *limitX) limitX = fieldLimit;
    }

    enum class Layout { singleLineWithLimit, singleLineNatural, wrapped };
    Layout layout = Layout::singleLineNatural;
    double drawnWidth = naturalWidth;
    Rect frame;
    struct WrapLayout {
        double originX = 0, width = 0, indent = 0;
        int maxLines = 0;
    };
    std::optional<WrapLayout> wrap;

    if (args.style == Style::correction) {
        const bool hasWord = args.misspelledWord && !args.misspelledWord->empty();
        if (hasWord) {
            const double widthAfter = deps_.measurer.measure(args.textAfterWord.value_or(""), font).width;
            const double wordWidth = deps_.measurer.measure(*args.misspelledWord, font).width;
            const double x = ghostX - widthAfter - wordWidth;
            const Rect bar{x, caret.maxY() - underlineHeight, wordWidth, underlineHeight};
            if (wordWidth > minimumUnderlineWidth && isFinite(bar)) {
                PanelContent content;
                content.background = correctionColor;
                content.cornerRadius = 1;
                underlinePanel_->setContent(std::move(content));
                underlinePanel_->setFrame(bar); // the calibration offset does not move it
                underlinePanel_->orderFront();
            } else {
                underlinePanel_->orderOut();
            }
        } else {
            underlinePanel_->orderOut();
        }
        if (limitX) {
            if (*limitX - ghostX < naturalWidth) {
                panel_->orderOut();
                setGhostText(ghostText("", font, color, {}));
                if (debugLog) {
                    size_t wordLength = args.misspelledWord ? text::graphemeCount(*args.misspelledWord) : 0;
                    debugLog("overlay.show: correction underline-only wordLen=" + std::to_string(wordLength));
                }
                return;
            }
            layout = Layout::singleLineWithLimit;
        }
    } else {
        underlinePanel_->orderOut();
        if (limitX) {
            layout = Layout::singleLineWithLimit;
            // Lines that wrap start at the field's left, where a centred or right-aligned
            // paragraph's next line does not: its ghost stays on the caret's line.
            if (!args.hasTextAfterCaret && fieldHoldsCaret && !args.centredOrRightAligned) {
                const Rect& field = *args.fieldFrame;
                const double room = *limitX - ghostX;
                // The wrapped lines start where the field's text does, else a little inside the field.
                const double leftX =
                    args.textLeft && *args.textLeft >= field.minX() && *args.textLeft <= ghostX
                        ? *args.textLeft
                        : field.minX() + fieldMargin;
                const double column = (field.maxX() - fieldMargin) - leftX;
                const double below =
                    screen ? screen->frame.maxY() - caret.maxY() : field.maxY() - caret.maxY();
                if (naturalWidth > room && lineHeight > 0 && column >= minimumRoom && room < column &&
                    field.height >= minimumFieldLinesToWrap * lineHeight && lineHeight <= below) {
                    const int maxLines = 1 + static_cast<int>(std::min(std::floor(below / lineHeight),
                                                                       double(maximumExtraLines)));
                    const double indent = std::max(ghostX - leftX, 0.0);
                    const double spacing = std::max(caret.height - lineHeight, 0.0);
                    wrap = WrapLayout{leftX, column, indent, maxLines};
                    const double measured =
                        deps_.measurer.wrappedHeight(display, font, column, indent, spacing);
                    if (debugLog)
                        debugLog("overlay.wrap: caretBox=" + coordinateText(caret.height) + " fontLineH=" +
                                 coordinateText(lineHeight) + " extraSpacing=" + fixed(spacing, 1) +
                                 " measuredH=" + coordinateText(measured));
                    const double height =
                        std::min(lineHeight * maxLines + spacing * (maxLines - 1), std::ceil(measured));
                    PanelText t = ghostText(display, font, color, {0, 0, column, height});
                    t.maxLines = maxLines;
                    t.firstLineIndent = indent;
                    t.lineSpacing = spacing;
                    setGhostText(std::move(t));
                    // The first line sits on the caret's line, starting at the caret; the others run
                    // below it across the field's column.
                    frame = {leftX + offset.x, caret.maxY() - verticalNudge - offset.y - lineHeight, column,
                             height};
                    drawnWidth = column;
                    layout = Layout::wrapped;
                }
            }
        }
    }

    if (layout == Layout::singleLineWithLimit) {
        const double room = *limitX - ghostX;
        if (room < minimumRoom) {
            hide();
            return;
        }
        drawnWidth = std::min(naturalWidth, room);
    }
    if (layout != Layout::wrapped) {
        setGhostText(ghostText(display, font, color, {0, 0, drawnWidth, lineHeight}));
        // The bottom of the ghost's line box lies on the caret's bottom, moved up by the nudge.
        frame = {ghostX + offset.x, caret.maxY() - verticalNudge - offset.y - lineHeight, drawnWidth,
                 lineHeight};
    }

    std::string line;
    if (debugLog) {
        line = "overlay.show: displayLen=" + std::to_string(text::graphemeCount(display));
        line += " leading=" + std::string(display.front() == ' ' ? "space" : "glyph");
        line += " font=" + fixed(size, 1) + " sizedBy=" + (typedRun ? "glyphs" : "profile") + " typedRun=" +
                (args.typedRun ? std::to_string(text::utf16Length(args.typedRun->text)) + "@" + rectText(args.typedRun->box)
                               : std::string("nil")) +
                " ";
        line += "reportedSize=" + (args.fontSize ? fixed(*args.fontSize, 1) : std::string("nil")) + " ";
        line += "reportedFont=" + loggable(args.fontName);
        line += " resolvedFamily=" + (font.family.empty() ? std::string("?") : font.family) + " ";
        line += "caretGlobal=" + rectText(caret) + " ";
        line += "appKit=" + rectText(screengeometry::flippedToBottomLeft(caret, screens)) + " ";
        line += "fromMarker=" + flag(args.caretFromMarker) + " web=" + flag(args.insideWebContent) + " ";
        line += "host=" + loggable(args.hostAppBundleID) + " ";
        line += "nudge=" + coordinateText(markerPad) + " originX=" + coordinateText(ghostX) + " ";
        line += "field=" + (args.fieldFrame ? rectText(*args.fieldFrame) : std::string("nil"));
        line += " limitX=" + (limitX ? coordinateText(*limitX) : std::string("nil")) + " ";
        line += "labelW=" + coordinateText(drawnWidth) + " ";
        if (wrap)
            line += "wrap=lines≤" + std::to_string(wrap->maxLines) +
                    " indent=" + coordinateText(wrap->indent) + " col=" + coordinateText(wrap->width);
        else
            line += "wrap=no";
    }

    // A caret or field that is not a finite rectangle puts the ghost nowhere: draw nothing.
    if (!isFinite(frame)) {
        if (debugLog) debugLog(line);
        hide();
        return;
    }
    const bool wasVisible = panel_->isVisible();
    panel_->setFrame(frame);
    panel_->orderFront();
    if (!wasVisible) logTransition("appear", "len=" + std::to_string(text::graphemeCount(display)));
    if (debugLog) debugLog(line);

    CalibrationSample sample;
    sample.hostAppBundleID = args.hostAppBundleID;
    sample.reportedSize = args.fontSize;
    sample.reportedFont = args.fontName;
    sample.resolvedFamily = font.family.empty() ? "?" : font.family;
    sample.drawnFontSize = size;
    sample.caretHeight = caret.height;
    sample.lineBoxHeight = caret.height;
    sample.insideWebContent = args.insideWebContent;
    sample.caretFromMarker = args.caretFromMarker;
    sample.profileVertical = profile.verticalNudge;
    sample.profileHorizontal = profile.horizontalNudge;
    sample.appliedNudgeY = verticalNudge;
    sample.appliedNudgeX = webNudge;
    lastSample_ = sample;

    if (calibrationEnabled_) showCalibrationReadout(frame);
}

void SuggestionOverlayController::logTransition(std::string_view event, const std::string& detail) const {
    if (!debugLog) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->wallNow().time_since_epoch());
    std::string line = "overlay." + std::string(event) + ": t=" + std::to_string(ms.count() % 100000);
    if (!detail.empty()) line += " " + detail;
    debugLog(line);
}

const TypedRun* SuggestionOverlayController::typedRunToMeasure(const ShowArgs& args, const HostProfile& profile) {
    if (args.caretFromMarker || !args.typedRun || !args.fontSize) return nullptr;
    if (!(std::isfinite(*args.fontSize) && *args.fontSize > 0) || !isFinite(args.typedRun->box)) return nullptr;
    // A run read on another line than the caret's says nothing of it.
    if (args.typedRun->box.midY() < args.rect.minY() || args.typedRun->box.midY() > args.rect.maxY()) return nullptr;
    // Rows whose sizes come from the caret, or whose line moves by a share of the size, describe
    // engines that report otherwise.
    if (profile.fontSizing.kind == FontSizing::Kind::deriveFromCaret ||
        profile.verticalNudge.kind == VerticalNudge::Kind::fraction)
        return nullptr;
    return &*args.typedRun;
}

// --- Fonts ---------------------------------------------------------------------------------------

void SuggestionOverlayController::registerBundledFontsIfNeeded(const std::optional<std::string>& reportedName,
                                                               const std::optional<std::string>& host) {
    if (!reportedName || !host) return;
    const HostProfile profile = hostprofiles::profile(host, false);
    if (!profile.bundledFontDirectory) return;
    // Each host is tried once per run, whether or not the attempt finds anything.
    if (!registeredFontHosts_.insert(*host).second) return;
    if (!deps_.applicationDirectory) return;
    std::optional<std::filesystem::path> app = deps_.applicationDirectory(*host);
    if (!app) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(*app / *profile.bundledFontDirectory, ec);
    if (ec) return;
    for (const auto& entry : it) {
        // Only plain files: a link in another app's folder could point anywhere.
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        const std::string ext = text::lowercased(entry.path().extension().string());
        if (ext == ".ttf" || ext == ".otf" || ext == ".ttc") deps_.fonts.registerFontFile(entry.path());
    }
}

Font SuggestionOverlayController::ghostFont(const std::optional<std::string>& reportedName, double size,
                                            const std::optional<std::string>& host) {
    // `byTheApp`: the name is the one the app reported, not a host's fallback.
    auto resolve = [&](std::string_view reported, bool byTheApp) -> std::optional<Font> {
        const std::string name = reportedFamily(reported);
        if (auto f = deps_.fonts.named(name, size)) return f;
        // A generic name is no installed family of its own: an app that names one (a web engine,
        // with its "-webkit-" prefix or without) draws in what font matching gives for it; a
        // host that reports nothing, in the desktop's fixed-width font.
        if (const auto generic = hostprofiles::genericFamily(name)) {
            if (byTheApp)
                if (auto f = deps_.fonts.matched(*generic, size)) return f;
            if (*generic == "monospace") return deps_.fonts.monospacedSystem(size);
        }
        return std::nullopt;
    };
    if (reportedName) {
        if (auto f = resolve(*reportedName, true)) return *f;
        if (text::lowercased(reportedFamily(*reportedName)) == "gg sans") {
            if (auto f = deps_.fonts.named("AvenirNext-Regular", size)) return *f;
        }
    }
    const HostProfile profile = hostprofiles::profile(host, false);
    if (profile.fontFallback) {
        if (auto f = resolve(*profile.fontFallback, false)) return *f;
    }
    // A family that is not installed is drawn in what font matching gives the app for it.
    if (reportedName) {
        const std::string family = reportedFamily(*reportedName);
        if (!family.empty())
            if (auto f = deps_.fonts.matched(family, size)) return *f;
    }
    return deps_.fonts.system(size);
}

// --- Position calibration -------------------------------------------------------------------------

void SuggestionOverlayController::setCalibration(bool enabled) {
    calibrationEnabled_ = enabled;
    if (!enabled) {
        calibrationOffsets_.clear();
        calibrationPanel_->orderOut();
    }
    repaintForCalibration();
}

void SuggestionOverlayController::nudgeCalibration(double dx, double dy) {
    if (!calibrationEnabled_) return;
    Point& offset =
        lastSample_
            ? calibrationOffsets_[{lastSample_->hostAppBundleID.value_or(""), lastSample_->insideWebContent}]
            : calibrationOffsets_[{"", false}];
    offset.x += dx;
    offset.y += dy;
    repaintForCalibration();
}

Point SuggestionOverlayController::calibrationOffset(const std::optional<std::string>& host, bool web) const {
    auto it = calibrationOffsets_.find({host.value_or(""), web});
    return it == calibrationOffsets_.end() ? Point{0, 0} : it->second;
}

Point SuggestionOverlayController::calibrationOffset() const {
    return lastSample_ ? calibrationOffset(lastSample_->hostAppBundleID, lastSample_->insideWebContent)
                       : calibrationOffset(std::nullopt, false);
}

void SuggestionOverlayController::repaintForCalibration() {
    if (!lastShowArgs_) {
        if (!calibrationEnabled_) calibrationPanel_->orderOut();
        return;
    }
    lastRenderKey_.reset();
    const ShowArgs args = *lastShowArgs_;
    show(args);
}

void SuggestionOverlayController::showCalibrationReadout(const Rect& ghostFrame) {
    const Point dialed = calibrationOffset(); // the sample of this ghost was just taken
    const long dx = screenInteger(std::round(dialed.x)).value_or(0);
    const long dy = screenInteger(std::round(dialed.y)).value_or(0);
    const std::string readout = "  Velmarin calibration  dx=" + std::string(dx >= 0 ? "+" : "") +
                                std::to_string(dx) + "  dy=" + std::string(dy >= 0 ? "+" : "") +
                                std::to_string(dy) + "   " + calibrationKeys() + " to move  ";
    const Font font = deps_.fonts.monospacedSystem(calibrationFontSize);
    const Size size = deps_.measurer.measure(readout, font);
    PanelContent content;
    content.background = calibrationBackground;
    content.cornerRadius = 4;
    PanelText t;
    t.runs = {TextRun{readout, false, std::nullopt}};
    t.font = font;
    t.color = Color::white(1, 1);
    t.frame = {0, 0, size.width, size.height};
    content.text = std::move(t);
    calibrationPanel_->setContent(std::move(content));

    double x = ghostFrame.minX();
    double y = ghostFrame.maxY() + readoutGap; // below the ghost
    const std::vector<Screen> screens = deps_.screens ? deps_.screens() : std::vector<Screen>{};
    if (const Screen* screen = screengeometry::screenIntersecting(screens, ghostFrame)) {
        x = std::max(x, screen->frame.minX() + readoutMargin);
        x = std::min(x, screen->frame.maxX() - size.width - readoutMargin);
        y = std::min(y, screen->frame.maxY() - readoutMargin - size.height);
    }
    calibrationPanel_->setFrame({x, y, size.width, size.height});
    calibrationPanel_->orderFront();
}

std::optional<std::string>
SuggestionOverlayController::calibrationEmailBody(const std::optional<std::string>& appName) const {
    if (!lastSample_) return std::nullopt;
    return calibrationReportBody(*lastSample_, calibrationOffset(), appName);
}

std::string SuggestionOverlayController::describe(const VerticalNudge& nudge) {
    switch (nudge.kind) {
    case VerticalNudge::Kind::none:
        return "none";
    case VerticalNudge::Kind::measuredLeading:
        return "measuredLeading";
    case VerticalNudge::Kind::fraction:
        return "fraction(" + fixed(nudge.value, 3) + ")";
    }
    return "none";
}

std::string SuggestionOverlayController::describe(HorizontalNudge nudge) {
    return nudge == HorizontalNudge::webCaret ? "webCaret" : "none";
}

std::string SuggestionOverlayController::calibrationReportBody(const CalibrationSample& s, Point offset,
                                                               const std::optional<std::string>& appName) {
    const double t = s.drawnFontSize > 0 ? offset.x / s.drawnFontSize : 0;
    const double u = s.drawnFontSize > 0 ? offset.y / s.drawnFontSize : 0;
    std::vector<std::string> lines{
        "Velmarin suggestion-position report",
        "",
        "App:            " + appName.value_or("?") + " [" + s.hostAppBundleID.value_or("nil") + "]",
        "Context:        web=" + flag(s.insideWebContent) + "  markerCaret=" + flag(s.caretFromMarker),
        "Drawn font:     " + fixed(s.drawnFontSize, 3) + "pt  (" + s.resolvedFamily + ")",
        "Reported:       size=" + (s.reportedSize ? fixed(*s.reportedSize, 1) : std::string("nil")) +
            "  font=" + s.reportedFont.value_or("nil"),
        "Caret box:      height=" + fixed(s.caretHeight, 1) + "  lineBox=" + fixed(s.lineBoxHeight, 1),
        "Profile now:    vertical=" + describe(s.profileVertical) +
            "  horizontal=" + describe(s.profileHorizontal),
        "Applied nudge:  y=" + fixed(s.appliedNudgeY, 3) + "pt  x=" + fixed(s.appliedNudgeX, 3) + "pt",
        "",
        "Tester dialed:  dx=" + fixed(offset.x, 3) + "pt  dy=" + fixed(offset.y, 3) +
            "pt   (right/up positive)",
        "",
        "Suggested additional correction (scaled, size-independent):",
        "  verticalNudge += .fraction(" + fixed(u, 3) + ")    // dy / fontSize",
    };
    if (std::fabs(offset.x) > 0.5)
        lines.push_back("  horizontal   += " + fixed(t, 3) + " * pointSize   // dx / fontSize");
    lines.insert(lines.end(), {"", "NOTE: please re-run at a different font size and send that report too.",
                               "If dy/fontSize stays roughly constant it's a missing profile row;",
                               "if it grows with size it's a divisor/leading bug (fixed for all sizes)."});
    return text::join(lines, "\n");
}

} // namespace corvel
