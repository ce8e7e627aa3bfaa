#include "PlatformLinux/X11KeyTap.hpp"

#include "Platform/VirtualKeys.hpp"
#include "PlatformLinux/X11Keys.hpp"
#include "Support/Log.hpp"
#include "X11Util.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>

#include <array>
#include <deque>
#include <map>

namespace corvel {

namespace {

// Lock modifiers a grab must not depend on: none, Caps Lock, Num Lock, both.
constexpr std::array<unsigned int, 4> lockCombinations{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr std::array<unsigned int, 4> chordMasks{ShiftMask, ControlMask, Mod1Mask, Mod4Mask};
// Raw presses remembered to give a grabbed press its source device.
constexpr size_t recentRawBound = 32;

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
    Display* d = nullptr;
    int xiOpcode = 0;
    GSource* source = nullptr;
    Handlers handlers;
    std::vector<SwallowableKey> keys;
    bool grabsWanted = false;
    int refused = 0;
    int ourXTestKeyboard = -1;
    int ourXTestPointer = -1;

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
        int sourceid;
    };
    std::deque<RawPress> recent;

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
    bool grabWouldFire(int keycode, unsigned int state) const;
    KeyEvent describe(int keycode, unsigned int state, bool injected);
    unsigned int currentState();
    void loadModifierMap();

    // Modifier keys held now, followed from raw presses and releases: raw events carry no
    // modifier state, and by the time one is read the server's state may have moved on (a fast
    // Shift-letter, or our own poster's whole chord).
    std::map<int, unsigned int> modifierOfKeycode;
    std::map<int, int> heldModifierKeys; // keycode -> presses not yet released

    static gboolean prepare(GSource* s, gint* timeout) {
        *timeout = -1;
        auto* self = reinterpret_cast<XSource*>(s)->impl;
        return self->d && XEventsQueued(self->d, QueuedAlready) > 0;
    }
    static gboolean check(GSource* s) {
        auto* xs = reinterpret_cast<XSource*>(s);
        return (xs->poll.revents & G_IO_IN) || (xs->impl->d && XEventsQueued(xs->impl->d, QueuedAlready) > 0);
    }
    static gboolean dispatchSource(GSource* s, GSourceFunc, gpointer) {
        reinterpret_cast<XSource*>(s)->impl->dispatch();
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
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    // Core key releases of grabbed keys come to us too; nothing else is selected.
    findOurDevices();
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
    return true;
}

void X11KeyTap::Impl::close() {
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }
    if (d) {
        releaseGrabs();
        XCloseDisplay(d);
        d = nullptr;
    }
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
    if (!d || !grabsWanted) return;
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

void X11KeyTap::Impl::dispatch() {
    while (d && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode && XGetEventData(d, &ev.xcookie)) {
            handleRaw(static_cast<XIRawEvent*>(ev.xcookie.data), ev.xcookie.evtype);
            XFreeEventData(d, &ev.xcookie);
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
        recent.push_back(RawPress{raw->detail, raw->time, raw->sourceid});
        if (recent.size() > recentRawBound) recent.pop_front();
        const bool injected = raw->sourceid == ourXTestKeyboard;
        bool grabbedKey = false;
        for (const auto& g : held)
            grabbedKey = grabbedKey || g.code == raw->detail;
        const unsigned int state = currentState();
        // A press the passive grab will deliver is answered there, once.
        if (grabbedKey && grabWouldFire(raw->detail, state)) return;
        if (handlers.keyDown) (void)handlers.keyDown(describe(raw->detail, state, injected));
    } else if (evtype == XI_RawButtonPress && raw->detail == 3) {
        if (!handlers.rightMouseDown) return;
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

void X11KeyTap::Impl::handleGrabbedPress(const XKeyEvent& key) {
    bool injected = false;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        if (it->keycode == static_cast<int>(key.keycode) && it->time == key.time) {
            injected = it->sourceid == ourXTestKeyboard;
            break;
        }
    TapDecision decision = TapDecision::pass;
    bool swallowable = false;
    const uint64_t flags = x11keys::flagsForState(key.state);
    KeyEvent e = describe(static_cast<int>(key.keycode), key.state, injected);
    for (const auto& k : keys)
        swallowable = swallowable || k.matches(e.keyCode, flags);
    if (handlers.keyDown) decision = handlers.keyDown(e);
    if (!swallowable) decision = TapDecision::pass;
    // The keyboard is frozen for every client until this answer.
    XAllowEvents(d, decision == TapDecision::swallow ? AsyncKeyboard : ReplayKeyboard, key.time);
    XFlush(d);
}

X11KeyTap::X11KeyTap() : impl_(std::make_unique<Impl>()) {}

X11KeyTap::~X11KeyTap() {
    impl_->close();
}

void X11KeyTap::setHandlers(Handlers handlers) {
    impl_->handlers = std::move(handlers);
}

void X11KeyTap::setSwallowableKeys(std::vector<SwallowableKey> keys) {
    impl_->keys = std::move(keys);
    if (impl_->d && impl_->grabsWanted) impl_->applyGrabs();
}

bool X11KeyTap::start() {
    if (impl_->d) return true;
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

void X11KeyTap::setGrabsActive(bool active) {
    if (impl_->grabsWanted == active) return;
    impl_->grabsWanted = active;
    if (!impl_->d) return;
    if (active)
        impl_->applyGrabs();
    else
        impl_->releaseGrabs();
    XFlush(impl_->d);
}

bool X11KeyTap::grabsActive() const {
    return impl_->grabsWanted;
}

int X11KeyTap::connectionNumber() const {
    return impl_->d ? ConnectionNumber(impl_->d) : -1;
}

void X11KeyTap::dispatchPending() {
    impl_->dispatch();
}

int X11KeyTap::heldGrabCount() const {
    return static_cast<int>(impl_->held.size());
}

int X11KeyTap::refusedGrabCount() const {
    return impl_->refused;
}

} // namespace corvel
