#include "PlatformQt/QtPanels.hpp"

#include "Platform/ScreenCoordinates.hpp"
#include "Support/Log.hpp"
#include "X11Shape.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace corvel {

namespace {

QString qstring(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Text for a layout: line feeds become the line separator QTextLayout breaks at.
QString layoutText(std::string_view s) {
    return qstring(s).replace(QChar('\n'), QChar::LineSeparator);
}

// Widths summed from separately measured pieces may fall a hair short of the laid-out line.
constexpr double wrapSlack = 0.5;

QColor qcolor(const Color& c) {
    auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
    return QColor::fromRgbF(float(unit(c.red)), float(unit(c.green)), float(unit(c.blue)),
                            float(unit(c.alpha)));
}

double logicalDpi() {
    QScreen* screen = QGuiApplication::primaryScreen();
    double dpi = screen ? screen->logicalDotsPerInchY() : 96;
    return dpi > 0 ? dpi : 96;
}

// Lays the text out the way a panel draws it: word-wrapped into `width` (the first line
// indented), `spacing` between lines, at most `maxLines` lines. Returns whether text was left over.
bool layOut(QTextLayout& layout, double width, double indent, double spacing, int maxLines) {
    QTextOption option;
    option.setWrapMode(maxLines > 1 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    int lines = 0;
    while (lines < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        const double x = lines == 0 ? indent : 0;
        line.setLineWidth(std::max(1.0, width - x) + wrapSlack);
        line.setPosition(QPointF(x, y));
        y += line.height() + spacing;
        ++lines;
    }
    layout.endLayout();
    if (layout.lineCount() == 0) return false;
    const QTextLine last = layout.lineAt(layout.lineCount() - 1);
    return last.textStart() + last.textLength() < layout.text().size() ||
           last.naturalTextWidth() > last.width();
}

QList<QTextLayout::FormatRange> formatsOf(const PanelText& t) {
    QList<QTextLayout::FormatRange> formats;
    qsizetype start = 0;
    for (const TextRun& run : t.runs) {
        const qsizetype length = qstring(run.text).size();
        if (run.bold || run.color) {
            QTextLayout::FormatRange r;
            r.start = start;
            r.length = length;
            if (run.bold) r.format.setFontWeight(QFont::Bold);
            if (run.color) r.format.setForeground(qcolor(*run.color));
            formats.append(r);
        }
        start += length;
    }
    return formats;
}

// Qt lays glyphs out at whole pixel sizes (17.5 is drawn as 18): a size between them is the
// next whole one, drawn and measured scaled down (or up) to the size asked for, so text grows in
// proportion to its size as a web page's does.
struct WholePixelFont {
    QFont font;
    double scale = 1;
};

WholePixelFont wholePixelFont(const Font& font) {
    const double size = std::isfinite(font.size) && font.size > 0 ? font.size : 13;
    const double whole = std::max(1.0, std::round(size));
    Font rounded = font;
    rounded.size = whole;
    return {toQFont(rounded), size / whole};
}

void paintText(QPainter& p, const PanelText& t) {
    const QRectF frame(t.frame.x, t.frame.y, t.frame.width, t.frame.height);
    if (!frame.isValid()) return;
    const QString text = layoutText(t.plainText());
    const auto [font, scale] = wholePixelFont(t.font);
    QTextLayout layout(text, font);
    layout.setFormats(formatsOf(t));
    const bool leftOver = layOut(layout, frame.width() / scale, t.firstLineIndent / scale, t.lineSpacing / scale,
                                 std::max(1, t.maxLines));
    p.save();
    p.translate(frame.topLeft());
    p.scale(scale, scale);
    p.setClipRect(QRectF(0, 0, frame.width() / scale, frame.height() / scale)); // a label never draws outside its frame
    p.setPen(qcolor(t.color));
    const int count = layout.lineCount();
    for (int i = 0; i < count; ++i) {
        const QTextLine line = layout.lineAt(i);
        if (i == count - 1 && leftOver) {
            // The last line that fits ends in an ellipsis.
            // On one line: a line break is drawn as a space. What the text starts with stays (a
            // ghost's leading space puts its first word a space after the caret).
            const QString rest = text.mid(line.textStart()).replace(QChar::LineSeparator, QChar(' '));
            const QString elided = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, line.width());
            p.setFont(font);
            p.drawText(line.position() + QPointF(0, line.ascent()), elided);
        } else {
            line.draw(&p, QPointF(0, 0));
        }
    }
    p.restore();
}

// The panel's pixels, with the content's top-left corner at `origin`.
void paintPanel(QPainter& p, const PanelContent& c, QPointF origin, QSizeF size, bool shadow) {
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.translate(origin);
    const QRectF bounds(QPointF(0, 0), size);
    const double radius = std::isfinite(c.cornerRadius) ? std::max(0.0, c.cornerRadius) : 0;
    if (shadow) {
        // A soft shadow drawn by hand: windows that bypass the window manager get none.
        for (int i = 1; i <= QtPanel::shadowMargin - 2; ++i) {
            QPainterPath path;
            path.addRoundedRect(bounds.adjusted(-i, -i + 2, i, i + 2), radius + i, radius + i);
            p.fillPath(path, QColor(0, 0, 0, 6));
        }
    }
    if (c.background.alpha > 0) {
        QPainterPath path;
        path.addRoundedRect(bounds, radius, radius);
        if (shadow) p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillPath(path, qcolor(c.background));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (c.borderWidth > 0 && std::isfinite(c.borderWidth)) {
        QPainterPath path;
        const double inset = c.borderWidth / 2;
        path.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), radius, radius);
        p.strokePath(path, QPen(qcolor(c.borderColor), c.borderWidth));
    }
    if (c.text) paintText(p, *c.text);
    for (const Stroke& s : c.strokes) {
        if (s.points.size() < 2) continue;
        QPolygonF line;
        for (const Point& pt : s.points)
            if (std::isfinite(pt.x) && std::isfinite(pt.y)) line << QPointF(pt.x, pt.y);
        QPen pen(qcolor(s.color), s.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.drawPolyline(line);
    }
}

// The shape of the pixels at least `threshold` opaque, one band of rectangles per row (in the
// image's pixels, moved by `offset`), and those pixels made opaque in their own colour: a shaped
// window shows them as they are, with nothing to blend with. Everything else becomes transparent.
QRegion shapeAndOpaque(QImage& image, int threshold, QPoint offset) {
    image = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<QRect> rects;
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        int start = -1;
        for (int x = 0; x <= image.width(); ++x) {
            const bool inside = x < image.width() && qAlpha(row[x]) >= threshold;
            if (inside) {
                row[x] = row[x] | 0xff000000u;
                if (start < 0) start = x;
            } else {
                if (x < image.width()) row[x] = 0;
                if (start >= 0) rects.emplace_back(offset.x() + start, offset.y() + y, x - start, 1);
                start = -1;
            }
        }
    }
    QRegion region;
    region.setRects(rects.data(), int(rects.size()));
    return region;
}

} // namespace

bool compositingActive() {
    return x11::compositorRunning().value_or(true);
}

QFont toQFont(const Font& font) {
    QFont f = font.family.empty() ? QFontDatabase::systemFont(font.monospaced ? QFontDatabase::FixedFont
                                                                              : QFontDatabase::GeneralFont)
                                  : QFont(qstring(font.family));
    const double size = std::isfinite(font.size) && font.size > 0 ? font.size : 13;
    f.setPointSizeF(size * 72.0 / logicalDpi());
    f.setBold(font.bold);
    if (font.monospaced) {
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
    }
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// --- Panels ----------------------------------------------------------------------------------------

class QtPanel::Window final : public QWidget {
  public:
    explicit Window(const QtPanel& owner)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                               Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                               Qt::X11BypassWindowManagerHint),
          owner_(owner) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        latencyMark("drawn");
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        if (owner_.shape_) {
            p.drawImage(owner_.shapedOrigin_, owner_.shapedPixels_);
            return;
        }
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        owner_.paint(p);
    }

  private:
    const QtPanel& owner_;
};

namespace {

// Every panel alive, to be reshaped when a compositor comes or goes (main thread only).
std::vector<QtPanel*>& livePanels() {
    static std::vector<QtPanel*> panels;
    return panels;
}

} // namespace

QtPanel::QtPanel(const PanelOptions& options, CompositingCheck compositing)
    : options_(options), compositing_(std::move(compositing)), window_(std::make_unique<Window>(*this)) {
    livePanels().push_back(this);
    // A compositor that quits would leave a shown panel's transparent pixels black until its
    // next change: follow it at once.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) x11::watchCompositor([] { compositingChanged(); });
}

QtPanel::~QtPanel() {
    std::erase(livePanels(), this);
}

void QtPanel::compositingChanged() {
    for (QtPanel* panel : std::vector<QtPanel*>(livePanels()))
        panel->refreshShape();
}

QWidget& QtPanel::widget() {
    return *window_;
}

void QtPanel::setFrame(const Rect& frame) {
    const int margin = options_.shadow ? shadowMargin : 0;
    const Rect outer{frame.x - margin, frame.y - margin, frame.width + 2 * margin, frame.height + 2 * margin};
    const std::optional<PixelRect> pixels = coveringPixels(outer);
    if (!pixels || pixels->width > INT_MAX / 2 || pixels->height > INT_MAX / 2) {
        orderOut();
        return;
    }
    frame_ = frame;
    window_->setGeometry(int(pixels->x), int(pixels->y), std::max(1, int(pixels->width)),
                         std::max(1, int(pixels->height)));
    refreshShape();
    window_->update();
}

void QtPanel::setContent(PanelContent content) {
    content_ = std::move(content);
    refreshShape();
    window_->update();
}

void QtPanel::orderFront() {
    // The shape is in place before the window is mapped, so it never shows as a black box.
    refreshShape();
    const bool mapping = !window_->isVisible();
    window_->show();
    if (mapping && QGuiApplication::platformName() == QLatin1String("xcb")) {
        // The map request is on its way to the X server, ahead of anything drawn after it: the
        // window is painted now rather than when its expose event comes back through the event
        // queue, which a machine busy with the model delays by tens of milliseconds.
        window_->setAttribute(Qt::WA_Mapped);
        window_->repaint();
    }
    // Already shown panels go back on top; the offscreen platform has no stacking to change.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) window_->raise();
}

void QtPanel::orderOut() {
    window_->hide();
}

bool QtPanel::isVisible() const {
    return window_->isVisible();
}

void QtPanel::paint(QPainter& p) const {
    // The window sits on whole pixels; the content keeps its fractional place inside it.
    const QPoint topLeft = window_->geometry().topLeft();
    const QPointF origin(frame_.x - topLeft.x(), frame_.y - topLeft.y());
    paintPanel(p, content_, origin, QSizeF(frame_.width, frame_.height), options_.shadow);
}

QImage QtPanel::render() const {
    QImage image(window_->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paint(p);
    return image;
}

// Where the content can leave ink (logical window coordinates): its rectangle when it has a
// background or border, its text's frame, its strokes with their width. A drawn shadow stays
// fainter than the shape's threshold and is left out. Bounds the rendering of a screen-sized
// panel that underlines a few words.
QRect QtPanel::inkArea() const {
    const QPoint topLeft = window_->geometry().topLeft();
    const QPointF origin(frame_.x - topLeft.x(), frame_.y - topLeft.y());
    QRectF ink;
    if (content_.background.alpha > 0 || content_.borderWidth > 0)
        ink = QRectF(origin, QSizeF(frame_.width, frame_.height));
    if (content_.text) {
        const Rect& f = content_.text->frame;
        const QRectF text(origin + QPointF(f.x, f.y), QSizeF(f.width, f.height));
        if (text.isValid()) ink |= text;
    }
    for (const Stroke& s : content_.strokes) {
        const double reach = std::isfinite(s.width) ? std::clamp(s.width, 0.0, 1e4) / 2 + 1 : 1;
        for (const Point& pt : s.points)
            if (std::isfinite(pt.x) && std::isfinite(pt.y) && std::abs(pt.x) < 1e7 && std::abs(pt.y) < 1e7)
                ink |= QRectF(origin.x() + pt.x - reach, origin.y() + pt.y - reach, 2 * reach, 2 * reach);
    }
    if (ink.isEmpty() || !std::isfinite(ink.width()) || !std::isfinite(ink.height())) return {};
    // Whole pixels, with one to spare for anti-aliasing.
    return ink.toAlignedRect().adjusted(-1, -1, 1, 1) & QRect(QPoint(0, 0), window_->size());
}

void QtPanel::refreshShape() {
    if (!compositing_ || compositing_()) {
        if (shape_) {
            shape_.reset();
            shapedPixels_ = {};
            shapedFor_.reset();
            applyShape();
            window_->update();
        }
        return;
    }
    const qreal ratio = window_->devicePixelRatioF();
    ShapeKey key{content_, frame_, window_->geometry(), ratio};
    if (shape_ && shapedFor_ == key) return;
    const QRect area = inkArea();
    QImage pixels(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    pixels.fill(Qt::transparent);
    if (!area.isEmpty()) {
        pixels.setDevicePixelRatio(ratio);
        QPainter p(&pixels);
        p.translate(-area.topLeft());
        paint(p);
    }
    shape_ = shapeAndOpaque(pixels, shapeAlphaThreshold, (QPointF(area.topLeft()) * ratio).toPoint());
    pixels.setDevicePixelRatio(ratio);
    shapedPixels_ = std::move(pixels);
    shapedOrigin_ = area.topLeft();
    shapedFor_ = std::move(key);
    applyShape();
    window_->update();
}

void QtPanel::applyShape() {
    // Off X11 (offscreen rendering) the shape is only kept; the window's pixels show it anyway.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    x11::setBoundingShape(window_->winId(), shape_);
}

std::unique_ptr<Panel> QtPanelFactory::makePanel(const PanelOptions& options) {
    return std::make_unique<QtPanel>(options, compositing_);
}

// --- Measurement and fonts ---------------------------------------------------------------------------

Size QtTextMeasurer::measure(std::string_view text, const Font& font) {
    const auto [qfont, scale] = wholePixelFont(font);
    const QFontMetricsF metrics(qfont);
    return {metrics.horizontalAdvance(qstring(text)) * scale, metrics.height() * scale};
}

double QtTextMeasurer::wrappedHeight(std::string_view text, const Font& font, double width,
                                     double firstLineIndent, double lineSpacing) {
    const auto [qfont, scale] = wholePixelFont(font);
    QTextLayout layout(layoutText(text), qfont);
    layOut(layout, width / scale, firstLineIndent / scale, lineSpacing / scale, INT_MAX);
    double height = 0;
    for (int i = 0; i < layout.lineCount(); ++i)
        height += layout.lineAt(i).height();
    return (height + std::max(0, layout.lineCount() - 1) * lineSpacing / scale) * scale;
}

std::optional<Font> QtFontResolver::named(std::string_view name, double size) {
    const QString wanted = qstring(name).trimmed();
    if (wanted.isEmpty()) return std::nullopt;
    const QStringList families = QFontDatabase::families();
    // Full names drop the spaces of the family ("DejaVuSans-Bold", "AvenirNext-Regular"), so
    // families are compared without spaces and case.
    auto squeezed = [](QString s) { return s.remove(' ').toCaseFolded(); };
    auto find = [&](const QString& candidate) -> std::optional<QString> {
        for (const QString& f : families)
            if (f.compare(candidate, Qt::CaseInsensitive) == 0) return f;
        const QString key = squeezed(candidate);
        for (const QString& f : families)
            if (squeezed(f) == key) return f;
        return std::nullopt;
    };
    QString style;
    std::optional<QString> family = find(wanted);
    if (!family) {
        const qsizetype dash = wanted.lastIndexOf('-');
        const QString base = dash > 0 ? wanted.left(dash) : wanted;
        style = dash > 0 ? wanted.mid(dash + 1) : QString();
        family = find(base);
    }
    if (!family) return std::nullopt;
    Font f;
    f.family = family->toStdString();
    f.size = size;
    f.bold = style.contains("Bold", Qt::CaseInsensitive);
    f.monospaced = QFontDatabase::isFixedPitch(*family);
    return f;
}

std::optional<Font> QtFontResolver::matched(std::string_view name, double size) {
    const QString wanted = qstring(name).trimmed();
    if (wanted.isEmpty()) return std::nullopt;
    // Qt asks fontconfig for the family it substitutes when no installed family has the name.
    QFont font(wanted);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(std::isfinite(size) ? size : 13))));
    QString family = QFontInfo(font).family();
    // Two installed families of one name are told apart by their foundry: "Nimbus Sans [urw]".
    if (const qsizetype bracket = family.indexOf(" ["); bracket > 0) family.truncate(bracket);
    if (family.isEmpty()) return std::nullopt;
    Font f;
    f.family = family.toStdString();
    f.size = size;
    f.monospaced = QFontDatabase::isFixedPitch(family);
    return f;
}

Font QtFontResolver::system(double size) {
    return Font{QFontDatabase::systemFont(QFontDatabase::GeneralFont).family().toStdString(), size, false,
                false};
}

Font QtFontResolver::monospacedSystem(double size) {
    return Font{QFontDatabase::systemFont(QFontDatabase::FixedFont).family().toStdString(), size, true,
                false};
}

void QtFontResolver::registerFontFile(const std::filesystem::path& file) {
    QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
}

} // namespace corvel
