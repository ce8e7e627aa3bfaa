// Small pieces shared by every window of the program: where a new window goes, how the mouse
// wheel treats controls inside a scrolling page, and how an alert shows its title.
#pragma once

#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

class QAbstractScrollArea;
class QMessageBox;
class QWidget;

namespace corvel::widgets {

// Moves a top-level window so that it sits in the middle of the primary screen's free area
// (its current size; nothing happens without a screen).
void centreOnScreen(QWidget* window);

// Drop-downs, sliders and spin boxes under `root` (now and only those present) take the mouse
// wheel only while they have the keyboard focus; otherwise the wheel goes on to the page around
// them, which scrolls. A wheel turn also no longer gives them the focus. Safe to call again on
// the same widgets.
void wheelScrollsPastUnfocusedControls(QWidget* root);

// Gives an alert its texts: `title` as the window title and again as the first, bold line of the
// body (a window without a window manager has no title bar to show it), `message` below it. Both
// are shown as plain text. The body is made wide enough that a short message reads in a few lines
// rather than a narrow column.
void setAlertTexts(QMessageBox& box, const QString& title, const QString& message);

// Runs an alert of the program's own (not tied to a window) and answers the index of the button
// pressed, or -1 when it closed without an answer (the program quit). `cancelButton` is the
// button Esc and closing stand for; Return and space act on the focused button, which is first
// the refusal (or the first button). With `takesFocus` (the user opened it) the alert is
// activated and takes the keyboard; otherwise it is shown without the focus, so keys meant for
// the app the user types in stay there, until the user clicks into it.
int runAlert(const QString& title, const QString& message, const std::vector<QString>& buttons,
             std::optional<int> cancelButton, bool takesFocus);

// Shows a notice of the program's own (one OK button, nothing waited for) without the keyboard,
// like an alert that does not take the focus, and returns at once. `shown` is the notice shown
// earlier for the same matter: while it is still open its texts are changed in place, so a matter
// that comes up again never stacks one more window; it points at the notice shown afterwards.
void showNotice(QPointer<QMessageBox>& shown, const QString& title, const QString& message);

// Esc closes `window` (an information window), as it closes an alert. Keys a control inside
// takes for itself (a drop-down's open list) stay that control's.
void closeOnEscape(QWidget* window);

// Draws the vertical scroll bar of `area` so that its thumb is what stands out: a darker bar on a
// plain track. The default style on a light page draws the thumb lighter than its track, which
// reads as a thumb at the other end, moving the other way.
void markScrollThumb(QAbstractScrollArea* area);

} // namespace corvel::widgets
