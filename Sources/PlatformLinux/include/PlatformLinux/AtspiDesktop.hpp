// The real desktop for the readers of other apps: elements over the AT-SPI2 accessibility bus
// (libatspi), the frontmost app from the X11 window manager's hints, app names from the process
// table and desktop entries. The focused element is followed from focus events and cached; the
// tree is walked only to recover it. Every call runs on the thread that created the desktop (the
// main thread, or a worker for a desktop that does not pump from the main loop). AT-SPI events arrive on a
// GLib context of the desktop's own, delivered before each read, by pumpEvents() and every quarter second
// from the thread's default main loop (Qt's), so a read never re-enters the app's event loop and events never
// pile up between reads.
#pragma once

#include "Platform/Desktop.hpp"

#include <memory>
#include <string>

namespace corvel {

class AtspiDesktop final : public Desktop {
  public:
    struct Options {
        // Bound on one call to another app, until an element is given its own.
        double defaultTimeoutSeconds = 0.25;
        // Elements of this process are never answered (our own panels and windows).
        int32_t ownPid = 0; // 0: this process
        // Answers this process's own elements too (a probe of our own text view). Its calls must
        // then come from a thread other than the one running our accessibility service.
        bool answerOwnElements = false;
        // Delivers waiting events from the default main loop now and then. Off for a desktop used
        // from a worker thread: its events are then delivered only before its own reads.
        bool pumpFromMainLoop = true;
        // Bound on one call made on the thread that created the desktop (the one that also runs the
        // key tap and ends its holds), whatever an element asks for; 0: only the element's own.
        // There an app that made a call wait this long is not asked again for a while (its calls
        // fail at once), and the focus walk ends after `ownerThreadWalkSeconds`. Calls no key
        // waits for may wait longer (setPatient).
        double ownerThreadCallSeconds = 0;
        double ownerThreadWalkSeconds = 0.1;
        // How long the patient calls of one stretch (from setPatient(true)) may wait in all: past
        // it they are bounded short again, so one read of a starved app does not keep the thread
        // for seconds.
        double patientStretchSeconds = 2.0;
    };

    AtspiDesktop();
    explicit AtspiDesktop(Options options);
    ~AtspiDesktop() override;
    AtspiDesktop(const AtspiDesktop&) = delete;
    AtspiDesktop& operator=(const AtspiDesktop&) = delete;

    // False when the accessibility bus could not be joined; every read then answers nothing.
    bool isConnected() const;

    // Delivers the AT-SPI events waiting (focus and text changes).
    void pumpEvents();

    // Drops the cached focus so the next read walks the tree (after a failure the caller noticed).
    void forgetFocus();
    // How many times the focused element was recovered by walking the tree (diagnostics, tests).
    int focusWalks() const;
    uint64_t unansweredCalls() const override;
    bool isProcessStopped(int32_t pid) const override;
    // Patient calls of the owner thread wait as long as the element allows (not its short bound),
    // for an app not stopped, and ask an app passed over for keeping a short call waiting.
    bool setPatient(bool patient) override;

    ElementRef systemWideElement() override;
    ElementRef applicationElement(int32_t pid) override;
    std::optional<RunningApp> frontmostApplication() override;
    std::optional<RunningApp> runningApplication(int32_t pid) override;
    std::vector<RunningApp> runningApplications() override;
    std::vector<int32_t> childProcessIDs(int32_t pid) override;
    std::vector<Screen> screens() override;
    bool isAccessibilityTrusted(bool prompt) override;
    bool isInputMonitoringTrusted() override;
    bool requestInputMonitoring() override;
    bool openURL(const std::string& url) override;
    double now() override;
    void sleep(double seconds) override;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace corvel
