// Shadow copy of the meeting app's chat editor, whose text Accessibility does not expose: it is
// rebuilt only from the keys and clicks the program observes there and from its own insertions,
// and it stops answering as soon as an edit happens that it cannot reproduce.
#pragma once

#include "Coordinator/TextSurfaceAdapter.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace corvel {

class ZoomTextSurfaceAdapter final : public TextSurfaceAdapter {
  public:
    static constexpr const char* zoomBundleID = "us.zoom.xos";
    static constexpr double editorWidthLimit = 798;
    static constexpr double anchorInset = 8;
    static constexpr double anchorHeightRatio = 0.79;
    static constexpr double clickZoneRatio = 0.45;
    static constexpr double fontSize = 14;
    static constexpr double widthFactor = 821.0 / 842.0;
    static constexpr double rightMargin = 90;
    static constexpr double minimumUsableWidth = 40;
    static constexpr double caretGap = 2;
    static constexpr double caretRise = 13;
    static constexpr double multiLineDrop = 7;
    static constexpr double lineHeight = 18;
    static constexpr double caretWidth = 1;
    static constexpr double fieldInsetLeft = 8;
    static constexpr double fieldInsetRight = 12;
    static constexpr double minimumFieldWidth = 20;
    static constexpr size_t undoLimit = 100;
    // Beyond this the shadow stops following (a huge paste); each undo step keeps a copy.
    static constexpr size_t shadowTextLimitBytes = 64 * 1024;

    // Width of a text on one line in the system font at 14 points. Without one, every character
    // counts as 7 points, which keeps the geometry usable where no font measurement exists.
    using Measure = std::function<double(const std::string&)>;
    explicit ZoomTextSurfaceAdapter(Measure measure = {});

    // The identifier of the client it was last asked to serve (native package, Flatpak, ...).
    const std::string& bundleIdentifier() const override { return bundleIdentifier_; }
    bool serves(const std::string& identifier) override;
    bool handleGlobalShortcut(uint16_t keyCode, uint64_t flags) override;
    bool consumePreservedMouseDown() override;
    void handleKey(uint16_t keyCode, uint64_t flags, const std::string& typedText,
                   const std::optional<std::string>& clipboardText,
                   const std::optional<Rect>& windowFrame) override;
    bool handleClick(Point point, const std::optional<Rect>& windowFrame) override;
    std::optional<TextContext> context(const std::optional<Rect>& windowFrame) override;
    void recordInsertion(const std::string& text, int64_t deleting) override;

    // Observation for tests.
    bool isSynchronized() const { return isSynchronized_; }
    bool replacesSelectionOnNextEdit() const { return replacesSelectionOnNextEdit_; }
    std::optional<std::string> shadowText() const;
    std::optional<int64_t> shadowCursor() const;
    std::optional<Point> shadowAnchor() const;
    size_t undoDepth() const { return undoStack_.size(); }
    size_t redoDepth() const { return redoStack_.size(); }

    // Geometry, exposed for tests.
    static Point defaultAnchor(const Rect& frame);
    static bool isEligibleClick(Point point, const Rect& frame);
    std::vector<std::string> wrappedLines(const std::string& text, double usableWidth) const;
    Rect caret(Point anchor, const std::string& textBeforeCaret, const Rect& frame) const;
    int64_t cursorOffset(Point closestTo, Point anchor, const std::string& text, const Rect& frame) const;
    static int64_t cursorOffset(const std::string& text, int64_t currentOffset, uint16_t keyCode,
                                uint64_t flags);

  private:
    struct Shadow {
        Point anchor;
        std::string text;
        int64_t cursorOffset = 0;
        std::optional<Rect> windowFrame;
    };
    struct Snapshot {
        std::string text;
        int64_t cursorOffset = 0;
    };

    double advance(const std::string& text) const;
    void markUncertain(const std::string& reason);
    void recordMutation(const Shadow& shadow);
    void applyUndo(Shadow& shadow, bool isRedo);
    void logOnce(const std::string& key, const std::string& message);

    std::string bundleIdentifier_ = zoomBundleID;
    Measure measure_;
    std::optional<Shadow> shadow_;
    bool replacesSelectionOnNextEdit_ = false;
    bool isSynchronized_ = true;
    std::vector<Snapshot> undoStack_;
    std::vector<Snapshot> redoStack_;
    bool preserveNextMouseDown_ = false;
    std::set<std::string> loggedDiagnostics_;
};

} // namespace corvel
