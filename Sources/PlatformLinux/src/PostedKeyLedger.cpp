#include "PlatformLinux/PostedKeyLedger.hpp"

#include <algorithm>

namespace corvel {

void PostedKeyLedger::expire(Clock::time_point at) {
    if (!codes_.empty() && at - lastPost_ > window) codes_.clear();
}

void PostedKeyLedger::posted(int keycode, Clock::time_point at) {
    expire(at);
    codes_.push_back(keycode);
    if (codes_.size() > bound) codes_.pop_front();
    lastPost_ = at;
}

bool PostedKeyLedger::claim(int keycode, Clock::time_point at, bool inOrder) {
    expire(at);
    if (inOrder) {
        if (codes_.empty() || codes_.front() != keycode) return false;
        codes_.pop_front();
        return true;
    }
    auto it = std::find(codes_.begin(), codes_.end(), keycode);
    if (it == codes_.end()) return false;
    codes_.erase(codes_.begin(), it + 1);
    return true;
}

size_t PostedKeyLedger::pending(Clock::time_point at) {
    expire(at);
    return codes_.size();
}

} // namespace corvel
