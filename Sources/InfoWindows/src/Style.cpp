#include "Style.hpp"

#include "Support/AppInfo.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace corvel::infoui {

QColor color(Tone tone) {
    switch (tone) {
    case Tone::primary:
        return QColor(0x1d, 0x1d, 0x1f);
    case Tone::secondary:
        return QColor(0x6e, 0x6e, 0x73);
    case Tone::tertiary:
        return QColor(0xa1, 0xa1, 0xa6);
    case Tone::accent:
        return QColor(0x1a, 0x73, 0xe8);
    case Tone::orange:
        return QColor(0xc9, 0x5a, 0x00);
    case Tone::green:
        return QColor(0x1e, 0x8e, 0x3e);
    case Tone::white:
        return QColor(Qt::white);
    }
    return QColor(Qt::black);
}

QFont font(TextStyle style, bool bold) {
    QFont f = QApplication::font();
    int px = 13;
    switch (style) {
    case TextStyle::largeTitle:
        px = 26;
        break;
    case TextStyle::title:
        px = 22;
        break;
    case TextStyle::title2:
        px = 17;
        break;
    case TextStyle::title3:
        px = 15;
        break;
    case TextStyle::headline:
        px = 13;
        bold = true;
        break;
    case TextStyle::body:
        px = 13;
        break;
    case TextStyle::callout:
        px = 12;
        break;
    case TextStyle::caption:
        px = 10;
        break;
    case TextStyle::caption2:
        px = 9;
        break;
    }
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

QString rgba(const QColor& c) {
    return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

QLabel* label(const QString& text, TextStyle style, Tone tone, bool wrap, bool bold) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(style, bold));
    l->setWordWrap(wrap);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color(tone));
    l->setPalette(p);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QPixmap drawnSymbol(const QString& symbol, int side, const QColor& colour) {
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QFont f = QApplication::font();
    f.setPixelSize(side);
    QPainterPath path;
    path.addText(0, 0, f, symbol);
    const QRectF bounds = path.boundingRect();
    if (bounds.isEmpty()) return pixmap;
    const qreal pen = std::max(1.2, side / 10.0);
    // Scaled to fit inside the square with its outline.
    const qreal scale = std::min((side - 2 * pen) / bounds.width(), (side - 2 * pen) / bounds.height());
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(side / 2.0, side / 2.0);
    painter.scale(scale, scale);
    painter.translate(-bounds.center());
    painter.setPen(QPen(colour, pen / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    return pixmap;
}

QLabel* glyph(const QString& g, TextStyle style, Tone tone) {
    if (g == handSymbol) {
        auto* l = new QLabel;
        const int side = font(style).pixelSize() + 3;
        l->setPixmap(drawnSymbol(g, side, color(tone)));
        l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        l->setMinimumSize(side, side);
        return l;
    }
    auto* l = label(g, style, tone, false);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    l->setMinimumWidth(font(style).pixelSize() + 4);
    return l;
}

QLabel* badge(const QString& text) {
    auto* l = label(text, TextStyle::caption, Tone::accent, false, true);
    QColor fill = color(Tone::accent);
    fill.setAlphaF(0.15);
    l->setStyleSheet(QString("QLabel { background: %1; color: %2; border-radius: 8px; padding: 2px 6px; }")
                         .arg(rgba(fill), color(Tone::accent).name()));
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return l;
}

QLabel* link(const QString& text, const QString& url, TextStyle style) {
    auto* l = new QLabel;
    l->setTextFormat(Qt::RichText);
    l->setText("<a href=\"" + QUrl(url).toString(QUrl::FullyEncoded).toHtmlEscaped() + "\" style=\"color:" +
               color(Tone::accent).name() + ";text-decoration:none\">" + text.toHtmlEscaped() + "</a>");
    l->setFont(font(style));
    l->setOpenExternalLinks(true);
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return l;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    QColor c = color(Tone::secondary);
    c.setAlphaF(0.3);
    line->setStyleSheet(QString("background: %1;").arg(rgba(c)));
    return line;
}

QFrame* card(bool selected, int radius) {
    auto* f = new QFrame;
    f->setObjectName("card");
    QColor border = selected ? color(Tone::accent) : color(Tone::secondary);
    if (!selected) border.setAlphaF(0.3);
    f->setStyleSheet(
        QString("QFrame#card { border: %1px solid %2; border-radius: %3px; background: transparent; }")
            .arg(selected ? 2 : 1)
            .arg(rgba(border))
            .arg(radius));
    return f;
}

QFrame* filledBox(double opacity, int radius) {
    auto* f = new QFrame;
    f->setObjectName("box");
    QColor fill = color(Tone::secondary);
    fill.setAlphaF(opacity);
    f->setStyleSheet(
        QString("QFrame#box { background: %1; border-radius: %2px; }").arg(rgba(fill)).arg(radius));
    return f;
}

QPushButton* prominentButton(const QString& title, bool isDefault) {
    auto* b = new QPushButton(title);
    b->setDefault(isDefault);
    b->setAutoDefault(isDefault);
    const QColor accent = color(Tone::accent);
    // The style sheet takes away the platform's focus frame: a dark ring inside the edge shows
    // the keyboard focus instead (the border is there, unseen, without it: the size stays).
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: 2px solid transparent; "
                             "border-radius: 6px; padding: 3px 12px; font-weight: 600; }"
                             "QPushButton:focus { border-color: %4; }"
                             "QPushButton:disabled { background: %2; color: %3; }")
                         .arg(accent.name(), rgba(QColor(0, 0, 0, 25)), color(Tone::tertiary).name(),
                              accent.darker(200).name()));
    b->setFont(font(TextStyle::body));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QPushButton* button(const QString& title) {
    auto* b = new QPushButton(title);
    b->setAutoDefault(false);
    b->setFont(font(TextStyle::body));
    // Room beside the title like the prominent button's, whatever the widget style gives.
    b->setMinimumWidth(QFontMetrics(b->font()).horizontalAdvance(title) + 2 * buttonSidePadding);
    return b;
}

namespace {

// A ring with a gap that turns while it is shown: work under way with no figure to give.
class Spinner final : public QWidget {
  public:
    explicit Spinner(int size) {
        setFixedSize(size, size);
        timer_.setInterval(80);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
    }

  protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal pen = std::max(2.0, width() / 7.0);
        const QRectF ring = QRectF(rect()).adjusted(pen / 2 + 1, pen / 2 + 1, -pen / 2 - 1, -pen / 2 - 1);
        QColor track = color(Tone::secondary);
        track.setAlphaF(0.25);
        painter.setPen(QPen(track, pen));
        painter.drawEllipse(ring);
        painter.setPen(QPen(color(Tone::accent), pen, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(ring, (90 - angle_) * 16, -100 * 16);
    }

  private:
    QTimer timer_;
    int angle_ = 0;
};

} // namespace

QWidget* busyIndicator(int size) {
    auto* spinner = new Spinner(size);
    spinner->setObjectName("busyIndicator");
    spinner->setAccessibleName("In progress");
    return spinner;
}

QPixmap drawnAppMark(int size, int inset) {
    QPixmap p(size * 2, size * 2);
    p.setDevicePixelRatio(2);
    p.fill(Qt::transparent);
    QPainter painter(&p);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color(Tone::accent));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(inset, inset, size - 2 * inset, size - 2 * inset), size * 0.22, size * 0.22);
    painter.setPen(Qt::white);
    QFont f = font(TextStyle::title, true);
    f.setPixelSize(size / 2);
    painter.setFont(f);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, "V");
    return p;
}

QHBoxLayout* contactLinks() {
    auto* links = new QHBoxLayout;
    links->setSpacing(10);
    const QUrl site(qs(std::string(AppInfo::websiteURL)));
    links->addWidget(link(site.host(), site.toString()));
    links->addWidget(label(QString::fromUtf8("\u00b7"), TextStyle::callout, Tone::tertiary, false));
    const QString mail = qs(std::string(AppInfo::supportEmail));
    links->addWidget(link(mail, "mailto:" + mail));
    return links;
}

} // namespace corvel::infoui
