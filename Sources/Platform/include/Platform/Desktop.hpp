// The desktop as the readers of other apps see it: the system-wide and application elements, the
// workspace facts (frontmost and running apps, child processes), the screen list, permission
// checks, time, and the web-view text-marker functions. Linux backends implement it over AT-SPI2
// and the window manager; SimulatedDesktop implements it for tests and developer modes.
//
// The AT-SPI2 backend maps the attribute names onto its interfaces: "AXRole"/"AXSubrole" from the
// accessible role (a password text reports the subrole "AXSecureTextField"), "AXValue" from the
// Text interface, "AXSelectedTextRange" from the caret and first selection, "AXBoundsForRange"
// from range extents in screen coordinates, "AXParent"/"AXChildren" from the tree, "AXURL" from
// the document's address, settability from the EditableText interface and the editable state.
// AT-SPI counts code points; the backend converts every offset and range to UTF-16 at this
// boundary, so nothing above it sees another unit.
#pragma once

#include "Platform/Element.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct RunningApp {
    int32_t pid = 0;
    // Reverse-DNS application identifier (desktop entry id on Linux), when the app has one.
    std::optional<std::string> bundleID;
    std::optional<std::string> name;
    bool operator==(const RunningApp&) const = default;
};

struct Screen {
    // Top-left origin, global coordinates, like every rectangle exchanged in the program.
    Rect frame;
    bool operator==(const Screen&) const = default;
};

class Desktop {
  public:
    virtual ~Desktop() = default;

    // A fresh handle for the element that answers "AXFocusedUIElement" and "AXFocusedApplication"
    // for the whole session, and hit tests at any screen point.
    virtual ElementRef systemWideElement() = 0;
    // A fresh handle for an app's application element; null when the process is unknown.
    virtual ElementRef applicationElement(int32_t pid) = 0;

    virtual std::optional<RunningApp> frontmostApplication() = 0;
    virtual std::optional<RunningApp> runningApplication(int32_t pid) = 0;
    virtual std::vector<RunningApp> runningApplications() = 0;
    // Child processes of a process, as the process table reports them.
    virtual std::vector<int32_t> childProcessIDs(int32_t pid) = 0;

    virtual std::vector<Screen> screens() = 0;

    // Whether this process may read other apps' elements; with `prompt`, the desktop may ask the
    // user (without waiting for the answer).
    virtual bool isAccessibilityTrusted(bool prompt) = 0;
    virtual bool isInputMonitoringTrusted() = 0;
    virtual bool requestInputMonitoring() = 0;
    // Hands an address to the desktop's opener; false when nothing accepted it.
    virtual bool openURL(const std::string& url) = 0;

    // How many accessibility calls were given up so far because an app did not answer within the
    // bound of the calling thread (a stopped or busy app): a caller compares the count before and
    // after a read to tell "the field cannot be read in time" from "there is no field".
    virtual uint64_t unansweredCalls() const { return 0; }
    // True when the process is stopped (by a signal or a debugger): it answers nothing until it is
    // continued, unlike a busy one, which answers late.
    virtual bool isProcessStopped(int32_t) const { return false; }
    // Whether the calls this thread makes from now on are ones no key waits for (no key of the
    // user's is grabbed or held meanwhile): a desktop that bounds a thread's calls short, to keep
    // the keyboard going, lets such calls wait for a busy app as long as the element allows (and
    // a stretch of them no longer than a bound of its own), even one it passes over for having
    // kept a short call waiting; never for a stopped app. Returns the setting before.
    virtual bool setPatient(bool patient) {
        (void)patient;
        return false;
    }

    // Monotonic seconds, and a blocking pause of the calling thread. The simulated desktop moves
    // its virtual clock instead of sleeping.
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;

    // Web-view text markers. A desktop without markers (AT-SPI has none) answers nothing, and the
    // marker reading paths then give up quietly.
    virtual std::optional<TextMarker> markerRangeStart(const TextMarkerRange&) { return std::nullopt; }
    virtual std::optional<TextMarker> markerRangeEnd(const TextMarkerRange&) { return std::nullopt; }
    virtual std::optional<TextMarkerRange> makeMarkerRange(const TextMarker&, const TextMarker&) {
        return std::nullopt;
    }
};

// Patient calls for as long as it lives (when `patient`), then the setting before.
class PatientCalls {
  public:
    PatientCalls(Desktop& desktop, bool patient) : desktop_(desktop), before_(desktop.setPatient(patient)) {}
    ~PatientCalls() { desktop_.setPatient(before_); }
    PatientCalls(const PatientCalls&) = delete;
    PatientCalls& operator=(const PatientCalls&) = delete;

  private:
    Desktop& desktop_;
    bool before_;
};

} // namespace corvel
