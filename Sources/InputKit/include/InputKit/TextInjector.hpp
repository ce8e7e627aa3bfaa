// Types into other apps and drives their mouse selection with synthetic events, every one marked
// as our own so the key monitor lets it pass unreported. Text goes one character per key press.
// The pauses block the caller (the main queue), which is why callers run it after the key tap's
// answer, never inside the tap callback.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/EventPoster.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel {

class TextInjector {
  public:
    enum class CommandKey : uint16_t { undo = 6 };
    static std::optional<CommandKey> commandKey(uint16_t raw);

    // Pauses, in seconds, that the target apps need between events.
    static constexpr double pauseAfterDelete = 0.008;
    static constexpr double pauseAfterLastDelete = 0.016;
    static constexpr double pauseAfterDragStep = 0.012;
    static constexpr double pauseAfterDragEnd = 0.008;
    static constexpr double pauseAfterClickDown = 0.010;
    static constexpr double pauseAfterClickUp = 0.006;
    static constexpr double pauseAfterArrow = 0.0012;
    static constexpr int64_t maxCaretPresses = 2000;
    // Longer caret moves than this are paced.
    static constexpr int64_t unpacedCaretPresses = 8;

    explicit TextInjector(EventPoster& poster) : poster_(poster) {}

    // Types the text, one key press per Unicode scalar; the empty text posts nothing.
    void insertUnicode(std::string_view text);
    // `count` Delete (Backspace) presses, then the text; a count of 0 or less deletes nothing.
    void replaceText(int64_t deleting, std::string_view text);
    // `count` Forward Delete presses, paced as the Backspaces are.
    void deleteForward(int64_t count);
    // Blocks while the target app takes in what was posted (the key tap goes on answering).
    void pause(double seconds) { poster_.pause(seconds); }
    // Drag-selects across the rectangle's middle and puts the pointer back.
    void selectByMouse(const Rect& rect);
    // One left click at the point, pointer put back.
    void clickAt(Point point);
    // Left or Right Arrow presses, at most 2000.
    void moveCaret(int64_t delta);
    // The Command chord of the key (sent as Control on X11).
    void pressCommand(CommandKey key);

  private:
    void press(uint16_t keyCode, uint64_t flags = 0) { poster_.postKey(keyCode, flags); }

    EventPoster& poster_;
};

} // namespace corvel
