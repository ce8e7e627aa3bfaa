// An EventPoster for the simulated desktop: it records every event and pause, moves a virtual
// pointer, and delivers key presses to the focused simulated field (through a SimulatedKeyTap
// when one is given, so they pass the tap's handlers marked as injected). Pauses move the
// desktop's virtual clock.
#pragma once

#include "Platform/EventPoster.hpp"
#include "Platform/SimulatedDesktop.hpp"
#include "Platform/SimulatedKeyTap.hpp"

#include <functional>
#include <vector>

namespace corvel {

class SimulatedEventPoster final : public EventPoster {
  public:
    struct Posted {
        enum class Kind { character, key, mouse, warp, pause };
        Kind kind = Kind::key;
        char32_t scalar = 0;
        uint16_t keyCode = 0;
        uint64_t flags = 0;
        MouseAction action = MouseAction::leftDown;
        Point point;
        double seconds = 0;
        bool operator==(const Posted&) const = default;

        static Posted character(char32_t c) { return {Kind::character, c, 0, 0, {}, {}, 0}; }
        static Posted key(uint16_t code, uint64_t flags = 0) {
            return {Kind::key, 0, code, flags, {}, {}, 0};
        }
        static Posted mouse(MouseAction a, Point p) { return {Kind::mouse, 0, 0, 0, a, p, 0}; }
        static Posted warp(Point p) { return {Kind::warp, 0, 0, 0, {}, p, 0}; }
        static Posted pause(double s) { return {Kind::pause, 0, 0, 0, {}, {}, s}; }
    };

    explicit SimulatedEventPoster(SimulatedDesktop* desktop = nullptr, SimulatedKeyTap* tap = nullptr);

    void postCharacter(char32_t scalar) override;
    void postKey(uint16_t keyCode, uint64_t flags) override;
    void postMouse(MouseAction action, Point point) override;
    std::optional<Point> mouseLocation() override { return mouse_; }
    void warpMouse(Point point) override;
    void pause(double seconds) override;

    // Nothing makes the pointer's location unknown, as when the desktop cannot be asked.
    void setMouseLocation(std::optional<Point> point) { mouse_ = point; }
    const std::vector<Posted>& log() const { return log_; }
    // Called after each key or character event was delivered (with its index in the log), so a
    // test can press a key of the user's between our own events.
    std::function<void(const Posted&, size_t index)> afterKeyPosted;
    void clearLog() { log_.clear(); }
    // The log without pauses.
    std::vector<Posted> events() const;
    double pausedSeconds() const;

  private:
    void deliverKey(const KeyEvent& event);

    SimulatedDesktop* desktop_;
    SimulatedKeyTap* tap_;
    std::optional<Point> mouse_ = Point{0, 0};
    std::vector<Posted> log_;
};

} // namespace corvel
