#include "Platform/LateApps.hpp"

namespace corvel {

bool LateApps::passesOver(const std::string& app, double now, bool patient) {
    auto it = marks_.find(app);
    if (it == marks_.end()) return false;
    if (now >= it->second.until) {
        marks_.erase(it);
        return false;
    }
    return !patient || it->second.patient;
}

bool LateApps::markLate(const std::string& app, double now, bool patient) {
    auto it = marks_.find(app);
    const bool already = it != marks_.end();
    if (!already && marks_.size() >= markBound) marks_.clear();
    Mark& mark = marks_[app];
    // A patient call that could not wait for the app is not made again by a short one's mark.
    mark.patient = patient || (already && mark.patient && now < mark.until);
    mark.until = now + passOverSeconds_;
    return already;
}

} // namespace corvel
