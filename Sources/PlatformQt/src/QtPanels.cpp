#include "PlatformQt/QtPanels.hpp"

#include "Platform/ScreenCoordinates.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>

#include <climits>
#include <cmath>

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

void paintText(QPainter& p, const PanelText& t) {
    const QRectF frame(t.frame.x, t.frame.y, t.frame.width, t.frame.height);
    if (!frame.isValid()) return;
    const QString text = layoutText(t.plainText());
    const QFont font = toQFont(t.font);
    QTextLayout layout(text, font);
    layout.setFormats(formatsOf(t));
    const bool leftOver =
        layOut(layout, frame.width(), t.firstLineIndent, t.lineSpacing, std::max(1, t.maxLines));
    p.save();
    p.setClipRect(frame); // a label never draws outside its frame
    p.setPen(qcolor(t.color));
    const int count = layout.lineCount();
    for (int i = 0; i < count; ++i) {
        const QTextLine line = layout.lineAt(i);
        if (i == count - 1 && leftOver) {
            // The last line that fits ends in an ellipsis.
            const QString rest = text.mid(line.textStart());
            const QString elided =
                QFontMetricsF(font).elidedText(rest.simplified(), Qt::ElideRight, line.width());
            p.setFont(font);
            p.drawText(frame.topLeft() + line.position() + QPointF(0, line.ascent()), elided);
        } else {
            line.draw(&p, frame.topLeft());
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

} // namespace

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
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        owner_.paint(p);
    }

  private:
    const QtPanel& owner_;
};

QtPanel::QtPanel(const PanelOptions& options) : options_(options), window_(std::make_unique<Window>(*this)) {}

QtPanel::~QtPanel() = default;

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
    window_->update();
}

void QtPanel::setContent(PanelContent content) {
    content_ = std::move(content);
    window_->update();
}

void QtPanel::orderFront() {
    window_->show();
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

std::unique_ptr<Panel> QtPanelFactory::makePanel(const PanelOptions& options) {
    return std::make_unique<QtPanel>(options);
}

// --- Measurement and fonts ---------------------------------------------------------------------------

Size QtTextMeasurer::measure(std::string_view text, const Font& font) {
    const QFontMetricsF metrics(toQFont(font));
    return {metrics.horizontalAdvance(qstring(text)), metrics.height()};
}

double QtTextMeasurer::wrappedHeight(std::string_view text, const Font& font, double width,
                                     double firstLineIndent, double lineSpacing) {
    QTextLayout layout(layoutText(text), toQFont(font));
    layOut(layout, width, firstLineIndent, lineSpacing, INT_MAX);
    double height = 0;
    for (int i = 0; i < layout.lineCount(); ++i)
        height += layout.lineAt(i).height();
    return height + std::max(0, layout.lineCount() - 1) * lineSpacing;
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
