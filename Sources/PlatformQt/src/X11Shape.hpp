// The few X11 calls the panels need, kept apart so that Xlib's macros stay out of the Qt code.
#pragma once

#include <QRegion>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace corvel::x11 {

// Whether a compositing manager owns the `_NET_WM_CM_S<screen>` selection of the app's X
// display; nothing when the app does not run on X11.
std::optional<bool> compositorRunning();

// Calls `changed` (on the main thread, from the event loop) whenever a compositing manager
// takes or gives up the display's screen. Once per application; false when the app does not run
// on X11 or the server cannot tell (no XFixes).
bool watchCompositor(std::function<void()> changed);

// Sets the bounding shape of the native window `id` to `region` (its device pixels; an empty
// region hides every pixel), or removes it (nothing). False when the app does not run on X11 or
// the server has no SHAPE extension.
bool setBoundingShape(quintptr id, const std::optional<QRegion>& region);

} // namespace corvel::x11
