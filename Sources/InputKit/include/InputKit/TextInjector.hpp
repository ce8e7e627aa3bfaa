// Types into other apps and drives their mouse selection with synthetic events, every one marked
// as our own so the key monitor lets it pass unreported. Text goes one character per key press.
// The pauses block the caller (the main queue), which is why callers run it after the key tap's
// answer, never inside the tap callback.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/EventPoster.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// What deleting a text right before the caret came to, as the field read back.
enum class CheckedDeletion {
    gone,        // the field holds what was around the text, and not the text
    unverified,  // the field could not be read back: the Backspaces were sent, unchecked
    restored,    // the Backspaces did not all take: what they deleted was typed back
    unexplained, // the field holds what no Backspace of ours can have left; left as it is
};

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
    // A checked deletion reads the field this often, this far apart, at most; the field must read
    // the same this many times over before Backspaces it dropped are sent again, paced this far
    // apart, in this many rounds at most.
    static constexpr int deletionReadBacks = 24;
    static constexpr double deletionReadBackInterval = 0.025;
    static constexpr int stillReadsBeforeResend = 4;
    static constexpr double pauseAfterResentDelete = 0.04;
    static constexpr int maxResendRounds = 3;

    explicit TextInjector(EventPoster& poster) : poster_(poster) {}

    // Types the text, one key press per Unicode scalar; the empty text posts nothing.
    void insertUnicode(std::string_view text);
    // `count` Delete (Backspace) presses, then the text; a count of 0 or less deletes nothing.
    void replaceText(int64_t deleting, std::string_view text);
    // Deletes `text`, what stands right before the caret, with Backspaces, and makes sure it is
    // gone before anything is typed after it: some fields drop Backspaces that come fast. `read`
    // gives the field's text around the caret (or nothing when it cannot be read); it must come
    // to `head + tail`. While it reads `head`, the start of `text`, then `tail`, and has stood
    // still, the Backspaces for what is left are sent again, paced; when they never take, what
    // was deleted is typed back, so the field holds either what it held or `head + tail`. A
    // field that shows none of the Backspaces may only be slow to tell: that is unverified.
    CheckedDeletion deleteChecked(const std::string& head, const std::string& text, const std::string& tail,
                                  const std::function<std::optional<std::string>()>& read);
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
