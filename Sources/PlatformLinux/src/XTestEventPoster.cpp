#include "PlatformLinux/XTestEventPoster.hpp"

#include "Platform/ScreenCoordinates.hpp"
#include "Platform/VirtualKeys.hpp"
#include "PlatformLinux/X11Keys.hpp"
#include "Support/Log.hpp"
#include "X11Util.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>

#include <chrono>
#include <map>
#include <thread>

namespace corvel {

namespace {

// Spare key codes kept for remapping; a longer run of distinct characters is typed in chunks.
constexpr size_t sparePoolBound = 16;

void sleepFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

struct XTestEventPoster::Impl {
    Display* d = nullptr;
    std::vector<KeyCode> spares;
    std::map<KeyCode, KeySym> spareMapping; // what each spare types now
    size_t nextSpare = 0;
    int remaps = 0;
    std::shared_ptr<PostedKeyLedger> ledger = std::make_shared<PostedKeyLedger>();
    std::function<void(double)> wait;
    // An unmapped window of ours whose property changes tell the server's time.
    Window clockWindow = 0;
    Atom clockAtom = None;
    // The XTEST keyboard we type through: other programs' XTEST keys (an on-screen keyboard, a
    // remote desktop) are held on it too, so what it holds is what such a user holds.
    int xtestKeyboard = -1;
    std::unique_ptr<x11::DeviceKeys> xtestKeys;
    int xiOpcode = 0;
    // Releases we sent since the user's modifiers were lifted, by key code.
    std::map<KeyCode, int> ourReleases;

    void waitFor(double seconds) {
        if (wait)
            wait(seconds);
        else
            sleepFor(seconds);
    }

    // Every synthetic key event goes through here; presses are entered in the ledger first, so
    // the tap can never see one before it is known.
    void fakeKey(KeyCode code, bool press) {
        if (press)
            ledger->posted(code);
        else
            ++ourReleases[code];
        XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
    }

    // Whether the user holds the key down on our XTEST keyboard (one round trip).
    bool userHoldsOnXTest(KeyCode code) { return xtestKeys && xtestKeys->isDown(code); }

    bool open() {
        d = x11::openDisplay();
        if (!d) return false;
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
            clog("input: the X server has no XTEST; Velmarin cannot type");
            XCloseDisplay(d);
            d = nullptr;
            return false;
        }
        // Ours even while another client grabs the server (a grabbed server would stall typing).
        XTestGrabControl(d, True);
        findSpares();
        int event = 0, error = 0;
        if (XQueryExtension(d, "XInputExtension", &xiOpcode, &event, &error)) {
            xtestKeyboard = x11::ownXTestKeyboard(d);
            xtestKeys = std::make_unique<x11::DeviceKeys>(d, xtestKeyboard);
        }
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        clockWindow = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                    CWEventMask, &attributes);
        clockAtom = XInternAtom(d, "VELMARIN_CLOCK", False);
        return true;
    }

    // Tells the ledger the server's time before a run of presses: a key the server stamps
    // earlier was typed by someone else before we typed anything, whatever its code.
    void startRun() {
        if (!clockWindow) return;
        XChangeProperty(d, clockWindow, clockAtom, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent ev;
        XWindowEvent(d, clockWindow, PropertyChangeMask, &ev);
        ledger->runStartsAt(static_cast<uint32_t>(ev.xproperty.time));
    }

    void findSpares() {
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(d, &minCode, &maxCode);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        if (!map) return;
        // From the top: the highest codes are the least likely to exist on a real keyboard.
        for (int code = maxCode; code >= minCode && spares.size() < sparePoolBound; --code) {
            bool empty = true;
            for (int i = 0; i < perCode; ++i)
                empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
            if (empty) spares.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
        if (spares.empty())
            clog("input: no spare key code; characters outside the keyboard layout cannot be typed");
    }

    void restoreSpares() {
        if (!d) return;
        for (const auto& [code, sym] : spareMapping) {
            if (!stillSpare(code)) continue; // someone else's now
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(d, code, 2, none, 1);
        }
        spareMapping.clear();
        XSync(d, False);
    }

    bool stillSpare(KeyCode code) {
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(d, code, 1, &perCode);
        bool free = true;
        auto ours = spareMapping.find(code);
        for (int i = 0; syms && i < perCode; ++i)
            free = free && (syms[i] == NoSymbol || (ours != spareMapping.end() && syms[i] == ours->second));
        if (syms) XFree(syms);
        return free;
    }

    // Modifier keys the user holds are lifted before a synthetic key, and Caps Lock is switched
    // off for the same span and on again after it. A modifier held on our XTEST keyboard (typed by
    // an on-screen keyboard or a remote desktop) is pressed again afterwards, unless its release
    // came meanwhile (then dropped by the server, the key being up, but seen as a raw event): the
    // user still holds it, and their release undoes our press. One held on another keyboard is
    // not: our press would be on a device whose release never comes, leaving it stuck.
    struct HeldKeys {
        std::vector<KeyCode> modifiers;
        std::vector<KeyCode> onXTest; // of those, the ones our XTEST keyboard held
        bool capsLocked = false;
    };

    // Raw releases on our XTEST keyboard are watched while its held modifiers are lifted.
    void watchXTestReleases(bool on) {
        if (xtestKeyboard < 0) return;
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        if (on) XISetMask(bits.data(), XI_RawKeyRelease);
        XIEventMask mask{xtestKeyboard, static_cast<int>(bits.size()), bits.data()};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    }

    // Raw releases of each code seen on our XTEST keyboard (ours among them), taken off the queue.
    std::map<KeyCode, int> seenXTestReleases() {
        std::map<KeyCode, int> seen;
        XEvent ev;
        while (XCheckTypedEvent(d, GenericEvent, &ev)) {
            if (ev.xcookie.extension != xiOpcode || !XGetEventData(d, &ev.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            if (ev.xcookie.evtype == XI_RawKeyRelease && raw->sourceid == xtestKeyboard && raw->detail < 256)
                ++seen[static_cast<KeyCode>(raw->detail)];
            XFreeEventData(d, &ev.xcookie);
        }
        return seen;
    }

    // Modifier keys held now, on any keyboard (the core keyboard's state), Caps Lock aside.
    std::vector<KeyCode> heldModifiers() {
        std::vector<KeyCode> held;
        char keys[32] = {};
        XQueryKeymap(d, keys);
        if (XModifierKeymap* mods = XGetModifierMapping(d)) {
            for (int m = 0; m < 8; ++m) {
                if (m == LockMapIndex) continue;
                for (int k = 0; k < mods->max_keypermod; ++k) {
                    KeyCode code = mods->modifiermap[m * mods->max_keypermod + k];
                    if (code && (keys[code / 8] & (1 << (code % 8)))) held.push_back(code);
                }
            }
            XFreeModifiermap(mods);
        }
        return held;
    }

    HeldKeys liftUserModifiers() {
        HeldKeys held;
        ourReleases.clear();
        if (!heldModifiers().empty()) {
            // Looked at again and lifted as one piece, the raw releases watched from the start:
            // a release of the user's came before (the key is up now) or is seen afterwards.
            XGrabServer(d);
            watchXTestReleases(true);
            held.modifiers = heldModifiers();
            for (KeyCode code : held.modifiers)
                if (userHoldsOnXTest(code)) held.onXTest.push_back(code);
            for (KeyCode code : held.modifiers)
                fakeKey(code, false);
            if (held.onXTest.empty()) watchXTestReleases(false);
            XUngrabServer(d);
        }
        XkbStateRec state;
        if (XkbGetState(d, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask)) {
            held.capsLocked = true;
            toggleCapsLock();
        }
        return held;
    }

    void restoreUserModifiers(const HeldKeys& held) {
        if (held.capsLocked) toggleCapsLock();
        if (held.onXTest.empty()) return;
        // Decided and pressed as one piece: no other XTEST client's release can fall in between.
        XGrabServer(d);
        XSync(d, False);
        const std::map<KeyCode, int> seen = seenXTestReleases();
        for (KeyCode code : held.onXTest) {
            auto it = seen.find(code);
            const int theirs = (it == seen.end() ? 0 : it->second) - ourReleases[code];
            if (theirs <= 0) fakeKey(code, true);
        }
        watchXTestReleases(false);
        XUngrabServer(d);
        XSync(d, False);
        seenXTestReleases();
    }

    void toggleCapsLock() {
        if (KeyCode caps = XKeysymToKeycode(d, XK_Caps_Lock)) {
            fakeKey(caps, true);
            fakeKey(caps, false);
        }
    }

    // One key, pressed and released with its modifiers as one piece. Other programs typing
    // through the same XTEST keyboard (an on-screen keyboard, a remote desktop, a macro tool)
    // share its key state: a press of theirs that fell between our press and release of the same
    // key would meet a key already down and be taken for a repeat, and dropped. The server takes
    // no other client's request in between (a grab of a few queued requests, no round trip).
    //
    // The key is let up first. A press of a key that is already down, held by the user on any
    // keyboard or by another XTEST client, is taken for a repeat and dropped, and the user who
    // starts the next word while Tab's text is typed is often still holding one of its letters.
    // The release lifts the key on the core keyboard whichever device holds it, so our press
    // always types; a key nobody holds makes the release a no-op the server drops before any app
    // sees it. The user's own press is not lost: it reached the app before ours, or the key tap
    // kept it and types it again after our text. A key the user holds on our XTEST keyboard is
    // left down after our press, as they hold it: their release lets it up, and it repeats from
    // our press meanwhile. One held on another keyboard is let up as usual (that keyboard still
    // holds it and repeats it; our XTEST keyboard would never see its release).
    void tap(KeyCode code, const std::vector<KeyCode>& modifiers) {
        XGrabServer(d);
        const bool userHolds = userHoldsOnXTest(code);
        fakeKey(code, false);
        for (KeyCode m : modifiers)
            fakeKey(m, true);
        fakeKey(code, true);
        if (!userHolds) fakeKey(code, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            fakeKey(*it, false);
        XUngrabServer(d);
    }

    // The key and shift state that type an ASCII keysym on the current layout; nothing when
    // the layout has no such key.
    std::optional<std::pair<KeyCode, bool>> layoutKey(KeySym sym) {
        KeyCode code = XKeysymToKeycode(d, sym);
        if (!code) return std::nullopt;
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(d, code, 1, &perCode);
        std::optional<std::pair<KeyCode, bool>> out;
        if (syms && perCode > 0 && syms[0] == sym)
            out = std::pair{code, false};
        else if (syms && perCode > 1 && syms[1] == sym)
            out = std::pair{code, true};
        if (syms) XFree(syms);
        return out;
    }

    // Maps spare codes to the given keysyms (already mapped ones are reused), waits once when any
    // mapping changed, and returns the code per keysym.
    std::map<KeySym, KeyCode> prepare(const std::vector<KeySym>& wanted) {
        std::map<KeySym, KeyCode> out;
        bool changed = false;
        for (KeySym sym : wanted) {
            if (out.count(sym)) continue;
            bool found = false;
            for (const auto& [code, mapped] : spareMapping)
                if (mapped == sym) {
                    out[sym] = code;
                    found = true;
                    break;
                }
            if (found) continue;
            // Take the next spare not used by this run and still free (a layout switched since
            // may have given it a meaning of its own).
            for (size_t tries = 0; tries < spares.size(); ++tries) {
                KeyCode code = spares[nextSpare];
                nextSpare = (nextSpare + 1) % spares.size();
                bool inUse = false;
                for (const auto& [s, c] : out)
                    inUse = inUse || c == code;
                if (inUse || !stillSpare(code)) continue;
                KeySym both[2] = {sym, sym};
                XChangeKeyboardMapping(d, code, 2, both, 1);
                spareMapping[code] = sym;
                out[sym] = code;
                changed = true;
                ++remaps;
                break;
            }
        }
        if (changed) {
            XSync(d, False);
            waitFor(remapWaitSeconds);
        }
        return out;
    }

    void typeRun(std::u32string_view scalars) {
        startRun();
        HeldKeys held = liftUserModifiers();
        KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
        size_t i = 0;
        while (i < scalars.size()) {
            // Gather the keysyms of the next chunk that needs remapped codes.
            std::vector<KeySym> needed;
            size_t end = i;
            for (; end < scalars.size(); ++end) {
                char32_t c = scalars[end];
                if (c == U'\n' || c == U'\t' ||
                    (c >= 0x20 && c < 0x7f && layoutKey(x11keys::keysymForScalar(c))))
                    continue;
                KeySym sym = x11keys::keysymForScalar(c);
                bool known = false;
                for (KeySym s : needed)
                    known = known || s == sym;
                if (!known) {
                    if (needed.size() >= spares.size()) break;
                    needed.push_back(sym);
                }
            }
            auto codes = needed.empty() ? std::map<KeySym, KeyCode>{} : prepare(needed);
            for (; i < end; ++i) {
                char32_t c = scalars[i];
                if (c == U'\n' || c == U'\t') {
                    tap(XKeysymToKeycode(d, c == U'\n' ? XK_Return : XK_Tab), {});
                    continue;
                }
                KeySym sym = x11keys::keysymForScalar(c);
                if (c >= 0x20 && c < 0x7f) {
                    if (auto key = layoutKey(sym)) {
                        tap(key->first,
                            key->second && shift ? std::vector<KeyCode>{shift} : std::vector<KeyCode>{});
                        continue;
                    }
                }
                auto it = codes.find(sym);
                if (it != codes.end()) tap(it->second, {});
            }
            if (spares.empty()) break;
        }
        restoreUserModifiers(held);
        XFlush(d);
    }
};

XTestEventPoster::XTestEventPoster() : impl_(std::make_unique<Impl>()) {
    impl_->open();
}

XTestEventPoster::~XTestEventPoster() {
    if (impl_->d) {
        impl_->xtestKeys.reset();
        impl_->restoreSpares();
        if (impl_->clockWindow) XDestroyWindow(impl_->d, impl_->clockWindow);
        XCloseDisplay(impl_->d);
    }
}

bool XTestEventPoster::isAvailable() const {
    return impl_->d != nullptr;
}

void XTestEventPoster::postCharacter(char32_t scalar) {
    postCharacters(std::u32string_view(&scalar, 1));
}

void XTestEventPoster::postCharacters(std::u32string_view scalars) {
    if (!impl_->d || scalars.empty()) return;
    impl_->typeRun(scalars);
}

void XTestEventPoster::postKey(uint16_t keyCode, uint64_t flags) {
    Display* d = impl_->d;
    if (!d) return;
    auto sym = x11keys::keysymForVirtualKey(keyCode);
    KeyCode code = sym ? XKeysymToKeycode(d, *sym) : 0;
    if (!code) return;
    std::vector<KeyCode> modifiers;
    auto add = [&](KeySym s) {
        if (KeyCode c = XKeysymToKeycode(d, s)) modifiers.push_back(c);
    };
    // A synthetic Command chord is a Control chord here (undo is Control-Z).
    if (flags & (modifier::control | modifier::command)) add(XK_Control_L);
    if (flags & modifier::option) add(XK_Alt_L);
    if (flags & modifier::shift) add(XK_Shift_L);
    impl_->startRun();
    auto held = impl_->liftUserModifiers();
    impl_->tap(code, modifiers);
    impl_->restoreUserModifiers(held);
    XFlush(d);
}

void XTestEventPoster::postMouse(MouseAction action, Point point) {
    Display* d = impl_->d;
    if (!d) return;
    auto x = screenInteger(point.x, CoordinateRounding::down);
    auto y = screenInteger(point.y, CoordinateRounding::down);
    if (!x || !y) return;
    XTestFakeMotionEvent(d, -1, static_cast<int>(*x), static_cast<int>(*y), CurrentTime);
    if (action == MouseAction::leftDown) XTestFakeButtonEvent(d, 1, True, CurrentTime);
    if (action == MouseAction::leftUp) XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

std::optional<Point> XTestEventPoster::mouseLocation() {
    Display* d = impl_->d;
    if (!d) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

void XTestEventPoster::warpMouse(Point point) {
    Display* d = impl_->d;
    if (!d) return;
    auto x = screenInteger(point.x, CoordinateRounding::down);
    auto y = screenInteger(point.y, CoordinateRounding::down);
    if (!x || !y) return;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, static_cast<int>(*x), static_cast<int>(*y));
    XFlush(d);
}

void XTestEventPoster::pause(double seconds) {
    if (impl_->d) XSync(impl_->d, False);
    impl_->waitFor(seconds);
}

std::shared_ptr<PostedKeyLedger> XTestEventPoster::ownKeys() const {
    return impl_->ledger;
}

void XTestEventPoster::setWait(std::function<void(double)> wait) {
    impl_->wait = std::move(wait);
}

int XTestEventPoster::remapCount() const {
    return impl_->remaps;
}

} // namespace corvel
