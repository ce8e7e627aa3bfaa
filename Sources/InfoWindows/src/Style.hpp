// The information windows' text styles, colours and small shared pieces (badges, cards, icon
// glyphs), sized in the same points as the window frames.
#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <string>

class QBoxLayout;
class QHBoxLayout;
class QPixmap;
class QPushButton;

namespace corvel::infoui {

enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, caption, caption2 };
enum class Tone { primary, secondary, tertiary, accent, orange, green, white };

QColor color(Tone tone);
QFont font(TextStyle style, bool bold = false);
inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A label that shows its text as plain text, wrapping when asked.
QLabel* label(const QString& text, TextStyle style, Tone tone = Tone::primary, bool wrap = true,
              bool bold = false);
// The raised hand that stands for permission and privacy. Fonts draw it as a thin outline.
inline const QString handSymbol = QString::fromUtf8("\u261d");
// A glyph standing in for a symbol, drawn in `tone`. The hand is drawn with a firm outline, as
// `drawnSymbol` draws it.
QLabel* glyph(const QString& glyph, TextStyle style, Tone tone);
// The symbol's outline traced with a pen of about a tenth of `side`, centred in a square of
// `side` points at double resolution: legible even where the font draws it hairline thin.
QPixmap drawnSymbol(const QString& symbol, int side, const QColor& colour);
// Caption-size bold accent text on a light accent capsule.
QLabel* badge(const QString& text);
// A link label that opens `url` in the default browser or mail app.
QLabel* link(const QString& text, const QString& url, TextStyle style = TextStyle::callout);
QFrame* divider();
// A rounded frame: accent 2 wide when selected, else secondary at 30 % 1 wide.
QFrame* card(bool selected, int radius = 10);
// A filled rounded box (information boxes, settings groups, group boxes).
QFrame* filledBox(double opacity, int radius);
// The prominent (filled accent) button and the default Return action when `isDefault`.
QPushButton* prominentButton(const QString& title, bool isDefault = true);
// A plain button with `buttonSidePadding` of room on either side of its title at least.
inline constexpr int buttonSidePadding = 14;
QPushButton* button(const QString& title);
// A turning ring, `size` points square, for a wait without a figure.
QWidget* busyIndicator(int size = 16);
QString rgba(const QColor& c);
// The program's mark drawn for want of an application icon: a white "V" on an accent rounded
// square `inset` in from the edges, `size` points at double resolution.
QPixmap drawnAppMark(int size, int inset);
// The website and support mail links on one row, with a dot between them.
QHBoxLayout* contactLinks();

} // namespace corvel::infoui
