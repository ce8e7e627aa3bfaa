#include "PlatformQt/WidgetSupport.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>
#include <QWindow>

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

namespace {

// An alert that appears while the user types elsewhere must not take the keyboard: it is shown
// without being activated and refuses focus until the user clicks into it. The first click
// lifts the refusal and activates it, so from then on its keys (Esc, Tab, space) work as usual.
class FocusOnClick final : public QObject {
  public:
    explicit FocusOnClick(QWidget* window) : QObject(window), window_(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && window_->windowHandle() &&
            window_->windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
            window_->windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
            window_->activateWindow();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget* window_;
};

// Closes its window on an Esc that no control inside took for itself.
class EscapeCloses final : public QObject {
  public:
    explicit EscapeCloses(QWidget* window) : QObject(window), window_(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
            static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
            window_->close();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget* window_;
};

} // namespace

namespace {

// An alert's buttons, its focus rule and its window: what runAlert and showNotice share.
std::vector<QPushButton*> prepareAlert(QMessageBox& box, const QString& title, const QString& message,
                                       const std::vector<QString>& buttonTitles, std::optional<int> cancelButton,
                                       bool takesFocus) {
    setAlertTexts(box, title, message);
    box.setWindowTitle("Velmarin"); // the title itself stands in the body
    if (!takesFocus) {
        box.setAttribute(Qt::WA_ShowWithoutActivating);
        box.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    }
    std::vector<QPushButton*> buttons;
    for (size_t i = 0; i < buttonTitles.size(); ++i) {
        const bool cancel = cancelButton && static_cast<size_t>(*cancelButton) == i;
        buttons.push_back(box.addButton(buttonTitles[i], cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
    // Return and space act on the focused button only, and the button that has the focus first is
    // the refusal (or the only button): a key meant for another app never accepts anything.
    QPushButton* first = buttons.front();
    if (cancelButton && *cancelButton >= 0 && static_cast<size_t>(*cancelButton) < buttons.size()) {
        first = buttons[static_cast<size_t>(*cancelButton)];
        box.setEscapeButton(first);
    }
    for (QPushButton* b : buttons) b->setAutoDefault(false);
    box.setDefaultButton(first);
    if (!takesFocus) {
        auto* filter = new FocusOnClick(&box);
        box.installEventFilter(filter);
        for (QWidget* child : box.findChildren<QWidget*>()) child->installEventFilter(filter);
    }
    // Not modal: X11 hands the keyboard to a modal window as it appears.
    box.setWindowModality(Qt::NonModal);
    return buttons;
}

} // namespace

int runAlert(const QString& title, const QString& message, const std::vector<QString>& buttonTitles,
             std::optional<int> cancelButton, bool takesFocus) {
    QMessageBox box;
    const std::vector<QPushButton*> buttons = prepareAlert(box, title, message, buttonTitles, cancelButton, takesFocus);
    // The alert is waited for in a loop of its own, which the program's quit also ends.
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
    box.show();
    if (takesFocus) {
        box.raise();
        box.activateWindow();
    }
    loop.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    // Closed without an answer: the program is quitting. That is nobody's consent.
    return -1;
}

void showNotice(QPointer<QMessageBox>& shown, const QString& title, const QString& message) {
    if (shown && shown->isVisible()) {
        setAlertTexts(*shown, title, message);
        shown->setWindowTitle("Velmarin");
        return;
    }
    if (shown) shown->deleteLater(); // closed without being deleted
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    prepareAlert(*box, title, message, {}, std::nullopt, false);
    box->show();
    shown = box;
}

void closeOnEscape(QWidget* window) {
    // Once per window (the filter class has no meta-object of its own to look it up by).
    constexpr const char* marker = "velmarinClosesOnEscape";
    if (!window || window->property(marker).toBool()) return;
    window->setProperty(marker, true);
    window->installEventFilter(new EscapeCloses(window));
}

void markScrollThumb(QAbstractScrollArea* area) {
    if (!area) return;
    // On the bar alone, so the page's own widgets keep the platform style.
    area->verticalScrollBar()->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 12px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 110); min-height: 28px; border-radius: 4px;"
        " margin: 2px; }"
        "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: rgba(0, 0, 0, 150); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}

} // namespace corvel::widgets
