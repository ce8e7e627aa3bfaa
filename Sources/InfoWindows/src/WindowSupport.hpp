// Shared window handling for the information windows: made once, centred once, hidden on close,
// brought forward on every request.
#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

namespace corvel::infoui {

enum class WindowButtons { closeOnly, all, none };

// A top-level window of the content size, not destroyed when closed.
QWidget* makeWindow(const QString& title, QSize contentSize, WindowButtons buttons, bool resizable);
void centre(QWidget* window);
// Shows, raises and activates the window.
void bringForward(QWidget* window);
// The text background colour of the document windows.
QColor textBackground();
QColor windowBackground();

} // namespace corvel::infoui
