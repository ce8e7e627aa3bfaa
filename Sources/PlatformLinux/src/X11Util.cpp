#include "X11Util.hpp"

#include "Support/Log.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <string_view>

#include <atomic>
#include <map>
#include <mutex>

namespace corvel::x11 {
namespace {

struct TrapState {
    std::mutex lock;
    std::map<Display*, int*> active; // the open trap per display records into this
    int unexpected = 0;
};

TrapState& state() {
    static TrapState s;
    return s;
}

int onError(Display* display, XErrorEvent* event) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    auto it = s.active.find(display);
    if (it != s.active.end()) {
        if (*it->second == 0) *it->second = event->error_code;
        return 0;
    }
    ++s.unexpected;
    clog("x11: error " + std::to_string(event->error_code) + " on request " +
         std::to_string(event->request_code) + "." + std::to_string(event->minor_code) + " (ignored)");
    return 0;
}

} // namespace

Display* openDisplay() {
    // Each connection is used by one thread at a time (the key tap's by its owner's thread and its
    // hold's watchdog, under the tap's lock), so Xlib's own locking is not switched on: turning it
    // on after another library's first Xlib call is undefined.
    installErrorHandler();
    return XOpenDisplay(nullptr);
}

void installErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(onError); });
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    installErrorHandler();
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.active[display_] = &code_;
}

ErrorTrap::~ErrorTrap() {
    if (!finished_) finish();
}

int ErrorTrap::finish() {
    if (finished_) return code_;
    XSync(display_, False);
    finished_ = true;
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.active.erase(display_);
    return code_;
}

int unexpectedErrorCount() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.unexpected;
}

std::optional<unsigned long> cardinalProperty(Display* d, Window w, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(d);
    int rc = XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                                &data);
    bool failed = trap.finish() != 0 || rc != Success;
    std::optional<unsigned long> out;
    if (!failed && data && count == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
}

std::optional<Window> windowProperty(Display* d, Window w, Atom property) {
    auto v = cardinalProperty(d, w, property);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<Window>(*v);
}

Window topLevelOf(Display* d, Window w) {
    Window root = DefaultRootWindow(d);
    for (int depth = 0; w && w != root && depth < 64; ++depth) {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        ErrorTrap trap(d);
        Status ok = XQueryTree(d, w, &r, &parent, &children, &n);
        if (children) XFree(children);
        if (trap.finish() != 0 || !ok) return 0;
        if (parent == root) return w;
        w = parent;
    }
    return 0;
}

std::optional<int32_t> pidOfWindow(Display* d, Window w) {
    static thread_local Atom netWmPid = 0;
    if (!netWmPid) netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(d);
    // Up the ancestors first (the focus is often on a child of the client window)...
    for (Window cur = w; cur && cur != root;) {
        if (auto pid = cardinalProperty(d, cur, netWmPid); pid && *pid > 0 && *pid < 0x7fffffff)
            return static_cast<int32_t>(*pid);
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        ErrorTrap trap(d);
        Status ok = XQueryTree(d, cur, &r, &parent, &children, &n);
        if (children) XFree(children);
        if (trap.finish() != 0 || !ok) break;
        cur = parent;
    }
    // ...then one level down (a window manager's frame holds the client as its child).
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    ErrorTrap trap(d);
    Status ok = XQueryTree(d, w, &r, &parent, &children, &n);
    bool failed = trap.finish() != 0 || !ok;
    std::optional<int32_t> out;
    for (unsigned int i = 0; !failed && i < n && !out; ++i)
        if (auto pid = cardinalProperty(d, children[i], netWmPid); pid && *pid > 0 && *pid < 0x7fffffff)
            out = static_cast<int32_t>(*pid);
    if (children) XFree(children);
    return out;
}

int ownXTestKeyboard(Display* d) {
    int pointer = -1;
    const bool set = XIGetClientPointer(d, None, &pointer);
    int count = 0;
    XIDeviceInfo* all = XIQueryDevice(d, XIAllDevices, &count);
    if (!all) return -1;
    // A client that never chose one uses the first master pointer.
    if (!set || pointer <= 0)
        for (int i = 0; i < count && pointer <= 0; ++i)
            if (all[i].use == XIMasterPointer) pointer = all[i].deviceid;
    int keyboard = -1, xtest = -1;
    for (int i = 0; i < count; ++i)
        if (all[i].deviceid == pointer) keyboard = all[i].attachment;
    for (int i = 0; i < count; ++i) {
        const std::string_view name = all[i].name ? all[i].name : "";
        if (name.find("XTEST") != std::string_view::npos && all[i].use == XISlaveKeyboard &&
            all[i].attachment == keyboard)
            xtest = all[i].deviceid;
    }
    XIFreeDeviceInfo(all);
    return xtest;
}

DeviceKeys::DeviceKeys(Display* d, int deviceId) : d_(d) {
    if (!d_ || deviceId < 0) return;
    ErrorTrap trap(d_);
    XDevice* device = XOpenDevice(d_, static_cast<XID>(deviceId));
    if (trap.finish() == 0) device_ = device;
}

DeviceKeys::~DeviceKeys() {
    if (!device_) return;
    ErrorTrap trap(d_);
    XCloseDevice(d_, static_cast<XDevice*>(device_));
    trap.finish();
}

bool DeviceKeys::isDown(unsigned int keycode) {
    if (!device_ || keycode >= 256) return false;
    XDeviceState* state = XQueryDeviceState(d_, static_cast<XDevice*>(device_));
    bool down = false;
    if (state) {
        auto* cls = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            if (cls->c_class == KeyClass) {
                const auto* keys = reinterpret_cast<const XKeyState*>(cls);
                down = (keys->keys[keycode / 8] & (1 << (keycode % 8))) != 0;
            }
            cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
        }
        XFreeDeviceState(state);
    }
    return down;
}

} // namespace corvel::x11
