// Small Xlib helpers shared by the desktop, the key tap and the event poster: a process-wide error
// handler that records errors instead of exiting, and window property reads.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::x11 {

// Opens the default display with our error handler installed; null when it cannot.
Display* openDisplay();

// Installs (once) the handler that records X errors instead of ending the process.
void installErrorHandler();

// Records the errors one display reports between construction and `finish()`; the caller's
// requests are flushed with XSync by finish(), so their errors have arrived.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // The first error code seen (Success when none).
    int finish();

  private:
    Display* display_;
    bool finished_ = false;
    int code_ = 0;
};

// Errors that arrived outside any trap, by code (diagnostics and tests).
int unexpectedErrorCount();

std::optional<unsigned long> cardinalProperty(Display* d, Window w, Atom property);
std::optional<Window> windowProperty(Display* d, Window w, Atom property);

// The top-level window (a child of the root) that holds `w`.
Window topLevelOf(Display* d, Window w);
// The pid a window (or its nearest ancestor or child client that says) was created by.
std::optional<int32_t> pidOfWindow(Display* d, Window w);

// The XTEST keyboard of the master this client types through (the one its client pointer is
// paired with), or -1.
int ownXTestKeyboard(Display* d);

// Which keys one keyboard device itself holds down, as opposed to the master's state, which
// merges every device's (XQueryKeymap). Keys other programs type through XTEST (on-screen
// keyboards, remote desktops) are held on the XTEST keyboard we type through too.
class DeviceKeys {
  public:
    DeviceKeys(Display* d, int deviceId);
    ~DeviceKeys();
    DeviceKeys(const DeviceKeys&) = delete;
    DeviceKeys& operator=(const DeviceKeys&) = delete;
    // One round trip; false when the device cannot be asked.
    bool isDown(unsigned int keycode);

  private:
    Display* d_;
    void* device_ = nullptr; // XDevice
};

} // namespace corvel::x11
