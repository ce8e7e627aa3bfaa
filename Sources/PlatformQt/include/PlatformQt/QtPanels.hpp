// The overlay panels, text measurement and fonts on Qt 6 Widgets: frameless, translucent tool
// windows that bypass the window manager, stay on top, never take focus and let every click
// through to the app below. Fonts resolve through Qt's font database (fontconfig on Linux).
// Everything here needs a QApplication and runs on its thread.
#pragma once

#include "Platform/FontResolver.hpp"
#include "Platform/Panel.hpp"
#include "Platform/TextMeasurer.hpp"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <memory>

namespace corvel {

// Screen units to a Qt font: sizes are in the unit of screen rectangles (device-independent
// pixels), converted to points with the primary screen's logical resolution.
QFont toQFont(const Font& font);

class QtPanel final : public Panel {
  public:
    // Space around the content for a drawn shadow (panels with a shadow only).
    static constexpr int shadowMargin = 8;

    explicit QtPanel(const PanelOptions& options);
    ~QtPanel() override;

    void setFrame(const Rect& frame) override;
    Rect frame() const override { return frame_; }
    void setContent(PanelContent content) override;
    const PanelContent& content() const override { return content_; }
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override;

    // The window itself, for the app's own diagnostics and the rendering tests.
    QWidget& widget();
    // The panel's pixels at its frame's size (shadow included), on a transparent background.
    QImage render() const;

  private:
    class Window;
    void paint(QPainter& painter) const;
    PanelOptions options_;
    Rect frame_;
    PanelContent content_;
    std::unique_ptr<Window> window_;
};

class QtPanelFactory final : public PanelFactory {
  public:
    std::unique_ptr<Panel> makePanel(const PanelOptions& options) override;
};

class QtTextMeasurer final : public TextMeasurer {
  public:
    Size measure(std::string_view text, const Font& font) override;
    double wrappedHeight(std::string_view text, const Font& font, double width, double firstLineIndent,
                         double lineSpacing) override;
};

class QtFontResolver final : public FontResolver {
  public:
    std::optional<Font> named(std::string_view name, double size) override;
    Font system(double size) override;
    Font monospacedSystem(double size) override;
    void registerFontFile(const std::filesystem::path& file) override;
};

} // namespace corvel
