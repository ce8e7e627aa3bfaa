#include "Platform/SimulatedPanel.hpp"

#include "Platform/ScreenCoordinates.hpp"

namespace corvel {

void SimulatedPanel::setFrame(const Rect& frame) {
    if (!isFinite(frame)) {
        visible_ = false;
        return;
    }
    frame_ = frame;
    ++draws_;
}

void SimulatedPanel::setContent(PanelContent content) {
    content_ = std::move(content);
    ++draws_;
}

void SimulatedPanel::orderFront() {
    visible_ = true;
    ++ordersFront_;
}

std::string SimulatedPanel::text() const {
    return content_.text ? content_.text->plainText() : std::string();
}

std::unique_ptr<Panel> SimulatedPanelFactory::makePanel(const PanelOptions& options) {
    auto panel = std::make_unique<SimulatedPanel>(options);
    panels_.push_back(panel.get());
    return panel;
}

} // namespace corvel
