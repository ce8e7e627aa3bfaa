#include "PlatformLinux/X11KeyTap.hpp"

#include "PlatformLinux/FocusHistory.hpp"

#include "Platform/VirtualKeys.hpp"
#include "PlatformLinux/X11Keys.hpp"
#include "Support/Log.hpp"
#include "X11Util.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace corvel {

namespace {

// Lock modifiers a grab must not depend on: none, Caps Lock, Num Lock, both.
constexpr std::array<unsigned int, 4> lockCombinations{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr std::array<unsigned int, 4> chordMasks{ShiftMask, ControlMask, Mod1Mask, Mod4Mask};
// Raw presses remembered to give a grabbed press its source device.
constexpr size_t recentRawBound = 32;
// A hold the owner never ended is ended after this long, so the keyboard cannot stay held. The
// watchdog thread ends it, whatever the owner's thread is doing.
constexpr std::chrono::milliseconds holdSafetyBound{2000};
// While a hold is on and the owner's thread has not read the connection for this long, the
// watchdog answers the held presses itself, so a busy owner never leaves the keyboard frozen.
constexpr std::chrono::milliseconds ownerQuietBound{20};
constexpr std::chrono::milliseconds watchdogPeriod{10};
// How long the end of a hold waits for our own presses still on their way.
constexpr std::chrono::milliseconds holdDrainBound{400};

std::string keyName(uint16_t vkCode) {
    switch (vkCode) {
    case vk::tab:
        return "Tab";
    case vk::escape:
        return "Esc";
    case vk::leftArrow:
        return "Left";
    case vk::rightArrow:
        return "Right";
    case vk::upArrow:
        return "Up";
    case vk::downArrow:
        return "Down";
    default:
        return "key " + std::to_string(vkCode);
    }
}

} // namespace

struct X11KeyTap::Impl {
    // Held by every use of the connection and of the state below: the owner's thread (the one
    // that started the tap) and the hold's watchdog both use them.
    std::recursive_mutex mutex;
    std::unique_lock<std::recursive_mutex> guard() { return std::unique_lock(mutex); }
    std::thread::id ownerThread = std::this_thread::get_id();
    bool onOwnerThread() const { return std::this_thread::get_id() == ownerThread; }
    std::chrono::steady_clock::time_point ownerReadAt{};
    // Reports of presses met off the owner's thread, given to the handler on it.
    std::vector<KeyEvent> deferredReports;
    // Kept keys dropped off the owner's thread (a hold ended by its bound), told on it.
    std::vector<std::pair<size_t, std::string>> deferredDrops;

    // The watchdog: sleeps while no hold is on; during one it answers held presses for a busy
    // owner and ends a hold that outlives its bound. Its own lock guards only the deadline.
    std::thread watchdog;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchQuit = false;
    std::optional<std::chrono::steady_clock::time_point> holdDeadline;
    uint64_t lapsedHolds = 0;
    // The top-level window that had the keyboard focus when the hold began.
    Window focusAtHold = 0;

    Display* d = nullptr;
    int xiOpcode = 0;
    GSource* source = nullptr;
    Handlers handlers;
    KeysNotDelivered keysNotDelivered;
    std::vector<SwallowableKey> keys;
    bool grabsWanted = false;
    int refused = 0;
    int ourXTestKeyboard = -1;
    int ourMasterKeyboard = -1;
    int ourXTestPointer = -1;
    // What the XTEST keyboard itself holds: keys other programs type through it are the user's.
    std::unique_ptr<x11::DeviceKeys> xtestKeys;

    struct Grab {
        KeyCode code;
        unsigned int mods;
        uint16_t vkCode;
        unsigned int required;
    };
    std::vector<Grab> held;

    struct RawPress {
        int keycode;
        Time time;
        bool ours;
        bool reported = false; // the key's owner was told of it from this raw event
        bool repeat = false;   // made by the server's key repeat
    };
    std::deque<RawPress> recent;
    std::shared_ptr<PostedKeyLedger> ledger;
    // Grabbed presses answered before their raw event came: the raw event, if it comes, is not
    // answered again, and is taken as ours when the press was (claimed from the ledger, or
    // already reported to the key's owner).
    struct AnsweredFirst {
        Time time;
        bool ours;
    };
    std::deque<AnsweredFirst> answeredFirst;

    // The hold: while an accepted text is typed every key is grabbed, ours are let through in
    // the order they come and the user's presses are kept back, to be typed again after it.
    bool holding = false;
    bool holdingEveryKey = false; // one grab of every key; otherwise the codes below
    std::vector<KeyCode> holdCodes;
    struct Kept {
        KeyCode code;
        unsigned int state;
        // The top-level window that had the keyboard focus when the key was pressed (which may
        // be long before the press is read: it waits in the server's queue while the keyboard
        // is frozen), or FocusHistory::unknown.
        Window focus;
        // When it was pressed (server time), and whether it was a press of the key or one of its
        // repeats; unknown when its raw event was not seen.
        Time time = 0;
        std::optional<bool> repeat;
    };
    std::vector<Kept> kept;
    // Kept keys typed again at the end of a hold and not yet back through its grab, in order.
    std::deque<Kept> retyping;
    // Where the focus was over the last while, from the server's focus events on the top-level
    // windows (each with its time), so a press is tied to the window it was typed in.
    FocusHistory focusHistory;
    // A key typed again began an acceptance of its own: the hold goes on for it.
    bool holdRenewed = false;
    // Since then, keys typed again behind it that are still on their way come back to be kept
    // for the new acceptance, ahead of the ones pressed meanwhile (those are later): this is
    // where the next of them goes among the kept keys.
    std::optional<size_t> keptAgainAt;
    // The swallowable keys' grabs as they were when the hold began, given back as they were.
    std::vector<Grab> heldBeforeHold;

    struct XSource {
        GSource base;
        Impl* impl;
        GPollFD poll;
    };

    bool open();
    void close();
    void findOurDevices();
    void applyGrabs();
    void releaseGrabs();
    void dispatch();
    void handleRaw(XIRawEvent* raw, int evtype);
    void handleGrabbedPress(const XKeyEvent& key);
    void answer(TapDecision decision);
    void holdKey(KeyCode code, unsigned int mods);
    void beginHold();
    void armHoldSafety();
    void disarmHoldSafety();
    void endHold();
    void startWatchdog();
    void stopWatchdog();
    void watch();
    void serviceHold();
    void report(KeyEvent e);
    Window focusedTopLevel();
    void handleHeldPress(const XKeyEvent& key, bool injected, bool rawSeen);
    void answeredBeforeRaw(Time time, bool ours);
    // The key's owner decides on a grabbed press; only a swallowable key can be swallowed.
    TapDecision askOwner(const XKeyEvent& key, bool injected);
    bool holdCovers(int keycode) const;
    void retype(const Kept& k, const char (&down)[32]);
    // The user's repeat delay and interval, while a key typed again is made to repeat on.
    std::optional<std::pair<unsigned int, unsigned int>> repeatDelayToRestore;
    void restoreRepeatDelay();
    // The delay after which a key held since the kept presses `keys` repeats next, as it would
    // have without the hold; nothing when their times say nothing of it.
    std::optional<unsigned int> repeatDelayFor(KeyCode code, const std::vector<Kept>& keys, unsigned int delay,
                                               unsigned int interval);
    Time serverTime();
    Window stampWindow = 0;
    // Whether the grabbed press being answered is a repeat, from its raw event.
    std::optional<bool> heldPressRepeats;
    // The time of the grabbed press its owner is deciding on.
    std::optional<Time> pressBeingAnswered;
    // The kept keys being typed again at the end of a hold.
    const std::vector<Kept>* retypeBatch = nullptr;
    void dropKeysForOtherWindows();
    void passTypedAgain(const Kept& k);
    void watchFocusOf(Window window);
    void handleFocus(const XIFocusInEvent& e);
    // The focus left `from` at `time` for a window that may not say so.
    void focusLeft(uint32_t time, Window from);
    void tellDropped(size_t count, Window window);
    std::string programOf(Window window);
    void waitForEvents(std::chrono::steady_clock::duration upTo);
    bool grabWouldFire(int keycode, unsigned int state) const;
    bool grabDelivers(int keycode, Time time);
    KeyEvent describe(int keycode, unsigned int state, bool injected);
    unsigned int currentState();
    void loadModifierMap();

    // Modifier keys held now, followed from raw presses and releases: raw events carry no
    // modifier state, and by the time one is read the server's state may have moved on (a fast
    // Shift-letter, or our own poster's whole chord).
    std::map<int, unsigned int> modifierOfKeycode;
    std::map<int, int> heldModifierKeys; // keycode -> presses not yet released

    static gboolean prepare(GSource* s, gint* timeout) {
        auto* self = reinterpret_cast<XSource*>(s)->impl;
        auto held = self->guard();
        const bool waiting = !self->deferredReports.empty() || !self->deferredDrops.empty();
        *timeout = waiting ? 0 : -1;
        return waiting || (self->d && XEventsQueued(self->d, QueuedAlready) > 0);
    }
    static gboolean check(GSource* s) {
        auto* xs = reinterpret_cast<XSource*>(s);
        auto held = xs->impl->guard();
        return (xs->poll.revents & G_IO_IN) || !xs->impl->deferredReports.empty() || !xs->impl->deferredDrops.empty() ||
               (xs->impl->d && XEventsQueued(xs->impl->d, QueuedAlready) > 0);
    }
    static gboolean dispatchSource(GSource* s, GSourceFunc, gpointer) {
        auto* self = reinterpret_cast<XSource*>(s)->impl;
        auto held = self->guard();
        self->dispatch();
        return G_SOURCE_CONTINUE;
    }
};

static GSourceFuncs sourceFuncs = {X11KeyTap::Impl::prepare,
                                   X11KeyTap::Impl::check,
                                   X11KeyTap::Impl::dispatchSource,
                                   nullptr,
                                   nullptr,
                                   nullptr};

bool X11KeyTap::Impl::open() {
    d = x11::openDisplay();
    if (!d) {
        clog("keys: no X11 display; keys cannot be observed");
        return false;
    }
    int event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &xiOpcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
        clog("keys: the X server has no XInput2; keys cannot be observed");
        XCloseDisplay(d);
        d = nullptr;
        return false;
    }
    XIEventMask mask;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = static_cast<int>(bits.size());
    mask.mask = bits.data();
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XISetMask(bits.data(), XI_RawButtonPress);
    XISetMask(bits.data(), XI_FocusIn);
    XISetMask(bits.data(), XI_FocusOut);
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    // The focus moving between top-level windows is told to them, not to the root: every one is
    // watched, and so is every one made later. Core key releases of grabbed keys come to us too.
    {
        XGrabServer(d); // no window is made or focused between the listing and the first read
        XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
        Window root = 0, up = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &up, &children, &n))
            for (unsigned int i = 0; i < n; ++i)
                watchFocusOf(children[i]);
        if (children) XFree(children);
        focusHistory.reset(focusedTopLevel());
        XUngrabServer(d);
    }
    findOurDevices();
    xtestKeys = std::make_unique<x11::DeviceKeys>(d, ourXTestKeyboard);
    loadModifierMap();
    // Modifiers already held when the tap starts.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    for (const auto& [code, mask] : modifierOfKeycode)
        if (code < 256 && (keys[code / 8] & (1 << (code % 8)))) heldModifierKeys[code] = 1;
    XFlush(d);

    source = g_source_new(&sourceFuncs, sizeof(XSource));
    auto* xs = reinterpret_cast<XSource*>(source);
    xs->impl = this;
    xs->poll.fd = ConnectionNumber(d);
    xs->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    xs->poll.revents = 0;
    g_source_add_poll(source, &xs->poll);
    g_source_attach(source, nullptr);
    startWatchdog();
    return true;
}

void X11KeyTap::Impl::close() {
    stopWatchdog();
    auto held = guard();
    restoreRepeatDelay();
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }
    if (d) {
        releaseGrabs();
        xtestKeys.reset();
        if (stampWindow) XDestroyWindow(d, stampWindow);
        stampWindow = 0;
        XCloseDisplay(d);
        d = nullptr;
    }
    holding = false;
    holdingEveryKey = false;
    holdCodes.clear();
    deferredReports.clear();
    deferredDrops.clear();
    heldBeforeHold.clear();
    retyping.clear();
    keptAgainAt.reset();
    kept.clear();
    recent.clear();
    heldModifierKeys.clear();
}

void X11KeyTap::Impl::findOurDevices() {
    // Our poster's events come through the XTest devices attached to the masters of our client
    // pointer (another injector working through another master is not us).
    int pointer = -1;
    const bool set = XIGetClientPointer(d, None, &pointer);
    int count = 0;
    XIDeviceInfo* all = XIQueryDevice(d, XIAllDevices, &count);
    if (!all) return;
    // A client that never chose one uses the first master pointer.
    if (!set || pointer <= 0)
        for (int i = 0; i < count && pointer <= 0; ++i)
            if (all[i].use == XIMasterPointer) pointer = all[i].deviceid;
    int keyboard = -1;
    for (int i = 0; i < count; ++i)
        if (all[i].deviceid == pointer) keyboard = all[i].attachment;
    ourMasterKeyboard = keyboard;
    for (int i = 0; i < count; ++i) {
        std::string_view name = all[i].name ? all[i].name : "";
        if (name.find("XTEST") == std::string_view::npos) continue;
        if (all[i].use == XISlaveKeyboard && all[i].attachment == keyboard)
            ourXTestKeyboard = all[i].deviceid;
        if (all[i].use == XISlavePointer && all[i].attachment == pointer) ourXTestPointer = all[i].deviceid;
    }
    XIFreeDeviceInfo(all);
}

void X11KeyTap::Impl::applyGrabs() {
    releaseGrabs();
    // The hold's grabs cover the swallowable keys; their usual grabs come back when it ends.
    if (!d || !grabsWanted || holding) return;
    Window root = DefaultRootWindow(d);
    for (const auto& key : keys) {
        auto keysym = x11keys::keysymForVirtualKey(key.keyCode);
        if (!keysym) continue;
        KeyCode code = XKeysymToKeycode(d, *keysym);
        if (!code) continue;
        const unsigned int required = x11keys::stateForFlags(key.requiredFlags & modifier::chordMask, false);
        std::vector<unsigned int> optional;
        for (unsigned int m : chordMasks)
            if (!(required & m)) optional.push_back(m);
        int refusedHere = 0;
        for (unsigned int subset = 0; subset < (1u << optional.size()); ++subset) {
            unsigned int mods = required;
            for (size_t i = 0; i < optional.size(); ++i)
                if (subset & (1u << i)) mods |= optional[i];
            for (unsigned int lock : lockCombinations) {
                x11::ErrorTrap trap(d);
                XGrabKey(d, code, mods | lock, root, False, GrabModeAsync, GrabModeSync);
                if (trap.finish() != 0) {
                    ++refusedHere;
                    continue;
                }
                held.push_back(Grab{code, mods | lock, key.keyCode, required});
            }
        }
        if (refusedHere) {
            refused += refusedHere;
            clog("keys: " + keyName(key.keyCode) + " is held by another app in " +
                 std::to_string(refusedHere) + " modifier combinations; those presses cannot be held back");
        }
    }
}

void X11KeyTap::Impl::releaseGrabs() {
    if (!d) {
        held.clear();
        return;
    }
    if (held.empty()) return;
    Window root = DefaultRootWindow(d);
    x11::ErrorTrap trap(d);
    for (const auto& g : held)
        XUngrabKey(d, g.code, g.mods, root);
    trap.finish();
    held.clear();
}

void X11KeyTap::Impl::loadModifierMap() {
    modifierOfKeycode.clear();
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return;
    for (int m = 0; m < 8; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (KeyCode code = map->modifiermap[m * map->max_keypermod + k])
                modifierOfKeycode[code] |= 1u << m;
    XFreeModifiermap(map);
}

unsigned int X11KeyTap::Impl::currentState() {
    unsigned int held = 0;
    for (const auto& [code, presses] : heldModifierKeys) {
        auto it = modifierOfKeycode.find(code);
        if (presses > 0 && it != modifierOfKeycode.end()) held |= it->second;
    }
    // Locks (Caps Lock, Num Lock) are latched by the server: ask it.
    XkbStateRec state;
    const unsigned int locked = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.locked_mods : 0;
    return (held & ~LockMask) | locked;
}

bool X11KeyTap::Impl::grabWouldFire(int keycode, unsigned int state) const {
    const unsigned int relevant =
        state & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
    for (const auto& g : held)
        if (g.code == keycode && g.mods == relevant) return true;
    return false;
}

bool X11KeyTap::Impl::grabDelivers(int keycode, Time time) {
    // The server sends a grabbed press right after its raw event: it is in the queue already, or
    // there once the server has answered a round trip.
    struct Wanted {
        int keycode;
        Time time;
        bool found;
    } wanted{keycode, time, false};
    auto queued = [&] {
        XEvent ev;
        // The predicate only looks: it never takes an event out of the queue.
        XCheckIfEvent(
            d, &ev,
            [](Display*, XEvent* e, XPointer arg) -> Bool {
                auto* w = reinterpret_cast<Wanted*>(arg);
                if (e->type == KeyPress && static_cast<int>(e->xkey.keycode) == w->keycode && e->xkey.time == w->time)
                    w->found = true;
                return False;
            },
            reinterpret_cast<XPointer>(&wanted));
        return wanted.found;
    };
    if (queued()) return true;
    XSync(d, False);
    return queued();
}

KeyEvent X11KeyTap::Impl::describe(int keycode, unsigned int state, bool injected) {
    KeyEvent e;
    e.injected = injected;
    e.flags = x11keys::flagsForState(state);
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &perCode);
    if (syms && perCode > 0) {
        const KeySym base = syms[0];
        const KeySym shifted = perCode > 1 && syms[1] != NoSymbol ? syms[1] : NoSymbol;
        if (auto code = x11keys::virtualKeyForKeysym(static_cast<uint32_t>(base)))
            e.keyCode = *code;
        else
            e.keyCode = 0xFFFF;
        const bool shift = state & ShiftMask;
        KeySym lower = 0, upper = 0;
        XConvertCase(base, &lower, &upper);
        KeySym typed = base;
        if (shift) typed = shifted != NoSymbol ? shifted : upper;
        // Caps Lock inverts the case of letters only.
        if ((state & LockMask) && lower != upper) typed = shift ? lower : upper;
        e.characters = x11keys::textForKeysym(static_cast<uint32_t>(typed));
    } else {
        e.keyCode = 0xFFFF;
    }
    if (syms) XFree(syms);
    return e;
}

void X11KeyTap::Impl::report(KeyEvent e) {
    if (!handlers.keyDown) return;
    if (onOwnerThread()) {
        (void)handlers.keyDown(e);
        return;
    }
    // The handlers run on the owner's thread only: this press went on to the app, and the owner
    // hears of it as a press no grab held.
    e.canSwallow = false;
    deferredReports.push_back(std::move(e));
    g_main_context_wakeup(nullptr);
}

void X11KeyTap::Impl::dispatch() {
    if (onOwnerThread()) {
        ownerReadAt = std::chrono::steady_clock::now();
        std::vector<KeyEvent> waiting;
        waiting.swap(deferredReports);
        for (const KeyEvent& e : waiting)
            if (handlers.keyDown) (void)handlers.keyDown(e);
        std::vector<std::pair<size_t, std::string>> drops;
        drops.swap(deferredDrops);
        for (const auto& [count, app] : drops)
            if (keysNotDelivered) keysNotDelivered(count, app);
    }
    while (d && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode && XGetEventData(d, &ev.xcookie)) {
            if (ev.xcookie.evtype == XI_FocusIn || ev.xcookie.evtype == XI_FocusOut)
                handleFocus(*static_cast<XIFocusInEvent*>(ev.xcookie.data));
            else
                handleRaw(static_cast<XIRawEvent*>(ev.xcookie.data), ev.xcookie.evtype);
            XFreeEventData(d, &ev.xcookie);
        } else if (ev.type == CreateNotify) {
            if (ev.xcreatewindow.parent == DefaultRootWindow(d)) watchFocusOf(ev.xcreatewindow.window);
        } else if (ev.type == ReparentNotify) {
            if (ev.xreparent.parent == DefaultRootWindow(d)) watchFocusOf(ev.xreparent.window);
        } else if (ev.type == KeyPress) {
            handleGrabbedPress(ev.xkey);
        } else if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            if (ev.xmapping.request == MappingModifier) loadModifierMap();
        }
    }
}

void X11KeyTap::Impl::handleRaw(XIRawEvent* raw, int evtype) {
    if (evtype == XI_RawKeyRelease) {
        auto it = heldModifierKeys.find(raw->detail);
        if (it != heldModifierKeys.end() && --it->second <= 0) heldModifierKeys.erase(it);
        return;
    }
    if (evtype == XI_RawKeyPress && modifierOfKeycode.count(raw->detail)) {
        // A modifier press is followed, and reported like any key.
        if (!(raw->flags & XIKeyRepeat)) ++heldModifierKeys[raw->detail];
    }
    if (evtype == XI_RawKeyPress) {
        latencyMark("keyTap");
        // Our poster's device carries other programs' XTEST keys too: only presses it sent are ours.
        const auto first = std::find_if(answeredFirst.begin(), answeredFirst.end(),
                                        [&](const AnsweredFirst& a) { return a.time == raw->time; });
        const bool answered = first != answeredFirst.end();
        const bool takenAsOurs = answered && first->ours;
        if (answered) answeredFirst.erase(first);
        const bool injected = takenAsOurs || (raw->sourceid == ourXTestKeyboard && ledger &&
                                              ledger->claim(raw->detail, PostedKeyLedger::Clock::now(), holding,
                                                            static_cast<uint32_t>(raw->time)));
        recent.push_back(RawPress{raw->detail, raw->time, injected, false, (raw->flags & XIKeyRepeat) != 0});
        if (recent.size() > recentRawBound) recent.pop_front();
        // Held keys are answered when the grab delivers them.
        if (holding && holdCovers(raw->detail)) return;
        bool grabbedKey = false;
        for (const auto& g : held)
            grabbedKey = grabbedKey || g.code == raw->detail;
        const unsigned int state = currentState();
        // A press the passive grab delivers is answered there, once. One the server took before the
        // grab was in place went to the app, and is reported here.
        if (grabbedKey && grabWouldFire(raw->detail, state) && (answered || grabDelivers(raw->detail, raw->time)))
            return;
        if (handlers.keyDown) {
            KeyEvent e = describe(raw->detail, state, injected);
            e.canSwallow = false; // no grab holds it: it is on its way to the app already
            recent.back().reported = true;
            report(std::move(e));
        }
    } else if (evtype == XI_RawButtonPress && raw->detail == 3) {
        // No handler runs in the middle of typing an accepted suggestion.
        if (!handlers.rightMouseDown || holding) return;
        // Where the pointer of the device that clicked is (there may be more than one).
        Window root = 0, child = 0;
        double rx = 0, ry = 0, wx = 0, wy = 0;
        XIButtonState buttons{};
        XIModifierState mods{};
        XIGroupState group{};
        x11::ErrorTrap trap(d);
        const bool ok = XIQueryPointer(d, raw->deviceid, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx,
                                       &wy, &buttons, &mods, &group);
        if (buttons.mask) XFree(buttons.mask);
        if (trap.finish() != 0 || !ok) return;
        (void)handlers.rightMouseDown(Point{rx, ry});
    }
}

void X11KeyTap::Impl::answer(TapDecision decision) {
    // The keyboard is frozen for every client until this answer, so no other grab can have begun
    // since the press: the answer names the server's current time. The press's own stamp can be
    // older than the grab it began (a press played from the frozen queue starts its grab at the
    // time of the play), and an answer stamped before its grab is ignored, leaving the keyboard
    // frozen.
    if (decision == TapDecision::pass) {
        XAllowEvents(d, ReplayKeyboard, CurrentTime);
    } else {
        // The press stays ours. Thawing the grab instead would leave the keyboard ours until
        // its release, and every key pressed meanwhile (our own typing among them) would come to
        // us alone. Letting the grab go before anything queued behind the press is played means
        // each of those keys meets the grabs afresh. The app gets the bare release of a key it
        // never saw pressed, which it ignores.
        XUngrabKeyboard(d, CurrentTime);
    }
    XFlush(d);
}

void X11KeyTap::Impl::handleGrabbedPress(const XKeyEvent& key) {
    bool injected = false;
    bool matched = false;
    bool reported = false;
    heldPressRepeats.reset();
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        if (it->keycode == static_cast<int>(key.keycode) && it->time == key.time) {
            injected = it->ours;
            matched = true;
            reported = it->reported;
            heldPressRepeats = it->repeat;
            break;
        }
    if (!matched) answeredBeforeRaw(key.time, false);
    if (holding && !matched) {
        // While the keyboard is frozen per press the raw event may come after the grabbed one, or
        // not at all: the press is taken from the ledger here, in order, and its raw event later
        // is not taken a second time.
        injected = ledger && ledger->claim(static_cast<int>(key.keycode), PostedKeyLedger::Clock::now(), true,
                                           static_cast<uint32_t>(key.time));
        if (injected) answeredBeforeRaw(key.time, true);
    }
    if (holding) {
        handleHeldPress(key, injected, matched);
        return;
    }
    if (reported) {
        // A press that met a hold's grab just before the hold ended, already reported as a key
        // no grab holds: it goes on to the app, reported once.
        answer(TapDecision::pass);
        return;
    }
    // Reported now: its raw event, if one comes later, is not reported a second time.
    if (!matched) answeredBeforeRaw(key.time, true);
    pressBeingAnswered = key.time;
    const TapDecision decision = askOwner(key, injected);
    pressBeingAnswered.reset();
    answer(decision);
}

void X11KeyTap::Impl::answeredBeforeRaw(Time time, bool ours) {
    for (auto& a : answeredFirst)
        if (a.time == time) {
            a.ours = a.ours || ours;
            return;
        }
    answeredFirst.push_back(AnsweredFirst{time, ours});
    if (answeredFirst.size() > recentRawBound) answeredFirst.pop_front();
}

TapDecision X11KeyTap::Impl::askOwner(const XKeyEvent& key, bool injected) {
    const uint64_t flags = x11keys::flagsForState(key.state);
    KeyEvent e = describe(static_cast<int>(key.keycode), key.state, injected);
    bool swallowable = false;
    for (const auto& k : keys)
        swallowable = swallowable || k.matches(e.keyCode, flags);
    e.canSwallow = swallowable;
    if (!onOwnerThread()) {
        // Off the owner's thread nobody can decide: the press goes on to the app.
        report(std::move(e));
        return TapDecision::pass;
    }
    const TapDecision decision = handlers.keyDown ? handlers.keyDown(e) : TapDecision::pass;
    return swallowable ? decision : TapDecision::pass;
}

void X11KeyTap::Impl::handleHeldPress(const XKeyEvent& key, bool injected, bool rawSeen) {
    const auto code = static_cast<KeyCode>(key.keycode);
    if (!injected && !retyping.empty() && retyping.front().code == code) {
        const Kept typedAgain = retyping.front();
        retyping.pop_front();
        if (keptAgainAt) {
            // Typed again behind a key that began another acceptance: kept for that one, in the
            // place its first press had.
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(std::min(*keptAgainAt, kept.size())),
                        Kept{code, key.state, typedAgain.focus, typedAgain.time, typedAgain.repeat});
            ++*keptAgainAt;
            if (retyping.empty()) keptAgainAt.reset();
            answer(TapDecision::swallow);
            return;
        }
        // A kept key typed again comes back in its turn: it is the user's press now, reported
        // and answered as one (a Tab may accept the ghost that is left).
        if (!rawSeen) answeredBeforeRaw(key.time, true); // reported now, as below
        const TapDecision decision = askOwner(key, false);
        if (holdRenewed && !retyping.empty()) {
            // It begins typing another acceptance: the keys typed again behind it, still on their
            // way, are kept until that one is typed too, before any key pressed since.
            keptAgainAt = 0;
        }
        if (decision == TapDecision::pass)
            passTypedAgain(typedAgain);
        else
            answer(decision);
        return;
    }
    // Ours and modifier keys go on to the app at once; the user's other presses wait for the end
    // of the hold.
    const bool keep = !injected && modifierOfKeycode.count(key.keycode) == 0;
    if (keep)
        kept.push_back(Kept{code, key.state, focusHistory.at(static_cast<uint32_t>(key.time)), key.time, heldPressRepeats});
    answer(keep ? TapDecision::swallow : TapDecision::pass);
}

bool X11KeyTap::Impl::holdCovers(int keycode) const {
    return holdingEveryKey ||
           std::find(holdCodes.begin(), holdCodes.end(), static_cast<KeyCode>(keycode)) != holdCodes.end();
}

void X11KeyTap::Impl::holdKey(KeyCode code, unsigned int mods) {
    Window root = DefaultRootWindow(d);
    XGrabKey(d, code, mods, root, False, GrabModeAsync, GrabModeSync);
}

void X11KeyTap::Impl::beginHold() {
    if (!d) return;
    if (holding) {
        holdRenewed = true;
        return;
    }
    holding = true;
    // The window the key that begins it (a Tab) was typed in, which may have lost the focus by now.
    focusAtHold = pressBeingAnswered ? focusHistory.at(static_cast<uint32_t>(*pressBeingAnswered)) : focusedTopLevel();
    heldBeforeHold = held;
    releaseGrabs();
    // Every key is held: a key the user types while an accepted text is on its way must land
    // after it, not among its keys or before it. Our own presses go on as they come.
    {
        x11::ErrorTrap trap(d);
        holdKey(AnyKey, AnyModifier);
        holdingEveryKey = trap.finish() == 0;
    }
    if (!holdingEveryKey) {
        // Another client (a window manager's shortcuts) holds some combinations: every key with
        // any modifiers where it can, else its plain and shifted presses at least.
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(d, &minCode, &maxCode);
        for (int c = minCode; c <= maxCode; ++c) {
            const auto code = static_cast<KeyCode>(c);
            {
                x11::ErrorTrap trap(d);
                holdKey(code, AnyModifier);
                if (trap.finish() == 0) {
                    holdCodes.push_back(code);
                    continue;
                }
            }
            bool any = false;
            for (unsigned int lock : lockCombinations)
                for (unsigned int shift : {0u, static_cast<unsigned int>(ShiftMask)}) {
                    x11::ErrorTrap single(d);
                    holdKey(code, lock | shift);
                    any = single.finish() == 0 || any;
                }
            if (any) holdCodes.push_back(code);
        }
    }
    XFlush(d);
    clog(holdingEveryKey ? std::string("keys: holding every key")
                         : "keys: holding " + std::to_string(holdCodes.size()) + " key codes");
    armHoldSafety();
}

void X11KeyTap::Impl::armHoldSafety() {
    {
        std::lock_guard watched(watchMutex);
        holdDeadline = std::chrono::steady_clock::now() + holdSafetyBound;
    }
    watchWake.notify_all();
}

void X11KeyTap::Impl::disarmHoldSafety() {
    std::lock_guard watched(watchMutex);
    holdDeadline.reset();
}

Window X11KeyTap::Impl::focusedTopLevel() {
    if (!d) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return focus;
    return x11::topLevelOf(d, focus);
}

void X11KeyTap::Impl::startWatchdog() {
    if (watchdog.joinable()) return;
    {
        std::lock_guard watched(watchMutex);
        watchQuit = false;
    }
    watchdog = std::thread([this] { watch(); });
}

void X11KeyTap::Impl::stopWatchdog() {
    if (!watchdog.joinable()) return;
    {
        std::lock_guard watched(watchMutex);
        watchQuit = true;
    }
    watchWake.notify_all();
    watchdog.join();
}

void X11KeyTap::Impl::watch() {
    std::unique_lock watched(watchMutex);
    while (!watchQuit) {
        if (!holdDeadline) {
            watchWake.wait(watched);
            continue;
        }
        watched.unlock();
        serviceHold();
        watched.lock();
        if (!watchQuit && holdDeadline) watchWake.wait_for(watched, watchdogPeriod);
    }
}

void X11KeyTap::Impl::serviceHold() {
    auto held = guard();
    if (!d || !holding) return;
    bool expired = false;
    {
        // Read under the tap's lock: the hold it belongs to is the one on now.
        std::lock_guard watched(watchMutex);
        expired = holdDeadline && std::chrono::steady_clock::now() >= *holdDeadline;
    }
    if (expired) {
        clog("keys: a hold outlived its bound; it ends now");
        ++lapsedHolds;
        endHold();
        return;
    }
    // A busy owner: the presses the hold grabs are answered here (kept or passed on), so the
    // keyboard is not frozen meanwhile. Keys typed again at the end of a hold are the owner's.
    if (!retyping.empty() || std::chrono::steady_clock::now() - ownerReadAt < ownerQuietBound) return;
    if (XEventsQueued(d, QueuedAfterReading) > 0) dispatch();
}

void X11KeyTap::Impl::waitForEvents(std::chrono::steady_clock::duration upTo) {
    if (!d) return;
    XFlush(d);
    if (XEventsQueued(d, QueuedAlready) > 0) return;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(upTo).count();
    poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 1)));
}

void X11KeyTap::Impl::endHold() {
    if (!holding) return;
    disarmHoldSafety();
    holdRenewed = false;
    // Our presses still on their way are answered first: after the grab goes, a key of the user's
    // queued behind them would otherwise reach the app among them.
    const auto deadline = std::chrono::steady_clock::now() + holdDrainBound;
    while (d && ledger && ledger->pending() > 0 && std::chrono::steady_clock::now() < deadline) {
        XSync(d, False);
        dispatch();
        if (ledger->pending() > 0) waitForEvents(std::chrono::milliseconds(2));
    }
    clog("keys: hold ended, " + std::to_string(kept.size()) + " keys kept, " +
         std::to_string(ledger ? ledger->pending() : 0) + " of ours unseen");
    if (!d) {
        kept.clear();
        holding = false;
        return;
    }
    // The kept keys are typed again while every key is still held: each comes back through the
    // grab in its turn and goes on to the app, and a key the user presses meanwhile is kept
    // behind them. Only when nothing is kept or on its way does the grab go, so no press of the
    // user's can overtake one typed before it. Off the owner's thread (a hold ended by its bound)
    // nobody could answer them there: they are typed behind the ungrab below.
    while (onOwnerThread() && std::chrono::steady_clock::now() < deadline) {
        XSync(d, False);
        dispatch();
        if (holdRenewed) {
            // A Tab typed again accepts what is shown now: the hold lasts until that is typed.
            holdRenewed = false;
            clog("keys: a kept Tab accepts again; " + std::to_string(kept.size()) + " keys still kept");
            restoreRepeatDelay();
            armHoldSafety();
            return;
        }
        if (kept.empty() && retyping.empty()) break;
        if (retyping.empty()) {
            dropKeysForOtherWindows();
            char down[32] = {};
            XQueryKeymap(d, down);
            std::vector<Kept> keys;
            keys.swap(kept);
            // As one piece, like the poster's keys: no other XTEST client's press of the same key
            // can fall between a press and its release (it would be taken for a repeat and dropped).
            XGrabServer(d);
            retypeBatch = &keys;
            for (const Kept& k : keys) {
                retyping.push_back(k);
                retype(k, down);
            }
            retypeBatch = nullptr;
            XUngrabServer(d);
            XFlush(d);
        }
        waitForEvents(std::chrono::milliseconds(2));
    }
    // From the ungrab on, a key the user presses goes straight to the app. Whatever is still kept
    // (only when the keys typed again never came back in time) is typed at once behind the
    // ungrab, so nothing waits on the server between the two; the swallowable keys' grabs are
    // given back as they were, unchecked (the server takes requests in order, so a kept Tab
    // meets its grab). The focus is checked, and the keys sent and taken by the server, under
    // one grab of the server: no other client can move the focus in between.
    XGrabServer(d);
    dropKeysForOtherWindows();
    std::vector<Kept> keys;
    keys.swap(kept);
    retyping.clear();
    char down[32] = {};
    if (!keys.empty()) XQueryKeymap(d, down);
    Window root = DefaultRootWindow(d);
    x11::ErrorTrap trap(d);
    if (holdingEveryKey) XUngrabKey(d, AnyKey, AnyModifier, root);
    for (KeyCode code : holdCodes)
        XUngrabKey(d, code, AnyModifier, root);
    holding = false;
    holdingEveryKey = false;
    holdCodes.clear();
    const bool regrab = grabsWanted && held.empty() && !heldBeforeHold.empty();
    if (regrab) {
        for (const Grab& g : heldBeforeHold)
            XGrabKey(d, g.code, g.mods, root, False, GrabModeAsync, GrabModeSync);
        held = heldBeforeHold;
    }
    heldBeforeHold.clear();
    retypeBatch = &keys;
    for (const Kept& k : keys)
        retype(k, down);
    retypeBatch = nullptr;
    XSync(d, False);
    XUngrabServer(d);
    XFlush(d);
    trap.finish();
    restoreRepeatDelay();
    // The swallowable keys changed meanwhile: their grabs are made afresh, and checked.
    if (grabsWanted && !regrab) applyGrabs();
    XFlush(d);
}

std::optional<unsigned int> X11KeyTap::Impl::repeatDelayFor(KeyCode code, const std::vector<Kept>& keys,
                                                           unsigned int delay, unsigned int interval) {
    // The first kept press of the key whose raw event told what it was: the press itself starts
    // the delay, a repeat marks where the interval stands.
    const auto first = std::find_if(keys.begin(), keys.end(), [&](const Kept& k) { return k.code == code && k.repeat; });
    if (first == keys.end()) return std::nullopt;
    const int64_t now = static_cast<int32_t>(serverTime() - first->time); // ms since that press
    if (now < 0) return std::nullopt;
    if (!*first->repeat && now < static_cast<int64_t>(delay)) return static_cast<unsigned int>(delay - now);
    const int64_t since = *first->repeat ? now : now - delay; // since a repeat was due
    return static_cast<unsigned int>(interval - since % interval);
}

Time X11KeyTap::Impl::serverTime() {
    // A property change on a window of ours comes back stamped with the server's time.
    if (!stampWindow) {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        stampWindow = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                    CWEventMask, &attrs);
    }
    static const Atom stamp = XInternAtom(d, "VELMARIN_TAP_STAMP", False);
    XChangeProperty(d, stampWindow, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XIfEvent(
        d, &ev,
        [](Display*, XEvent* e, XPointer w) -> Bool {
            return e->type == PropertyNotify && e->xproperty.window == *reinterpret_cast<Window*>(w);
        },
        reinterpret_cast<XPointer>(&stampWindow));
    return ev.xproperty.time;
}

void X11KeyTap::Impl::restoreRepeatDelay() {
    if (!repeatDelayToRestore || !d) return;
    XSync(d, False); // the presses typed again are taken in by now
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, repeatDelayToRestore->first, repeatDelayToRestore->second);
    XFlush(d);
    repeatDelayToRestore.reset();
}

void X11KeyTap::Impl::dropKeysForOtherWindows() {
    // A kept key was typed for the window that had the focus then: when another has it now (the
    // user moved on while the keys were held) the key is dropped, never given to that one.
    if (kept.empty()) return;
    const Window focusNow = focusedTopLevel();
    const size_t before = kept.size();
    std::map<Window, size_t> dropped;
    std::erase_if(kept, [&](const Kept& k) {
        if (k.focus == focusNow) return false;
        ++dropped[k.focus];
        return true;
    });
    if (kept.size() != before)
        clog("keys: the focus moved while keys were held; " + std::to_string(before - kept.size()) +
             " kept keys dropped");
    for (const auto& [window, count] : dropped) tellDropped(count, window);
}

void X11KeyTap::Impl::passTypedAgain(const Kept& k) {
    // A key typed again goes on only while the window it was typed for has the focus: the focus is
    // looked at and the press let go under one grab of the server, so no other client can move it
    // in between. Otherwise it is dropped, and the user told.
    XGrabServer(d);
    const bool there = k.focus != FocusHistory::unknown && focusedTopLevel() == k.focus;
    if (there)
        XAllowEvents(d, ReplayKeyboard, CurrentTime);
    else
        XUngrabKeyboard(d, CurrentTime);
    XUngrabServer(d);
    XFlush(d);
    if (there) return;
    clog("keys: the focus moved before a kept key went out; it is dropped");
    tellDropped(1, k.focus);
}

void X11KeyTap::Impl::watchFocusOf(Window window) {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_FocusIn);
    XISetMask(bits.data(), XI_FocusOut);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    x11::ErrorTrap trap(d); // the window may be gone already
    XISelectEvents(d, window, &mask, 1);
    trap.finish();
}

void X11KeyTap::Impl::handleFocus(const XIFocusInEvent& e) {
    // The focus our XTEST keyboard's presses go to; a grab's own focus events move nothing.
    if (ourMasterKeyboard > 0 && e.deviceid != ourMasterKeyboard) return;
    if (e.mode != XINotifyNormal && e.mode != XINotifyWhileGrabbed) return;
    const auto time = static_cast<uint32_t>(e.time);
    if (e.event == DefaultRootWindow(d)) {
        // Only a focus on the root itself (or none, or the pointer's window) is told here; one in a
        // top-level window is told to that window.
        if (e.evtype != XI_FocusIn) {
            // It went into a top-level window, which says so next (or is not watched yet).
            if (e.detail == XINotifyInferior) focusLeft(time, DefaultRootWindow(d));
            return;
        }
        if (e.detail == XINotifyDetailNone)
            focusHistory.moved(time, None);
        else if (e.detail == XINotifyPointerRoot)
            focusHistory.moved(time, PointerRoot);
        else if (e.detail == XINotifyInferior || e.detail == XINotifyNonlinear)
            focusHistory.moved(time, 0); // the root is no top-level window
        return;
    }
    if (e.detail == XINotifyPointer) return;
    if (e.evtype == XI_FocusIn)
        focusHistory.moved(time, e.event);
    else if (e.detail != XINotifyInferior)
        // It left this window: for the one it went to, which says so next (or is not watched yet).
        focusLeft(time, e.event);
}

void X11KeyTap::Impl::focusLeft(uint32_t time, Window from) {
    // A window made an instant before it took the focus may have taken it before its focus events
    // were asked for, and then never says so: the server tells where the focus is now, and that
    // window is watched from here on. Where it is no other window (or back where it was), the
    // focus is unknown until a watched window says it has it.
    const Window now = focusedTopLevel();
    if (now == None || now == PointerRoot || now == 0 || now == from) {
        focusHistory.moved(time, FocusHistory::unknown);
        return;
    }
    watchFocusOf(now);
    focusHistory.moved(time, now);
}

void X11KeyTap::Impl::tellDropped(size_t count, Window window) {
    // The user is told that text went missing (how many keys, for which program), so it is not
    // lost without a word; what the keys were is never told.
    std::string app = programOf(window);
    if (onOwnerThread()) {
        if (keysNotDelivered) keysNotDelivered(count, app);
        return;
    }
    deferredDrops.emplace_back(count, std::move(app));
    g_main_context_wakeup(nullptr);
}

std::string X11KeyTap::Impl::programOf(Window window) {
    // The window's class names its program ("Gedit"); another client set it, so only a short run
    // of plain characters is taken.
    if (!d || window == None || window == PointerRoot) return {};
    XClassHint hint{nullptr, nullptr};
    x11::ErrorTrap trap(d);
    const bool got = XGetClassHint(d, window, &hint) != 0;
    trap.finish();
    std::string name = got && hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (name.size() > 40) name.resize(40);
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_' || c == '.')) return {};
    return name;
}

void X11KeyTap::Impl::retype(const Kept& k, const char (&down)[32]) {
    // The key comes back through XTEST as someone else's (it is not in our poster's ledger), so
    // it is observed, grabbed and answered like the press it stands for. The chord modifiers the
    // press had are held around it, each through a key of that modifier that is up now: whether
    // the user still holds theirs when the key is taken in cannot be known here (their release
    // may be queued in the server ahead of it, or not read by us yet), and a second key of the
    // modifier keeps it on either way, while their own key's press and release stay theirs.
    std::vector<KeyCode> added;
    for (unsigned int mask : {static_cast<unsigned int>(ShiftMask), static_cast<unsigned int>(ControlMask),
                              static_cast<unsigned int>(Mod1Mask), static_cast<unsigned int>(Mod4Mask),
                              static_cast<unsigned int>(Mod5Mask)}) {
        if (!(k.state & mask)) continue;
        for (const auto& [code, mods] : modifierOfKeycode)
            if ((mods & mask) && code < 256 && !(down[code / 8] & (1 << (code % 8)))) {
                added.push_back(static_cast<KeyCode>(code));
                break;
            }
    }
    // The caller holds the server, so the key goes out as one piece.
    // The key may still be down: the server drops a press of a key that is down, so it is let up
    // first. When its release is on its way, that release is then dropped instead. When the user
    // still holds it on our XTEST keyboard (an on-screen keyboard, a remote desktop), it is left
    // down after the press, as they hold it: it repeats from there, and their release lets it up.
    const bool userHolds = xtestKeys && xtestKeys->isDown(k.code);
    // Letting a held key up and down again starts the server's repeat delay over, and the user
    // would see the key stop repeating for that long. It repeats on as it would have instead: the
    // press is made while the delay is what was left of it (or of the interval, once it repeats),
    // and the user's delay is given back once the press has come back and gone on (the server
    // starts the repeat when it takes the press in, which waits while the keyboard is frozen for
    // the key typed before it).
    unsigned int delay = 0, interval = 0;
    if (userHolds && !repeatDelayToRestore && retypeBatch &&
        XkbGetAutoRepeatRate(d, XkbUseCoreKbd, &delay, &interval) && interval > 0) {
        if (auto next = repeatDelayFor(k.code, *retypeBatch, delay, interval)) {
            repeatDelayToRestore = std::pair{delay, interval};
            XkbSetAutoRepeatRate(d, XkbUseCoreKbd, *next, interval);
        }
    }
    if (userHolds || (down[k.code / 8] & (1 << (k.code % 8)))) XTestFakeKeyEvent(d, k.code, False, CurrentTime);
    for (KeyCode m : added)
        XTestFakeKeyEvent(d, m, True, CurrentTime);
    XTestFakeKeyEvent(d, k.code, True, CurrentTime);
    if (!userHolds) XTestFakeKeyEvent(d, k.code, False, CurrentTime);
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        XTestFakeKeyEvent(d, *it, False, CurrentTime);
}

X11KeyTap::X11KeyTap() : impl_(std::make_unique<Impl>()) {}

X11KeyTap::~X11KeyTap() {
    impl_->close();
}

void X11KeyTap::setHandlers(Handlers handlers) {
    auto held = impl_->guard();
    impl_->handlers = std::move(handlers);
}

void X11KeyTap::setKeysNotDelivered(KeysNotDelivered told) {
    auto held = impl_->guard();
    impl_->keysNotDelivered = std::move(told);
}

void X11KeyTap::setSwallowableKeys(std::vector<SwallowableKey> keys) {
    auto held = impl_->guard();
    impl_->keys = std::move(keys);
    impl_->heldBeforeHold.clear(); // a hold ending now makes the new grabs
    if (impl_->d && impl_->grabsWanted) impl_->applyGrabs();
}

bool X11KeyTap::start() {
    auto held = impl_->guard();
    if (impl_->d) return true;
    impl_->ownerThread = std::this_thread::get_id();
    if (!impl_->open()) return false;
    if (impl_->grabsWanted) impl_->applyGrabs();
    return true;
}

void X11KeyTap::stop() {
    impl_->close();
}

bool X11KeyTap::isRunning() const {
    return impl_->d != nullptr;
}

void X11KeyTap::enable() {
    // X11 does not switch a client's event selection off behind its back.
}

void X11KeyTap::setHoldingUserKeys(bool hold) {
    auto held = impl_->guard();
    if (hold)
        impl_->beginHold();
    else
        impl_->endHold();
}

bool X11KeyTap::holdingUserKeys() const {
    auto held = impl_->guard();
    return impl_->holding;
}

uint64_t X11KeyTap::lapsedHolds() const {
    auto held = impl_->guard();
    return impl_->lapsedHolds;
}

bool X11KeyTap::focusMovedDuringHold() {
    auto held = impl_->guard();
    return impl_->holding && impl_->d && impl_->focusedTopLevel() != impl_->focusAtHold;
}

void X11KeyTap::holdingKeyNotTyped() {
    auto held = impl_->guard();
    if (impl_->holding && impl_->d) impl_->tellDropped(1, impl_->focusAtHold);
}

void X11KeyTap::recogniseOwnKeys(std::shared_ptr<PostedKeyLedger> ledger) {
    auto held = impl_->guard();
    impl_->ledger = std::move(ledger);
}

void X11KeyTap::waitServicing(double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        int fd = -1;
        {
            // The connection is free for the watchdog while this thread waits on it.
            auto held = impl_->guard();
            if (!impl_->holding || !impl_->d) break;
            impl_->dispatch();
            XFlush(impl_->d);
            if (XEventsQueued(impl_->d, QueuedAlready) == 0) fd = ConnectionNumber(impl_->d);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (fd < 0) continue;
        pollfd p{fd, POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 1)));
    }
    if (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

void X11KeyTap::setGrabsActive(bool active) {
    auto held = impl_->guard();
    if (impl_->grabsWanted == active) return;
    impl_->grabsWanted = active;
    if (!impl_->d || impl_->holding) return;
    if (active)
        impl_->applyGrabs();
    else
        impl_->releaseGrabs();
    XFlush(impl_->d);
}

bool X11KeyTap::grabsActive() const {
    auto held = impl_->guard();
    return impl_->grabsWanted;
}

int X11KeyTap::connectionNumber() const {
    return impl_->d ? ConnectionNumber(impl_->d) : -1;
}

void X11KeyTap::dispatchPending() {
    auto held = impl_->guard();
    impl_->dispatch();
}

int X11KeyTap::heldGrabCount() const {
    auto held = impl_->guard();
    return static_cast<int>(impl_->held.size());
}

int X11KeyTap::refusedGrabCount() const {
    auto held = impl_->guard();
    return impl_->refused;
}

} // namespace corvel
