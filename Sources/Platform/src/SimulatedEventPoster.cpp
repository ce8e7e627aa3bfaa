#include "Platform/SimulatedEventPoster.hpp"

#include "Platform/VirtualKeys.hpp"
#include "Support/Text.hpp"

namespace corvel {

SimulatedEventPoster::SimulatedEventPoster(SimulatedDesktop* desktop, SimulatedKeyTap* tap)
    : desktop_(desktop), tap_(tap) {}

void SimulatedEventPoster::deliverKey(const KeyEvent& event) {
    if (tap_)
        tap_->deliverInjected(event);
    else if (desktop_)
        SimulatedKeyTap::applyToFocusedField(*desktop_, event);
}

void SimulatedEventPoster::postCharacter(char32_t scalar) {
    log_.push_back(Posted::character(scalar));
    deliverKey(KeyEvent{0, 0, text::fromScalar(scalar), true});
    if (afterKeyPosted) {
        const Posted posted = log_.back(); // the callback may post more
        afterKeyPosted(posted, log_.size() - 1);
    }
}

void SimulatedEventPoster::postKey(uint16_t keyCode, uint64_t flags) {
    log_.push_back(Posted::key(keyCode, flags));
    deliverKey(KeyEvent{keyCode, flags, {}, true});
    if (afterKeyPosted) {
        const Posted posted = log_.back(); // the callback may post more
        afterKeyPosted(posted, log_.size() - 1);
    }
}

void SimulatedEventPoster::postMouse(MouseAction action, Point point) {
    log_.push_back(Posted::mouse(action, point));
    mouse_ = point; // a real button event carries the pointer with it
}

void SimulatedEventPoster::warpMouse(Point point) {
    log_.push_back(Posted::warp(point));
    mouse_ = point;
}

void SimulatedEventPoster::pause(double seconds) {
    log_.push_back(Posted::pause(seconds));
    if (desktop_) desktop_->sleep(seconds);
}

std::vector<SimulatedEventPoster::Posted> SimulatedEventPoster::events() const {
    std::vector<Posted> out;
    for (const auto& p : log_)
        if (p.kind != Posted::Kind::pause) out.push_back(p);
    return out;
}

double SimulatedEventPoster::pausedSeconds() const {
    double total = 0;
    for (const auto& p : log_)
        if (p.kind == Posted::Kind::pause) total += p.seconds;
    return total;
}

} // namespace corvel
