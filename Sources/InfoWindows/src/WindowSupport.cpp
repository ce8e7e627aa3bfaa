#include "WindowSupport.hpp"

#include "PlatformQt/WidgetSupport.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace corvel::infoui {

QWidget* makeWindow(const QString& title, QSize contentSize, WindowButtons buttons, bool resizable) {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    w->setWindowTitle(title);
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (buttons == WindowButtons::closeOnly) flags |= Qt::WindowCloseButtonHint;
    if (buttons == WindowButtons::all)
        flags |= Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
    w->setWindowFlags(flags);
    if (resizable)
        w->resize(contentSize);
    else
        w->setFixedSize(contentSize);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, windowBackground());
    w->setPalette(p);
    w->setAutoFillBackground(true);
    // A window the user may close also closes on Esc: without a window manager there is no
    // title bar to close it with.
    if (buttons != WindowButtons::none) widgets::closeOnEscape(w);
    return w;
}

void centre(QWidget* window) {
    widgets::centreOnScreen(window);
}

void bringForward(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

QColor textBackground() {
    return QColor(Qt::white);
}
QColor windowBackground() {
    return QColor(0xec, 0xec, 0xec);
}

} // namespace corvel::infoui
