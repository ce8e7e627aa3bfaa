// The grammar underlines: one screen-sized click-through panel that draws any number of wavy
// lines, each in the colour of its kind of mistake. Main thread only.
#pragma once

#include "Platform/Panel.hpp"
#include "SuggestionUI/ScreenGeometry.hpp"

#include <memory>
#include <vector>

namespace corvel {

class GrammarOverlayController {
  public:
    struct Underline {
        Rect rectTopLeft; // the text span, top-left screen coordinates
        Color color;
        bool operator==(const Underline&) const = default;
    };
    // What the panel's view draws: rectangles relative to the panel.
    struct ViewUnderline {
        Rect rect;
        Color color;
        bool operator==(const ViewUnderline&) const = default;
    };

    static constexpr double amplitude = 1.4;
    static constexpr double wavelength = 4;
    static constexpr double lineWidth = 1.4;

    GrammarOverlayController(PanelFactory& panels, ScreenSource screens);

    void show(const std::vector<Underline>& underlines);
    void hide();
    bool isVisible() const { return panel_->isVisible(); }

    const std::vector<ViewUnderline>& viewUnderlines() const { return underlines_; }
    const Panel& panel() const { return *panel_; }

  private:
    std::unique_ptr<Panel> panel_;
    ScreenSource screens_;
    std::vector<ViewUnderline> underlines_;
};

} // namespace corvel
