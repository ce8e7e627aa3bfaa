#include "PointerWatcher.hpp"

#include "Support/Log.hpp"

#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace corvel {

struct PointerWatcher::Impl {
    Display* display = nullptr;
    int opcode = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void(std::optional<Point>)> onPress;
    std::function<void()> onScroll;

    void drain() {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                continue;
            bool press = false, wheel = false;
            if (cookie->evtype == XI_RawButtonPress) {
                const auto* raw = static_cast<XIRawEvent*>(cookie->data);
                // Buttons 4 to 7 are wheel steps, not clicks.
                wheel = raw->detail >= 4 && raw->detail <= 7;
                press = !wheel;
            }
            XFreeEventData(display, cookie);
            if (wheel && onScroll) onScroll();
            if (!press) continue;
            Window root = 0, child = 0;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int mask = 0;
            std::optional<Point> at;
            if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask))
                at = Point{static_cast<double>(rootX), static_cast<double>(rootY)};
            if (onPress) onPress(at);
        }
    }
};

PointerWatcher::PointerWatcher(std::function<void(std::optional<Point>)> onPress, std::function<void()> onScroll)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.onPress = std::move(onPress);
    d.onScroll = std::move(onScroll);
    d.display = XOpenDisplay(nullptr);
    if (!d.display) return;
    int event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(d.display, "XInputExtension", &d.opcode, &event, &error) ||
        XIQueryVersion(d.display, &major, &minor) != Success) {
        clog("pointer: no XInput 2; clicks in other apps are not followed");
        XCloseDisplay(d.display);
        d.display = nullptr;
        return;
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawButtonPress);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(d.display, DefaultRootWindow(d.display), &events, 1);
    XFlush(d.display);
    d.notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(d.display), QSocketNotifier::Read);
    QObject::connect(d.notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] { impl->drain(); });
}

PointerWatcher::~PointerWatcher() {
    impl_->notifier.reset();
    if (impl_->display) XCloseDisplay(impl_->display);
}

bool PointerWatcher::isWatching() const { return impl_->display != nullptr; }

uint64_t PointerWatcher::heldModifiers() const {
    Display* display = impl_->display;
    if (!display) return 0;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) return 0;
    uint64_t flags = 0;
    if (mask & ShiftMask) flags |= 0x20000;
    if (mask & ControlMask) flags |= 0x40000;
    if (mask & Mod1Mask) flags |= 0x80000;
    if (mask & Mod4Mask) flags |= 0x100000;
    return flags;
}

} // namespace corvel
