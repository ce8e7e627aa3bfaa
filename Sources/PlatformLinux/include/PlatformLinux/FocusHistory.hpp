// Which top-level window had the keyboard focus at a given server time, from the focus changes
// the server reported with their times. A key is typed for the window that had the focus when it
// was pressed, which is not the one that has it when the key is read: a press held in the
// server's queue (a frozen keyboard, a busy reader) is delivered after a focus change that came
// later. Times are the server's milliseconds, which wrap around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace corvel {

class FocusHistory {
  public:
    using Window = unsigned long;
    // Stands for a focus nobody can name (it left a window for one whose focus events are not
    // seen): it never equals a window the focus can be found on.
    static constexpr Window unknown = ~Window(0);
    // Changes remembered; a time before the oldest of them is not answered.
    static constexpr size_t bound = 256;

    // The focus is on `now` from here on, whatever came before.
    void reset(Window now);
    // The server moved the focus to `to` at `time`.
    void moved(uint32_t time, Window to);
    // The window that had the focus at `time`; `unknown` for a time older than what is kept, and
    // for one at the very millisecond of a change that did move it (before or after it, nobody
    // can tell).
    Window at(uint32_t time) const;
    Window now() const { return changes_.empty() ? before_ : changes_.back().to; }

  private:
    struct Change {
        uint32_t time;
        Window to;
    };
    std::deque<Change> changes_;
    // The focus before the oldest change kept, and since when that is known (always, until a
    // change was forgotten).
    Window before_ = unknown;
    bool beforeKnownSince_ = false;
    uint32_t knownSince_ = 0;
};

} // namespace corvel
