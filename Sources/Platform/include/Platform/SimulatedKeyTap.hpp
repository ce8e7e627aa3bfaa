// The keyboard and right mouse button of the simulated desktop: presses go through the installed
// handlers like a real tap's, and whatever is not swallowed reaches the focused simulated field
// (typed characters, deletions, caret moves). Synthetic events from SimulatedEventPoster come in
// marked as injected.
#pragma once

#include "Platform/KeyEventTap.hpp"
#include "Platform/SimulatedDesktop.hpp"

#include <string_view>
#include <vector>

namespace corvel {

class SimulatedKeyTap final : public KeyEventTap {
  public:
    // Without a desktop, delivered keys are only recorded.
    explicit SimulatedKeyTap(SimulatedDesktop* desktop = nullptr);

    void setHandlers(Handlers handlers) override;
    void setKeysNotDelivered(KeysNotDelivered told) override { keysNotDelivered_ = std::move(told); }
    void setSwallowableKeys(std::vector<SwallowableKey> keys) override;
    bool start() override;
    void stop() override;
    bool isRunning() const override { return running_; }
    void enable() override;
    void setHoldingUserKeys(bool hold) override;
    bool holdingUserKeys() const { return holding_; }
    uint64_t lapsedHolds() const override { return lapsed_; }
    bool focusMovedDuringHold() override { return holding_ && focusMoved_; }
    void holdingKeyNotTyped() override {
        if (holding_ && keysNotDelivered_) keysNotDelivered_(1, {});
    }
    // The user turns to another window while the hold is on (until the next hold): the keys it
    // kept are dropped when it ends, as typed for the window left behind.
    void moveFocusDuringHold() { focusMoved_ = true; }
    // Ends the hold as its bound does when the owner never ended it: counted, and the kept keys
    // delivered.
    void lapseHold();

    // The next start() calls are refused while set (no permission to watch the keyboard).
    void setRefusesStart(bool refuses) { refusesStart_ = refuses; }
    bool isEnabled() const { return running_ && enabled_; }
    int startsAccepted() const { return startsAccepted_; }

    // --- The user's side -------------------------------------------------------------------------
    // One key-down (its release is implied). Returns true when the focused app received it (false
    // too while a hold keeps it back).
    bool press(uint16_t keyCode, uint64_t flags = 0, std::string characters = {});
    // Presses one key per Unicode scalar of the text (letters with their ANSI key codes, capitals
    // with Shift). Returns how many reached the app.
    int typeText(std::string_view text);
    // Returns true when the right click reached the app under the pointer.
    bool rightClick(Point point);
    // The desktop switches the tap off (as after a handler that answered too slowly): it tells
    // the handlers, and events pass unobserved until enable().
    void disableByDesktop();

    // --- Our own synthetic events ----------------------------------------------------------------
    // Delivers a key-down posted by this process; it passes through the handlers marked injected.
    bool deliverInjected(KeyEvent event);

    // --- Observation ------------------------------------------------------------------------------
    // Every key-down the focused app received, in order (injected ones included).
    const std::vector<KeyEvent>& deliveredKeys() const { return delivered_; }
    const std::vector<Point>& deliveredRightClicks() const { return deliveredClicks_; }
    // Presses kept back by a hold, not yet delivered.
    size_t keptKeys() const { return kept_.size(); }
    // Key-downs the handler was asked about.
    int keyHandlerCalls() const { return keyCalls_; }
    // Swallow answers given for keys outside the swallowable set (not honoured).
    int unhonouredSwallows() const { return unhonoured_; }

    // What a delivered key-down does to the focused field of the desktop.
    static void applyToFocusedField(SimulatedDesktop& desktop, const KeyEvent& event);

  private:
    bool deliver(const KeyEvent& event);

    SimulatedDesktop* desktop_;
    Handlers handlers_;
    KeysNotDelivered keysNotDelivered_;
    std::vector<SwallowableKey> swallowable_;
    bool running_ = false;
    bool enabled_ = true;
    bool refusesStart_ = false;
    int startsAccepted_ = 0;
    int keyCalls_ = 0;
    int unhonoured_ = 0;
    std::vector<KeyEvent> delivered_;
    bool holding_ = false;
    uint64_t lapsed_ = 0;
    bool focusMoved_ = false;
    std::vector<KeyEvent> kept_;
    std::vector<Point> deliveredClicks_;
};

} // namespace corvel
