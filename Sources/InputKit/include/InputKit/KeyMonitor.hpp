// The program's one window onto the keyboard of other apps: every key-down that is not our own is
// reported with the text it types, and the owner may swallow chosen keys and right clicks. The
// swallow answer is given inside the tap's callback from state the owner already holds; the
// report of the key follows on the main queue, after the event has been answered.
#pragma once

#include "Platform/KeyEventTap.hpp"
#include "Support/MainQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class KeyMonitor {
  public:
    // Virtual key codes the coordinator tests.
    struct KeyCode {
        static constexpr uint16_t tab = 48;
        static constexpr uint16_t escape = 53;
        static constexpr uint16_t leftArrow = 123;
        static constexpr uint16_t rightArrow = 124;
        static constexpr uint16_t downArrow = 125;
        static constexpr uint16_t upArrow = 126;
        static constexpr uint16_t returnKey = 36;
        static constexpr uint16_t deleteKey = 51;
        static constexpr uint16_t forwardDelete = 117;
    };

    // One key-down as the owner hears of it, after the event was answered.
    struct KeyReport {
        uint16_t keyCode = 0;
        uint64_t flags = 0;
        // Empty for swallowed keys and keys that type nothing.
        std::string text;
        // The decision taken in the tap callback: true when the app never saw the key.
        bool swallowed = false;
    };
    // Told of every key-down that is not our own, swallowed or not, on the main queue after the
    // event was answered.
    std::function<void(const KeyReport& report)> onKeyDown;
    // Asked inside the tap callback for every key-down that is not our own; true swallows it when
    // the key can be swallowed at that moment (else it passes and is reported as passed, with its
    // text). Must answer at once from state already held: no reads of other apps, no waiting.
    std::function<bool(uint16_t keyCode, uint64_t flags)> shouldConsumeKeyDown;
    // Asked inside the tap callback for every right-button press (top-left screen point).
    std::function<bool(Point location)> shouldConsumeRightMouseDown;
    // Told on the main queue when keys the user typed during a hold were dropped, never typed
    // into another window than theirs: how many, and the program they were for (empty: unknown).
    std::function<void(size_t count, const std::string& app)> onKeysNotDelivered;
    // What the user is told then: how many keys, for which program, and why; never the keys.
    struct Notice {
        std::string title;
        std::string message;
    };
    static Notice keysNotDeliveredNotice(size_t count, const std::string& app);
    // The keys not typed since the notice about them was opened: each drop while it is shown adds
    // to what it says, so one notice counts them all.
    class NotDeliveredTally {
      public:
        Notice add(size_t count, const std::string& app);
        void clear() { *this = {}; }

      private:
        size_t count_ = 0;
        std::vector<std::string> apps_;
        bool unnamed_ = false;
    };

    KeyMonitor(KeyEventTap& tap, MainQueue& queue);
    ~KeyMonitor();
    KeyMonitor(const KeyMonitor&) = delete;
    KeyMonitor& operator=(const KeyMonitor&) = delete;

    // Installs the handlers and starts the tap. True when a tap runs afterwards (also when one
    // already ran); false when the desktop refused, in which case a later start() may succeed.
    bool start();
    void stop();
    bool isRunning() const { return started_ && tap_.isRunning(); }
    // Keeps the user's keys back from the apps while on (our own injected keys pass) and delivers
    // them in order when switched off: for typing an accepted suggestion without interleaving.
    void holdUserKeys(bool hold);
    // How many holds the tap ended by itself when they outlived their bound.
    uint64_t lapsedHolds() const { return tap_.lapsedHolds(); }
    bool focusMovedDuringHold() { return tap_.focusMovedDuringHold(); }
    void holdingKeyNotTyped() { tap_.holdingKeyNotTyped(); }

    // The keys the owner may swallow (X11 must grab them in advance). By default Tab and Escape
    // with any modifiers and Control-Option with an arrow key.
    void setSwallowableKeys(std::vector<SwallowableKey> keys);
    static std::vector<SwallowableKey> defaultSwallowableKeys();
    // The default keys and `extra` (the user's shortcuts, which can change while the program
    // runs). Cheap to call often: the tap's grabs change only when the set does.
    void setSwallowableKeysWith(const std::vector<SwallowableKey>& extra);

    // The text a key-down types: empty for Command and Control chords, and when any character of
    // the first 8 UTF-16 units is a control or function-key character.
    static std::string insertedText(std::string_view characters, uint64_t flags);
    static bool isTypedCharacter(char32_t scalar);

  private:
    TapDecision handleKey(const KeyEvent& event);
    TapDecision handleRightClick(Point location);

    KeyEventTap& tap_;
    MainQueue& queue_;
    bool started_ = false;
    std::vector<SwallowableKey> swallowable_ = defaultSwallowableKeys();
    // Reports queued for the main queue check it, so none runs after the monitor is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace corvel
