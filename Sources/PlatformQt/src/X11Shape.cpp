// Compositor detection and window shapes through Qt's own Xlib connection.
#include "X11Shape.hpp"

#include <QGuiApplication>

#include <climits>
#include <string>
#include <vector>

// Xlib's macros (None, Bool, Status) must come after the Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace corvel::x11 {

namespace {

Display* display() {
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->display() : nullptr;
}

} // namespace

std::optional<bool> compositorRunning() {
    Display* d = display();
    if (!d) return std::nullopt;
    // One display per process (Qt's); the atom is interned once.
    static Atom selection = [d] {
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
        return XInternAtom(d, name.c_str(), False);
    }();
    return selection != None && XGetSelectionOwner(d, selection) != None;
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
