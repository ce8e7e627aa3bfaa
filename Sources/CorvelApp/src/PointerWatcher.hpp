// Every mouse-button press anywhere on the X11 screen, reported with the pointer's position on the
// GUI thread (the coordinator re-reads the focused field after a click, since a click can move the
// caret or the focus without a key), wheel steps apart; and the modifier keys held right now.
#pragma once

#include "CoreModel/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvel {

class PointerWatcher {
  public:
    PointerWatcher(std::function<void(std::optional<Point>)> onPress, std::function<void()> onScroll);
    ~PointerWatcher();
    PointerWatcher(const PointerWatcher&) = delete;
    PointerWatcher& operator=(const PointerWatcher&) = delete;
    // False when no display or no XInput 2 was available; nothing is reported then.
    bool isWatching() const;
    // Shift, Control, Option (Alt) and Command (Super) as the program's modifier flags.
    uint64_t heldModifiers() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvel
