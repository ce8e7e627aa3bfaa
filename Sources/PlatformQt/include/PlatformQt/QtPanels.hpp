// The overlay panels, text measurement and fonts on Qt 6 Widgets: frameless, translucent tool
// windows that bypass the window manager, stay on top, never take focus and let every click
// through to the app below. Fonts resolve through Qt's font database (fontconfig on Linux).
// Everything here needs a QApplication and runs on its thread.
//
// Without a compositing manager an X server shows a translucent window's transparent pixels as
// black; panels then get an X shape around the pixels they draw, which they paint opaque.
#pragma once

#include "Platform/FontResolver.hpp"
#include "Platform/Panel.hpp"
#include "Platform/TextMeasurer.hpp"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace corvel {

// Screen units to a Qt font: sizes are in the unit of screen rectangles (device-independent
// pixels), converted to points with the primary screen's logical resolution.
QFont toQFont(const Font& font);

// Whether translucent windows blend with what lies below them: on X11, whether a compositing
// manager owns the `_NET_WM_CM_S<screen>` selection of the display's screen (asked anew on every
// call: one round trip). Platforms other than X11 composite (Wayland) or have no screen to
// show on (offscreen): true.
bool compositingActive();
using CompositingCheck = std::function<bool()>;

class QtPanel final : public Panel {
  public:
    // Space around the content for a drawn shadow (panels with a shadow only).
    static constexpr int shadowMargin = 8;

    // Coverage (alpha, 0-255) from which a pixel is inside the window's shape when nothing
    // composites: fainter anti-aliasing around glyphs and strokes is left out, and so is a
    // drawn shadow (a few percent).
    static constexpr int shapeAlphaThreshold = 80;

    // `compositing` is asked whenever the panel's frame or content changes, it is ordered front,
    // or a compositing manager starts or stops on X11; when it answers false the window is
    // shaped to its drawn pixels.
    explicit QtPanel(const PanelOptions& options, CompositingCheck compositing = compositingActive);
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
    // The window's shape in its own device pixels while nothing composites (the pixels it
    // paints, opaque); nothing while it is a plain translucent rectangle.
    const std::optional<QRegion>& shape() const { return shape_; }

  private:
    class Window;
    struct ShapeKey {
        PanelContent content;
        Rect frame;
        QRect geometry;
        qreal pixelRatio = 1;
        bool operator==(const ShapeKey&) const = default;
    };
    static void compositingChanged();
    void paint(QPainter& painter) const;
    QRect inkArea() const;
    void refreshShape();
    void applyShape();
    PanelOptions options_;
    CompositingCheck compositing_;
    Rect frame_;
    PanelContent content_;
    std::unique_ptr<Window> window_;
    // While nothing composites: the shape, the opaque pixels painted inside it (at the window's
    // device pixel ratio) and where they go (logical window coordinates), and what they were
    // made from, so that an unchanged panel is not rendered again.
    std::optional<QRegion> shape_;
    QImage shapedPixels_;
    QPoint shapedOrigin_;
    std::optional<ShapeKey> shapedFor_;
};

class QtPanelFactory final : public PanelFactory {
  public:
    explicit QtPanelFactory(CompositingCheck compositing = compositingActive)
        : compositing_(std::move(compositing)) {}
    std::unique_ptr<Panel> makePanel(const PanelOptions& options) override;

  private:
    CompositingCheck compositing_;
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
    std::optional<Font> matched(std::string_view name, double size) override;
    Font system(double size) override;
    Font monospacedSystem(double size) override;
    void registerFontFile(const std::filesystem::path& file) override;
};

} // namespace corvel
