#include "SuggestionUI/GrammarHUDController.hpp"

#include "Platform/ScreenCoordinates.hpp"

#include <algorithm>

namespace corvel {

const Color GrammarHUDController::background = Color::white(236.0 / 255.0, 0.97);
const Color GrammarHUDController::border = Color{0, 0, 0, 0.1};
const Color GrammarHUDController::textColor = Color{0, 0, 0, 0.85};

GrammarHUDController::GrammarHUDController(PanelFactory& panels, TextMeasurer& measurer, FontResolver& fonts,
                                           ScreenSource screens)
    : panel_(panels.makePanel({.shadow = true})), measurer_(measurer), fonts_(fonts),
      screens_(std::move(screens)) {}

std::string GrammarHUDController::labelText() const {
    const auto& t = panel_->content().text;
    return t ? t->plainText() : std::string();
}

void GrammarHUDController::show(const StyledText& message, const Rect& caretRect) {
    size_t length = 0;
    for (const auto& r : message)
        length += r.text.size();
    if (length == 0) {
        hide();
        return;
    }
    // The label's natural size: its longest line by its lines, at most 8 of them.
    const Font regular = fonts_.system(fontSize);
    Font bold = regular;
    bold.bold = true;
    std::vector<double> widths{0};
    for (const auto& run : message) {
        size_t start = 0;
        while (true) {
            size_t nl = run.text.find('\n', start);
            std::string piece =
                run.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            widths.back() += measurer_.measure(piece, run.bold ? bold : regular).width;
            if (nl == std::string::npos) break;
            widths.push_back(0);
            start = nl + 1;
        }
    }
    const double lineHeight = measurer_.measure("", regular).height;
    const double w = *std::max_element(widths.begin(), widths.end());
    const double h = lineHeight * static_cast<double>(std::min<size_t>(widths.size(), maximumLines));
    const double panelWidth = w + 2 * padding, panelHeight = h + 2 * padding;

    PanelContent content;
    content.background = background;
    content.cornerRadius = 8;
    content.borderWidth = 0.5;
    content.borderColor = border;
    PanelText t;
    t.runs = message;
    t.font = regular;
    t.color = textColor;
    t.frame = {padding, padding, w, h};
    t.maxLines = maximumLines;
    content.text = std::move(t);
    panel_->setContent(std::move(content));

    double x = caretRect.minX();
    double y = caretRect.maxY() + caretGap; // below the caret
    const std::vector<Screen> screens = screens_ ? screens_() : std::vector<Screen>{};
    if (const Screen* screen = screengeometry::screenIntersecting(screens, caretRect)) {
        x = std::min(x, screen->frame.maxX() - panelWidth - screenMargin);
        x = std::max(x, screen->frame.minX() + screenMargin);
        if (y + panelHeight > screen->frame.maxY() - screenMargin)
            y = caretRect.minY() - caretGap - panelHeight;
    }
    const Rect frame{x, y, panelWidth, panelHeight};
    if (!isFinite(frame)) {
        hide();
        return;
    }
    panel_->setFrame(frame);
    panel_->orderFront();
}

void GrammarHUDController::hide() {
    panel_->orderOut();
    panel_->setContent({});
}

} // namespace corvel
