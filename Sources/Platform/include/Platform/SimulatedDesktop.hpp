// A desktop made of attribute maps: apps, windows, web areas and text fields that tests and the
// developer modes build, type into and inspect, with the misbehaviours real apps show scripted
// per field. Time is virtual: sleep() moves the clock and returns at once.
#pragma once

#include "Platform/Desktop.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvel {

class SimulatedDesktop final : public Desktop {
  public:
    struct Node;
    using NodeRef = std::shared_ptr<Node>;

    enum class BoundsQuirk {
        normal,
        zeroHeight, // bounds requests succeed with a 0-high box
        missing,    // bounds requests fail
        atOrigin,   // boxes are reported at the screen origin
        wholePage,  // boxes are the size of the whole first screen
    };

    enum class ValueQuirk {
        actual,
        empty,   // "AXValue" answers empty text (web views that render text elsewhere)
        missing, // "AXValue" is not published at all
    };

    struct FieldQuirks {
        // After each typed key, this many reads of "AXValue" still answer the text (and selection)
        // as they were before the key.
        int staleReadsAfterTyping = 0;
        // After each typed key, this many reads of "AXSelectedTextRange" answer the caret as it was.
        int staleSelectionReadsAfterTyping = 0;
        bool refuseWrites = false;           // sets and replacement requests answer an error
        bool ignoreWrites = false;           // accepted, and nothing changes
        bool deleteInsteadOfReplace = false; // a replacement removes the span and inserts nothing
        int applyWritesAfterReads = 0;       // a replacement shows after this many "AXValue" reads
        bool placeholderAsValue = false;     // while empty, the placeholder is reported as the value
        BoundsQuirk bounds = BoundsQuirk::normal;
        ValueQuirk value = ValueQuirk::actual;
        bool noSelection = false;       // "AXSelectedTextRange" is not published
        bool exposesMarkers = false;    // answers the web-view text-marker attributes
        std::string documentTextBefore; // text of the web document ahead of the field (markers only)
        bool valueSettable = true;
        bool findReplaceNeedsDirection = false; // find-and-replace is refused without a direction
        bool selectedTextUnreadable = false;    // "AXSelectedText" is not published
        // A typed ( [ { " or ' also puts its closer after the caret (an editor's auto-close).
        bool closesPairs = false;
        bool typedSpaceAsNoBreakSpace = false;  // a typed space lands as U+00A0 (rich-text editors)
        // Of the program's Backspaces that reach the field less than `fastKeyGap` seconds after
        // the key before, this share is dropped (a page in a frame of another origin in Firefox),
        // which ones chosen by a generator seeded with `dropSeed`.
        double fastBackspaceDropShare = 0;
        double fastKeyGap = 0.02;
        uint32_t dropSeed = 1;
        // Replaces the answer of a range-bounds request: the laid-out box goes in, the reported box
        // (or nothing, for a failed request) comes out. Applied after `bounds`.
        std::function<std::optional<Rect>(TextRange range, Rect laidOut)> boundsOverride;
    };

    struct AppSpec {
        int32_t pid = 0;
        std::optional<std::string> bundleID;
        std::optional<std::string> name;
        std::vector<int32_t> childPIDs;
        // The app keeps its accessibility tree to itself until asked this many times.
        int exposesTreeAfterRequests = 0;
        // When false, only the app's own element names its focused element; the system-wide
        // element does not lead to it (a renderer process drawing another app's editor).
        bool announcesFocus = true;
        // Virtual seconds every attribute read of the app's elements takes (a slow app).
        double secondsPerRead = 0;
    };

    struct ElementSpec {
        std::string role = "AXGroup";
        std::optional<std::string> subrole;
        std::optional<std::string> identifier;
        std::optional<Rect> frame;
        std::map<std::string, AttributeValue> attributes;
        std::set<std::string> settable;
    };

    struct FieldSpec {
        std::string role = "AXTextArea";
        std::optional<std::string> subrole;
        std::optional<std::string> identifier;
        std::string text;
        std::optional<int64_t> caretUtf16; // default: end of text
        Rect frame{100, 100, 400, 40};
        double fontSize = 13;
        std::string fontName = "Inter-Regular";
        std::string placeholder; // "AXPlaceholderValue"; empty for none
        // The "AXFont" entry of attributed strings; by default size and name from above.
        std::optional<AttributeDictionary> fontAttributes;
        // The "AXTextAlignment" entry of attributed strings; none by default.
        std::optional<std::string> textAlignment;
        FieldQuirks quirks;
    };

    SimulatedDesktop();
    ~SimulatedDesktop() override;

    // --- Building ----------------------------------------------------------------------------
    NodeRef addApp(const AppSpec& spec);
    NodeRef addApp(int32_t pid, std::optional<std::string> bundleID, std::optional<std::string> name = {});
    NodeRef addWindow(const NodeRef& app, Rect frame);
    NodeRef addElement(const NodeRef& parent, const ElementSpec& spec);
    NodeRef addWebArea(const NodeRef& parent, std::optional<std::string> url, Rect frame);
    NodeRef addTextField(const NodeRef& parent, const FieldSpec& spec);
    void setAttribute(const NodeRef& node, const std::string& name, AttributeValue value);
    void removeAttribute(const NodeRef& node, const std::string& name);
    void setQuirks(const NodeRef& field, const FieldQuirks& quirks);

    // Gives the field keyboard focus and makes its app frontmost.
    void focus(const NodeRef& node);
    void clearFocus();
    void setFrontmost(const NodeRef& app);
    // While false, every call to the app's elements is given up as unanswered in time (a stopped
    // or busy app): it fails and counts in unansweredCalls().
    void setAnswering(const NodeRef& app, bool answers);
    // The app answers nothing for this many of the desktop's seconds from now (busy for a moment).
    void setUnansweringFor(const NodeRef& app, double seconds);
    // While set, reads of this one attribute of the node are given up as unanswered in time (an
    // app busy for part of a read): they fail and count in unansweredCalls().
    void setAttributeUnanswered(const NodeRef& node, const std::string& attribute, bool unanswered);
    // Marks the app's process stopped (it still has to be set not answering to answer nothing).
    void setStopped(const NodeRef& app, bool stopped);
    // Every call to the app's elements is answered this many seconds late (a busy app; 0: at
    // once), the wait charged to the clock. As on the real desktop's main thread, a call waits
    // for it up to `shortCallBound`, a patient one (setPatient) to an app not stopped up to
    // `patientCallBound`, within `patientStretchSeconds` of waiting from setPatient(true); a call
    // that would wait longer is given up as unanswered, and the app is passed over for
    // `passOverSeconds` as LateApps tells.
    void setAnswerDelay(const NodeRef& app, double seconds);
    // The most the clock moved between a setPatient(true) and the setPatient(false) that ended it.
    double longestPatientStretch() const;
    static constexpr double shortCallBound = 0.04;
    static constexpr double patientCallBound = 0.25;
    static constexpr double patientStretchSeconds = 2.0;
    static constexpr double passOverSeconds = 1.0;
    // When false, no focus attribute names the focused element (an editor the app hides).
    void setFocusReported(bool reported);
    void setScreens(std::vector<Screen> screens);
    void setAccessibilityTrusted(bool trusted);
    void setInputMonitoringTrusted(bool trusted);
    void setMarkersAvailable(bool available);

    // --- The user's side ---------------------------------------------------------------------
    // Types at the caret, replacing the selection, the way a keystroke would.
    void typeText(const NodeRef& field, std::string_view text);
    void setText(const NodeRef& field, std::string text, std::optional<int64_t> caretUtf16 = std::nullopt);
    // Replaces a span the way a keystroke would (deletions, typing over a selection), with the
    // field's lag quirks; the caret ends after the inserted text.
    void editAsTyping(const NodeRef& field, TextRange range, std::string_view text);
    // Whether a key reaching the field now lands (`injected`: one of the program's own); every
    // key that reaches the field is told here, landed or not.
    bool takesKey(const NodeRef& field, uint16_t keyCode, bool injected);
    // Moves the caret or selection the way arrow keys and clicks do.
    void setSelection(const NodeRef& field, TextRange range);
    void advance(double seconds);

    // --- Observation ---------------------------------------------------------------------------
    ElementRef handle(const NodeRef& node);
    // The element with keyboard focus, when any.
    NodeRef focusedNode() const;
    std::string text(const NodeRef& field) const;
    TextRange selection(const NodeRef& field) const;
    // Reads of a secure field's value-bearing attributes ("AXValue", "AXSelectedText", strings
    // for ranges or markers), by anyone, since the start.
    int secureValueReads() const;
    // Keys the field dropped since the start.
    int droppedKeys(const NodeRef& field) const;
    // Requests that asked the app to expose its tree ("AXManualAccessibility" set on its app element).
    int treeRequests(int32_t pid) const;
    int accessibilityPrompts() const;
    std::vector<std::string> openedURLs() const;
    // Every attribute read of the node since the start, by name.
    int readCount(const NodeRef& node, const std::string& attribute) const;
    // Every attribute read of the node since the start, whatever the name.
    int readCount(const NodeRef& node) const;
    // Attribute reads of every node below `node` (not the node itself).
    int readsBelow(const NodeRef& node) const;
    // Attribute reads of every element, plain and parameterized, since the start.
    int64_t totalReads() const;
    // The messaging timeout set on one handle, when any.
    static std::optional<double> messagingTimeout(const Element& element);

    // --- Desktop -----------------------------------------------------------------------------
    ElementRef systemWideElement() override;
    ElementRef applicationElement(int32_t pid) override;
    std::optional<RunningApp> frontmostApplication() override;
    std::optional<RunningApp> runningApplication(int32_t pid) override;
    std::vector<RunningApp> runningApplications() override;
    std::vector<int32_t> childProcessIDs(int32_t pid) override;
    std::vector<Screen> screens() override;
    bool isAccessibilityTrusted(bool prompt) override;
    bool isInputMonitoringTrusted() override;
    bool requestInputMonitoring() override;
    bool openURL(const std::string& url) override;
    uint64_t unansweredCalls() const override;
    bool isProcessStopped(int32_t pid) const override;
    bool setPatient(bool patient) override;
    double now() override;
    void sleep(double seconds) override;
    std::optional<TextMarker> markerRangeStart(const TextMarkerRange& range) override;
    std::optional<TextMarker> markerRangeEnd(const TextMarkerRange& range) override;
    std::optional<TextMarkerRange> makeMarkerRange(const TextMarker& start, const TextMarker& end) override;

  private:
    class SimElement;
    friend class SimElement;
    struct State;
    std::unique_ptr<State> s_;
    mutable std::recursive_mutex mutex_;
};

} // namespace corvel
