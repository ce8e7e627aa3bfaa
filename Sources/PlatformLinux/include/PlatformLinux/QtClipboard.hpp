// The X11 clipboard (the CLIPBOARD selection) through Qt, which answers other apps' requests
// while we own it. Needs a QGuiApplication and runs on its thread. A read waits for the owning
// app at most as long as Qt allows (a few seconds) and is capped in size.
#pragma once

#include "Platform/Clipboard.hpp"

namespace corvel {

class QtClipboard final : public Clipboard {
  public:
    // Longer clipboard text is cut (at a character boundary) to this many UTF-16 units.
    static constexpr int maxUtf16Units = 1 << 20;

    std::optional<std::string> text() override;
    void setText(const std::string& text) override;
    void clear() override;
};

} // namespace corvel
