#include "SuggestionUI/GrammarOverlayController.hpp"

#include "Platform/ScreenCoordinates.hpp"
#include "SuggestionUI/SquiggleUnderline.hpp"

#include <algorithm>

namespace corvel {

GrammarOverlayController::GrammarOverlayController(PanelFactory& panels, ScreenSource screens)
    : panel_(panels.makePanel({})), screens_(std::move(screens)) {}

void GrammarOverlayController::show(const std::vector<Underline>& underlines) {
    // Rectangles come from other apps; one that is not finite is not drawn at all.
    std::vector<Underline> drawable;
    std::copy_if(underlines.begin(), underlines.end(), std::back_inserter(drawable),
                 [](const Underline& u) { return isFinite(u.rectTopLeft); });
    if (drawable.empty()) {
        hide();
        return;
    }
    const std::vector<Screen> screens = screens_ ? screens_() : std::vector<Screen>{};
    const Screen* screen = screengeometry::screenIntersecting(screens, drawable.front().rectTopLeft);
    if (!screen) {
        hide();
        return;
    }
    const Rect bounds = screen->frame;
    panel_->setFrame(bounds);

    // Every underline is drawn on this one screen's panel, also those of other screens (off its
    // bounds, hence invisible).
    underlines_.clear();
    PanelContent content;
    for (const auto& u : drawable) {
        Rect r{u.rectTopLeft.x - bounds.x, u.rectTopLeft.y - bounds.y, u.rectTopLeft.width,
               u.rectTopLeft.height};
        underlines_.push_back({r, u.color});
        // Only the part over the panel is worth a path; a huge rectangle stays a short one.
        const double left = std::max(r.minX(), -wavelength);
        const double right = std::min(r.maxX(), bounds.width + wavelength);
        if (right < left) continue;
        Stroke s =
            SquiggleUnderline::path({left, r.y, right - left, r.height}, amplitude, wavelength, lineWidth);
        s.color = u.color;
        content.strokes.push_back(std::move(s));
    }
    panel_->setContent(std::move(content));
    panel_->orderFront();
}

void GrammarOverlayController::hide() {
    panel_->orderOut();
    underlines_.clear();
    panel_->setContent({});
}

} // namespace corvel
