#include "PlatformLinux/FocusHistory.hpp"

namespace corvel {

namespace {
// Whether `a` comes before `b` on the server's wrapping clock.
bool earlier(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}
} // namespace

void FocusHistory::reset(Window now) {
    changes_.clear();
    before_ = now;
    beforeKnownSince_ = false;
}

void FocusHistory::moved(uint32_t time, Window to) {
    if (to == now()) return;
    changes_.push_back(Change{time, to});
    if (changes_.size() <= bound) return;
    before_ = changes_.front().to;
    knownSince_ = changes_.front().time;
    beforeKnownSince_ = true;
    changes_.pop_front();
}

FocusHistory::Window FocusHistory::at(uint32_t time) const {
    // At the millisecond of the oldest change forgotten, or before it, what the focus was is lost.
    if (beforeKnownSince_ && !earlier(knownSince_, time)) return unknown;
    Window before = before_; // the focus just before `time`
    Window atTime = before_; // and once every change stamped `time` is made
    for (const Change& c : changes_) {
        if (earlier(time, c.time)) break;
        if (earlier(c.time, time)) before = c.to;
        atTime = c.to;
    }
    return before == atTime ? atTime : unknown;
}

} // namespace corvel
