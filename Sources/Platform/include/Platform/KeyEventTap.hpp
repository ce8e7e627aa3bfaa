// Global observation of key-downs and right clicks in every app, with the power to swallow
// chosen ones. The answer "swallow or pass" is given synchronously by the handler; on X11 the
// keyboard is frozen for every client until it comes, so a handler answers at once from state
// it already holds and defers any work (reads of other apps, injection) to the main queue.
#pragma once

#include "CoreModel/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvel {

enum class TapDecision { pass, swallow };

struct KeyEvent {
    uint16_t keyCode = 0; // virtual key code (Platform/VirtualKeys.hpp)
    uint64_t flags = 0;   // modifier masks (Platform/VirtualKeys.hpp)
    // What the key types under the current layout and modifiers, as the backend read it (may
    // hold control or function-key characters; the observer filters).
    std::string characters;
    // Posted by this process's own EventPoster (on X11: a press our poster sent, seen from the
    // XTest device; other programs' XTEST keys are not ours).
    bool injected = false;
    // False when the key reaches the app whatever the handler answers (on X11: a press no grab
    // holds at this moment).
    bool canSwallow = true;
    bool operator==(const KeyEvent&) const = default;
};

// A key the handler may swallow: `keyCode` with at least the modifiers in `requiredFlags` held
// (other modifiers allowed). Backends that must grab keys in advance (X11) grab exactly these.
struct SwallowableKey {
    uint16_t keyCode = 0;
    uint64_t requiredFlags = 0;
    bool operator==(const SwallowableKey&) const = default;
    bool matches(uint16_t code, uint64_t flags) const {
        return code == keyCode && (flags & requiredFlags) == requiredFlags;
    }
};

class KeyEventTap {
  public:
    struct Handlers {
        // Every key-down, the tap's own injected ones included (marked). A swallow answer for a
        // key outside the swallowable set is not honoured: such keys are only observed.
        std::function<TapDecision(const KeyEvent&)> keyDown;
        // Every right-button press, at its screen point (top-left global coordinates).
        std::function<TapDecision(Point)> rightMouseDown;
        // The desktop stopped delivering (the tap was disabled behind our back); enable() revives it.
        std::function<void()> disabled;
    };

    virtual ~KeyEventTap() = default;

    // Set before start(). Handlers are called on the main thread (the thread running the main
    // queue), one event at a time.
    virtual void setHandlers(Handlers handlers) = 0;
    // Told (on the main thread) when keys a hold kept back were dropped because the window they
    // were typed for lost the focus before they could be typed into it: how many, and the program
    // they were meant for (as its window names it; empty when unknown). Never what the keys were.
    using KeysNotDelivered = std::function<void(size_t count, const std::string& app)>;
    virtual void setKeysNotDelivered(KeysNotDelivered told) { (void)told; }
    virtual void setSwallowableKeys(std::vector<SwallowableKey> keys) = 0;
    // Starts observing; true when running afterwards (also when already running), false when the
    // desktop refused (no permission, no display). A refused start may be retried.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Re-enables a tap the desktop disabled; does nothing when it was not disabled.
    virtual void enable() = 0;
    // While on, the user's key-downs are kept back from every app and from the handlers; our own
    // injected keys pass. Switching it off delivers the kept keys, in the order they were pressed,
    // after everything we injected meanwhile. Used while an accepted suggestion is being typed,
    // so that nothing the user presses lands inside it or ahead of it.
    virtual void setHoldingUserKeys(bool hold) { (void)hold; }
    // How many holds so far outlived their bound and were ended by the tap itself: a key the
    // owner swallowed for a hold that ended so is no longer the owner's to act on.
    virtual uint64_t lapsedHolds() const { return 0; }
    // Whether the keyboard focus is now in another window than when the hold on now began (false
    // when no hold is on, or the tap cannot tell).
    virtual bool focusMovedDuringHold() { return false; }
    // The key that began the hold on now (the Tab it types for) is dropped unacted on, since the
    // focus moved on before it could be: it is told among the keys not delivered, for the window
    // that had the focus when the hold began.
    virtual void holdingKeyNotTyped() {}
};

} // namespace corvel
