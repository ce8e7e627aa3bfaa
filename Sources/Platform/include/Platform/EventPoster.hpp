// Synthetic input into whichever app has the keyboard focus: characters, key presses with
// modifiers, and left-button mouse events, all marked as our own so that the key tap reports them
// as injected. Posting never fails loudly; an event the desktop cannot make is skipped.
#pragma once

#include "CoreModel/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel {

enum class MouseAction { leftDown, leftDragged, leftUp };

class EventPoster {
  public:
    virtual ~EventPoster() = default;

    // Types one Unicode scalar as one key press (down and up) with no modifiers held, whatever
    // keys the user holds. Backends that must remap a key to type it wait until the app saw the
    // mapping before pressing.
    virtual void postCharacter(char32_t scalar) = 0;
    // Types the scalars in order, one key press each. Backends that remap keys may prepare the
    // whole run at once and wait once.
    virtual void postCharacters(std::u32string_view scalars) {
        for (char32_t c : scalars)
            postCharacter(c);
    }
    // Presses (down, then up) a virtual key with exactly `flags` as modifiers.
    virtual void postKey(uint16_t keyCode, uint64_t flags) = 0;
    // A left-button event at a screen point (top-left global coordinates).
    virtual void postMouse(MouseAction action, Point point) = 0;
    // Where the pointer is now; nothing when the desktop cannot tell.
    virtual std::optional<Point> mouseLocation() = 0;
    // Moves the pointer without posting an event.
    virtual void warpMouse(Point point) = 0;
    // Blocks the caller for the pause the target app needs between events (events posted so far
    // are flushed first). Simulated posters move virtual time instead.
    virtual void pause(double seconds) = 0;
};

} // namespace corvel
