#include "PlatformQt/WidgetSupport.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace corvel::widgets {

void centreOnScreen(QWidget* window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!window || !screen) return;
    const QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

namespace {

// Ignores a wheel event on a control without the keyboard focus: ignored and filtered, the event
// goes on to the control's parents, up to the scroll area that moves the page.
class WheelPassOn final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* control = qobject_cast<QWidget*>(watched);
        if (!control || control->hasFocus()) return false;
        event->ignore();
        return true;
    }
};

WheelPassOn& wheelPassOn() {
    // One filter for the whole process; it holds no state.
    static auto* filter = new WheelPassOn;
    return *filter;
}

} // namespace

void wheelScrollsPastUnfocusedControls(QWidget* root) {
    if (!root) return;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!qobject_cast<QComboBox*>(w) && !qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QAbstractSpinBox*>(w))
            continue;
        // A scroll bar is a slider too, and the wheel is its job.
        if (w->inherits("QScrollBar")) continue;
        if (w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
        w->removeEventFilter(&wheelPassOn());
        w->installEventFilter(&wheelPassOn());
    }
}

void setAlertTexts(QMessageBox& box, const QString& title, const QString& message) {
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(title);
    box.setInformativeText(message);
    if (auto* heading = box.findChild<QLabel*>("qt_msgbox_label")) {
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
    }
    if (auto* body = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
        body->setTextFormat(Qt::PlainText);
        // As wide as the longest paragraph needs, up to a comfortable reading width; the message
        // box otherwise shrinks the body to its longest word.
        const QFontMetrics metrics(body->font());
        int widest = 0;
        for (const QString& paragraph : message.split('\n'))
            widest = std::max(widest, metrics.horizontalAdvance(paragraph));
        body->setMinimumWidth(std::min(widest, std::max(440, metrics.averageCharWidth() * 60)));
    }
}

} // namespace corvel::widgets
