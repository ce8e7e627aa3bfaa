// Global key observation and key swallowing on X11. XInput2 raw events on the root window report
// every key-down whatever the focus and grabs, with the device they came from; a press from the
// XTest device is ours (injected) only when it matches one our poster sent (PostedKeyLedger), so
// keys other programs type through XTEST count as the user's. Keys that may be swallowed are held with passive
// grabs, one per lock-modifier combination, and only while grabs are switched on (while a ghost or
// an underline is shown), so the keyboard is untouched otherwise; a grabbed press freezes the
// keyboard until the handler's answer, which replays or swallows it at once.
//
// Events are read on the thread's default GLib main context (Qt's event loop iterates it), so the
// handlers run on the main thread (the thread that started the tap); the hold's watchdog thread
// uses the connection too, under the tap's lock, and never calls the handlers. A grab another client already holds is logged and skipped.
#pragma once

#include "Platform/KeyEventTap.hpp"
#include "PlatformLinux/PostedKeyLedger.hpp"

#include <memory>

namespace corvel {

class X11KeyTap final : public KeyEventTap {
  public:
    X11KeyTap();
    ~X11KeyTap() override;
    X11KeyTap(const X11KeyTap&) = delete;
    X11KeyTap& operator=(const X11KeyTap&) = delete;

    void setHandlers(Handlers handlers) override;
    void setKeysNotDelivered(KeysNotDelivered told) override;
    void setSwallowableKeys(std::vector<SwallowableKey> keys) override;
    bool start() override;
    void stop() override;
    bool isRunning() const override;
    void enable() override;
    // Holding grabs every key (all modifier combinations) with the keyboard frozen per press: our
    // own presses are replayed to the app, the user's are swallowed and typed again, in order,
    // through XTEST when the hold ends (after our presses still on their way were answered).
    // A hold the owner does not end within its bound (2 s) is ended by a watchdog thread of the
    // tap's own, whatever the owner's thread is doing; meanwhile that thread also answers the held
    // presses of a busy owner. A kept key goes back only to the window that had the focus when it
    // was pressed (followed from the server's focus events and their times), checked and sent
    // under a grab of the server: when the focus is elsewhere by then, it is dropped, and the
    // owner told how many. A key the user still holds repeats on as it would have without the hold.
    void setHoldingUserKeys(bool hold) override;
    bool holdingUserKeys() const;
    uint64_t lapsedHolds() const override;
    bool focusMovedDuringHold() override;
    void holdingKeyNotTyped() override;
    // The poster's ledger of the presses it sent; without one no key counts as ours.
    void recogniseOwnKeys(std::shared_ptr<PostedKeyLedger> ledger);
    // Waits `seconds` while answering the held presses (the poster's pauses use it while a hold
    // is on, so our keys reach the app paced as posted); a plain sleep otherwise.
    void waitServicing(double seconds);

    // Takes the grabs on the swallowable keys (true) or releases them (false). Off at first: the
    // owner switches them on while something that Tab, Esc or a shortcut acts on is shown.
    void setGrabsActive(bool active);
    bool grabsActive() const;
    // For an event loop that does not iterate the default GLib context: the X connection's file
    // descriptor (-1 when not running), and the call that reads and handles what is waiting on it.
    int connectionNumber() const;
    void dispatchPending();

    // Passive grabs held now (key and modifier combinations), and grabs refused by the server.
    int heldGrabCount() const;
    int refusedGrabCount() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace corvel
