// The mouse wheel made by the X server itself (XTest), kept apart from Qt code: Xlib's macros
// clash with Qt's names.
#pragma once

namespace corvel::testing {

// Moves the pointer to the screen point and turns the wheel one notch down there. False when
// the display cannot be opened.
bool xWheelDownAt(int x, int y);

} // namespace corvel::testing
