// Reads the text field that has keyboard focus in another app into a TextContext, edits it with
// read-back checks, and writes one-line diagnostic reports about it. A secure field yields nothing
// and is never read for its value. One instance per consumer, used from the main thread; the
// static members touch no instance state and may run on any thread.
#pragma once

#include "AccessibilityKit/AXHelpers.hpp"
#include "CoreModel/FieldKind.hpp"
#include "CoreModel/TextContext.hpp"
#include "Platform/Desktop.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct FocusedFieldEligibility {
    std::optional<std::string> appBundleID;
    bool isSecure = false;
    bool isEditable = false;
    FieldKind fieldKind = FieldKind::prose;
    std::optional<std::string> websiteHost;
    bool operator==(const FocusedFieldEligibility&) const = default;
};

// What a check of the current selection found.
struct SelectionCheck {
    enum class Kind { mismatch, matches, unknown };
    Kind kind = Kind::unknown;
    std::string detail; // mismatch only: "N units selected", "empty selection", "collapsed caret at N"

    static SelectionCheck mismatch(std::string detail) { return {Kind::mismatch, std::move(detail)}; }
    static SelectionCheck matches() { return {Kind::matches, {}}; }
    static SelectionCheck unknown() { return {Kind::unknown, {}}; }
    bool operator==(const SelectionCheck&) const = default;
};

// What a replacement request was observed to do.
enum class RangeReplacement { applied, uncertain, refused, ignored };
std::string_view toString(RangeReplacement result);

class AccessibilityContext {
  public:
    // Timing of the bounded read-backs that follow every write.
    static constexpr int selectionSettleReadings = 8;
    static constexpr double selectionSettleSpacing = 0.0015;
    static constexpr int selectionHoldReadings = 10;
    static constexpr double selectionHoldSpacing = 0.003;
    // A replacement is read back until it shows or this many seconds have passed: apps that
    // apply a write late are slow in time, not in a number of reads.
    static constexpr double replacementDeadline = 1.0;
    static constexpr double replacementSpacing = 0.006;
    // Asking an app to expose its accessibility tree.
    static constexpr int maxEnableRequests = 16;
    static constexpr double enableRequestInterval = 1.5;

    // A long field read near its caret (see readsNearCaret): the text taken runs from at least
    // `nearCaretMinBefore` UTF-16 units before the caret (the whole start when nearer) to
    // `nearCaretAfter` after it. Its start stays put while the caret moves within
    // `nearCaretMinBefore` to `nearCaretMaxBefore` units after it, so consecutive reads of a field
    // being typed into agree on their text; otherwise it starts again `nearCaretBefore` units
    // before the caret. Fields of up to `nearCaretMaxBefore + nearCaretAfter` units are read whole.
    // The least is what the model runner keeps before the caret (PrefixWindow), well above any
    // prompt, and more than the sentence, word and spelling checks look at.
    static constexpr int64_t nearCaretMinBefore = 4096;
    static constexpr int64_t nearCaretBefore = 6144;
    static constexpr int64_t nearCaretMaxBefore = 12288;
    static constexpr int64_t nearCaretAfter = 4096;

    explicit AccessibilityContext(Desktop& desktop);

    // A reader whose contexts only need the text near the caret (the prediction pass: its prompt,
    // gates, spelling and learned sentences look at the end of the text before the caret and the
    // start of the text after it) reads a long field that way, by ranges, in place of its whole
    // text. Its contexts then hold that part of the field as their text, and their caret offset
    // counts from its start. Off by default: the grammar checker's reader edits by offsets into
    // the whole text.
    void setReadsNearCaret(bool on) { readsNearCaret_ = on; }

    // --- Reading the focused field ---------------------------------------------------------
    std::optional<TextContext> current(bool preferRenderedText = false, bool captureWebsiteHost = false);
    // Cheap re-read of the field read last, or a full read when focus moved.
    std::optional<TextContext> recapture();
    // Counts the reads that found another element than the read before: the focus moved, or, in
    // a rich-text field that keeps the focus, the caret went on into another paragraph.
    uint64_t fieldChanges() const { return fieldChanges_; }
    // Where the text of the context read last starts in its field (UTF-16 units), and whether it
    // runs to the field's end: offsets into that text are offsets into the field past `start`.
    struct TextSpan {
        int64_t start = 0;
        bool reachesEnd = true;
        bool operator==(const TextSpan&) const = default;
    };
    TextSpan lastTextSpan() const { return lastTextSpan_; }
    std::optional<std::string> focusedValue();
    static std::optional<FocusedFieldEligibility> focusedFieldEligibility(Desktop& desktop,
                                                                          bool captureWebsiteHost);
    std::optional<Rect> frontmostWindowFrame();
    static std::optional<std::string> frontmostWebsiteHost(Desktop& desktop);
    static bool supportsWebsiteContext(const std::optional<std::string>& bundleID);
    void invalidateFocusedElementFallback();
    void notePotentialFocusPoint(Point point);

    // Diagnostics sink; also becomes the AX helpers' sink. A new sink starts a new log-once set.
    static void setDebugLog(AX::LogSink sink);
    static AX::LogSink debugLog();

    // --- Text markers, for callers that hold a value already ---------------------------------
    std::optional<std::string> renderedText();
    std::optional<int64_t> caretOffsetFromMarkers(std::string_view value);

    // --- Editing ------------------------------------------------------------------------------
    bool select(TextRange range);
    bool selectVerified(TextRange range, std::string_view expecting);
    bool replace(TextRange range, std::string_view with, const std::optional<std::string>& expecting);
    SelectionCheck selectionHolds(std::string_view expected);
    RangeReplacement replaceRange(TextRange range, std::string_view with,
                                  const std::optional<std::string>& expectingFullText);
    RangeReplacement findAndReplace(std::string_view search, std::string_view with,
                                    const std::optional<std::string>& expectingFullText);
    std::vector<std::optional<Rect>> screenRects(const std::vector<TextRange>& ranges);

    // --- Diagnostics (lengths and counts only) -------------------------------------------------
    std::string focusRejectionReason();
    std::string markerProbe();
    std::optional<std::string> misreadEmptyFieldDiagnosis();
    std::optional<std::string> focusedElementCapabilities();
    std::string rawBoundsProbe(TextRange range);
    std::vector<std::optional<Rect>> selectionProbeRects(const std::vector<TextRange>& ranges);
    static std::vector<std::string> textDescendantSummary(const ElementRef& element);

    // --- Surrounding context ------------------------------------------------------------------
    // Static members keep no state and may run on any thread; every search and walk is bounded
    // by an element budget and a deadline on the desktop's clock. A secure text field is never
    // read, and nothing below one is read either.
    static constexpr int contextParentClimbLimit = 15;
    static constexpr int contextTextNodeThreshold = 6;
    static constexpr int contextCountBudget = 80;
    static constexpr double contextSearchSeconds = 0.2;
    static constexpr int contextWalkBudget = 1500;
    static constexpr double contextWalkSeconds = 0.2;
    static constexpr int fingerprintBudget = 60;
    static constexpr size_t fingerprintGraphemes = 220;
    static constexpr double fingerprintSeconds = 0.2;

    // The result of one collection.
    struct CollectMetrics {
        std::optional<std::string> context;
        std::string containerRole = "-";
        bool containerIsFocused = false;
        int nodesVisited = 0;
        double elapsedMilliseconds = 0;
        bool operator==(const CollectMetrics&) const = default;
    };

    // "wrote:", "-----Original Message-----", "From:".
    static const std::vector<std::string>& quoteMarkers();
    // "AXStaticText", or any role containing "Text".
    static bool isTextBearing(std::string_view role);
    // The element holding the conversation around `element`: itself when it holds six text
    // elements, else the nearest of 15 ancestors below the window that does or that is the main
    // landmark; never null for a non-null element (it falls back to the element).
    static ElementRef conversationContainer(Desktop& desktop, const ElementRef& element);
    static CollectMetrics collectContext(Desktop& desktop, const ElementRef& focused, int maxChars);
    // The context of the focused element; nothing without one.
    static std::optional<std::string> collectCurrentContext(Desktop& desktop, int maxChars);
    // "pid|x,y,wxh|first 220 graphemes of the text around the focus", the field's own text left
    // out; nothing without a focused element. Holds on-screen text: never log it.
    static std::optional<std::string> focusFingerprint(Desktop& desktop);

    // For the spike capture: the metrics of the current focus (empty metrics without one), the
    // raw blocks before assembly ("[F] " marks the focused field's), and the context.
    CollectMetrics surroundingContextMeasured(int maxChars);
    std::vector<std::string> surroundingContextRawBlocks(int maxChars);
    std::optional<std::string> surroundingContext(int maxChars);

    // --- Surrounding-context reports (diagnostics of the spike capture) -----------------------
    static constexpr int reportWalkBudget = 4000;
    static constexpr size_t reportBlockLimit = 400;
    static constexpr double reportSeconds = 0.2;
    static constexpr int reportWindowSearchLimit = 20;
    static constexpr int reportAncestorLimit = 15;
    static constexpr int reportCountBudget = 600;
    static constexpr size_t reportShownBlocks = 30;
    static constexpr size_t reportSnippetGraphemes = 100;

    // One text block of the focused window, placed relative to the focused field.
    struct ContextBlock {
        std::string role;
        int64_t charCount = 0; // UTF-16 code units
        std::optional<Rect> frame;
        std::optional<double> verticalOffset;   // block centre y minus field centre y
        std::optional<double> horizontalOffset; // block centre x minus field centre x
        std::optional<bool> overlapsFieldColumn;
        bool insideFocusedField = false;
        std::string text;
        bool operator==(const ContextBlock&) const = default;
    };

    struct ContextReport {
        std::optional<std::string> appBundleID;
        bool windowFound = false;
        std::optional<std::string> focusedRole;
        std::optional<Rect> focusedFrame;
        std::vector<ContextBlock> blocks;
        int nodesVisited = 0;
        bool truncated = false;
        double elapsedMilliseconds = 0;
        bool operator==(const ContextReport&) const = default;

        // Roles, lengths, frames and offsets of the 30 blocks nearest the field; no text.
        std::string shapeSummary() const;
        // The same blocks with 100-grapheme snippets of their text (for the spike file only).
        std::string textDump() const;
        std::string header() const;
        // Blocks by distance from the field's centre line; blocks without an offset last.
        std::vector<ContextBlock> nearestFirst() const;
    };

    struct AncestorInfo {
        int depth = 0; // 0 is the focused element
        std::string role = "-";
        std::optional<std::string> subrole;
        std::optional<Rect> frame;
        int textNodeCount = 0;
        int64_t textCharTotal = 0; // UTF-16 code units
        bool countTruncated = false;
        bool operator==(const AncestorInfo&) const = default;
    };

    struct AncestorReport {
        std::optional<std::string> appBundleID;
        std::vector<AncestorInfo> ancestors;
        double elapsedMilliseconds = 0;
        bool operator==(const AncestorReport&) const = default;

        // Roles, frames and text amounts per ancestor; no text.
        std::string summary() const;
    };

    ContextReport surroundingContextReport();
    AncestorReport ancestorContainerReport();
    // "(x,y wxh)", or "-" for no frame or one that has no integer form.
    static std::string describe(const std::optional<Rect>& frame);

  private:
    struct TextReading {
        std::string fullText;
        int64_t cursorOffset = 0;
        std::optional<Rect> caretRect;
        std::optional<double> fontSize;
        std::optional<std::string> fontName;
        bool caretIsKnown = false;
        bool caretFromMarker = false;
        std::optional<Rect> elementFrame;
        // Where `fullText` starts in the field (UTF-16 units) and whether it runs to the field's
        // end; `cursorOffset` counts from the field's start.
        int64_t textStart = 0;
        bool reachesEnd = true;
        // The left edge of the caret line's first character, where the field's text starts.
        std::optional<double> textLeft;
        // The caret's paragraph is centred or aligned right: a line that wraps does not go on at
        // the field's left edge.
        bool centredOrRightAligned = false;
        // The text before the caret on its line and the box of its glyphs.
        std::optional<TypedRun> typedRun;
    };
    // The text near the caret of a long field, read by ranges.
    struct NearCaret {
        std::string text;
        int64_t start = 0;
        bool reachesEnd = true;
        TextRange selection;
    };
    struct FontSource {
        bool probe = true;
        std::optional<double> size;
        std::optional<std::string> name;
    };
    struct CaretBox {
        Rect rect;
        bool fromMarker = false;
    };
    struct LastCapture {
        ElementRef element;
        std::optional<std::string> bundleID;
        FieldKind fieldKind = FieldKind::prose;
        std::optional<double> fontSize;
        std::optional<std::string> fontName;
        bool isSecure = false;
        bool isEditable = true;
        std::optional<bool> isInsideWebContent;
        ElementRef websiteWebArea;
    };
    struct Classification {
        ElementRef element;
        std::optional<std::string> role, subrole, bundleID;
        FieldKind kind = FieldKind::prose;
        std::optional<bool> insideWeb;
        ElementRef websiteWebArea;
    };
    struct EnableAttempt {
        int count = 0;
        double lastTry = 0;
    };

    // Reading.
    void enableManualAccessibilityIfNeeded(const RunningApp& app);
    void enableManualAccessibility(int32_t pid);
    static bool isEditableTextElement(Element& element, const std::optional<std::string>& role,
                                      std::optional<std::optional<std::string>>& value);
    void noteUnreadable(const std::optional<RunningApp>& app);
    static void logOnce(const std::string& line);

    // Text and caret.
    TextReading readTextAndCaret(const ElementRef& element, const std::optional<std::string>& value,
                                 const FontSource& font, const std::optional<std::string>& bundleID,
                                 const NearCaret* nearCaret = nullptr);
    // The text near the caret when this reader reads that way and the field is long; nothing
    // means "read the whole text".
    std::optional<NearCaret> textNearCaret(const ElementRef& element);
    // The reading as the context it makes, its caret offset counted from the start of its text.
    TextContext contextOf(TextReading reading, const std::optional<std::string>& bundleID,
                          const std::optional<std::string>& websiteHost, bool isSecure, bool isEditable,
                          FieldKind kind, std::optional<bool> insideWeb);
    // Moves a caret read from an app's boxes to where the app draws it, for the apps whose boxes
    // are off by an amount their tree shows.
    void correctReportedBoxes(const ElementRef& element, const std::optional<std::string>& bundleID,
                              TextReading& reading);
    // The left edge of the first character of the line whose box placed the caret (the caret's
    // own at the start of the text).
    static std::optional<double> caretLineLeft(Element& element, const TextReading& reading);
    // Moves a caret down to its paragraph for editors that report every paragraph's first line at
    // the first paragraph's height.
    void correctStackedParagraphs(const ElementRef& element, TextReading& reading);
    // The field's text before a window of it that starts at `start`, in UTF-16 units.
    std::optional<std::u16string> textBeforeWindow(const ElementRef& element, int64_t start, std::u16string_view window);
    // The text box around a paragraph element that holds both the paragraph and the caret, as
    // moved by the corrections made to the paragraph's frame. With `onlyOnASlide`, only a box on a
    // presentation's slide.
    std::optional<Rect> textBoxAround(const ElementRef& element, const TextReading& reading,
                                      bool onlyOnASlide);
    std::optional<CaretBox> caretRect(Element& element, int64_t location, std::optional<double> fontSize);
    // The text before the caret on its line (the last of it, after any tab) and the box the
    // field reports around it, when that box lies on the caret's line and ends at the caret.
    static std::optional<TypedRun> typedRunBeforeCaret(Element& element, const TextReading& reading);
    bool isShowingPlaceholder(Element& element, const std::string& value);
    std::optional<AX::FontInfo> font(Element& element, int64_t location);
    std::optional<int64_t> caretOffsetInMarkerText(const ElementRef& element, const std::string& rendered);

    // Editing.
    bool setSelectedRange(Element& element, TextRange range);
    bool waitForSelection(Element& element, TextRange range);
    RangeReplacement readBack(Element& element, const std::string& expected,
                              const std::optional<std::string>& before,
                              const std::optional<std::string>& deleted, std::string_view what);
    std::optional<Rect> rect(Element& element, TextRange range, const std::vector<Screen>& screens);
    std::optional<Rect> settledSelectionBounds(Element& element, TextRange expecting);
    SelectionCheck selectionReading(std::string_view expected);

    Desktop& desktop_;
    std::map<int32_t, EnableAttempt> enableAttempts_;
    std::map<int32_t, double> firstAskedAt_;
    std::set<int32_t> readablePIDs_;
    std::optional<LastCapture> lastCapture_;
    // The menu-bar offset measured for the last element it was asked for (no element while the
    // last measurement could not be finished).
    ElementRef menuBarOffsetElement_;
    std::optional<double> menuBarOffset_;
    // Whether the last paragraph asked about lies on a presentation's slide: asked once per element.
    ElementRef slideParagraph_;
    bool slideParagraphOnSlide_ = false;
    // Whether the last element looked at stacks its paragraphs, and the wraps of the paragraphs
    // above the caret's, kept while that text and the field's width stay the same.
    struct StackedParagraphsCache {
        ElementRef element;
        bool stacked = false;
        std::u16string textAbove;
        double fieldWidth = 0;
        std::vector<double> wrapsAbove;
    };
    std::optional<StackedParagraphsCache> stackedParagraphs_;
    // The text before the last window read of a stacking field, with the window's start and its
    // first units then.
    struct TextBeforeWindow {
        ElementRef element;
        int64_t start = 0;
        std::u16string windowHead;
        std::u16string units;
    };
    std::optional<TextBeforeWindow> textBeforeWindow_;
    std::optional<Classification> classificationCache_;
    bool readsNearCaret_ = false;
    // Where the text near the caret started last, and in which element.
    ElementRef nearCaretElement_;
    int64_t nearCaretStart_ = 0;
    ElementRef lastReadElement_;
    uint64_t fieldChanges_ = 0;
    TextSpan lastTextSpan_;
};

} // namespace corvel
