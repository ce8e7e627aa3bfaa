#include "PlatformLinux/PostedKeyLedger.hpp"

#include <algorithm>

namespace corvel {

void PostedKeyLedger::expire(Clock::time_point at) {
    if (!codes_.empty() && at - lastPost_ > window) codes_.clear();
}

void PostedKeyLedger::posted(int keycode, Clock::time_point at) {
    std::lock_guard held(mutex_);
    expire(at);
    codes_.push_back(Posted{keycode, runStart_});
    if (codes_.size() > bound) codes_.pop_front();
    lastPost_ = at;
}

bool PostedKeyLedger::claim(int keycode, Clock::time_point at, bool inOrder, std::optional<uint32_t> eventTime) {
    std::lock_guard held(mutex_);
    expire(at);
    // Server time wraps after 49.7 days: the difference decides which came first.
    auto typedBeforeUs = [&](const Posted& p) {
        return eventTime && p.runStart && static_cast<int32_t>(*eventTime - *p.runStart) < 0;
    };
    if (inOrder) {
        if (codes_.empty() || codes_.front().code != keycode || typedBeforeUs(codes_.front())) return false;
        codes_.pop_front();
        return true;
    }
    auto it = std::find_if(codes_.begin(), codes_.end(), [&](const Posted& p) { return p.code == keycode; });
    if (it == codes_.end() || typedBeforeUs(*it)) return false;
    codes_.erase(codes_.begin(), it + 1);
    return true;
}

size_t PostedKeyLedger::pending(Clock::time_point at) {
    std::lock_guard held(mutex_);
    expire(at);
    return codes_.size();
}

} // namespace corvel
