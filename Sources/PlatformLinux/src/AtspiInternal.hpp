// State shared between the AT-SPI desktop and its elements.
#pragma once

#include "AtspiCommon.hpp"
#include "Platform/LateApps.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/ProcessInfo.hpp"
#include "PlatformLinux/TextUnits.hpp"
#include "PlatformLinux/ToolkitQuirks.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvel {

struct AtspiDesktop::Impl {
    struct States {
        bool focused = false, showing = false, visible = false, editable = false, multiLine = false;
        bool active = false, defunct = false, enabled = false;
    };

    explicit Impl(Options options);
    ~Impl();

    // Held by every call that reaches libatspi or this state: the surrounding-context walks and
    // the focus checks read from background queues while the main thread reads the field, and
    // neither libatspi nor the caches below may be used from two threads at once.
    mutable std::recursive_mutex mutex;
    std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock(mutex); }

    Options options;
    int32_t ownPid = 0;
    bool connected = false;
    int defaultTimeoutMs = 250;
    int currentTimeoutMs = -1;
    int currentStartupMs = -1;
    // The thread whose calls are bounded by `options.ownerThreadCallSeconds`.
    std::thread::id ownerThread = std::this_thread::get_id();
    // Apps (by bus name) that made a bounded call wait its whole bound, whose calls fail at once
    // for a while; and how many calls were given up for such apps.
    LateApps lateApps;
    uint64_t unanswered = 0;
    // Whether the owner thread's calls are patient now (Desktop::setPatient), and the bound the
    // last element asked for (a patient call may wait that long).
    bool patient = false;
    double patientUntil = 0;
    int requestedTimeoutMs = 250;
    AtspiEventListener* listener = nullptr;
    // Apps (by bus name) whose events have reached us. An app that joins the bus while it is busy
    // starting (the office suite) may miss the news of our listeners and then send us nothing:
    // while such an app is the frontmost one, the listeners are announced again now and then,
    // a few times at most.
    std::set<std::string> heardBuses;
    struct Announcements {
        int count = 0;
        double lastAt = 0;
    };
    std::map<std::string, Announcements> announcedAgain;
    double deafCheckedAt = 0;
    void listen();
    void stopListening();
    void reannounceToDeafFrontmostApp();

    atspi::Accessible focused;
    // The last text that had the focus, and when it lost it (0 while it has it): a keyboard grab
    // (ours while an accepted text is typed, or a window manager's shortcut) takes the focus from
    // the app's window for a moment, and its text reports losing it and getting it back.
    atspi::Accessible lastText;
    double lastTextLostAt = 0;
    // When the last text was last known to hold the focus (an event, a walk or its own states).
    // Gecko passes the focus back and forth between its window's panes and the text while a grab
    // lasts, sometimes without telling the text lost it: for a moment after, a focus that cannot
    // be found in time is taken to be still there.
    double lastTextFocusedAt = 0;
    // The paragraph of a rich-text field that last held its caret.
    struct CaretHolder {
        atspi::Accessible field;
        atspi::Accessible holder;
    } lastCaretHolder;
    int walks = 0;
    int focusEvents = 0;
    // A bounded focus walk cut short by its time goes on where it stopped the next time the same
    // walk is asked for: in a large app on a busy machine no single bounded walk gets to the
    // focused text, and one that started over each time never would. Depth first: the nodes still
    // to visit, the last at the back (depth -1 marks the end of the active windows).
    // A node the walk has yet to visit; "embedded" when it lies in another process's tree shown
    // inside the app (a web view's page) below nodes that do not say they are on screen.
    struct WalkStep {
        atspi::Accessible node;
        int depth = 0;
        bool embedded = false;
    };
    struct FocusWalk {
        atspi::Accessible onlyApp;
        std::vector<WalkStep> pending;
        int visited = 0;
        atspi::Accessible anyFocused;
        double startedAt = 0;
        double lastSliceAt = 0;
    };
    std::vector<FocusWalk> unfinishedWalks;
    // The focused container whose app was last searched for the text that has the keys.
    atspi::Accessible searchedContainer;
    double containerSearchedAt = 0;

    // The text of recently read elements, kept until the element reports a change, so offset
    // conversions after a read need not fetch it again.
    struct TextSnapshot {
        atspi::Accessible acc;
        std::string text;
        bool astral = false;
    };
    std::vector<TextSnapshot> texts;
    // A whole text read to count it (in an element whose offsets are no UTF-16 units), lent to
    // the value read that follows at once, so asking the length and then the text reads it once.
    struct LentText {
        atspi::Accessible acc;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<LentText> lentText;
    // The piece of an element's text read last by range (in an element whose offsets are UTF-16
    // units, as UTF-16 from toolkit offset `start`) and its character count, kept until the
    // element reports a change, and for one read's time at most (should an app not report its
    // changes): the caret's boxes and a range's ends are looked up in the text near the caret
    // just read, not asked of the app again.
    static constexpr std::chrono::milliseconds pieceLifetime{250};
    struct TextPiece {
        atspi::Accessible acc;
        int64_t start = 0;
        std::u16string units;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<TextPiece> piece;
    struct KnownCount {
        atspi::Accessible acc;
        int64_t count = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<KnownCount> knownCount;
    GMainContext* context = nullptr;
    guint idlePump = 0; // on the thread's default context

    std::map<std::string, int32_t> pidByBus;
    std::map<AtspiAccessible*, std::pair<atspi::Accessible, textunits::OffsetUnit>> units;
    // Each app's toolkit quirks, by bus connection (one app per connection).
    std::map<std::string, toolkitquirks::Quirks> quirksByBus;
    toolkitquirks::Quirks unkeptQuirks;
    // Where the window of the element read last starts on the screen, for a read's time.
    struct KnownOrigin {
        atspi::Accessible acc;
        std::optional<Point> origin;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<KnownOrigin> knownOrigin;

    Display* x = nullptr;
    Atom netActiveWindow = 0;
    Atom frameExtentsAtom = 0; // _GTK_FRAME_EXTENTS
    textunits::FontResolution fontResolution; // read from the display when it opens

    bool entriesLoaded = false;
    std::vector<processinfo::DesktopEntry> entries;
    std::map<int32_t, RunningApp> appCache;

    std::optional<double> trustCheckedAt;
    bool trusted = false;
    bool trustExplained = false;
    bool inputChecked = false;
    bool inputTrusted = false;

    // Applies an element's bound to the calls that follow; on the owner thread no more than its
    // own bound, unless its calls are patient and `acc`'s app (when given) is not stopped.
    void applyTimeout(int ms, AtspiAccessible* acc = nullptr);
    void pump();

    // Whether calls made now are bounded (the owner thread with a bound set), and the bound.
    bool bounded() const;
    int boundMs() const;
    // True (and, when `counted`, counted as unanswered) when the accessible's app is known not to
    // answer in time: the caller gives the call up at once.
    bool late(AtspiAccessible* acc, bool counted = true);
    // Whether a call to `acc`'s app made now may wait for it longer than the owner thread's bound.
    bool patientWith(AtspiAccessible* acc);
    // Whether the process is stopped, as last read from /proc (at most a tenth of a second ago).
    bool stoppedNow(int32_t pid);
    struct StoppedState {
        int32_t pid = 0;
        bool stopped = false;
        double readAt = 0;
    };
    std::optional<StoppedState> stoppedState;
    // Whether `acc`'s app is passed over now (its calls in progress give up at once).
    bool isMarkedLate(AtspiAccessible* acc) const;
    // The accessible's app did not answer a bounded call in time: its calls fail at once for a
    // while, and the rest of the request in progress (its further calls go to the same app) gives
    // up at once too, until endCutShort() at the end of the outermost call.
    // `patient`: the call was a patient one; `waitedMs`: its bound.
    void markLate(AtspiAccessible* acc, bool patient, int waitedMs);
    void endCutShort();
    bool cutShort = false;

    std::optional<int32_t> pidOf(AtspiAccessible* acc);
    bool isOwn(AtspiAccessible* acc);
    AtspiRole roleOf(AtspiAccessible* acc);
    std::optional<States> statesOf(AtspiAccessible* acc);
    std::vector<atspi::Accessible> childrenOf(AtspiAccessible* acc);
    atspi::Accessible applicationOf(AtspiAccessible* acc);
    std::vector<atspi::Accessible> applications();
    atspi::Accessible applicationForPid(int32_t pid);
    std::optional<Rect> extentsOf(AtspiAccessible* acc);
    bool isTextLike(AtspiAccessible* acc);
    // The quirks of the accessible's toolkit (ToolkitQuirks), asked of its app once.
    const toolkitquirks::Quirks& quirksOf(AtspiAccessible* acc);
    // Whether the element is on screen as far as its toolkit says.
    bool onScreen(AtspiAccessible* acc, const States& s);
    // Whether a text element without the editable state is an editable body all the same (its
    // toolkit marks it so only in its text attributes).
    bool editableByAttributes(AtspiAccessible* acc);
    // The screen position of the top-left corner of the window coordinates the element's app
    // answers in: its X window's origin plus the margin its decorations draw around the frame.
    std::optional<Point> windowOrigin(AtspiAccessible* acc);
    // The X window of the app's (by its pid) that a top-level frame of this size is drawn in, on
    // the screen, and the frame's margins inside it.
    struct FrameWindow {
        Rect window;
        toolkitquirks::Insets insets;
    };
    std::optional<FrameWindow> windowOfFrame(int32_t pid, const Size& frame);
    // A top-level frame's box on the screen from its X window, when the box its app reported
    // leaves out part of the window (ToolkitQuirks frameLeavingOutItsTop); nothing otherwise.
    std::optional<Rect> wholeWindowOf(AtspiAccessible* frame, const Rect& reported);
    // A box the element's app gave in window coordinates, on the screen; nothing when it lies
    // outside the window.
    std::optional<Rect> fromWindow(AtspiAccessible* acc, const Rect& box);

    const TextSnapshot* snapshot(AtspiAccessible* acc) const;
    void remember(AtspiAccessible* acc, const std::string& text);
    void forgetText(AtspiAccessible* acc);

    textunits::OffsetUnit cachedUnit(AtspiAccessible* acc) const;
    void noteUnit(AtspiAccessible* acc, textunits::OffsetUnit unit);
    textunits::OffsetUnit toolkitUnit(AtspiAccessible* acc) { return quirksOf(acc).unit; }
    // The subrole an element's attributes give, asked of the app again only after a while (a page
    // may set an input's type or role after it appeared, but not from one key to the next).
    std::optional<std::string> subroleOf(AtspiAccessible* acc,
                                         const std::function<std::optional<std::string>()>& ask);
    struct KnownSubrole {
        atspi::Accessible acc;
        std::optional<std::string> subrole;
        std::chrono::steady_clock::time_point at;
    };
    std::map<AtspiAccessible*, KnownSubrole> subroles;

    static void onEvent(AtspiEvent* event, void* self);
    void handleEvent(AtspiEvent* event);
    atspi::Accessible focusedAccessible();
    // One focus lookup per read. A read of the focus asks a fresh system-wide element for it, then
    // for the focused application and that app's focused element, then the frontmost app's: each
    // used to look the focus up again, and each lookup may walk every app's tree. The first lookup
    // after a new system-wide element answers the rest of its read (a read's time at most).
    atspi::Accessible focusOfThisRead();
    uint64_t readGeneration = 0;
    struct ReadLookup {
        uint64_t generation = 0;
        atspi::Accessible found;
        double at = 0;
    } readLookup;
    atspi::Accessible brieflyUnfocused();
    void noteFocusedText(const atspi::Accessible& text);
    atspi::Accessible recentlyFocusedText();
    // The last text while it is on screen (and, when asked, editable) in the app whose window is
    // the active one; nothing otherwise.
    atspi::Accessible lastTextInFront(bool mustBeEditable);
    atspi::Accessible textInsideFocusedContainer();
    // A text below the container that is editable only by its attributes and holds the caret.
    atspi::Accessible editableBodyBelow(const atspi::Accessible& container);
    bool holdsCaret(AtspiAccessible* acc);
    std::optional<int32_t> activeWindowPid();
    atspi::Accessible focusedIn(AtspiAccessible* app);
    // The paragraph of a rich-text field that holds its caret (the field itself when none does).
    atspi::Accessible caretHolder(atspi::Accessible field);
    atspi::Accessible walkForFocus(const atspi::Accessible& onlyApp);
    atspi::Accessible hitTest(const atspi::Accessible& start, Point point);
    atspi::Accessible elementAt(Point point, const atspi::Accessible& onlyApp);

    std::optional<int32_t> frontmostPid();
    RunningApp describe(int32_t pid);
};

// One call (or, with `single` false, one element request of several calls) to an app: `refused()`
// when the app is known not to answer in time and the call must not be made. On the owner thread, a
// call of it that times out (an error that says so, or a single call that waited its whole bound)
// marks the app late (Impl::markLate).
class TimedCall {
  public:
    TimedCall(AtspiDesktop::Impl& d, AtspiAccessible* acc, bool single = false);
    ~TimedCall();
    TimedCall(const TimedCall&) = delete;
    TimedCall& operator=(const TimedCall&) = delete;
    bool refused() const { return refused_; }
    // A call made under this one reported its timeout.
    void reportTimeout();
    // Whether a call under this one timed out, so far (for a single call: also when it has waited
    // its whole bound).
    bool timedOut();

  private:
    AtspiDesktop::Impl& d_;
    AtspiAccessible* acc_;
    bool single_ = false;
    bool refused_ = false;
    bool timedOut_ = false;
    double startedAt_ = 0;
    int boundMs_ = 0;
    bool patient_ = false;
    TimedCall* outer_ = nullptr;
};

// A rectangle libatspi handed over (and freed here); nothing for none or a negative size.
inline std::optional<Rect> toRect(AtspiRect* r) {
    if (!r) return std::nullopt;
    Rect out{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
             static_cast<double>(r->height)};
    g_free(r);
    if (out.width < 0 || out.height < 0) return std::nullopt;
    return out;
}

// A handle on one accessible (or, for a null accessible, the system-wide element).
ElementRef makeAtspiElement(std::shared_ptr<AtspiDesktop::Impl> impl, atspi::Accessible acc);

} // namespace corvel
