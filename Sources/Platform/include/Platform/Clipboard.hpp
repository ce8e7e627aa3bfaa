// The desktop's general clipboard, plain text only: read for the "{clipboard}" placeholder and
// clipboard awareness, written when text is pasted through it. Its content is the user's and is
// never logged.
#pragma once

#include <optional>
#include <string>

namespace corvel {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The clipboard's text; nothing when it holds no text.
    virtual std::optional<std::string> text() = 0;
    virtual void setText(const std::string& text) = 0;
    virtual void clear() = 0;
};

// A clipboard in memory, for tests and the developer modes.
class SimulatedClipboard final : public Clipboard {
  public:
    std::optional<std::string> text() override { return text_; }
    void setText(const std::string& text) override { text_ = text; }
    void clear() override { text_.reset(); }

  private:
    std::optional<std::string> text_;
};

} // namespace corvel
