#include "XWheel.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace corvel::testing {

bool xWheelDownAt(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 5, True, CurrentTime); // button 5: the wheel turned down
    XTestFakeButtonEvent(display, 5, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

} // namespace corvel::testing
