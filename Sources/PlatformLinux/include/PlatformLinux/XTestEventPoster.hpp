// Synthetic keys, text and clicks through the XTEST extension. The events come from the XTest
// device of our own master keyboard and pointer, which is how the key tap recognises them as ours.
// ASCII is typed on the keys that carry it; any other character goes through a spare key code
// remapped to its keysym, after a wait long enough for the target app to see the new mapping.
// Keys the user holds (modifiers, Caps Lock) are lifted for the synthetic key and put back; a key
// that is down when we type it (the user still holding a letter of ours) is let up first, and left
// down after it when the user holds it through our XTEST keyboard. Every
// press is written into a ledger the key tap reads, which is how it tells ours from other XTEST keys.
#pragma once

#include "Platform/EventPoster.hpp"
#include "PlatformLinux/PostedKeyLedger.hpp"

#include <functional>
#include <memory>

namespace corvel {

class XTestEventPoster final : public EventPoster {
  public:
    // Measured under Xvfb with GTK and Qt editors: with no wait after a remap most characters were
    // lost, with 10 ms none in the runs, 20-30 ms always correct.
    static constexpr double remapWaitSeconds = 0.025;

    XTestEventPoster();
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    // False when no X11 display with XTEST could be opened; every post is then skipped.
    bool isAvailable() const;

    void postCharacter(char32_t scalar) override;
    void postCharacters(std::u32string_view scalars) override;
    void postKey(uint16_t keyCode, uint64_t flags) override;
    void postMouse(MouseAction action, Point point) override;
    std::optional<Point> mouseLocation() override;
    void warpMouse(Point point) override;
    void pause(double seconds) override;

    // Remaps made so far (diagnostics, tests).
    int remapCount() const;

    // The presses this poster sent, for the key tap (X11KeyTap::recogniseOwnKeys).
    std::shared_ptr<PostedKeyLedger> ownKeys() const;
    // Replaces the plain sleep of pauses and remap waits: the key tap services its connection
    // while our keys are held for it (X11KeyTap::waitServicing). Empty: sleep.
    void setWait(std::function<void(double seconds)> wait);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvel
