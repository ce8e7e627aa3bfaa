// Stand-ins for editors whose text Accessibility does not expose: an adapter follows one app's
// keys and clicks, keeps its own copy of the text, and answers a field snapshot when the
// Accessibility read of that app fails. The registry finds the adapter of the frontmost app.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "CoreModel/TextContext.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

class TextSurfaceAdapter {
  public:
    virtual ~TextSurfaceAdapter() = default;
    virtual const std::string& bundleIdentifier() const = 0;
    // Whether the adapter stands in for the app with this identifier. An adapter that serves
    // several (one app packaged in several ways) answers as the one it was last asked for.
    virtual bool serves(const std::string& identifier) { return identifier == bundleIdentifier(); }
    // True: a shortcut the adapter keeps for itself; the coordinator stops handling the key.
    virtual bool handleGlobalShortcut(uint16_t keyCode, uint64_t flags) = 0;
    // True at most once after such a shortcut: the next mouse-down belongs to it.
    virtual bool consumePreservedMouseDown() = 0;
    virtual void handleKey(uint16_t keyCode, uint64_t flags, const std::string& typedText,
                           const std::optional<std::string>& clipboardText,
                           const std::optional<Rect>& windowFrame) = 0;
    // True: the click landed in the adapter's editor and moved its caret.
    virtual bool handleClick(Point point, const std::optional<Rect>& windowFrame) = 0;
    virtual std::optional<TextContext> context(const std::optional<Rect>& windowFrame) = 0;
    // The program typed `text` into the editor after deleting `deleting` characters.
    virtual void recordInsertion(const std::string& text, int64_t deleting) = 0;
};

class TextSurfaceAdapterRegistry {
  public:
    explicit TextSurfaceAdapterRegistry(std::vector<std::shared_ptr<TextSurfaceAdapter>> adapters)
        : adapters_(std::move(adapters)) {}

    const std::vector<std::shared_ptr<TextSurfaceAdapter>>& adapters() const { return adapters_; }

    // Exact, case-sensitive match on the bundle identifier.
    TextSurfaceAdapter* adapter(const std::optional<std::string>& bundleID) const;
    // The bundle identifier of the first adapter that claims the mouse-down; later ones are not asked.
    std::optional<std::string> consumePreservedMouseDown() const;

  private:
    std::vector<std::shared_ptr<TextSurfaceAdapter>> adapters_;
};

} // namespace corvel
