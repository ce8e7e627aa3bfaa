// The key presses this process sent through XTEST, in the order it sent them, so the key tap can
// tell them from anyone else's XTEST keys (an on-screen keyboard, a remote-desktop server, a macro
// tool), which arrive through the same device and are the user's typing. A press the tap sees is
// ours only when it matches one we sent and have not yet seen; presses we sent but never saw
// expire shortly after our last post, so a lost event cannot claim a later key of someone else.
// When the server's time at the start of a run of ours is known, a press the server stamped
// earlier is someone else's whatever its code: it was typed before we typed anything. The poster
// and the tap (its owner's thread or its hold's watchdog) may use it from different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace corvel {

class PostedKeyLedger {
  public:
    using Clock = std::chrono::steady_clock;
    // How long after our latest post an unseen press of ours may still arrive. Long injections
    // keep the whole run alive, since the window restarts with every post.
    static constexpr std::chrono::milliseconds window{1000};
    // More pending presses than this are a stuck tap; the oldest are dropped.
    static constexpr size_t bound = 8192;

    // The server's time (milliseconds, as X stamps events) just before the presses sent next.
    void runStartsAt(uint32_t serverTime) {
        std::lock_guard held(mutex_);
        runStart_ = serverTime;
    }
    // A press of `keycode` was just sent.
    void posted(int keycode, Clock::time_point at = Clock::now());
    // The tap saw a press of `keycode` from the XTEST device: true when it is the earliest pending
    // press of ours with that code (which it then takes off the ledger, with any earlier ones of
    // ours that were never seen); false when it is someone else's. `inOrder` accepts only the
    // earliest pending press: while the keyboard is held our presses arrive strictly in order,
    // and a user's key that happens to match a later press of ours must not take its place.
    // `eventTime` is the server's stamp on the press seen, when known.
    bool claim(int keycode, Clock::time_point at = Clock::now(), bool inOrder = false,
               std::optional<uint32_t> eventTime = std::nullopt);
    // Presses sent that the tap has not seen yet (expired ones excluded).
    size_t pending(Clock::time_point at = Clock::now());

  private:
    void expire(Clock::time_point at);

    std::mutex mutex_;
    struct Posted {
        int code;
        std::optional<uint32_t> runStart;
    };
    std::deque<Posted> codes_;
    Clock::time_point lastPost_{};
    std::optional<uint32_t> runStart_;
};

} // namespace corvel
