// The app's main queue over Qt's event loop: work posted from any thread runs on the GUI thread.
#pragma once

#include "Support/MainQueue.hpp"

namespace corvel {

class QtMainQueue final : public MainQueue {
  public:
    WorkHandle post(std::function<void()> work) override;
    WorkHandle postAfter(double seconds, std::function<void()> work) override;
    const Clock& clock() const override { return SystemClock::shared(); }
};

} // namespace corvel
