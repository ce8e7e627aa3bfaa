// Start-up checks of the session Velmarin runs in: an X11 display it can reach (key observation,
// grabs and synthetic typing exist only there) and an enabled accessibility bus (reading other
// apps' fields). Each check says in plain words what is wrong and how to fix it.
#pragma once

#include <optional>
#include <string>

namespace corvel::session {

struct DisplayCheck {
    bool usable = false;                // an X11 display answered
    bool wayland = false;               // the session is a Wayland one
    std::optional<std::string> problem; // what to tell the user when not usable (or limited)
};

// Looks at $DISPLAY, $WAYLAND_DISPLAY and $XDG_SESSION_TYPE and tries to open the display.
DisplayCheck checkDisplay();

// Pure form for tests: what the environment says and whether the display opened.
DisplayCheck judgeDisplay(const char* display, const char* waylandDisplay, const char* sessionType,
                          bool displayOpened);

struct AccessibilityBusStatus {
    bool sessionBus = false; // a session D-Bus answered
    bool reachable = false;  // the accessibility bus launcher answered with an address
    bool enabled = false;    // org.a11y.Status.IsEnabled is true
    bool granted() const { return reachable && enabled; }
};

// Asks the session bus, each call bounded by `timeoutMs`.
AccessibilityBusStatus probeAccessibilityBus(int timeoutMs = 1000);

// Sets org.a11y.Status.IsEnabled; true when the bus accepted it.
bool enableAccessibilityBus(int timeoutMs = 1000);

// What to tell the user for a status that is not granted (empty when granted).
std::string accessibilityHelp(const AccessibilityBusStatus& status);

} // namespace corvel::session
