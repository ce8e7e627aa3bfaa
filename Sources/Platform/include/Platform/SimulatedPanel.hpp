// Panels that record what they were told (frame, content, visibility) instead of drawing, for
// tests and headless developer modes.
#pragma once

#include "Platform/Panel.hpp"

#include <vector>

namespace corvel {

class SimulatedPanel final : public Panel {
  public:
    explicit SimulatedPanel(PanelOptions options = {}) : options_(options) {}
    void setFrame(const Rect& frame) override;
    Rect frame() const override { return frame_; }
    void setContent(PanelContent content) override;
    const PanelContent& content() const override { return content_; }
    void orderFront() override;
    void orderOut() override { visible_ = false; }
    bool isVisible() const override { return visible_; }

    const PanelOptions& options() const { return options_; }
    // The text the panel holds, runs joined; empty without text.
    std::string text() const;
    // How often the panel was drawn anew (content or frame set) and ordered front.
    int draws() const { return draws_; }
    int ordersFront() const { return ordersFront_; }

  private:
    PanelOptions options_;
    Rect frame_;
    PanelContent content_;
    bool visible_ = false;
    int draws_ = 0;
    int ordersFront_ = 0;
};

class SimulatedPanelFactory final : public PanelFactory {
  public:
    std::unique_ptr<Panel> makePanel(const PanelOptions& options) override;
    // Every panel made so far, in order of creation (owned by whoever asked for them).
    const std::vector<SimulatedPanel*>& panels() const { return panels_; }
    SimulatedPanel& panel(size_t index) const { return *panels_.at(index); }

  private:
    std::vector<SimulatedPanel*> panels_;
};

} // namespace corvel
