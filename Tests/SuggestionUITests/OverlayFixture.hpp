// A ghost overlay over simulated panels, fonts and measurement, with one 1920x1080 screen.
#pragma once

#include "Platform/SimulatedPanel.hpp"
#include "Platform/SimulatedText.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"

#include <gtest/gtest.h>

#include <map>

namespace corvel::testing {

// The simulated measurer, with chosen widths for chosen strings.
class TunedMeasurer final : public TextMeasurer {
  public:
    std::map<std::string, double> widths;
    Size measure(std::string_view text, const Font& font) override {
        Size s = base.measure(text, font);
        if (auto it = widths.find(std::string(text)); it != widths.end()) s.width = it->second;
        return s;
    }
    double wrappedHeight(std::string_view text, const Font& font, double width, double indent,
                         double spacing) override {
        return base.wrappedHeight(text, font, width, indent, spacing);
    }
    SimulatedTextMeasurer base;
};

struct OverlayFixture : ::testing::Test {
    using Overlay = SuggestionOverlayController;
    SimulatedPanelFactory panels;
    TunedMeasurer measurer;
    SimulatedFontResolver fonts;
    std::vector<Screen> screens{Screen{{0, 0, 1920, 1080}}};
    std::vector<std::string> logLines;
    std::unique_ptr<Overlay> overlay;

    void SetUp() override {
        Overlay::debugLog = [this](std::string_view line) { logLines.emplace_back(line); };
        overlay = std::make_unique<Overlay>(
            Overlay::Dependencies{panels, measurer, fonts, [this] { return screens; }, {}, nullptr});
    }
    void TearDown() override { Overlay::debugLog = nullptr; }

    SimulatedPanel& ghost() { return panels.panel(0); }
    SimulatedPanel& underline() { return panels.panel(1); }
    SimulatedPanel& readout() { return panels.panel(2); }

    // A plain suggestion at a 20-high caret in an ordinary app: ghost size 16 (20 / 1.25), so
    // 8 points per character and 20-high lines.
    static Overlay::ShowArgs suggestion(std::string text, Rect caret = {100, 200, 2, 20}) {
        Overlay::ShowArgs a;
        a.text = std::move(text);
        a.rect = caret;
        a.hostAppBundleID = "org.example.Notes";
        return a;
    }
};

} // namespace corvel::testing
