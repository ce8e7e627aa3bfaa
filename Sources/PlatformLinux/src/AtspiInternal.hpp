// State shared between the AT-SPI desktop and its elements.
#pragma once

#include "AtspiCommon.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/ProcessInfo.hpp"
#include "PlatformLinux/TextUnits.hpp"

#include <X11/Xlib.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
    AtspiEventListener* listener = nullptr;

    atspi::Accessible focused;
    // The last text that had the focus, and when it lost it (0 while it has it): a keyboard grab
    // (ours while an accepted text is typed, or a window manager's shortcut) takes the focus from
    // the app's window for a moment, and its text reports losing it and getting it back.
    atspi::Accessible lastText;
    double lastTextLostAt = 0;
    int walks = 0;
    int focusEvents = 0;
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
    GMainContext* context = nullptr;
    guint idlePump = 0; // on the thread's default context

    std::map<std::string, int32_t> pidByBus;
    std::map<AtspiAccessible*, std::pair<atspi::Accessible, textunits::OffsetUnit>> units;

    Display* x = nullptr;
    Atom netActiveWindow = 0;

    bool entriesLoaded = false;
    std::vector<processinfo::DesktopEntry> entries;
    std::map<int32_t, RunningApp> appCache;

    std::optional<double> trustCheckedAt;
    bool trusted = false;
    bool trustExplained = false;
    bool inputChecked = false;
    bool inputTrusted = false;

    void applyTimeout(int ms);
    void pump();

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

    const TextSnapshot* snapshot(AtspiAccessible* acc) const;
    void remember(AtspiAccessible* acc, const std::string& text);
    void forgetText(AtspiAccessible* acc);

    textunits::OffsetUnit cachedUnit(AtspiAccessible* acc) const;
    void noteUnit(AtspiAccessible* acc, textunits::OffsetUnit unit);

    static void onEvent(AtspiEvent* event, void* self);
    void handleEvent(AtspiEvent* event);
    atspi::Accessible focusedAccessible();
    atspi::Accessible brieflyUnfocused();
    atspi::Accessible textInsideFocusedContainer();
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

// A handle on one accessible (or, for a null accessible, the system-wide element).
ElementRef makeAtspiElement(std::shared_ptr<AtspiDesktop::Impl> impl, atspi::Accessible acc);

} // namespace corvel
