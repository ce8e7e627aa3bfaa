// The grammar message panel: a small rounded card with an explanation, placed under the caret (or
// above it near the bottom of the screen). Main thread only.
#pragma once

#include "Platform/FontResolver.hpp"
#include "Platform/Panel.hpp"
#include "Platform/TextMeasurer.hpp"
#include "SuggestionUI/ScreenGeometry.hpp"

#include <memory>
#include <vector>

namespace corvel {

// A message with emphasis: runs of text, each regular or bold, in the panel's colour or its own.
using StyledText = std::vector<TextRun>;

class GrammarHUDController {
  public:
    static constexpr double padding = 9;
    static constexpr double caretGap = 5;
    static constexpr double screenMargin = 6;
    static constexpr int maximumLines = 8;
    static constexpr double fontSize = 13;
    static const Color background;
    static const Color border;
    static const Color textColor;

    GrammarHUDController(PanelFactory& panels, TextMeasurer& measurer, FontResolver& fonts,
                         ScreenSource screens);

    void show(const StyledText& message, const Rect& caretRectTopLeft);
    void hide();
    bool isVisible() const { return panel_->isVisible(); }
    // The message on the panel, runs joined; empty after hide().
    std::string labelText() const;
    const Panel& panel() const { return *panel_; }

  private:
    std::unique_ptr<Panel> panel_;
    TextMeasurer& measurer_;
    FontResolver& fonts_;
    ScreenSource screens_;
};

} // namespace corvel
