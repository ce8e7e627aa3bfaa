// Compositor detection and window shapes through Qt's own Xlib connection.
#include "X11Shape.hpp"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Xlib's macros (None, Bool, Status) must come after the Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

namespace corvel::x11 {

namespace {

Display* display() {
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->display() : nullptr;
}

// The compositing manager's selection on the display's screen (one display per process: Qt's).
Atom compositorSelection(Display* d) {
    static const Atom selection = [d] {
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
        return XInternAtom(d, name.c_str(), False);
    }();
    return selection;
}

// Whether a compositor runs, as last asked; forgotten whenever its selection changes hands, so
// it is asked again only then (each question is a round trip to the X server).
std::optional<bool>& compositorKnown() {
    static std::optional<bool> known;
    return known;
}

// Sees XFixes' selection-owner events among the events Qt reads from the display, before Qt
// handles them (Qt follows other selections too), and lets every event through.
class CompositorFilter final : public QObject, public QAbstractNativeEventFilter {
  public:
    CompositorFilter(int eventBase, Atom selection, std::function<void()> changed)
        : QObject(QCoreApplication::instance()), eventBase_(eventBase), selection_(selection),
          changed_(std::move(changed)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !message) return false;
        // The wire layout of an XFixes selection notification: type, subtype, sequence, window,
        // owner, then the selection's atom.
        const auto* bytes = static_cast<const unsigned char*>(message);
        if ((bytes[0] & 0x7f) != eventBase_ + XFixesSelectionNotify) return false;
        std::uint32_t selection = 0;
        std::memcpy(&selection, bytes + 12, sizeof selection);
        if (selection == selection_) {
            compositorKnown().reset();
            changed_();
        }
        return false;
    }

  private:
    int eventBase_;
    Atom selection_;
    std::function<void()> changed_;
};

QPointer<CompositorFilter>& compositorFilter() {
    static QPointer<CompositorFilter> filter;
    return filter;
}

bool watchingCompositor() {
    return !compositorFilter().isNull();
}

} // namespace

std::optional<bool> compositorRunning() {
    Display* d = display();
    if (!d) return std::nullopt;
    if (compositorKnown() && watchingCompositor()) return compositorKnown();
    const Atom selection = compositorSelection(d);
    const bool running = selection != None && XGetSelectionOwner(d, selection) != None;
    // Kept only while the selection is watched: its changes are what forgets it.
    if (watchingCompositor()) compositorKnown() = running;
    return running;
}

bool watchCompositor(std::function<void()> changed) {
    // Owned by the application, so a later application (tests make several) gets its own.
    QPointer<CompositorFilter>& filter = compositorFilter();
    if (filter) return true;
    compositorKnown().reset();
    Display* d = display();
    int eventBase = 0, errorBase = 0;
    if (!d || !XFixesQueryExtension(d, &eventBase, &errorBase)) return false;
    const Atom selection = compositorSelection(d);
    if (selection == None) return false;
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(d);
    filter = new CompositorFilter(eventBase, selection, std::move(changed));
    return true;
}

bool setBoundingShape(quintptr id, const std::optional<QRegion>& region) {
    Display* d = display();
    if (!d || id == 0) return false;
    static const bool shapes = [d] {
        int event = 0, error = 0;
        return XShapeQueryExtension(d, &event, &error) != 0;
    }();
    if (!shapes) return false;
    const ::Window window = static_cast<::Window>(id);
    if (!region) {
        XShapeCombineMask(d, window, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        std::vector<XRectangle> rects;
        rects.reserve(size_t(region->rectCount()));
        for (const QRect& r : *region) {
            // X coordinates are 16 bits wide; no window is larger.
            if (r.right() > SHRT_MAX || r.bottom() > SHRT_MAX || r.x() < SHRT_MIN || r.y() < SHRT_MIN) continue;
            rects.push_back(XRectangle{short(r.x()), short(r.y()), static_cast<unsigned short>(r.width()),
                                       static_cast<unsigned short>(r.height())});
        }
        // No rectangles is an empty shape: nothing of the window shows.
        XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                                YXBanded);
    }
    XFlush(d);
    return true;
}

} // namespace corvel::x11
