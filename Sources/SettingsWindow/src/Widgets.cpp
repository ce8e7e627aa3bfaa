// Styled plain-text labels and the small controls shared by the settings pages.
#include "Widgets.hpp"

#include "PlatformQt/WidgetSupport.hpp"
#include "Settings/ShortcutRecorderRules.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

namespace corvel::ui {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string str(const QString& s) {
    return s.toUtf8().toStdString();
}

QFont font(TextStyle style) {
    QFont f = QApplication::font();
    qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::title2:
        f.setPointSizeF(base * 1.55);
        f.setBold(true);
        break;
    case TextStyle::headline:
        f.setPointSizeF(base * 1.05);
        f.setBold(true);
        break;
    case TextStyle::subheadline:
        f.setPointSizeF(base * 0.98);
        f.setBold(true);
        break;
    case TextStyle::body:
        break;
    case TextStyle::callout:
        f.setPointSizeF(base * 0.98);
        break;
    case TextStyle::caption:
        f.setPointSizeF(base * 0.9);
        break;
    case TextStyle::caption2:
        f.setPointSizeF(base * 0.84);
        break;
    }
    return f;
}

QColor secondaryColor(const QWidget* reference) {
    QPalette palette = reference ? reference->palette() : QApplication::palette();
    QColor text = palette.color(QPalette::WindowText);
    QColor back = palette.color(QPalette::Window);
    // A blend rather than transparency, so the rendering is the same on any background.
    return QColor((text.red() * 6 + back.red() * 4) / 10, (text.green() * 6 + back.green() * 4) / 10,
                  (text.blue() * 6 + back.blue() * 4) / 10);
}

namespace {

// A wrapping label whose minimum is one short line: its real height comes from heightForWidth at
// the width the layout gives it. QLabel's own minimum guesses a narrow width and leaves gaps.
class WrapLabel final : public QLabel {
  public:
    QSize minimumSizeHint() const override { return QSize(40, fontMetrics().lineSpacing()); }
};

} // namespace

QLabel* label(const std::string& text, TextStyle style, bool secondary, bool wrap) {
    QLabel* l = wrap ? new WrapLabel : new QLabel;
    l->setTextFormat(Qt::PlainText);
    l->setText(qs(text));
    l->setFont(font(style));
    l->setWordWrap(wrap);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    if (secondary) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, secondaryColor(l));
        l->setPalette(p);
    }
    if (wrap) l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

QString breakable(const QString& text) {
    constexpr int longRun = 24;
    const QChar zeroWidthSpace(0x200B);
    QString out;
    out.reserve(text.size() + text.size() / 8);
    int i = 0;
    while (i < text.size()) {
        if (text[i].isSpace()) {
            out += text[i++];
            continue;
        }
        int end = i;
        while (end < text.size() && !text[end].isSpace()) ++end;
        const bool isLong = end - i > longRun;
        int sinceBreak = 0;
        for (int k = i; k < end; ++k) {
            out += text[k];
            ++sinceBreak;
            if (!isLong || k + 1 == end) continue;
            // Never inside a character: between the halves of a surrogate pair, or before a mark.
            if (text[k].isHighSurrogate() || text[k + 1].isMark()) continue;
            const QChar c = text[k];
            if (c == '/' || c == '-' || c == '_' || c == '.' || sinceBreak >= longRun) {
                out += zeroWidthSpace;
                sinceBreak = 0;
            }
        }
        i = end;
    }
    return out;
}

QLabel* caption(const std::string& text) {
    return label(text, TextStyle::caption, true, true);
}
QLabel* footnote(const std::string& text) {
    return label(text, TextStyle::caption2, true, true);
}
QLabel* errorCaption(const std::string& text) {
    auto* l = label(text, TextStyle::caption, false, true);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor(200, 30, 30));
    l->setPalette(p);
    return l;
}

QPushButton* pushButton(const std::string& title) {
    auto* button = new QPushButton(qs(title));
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 28);
    return button;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QFrame* box(QVBoxLayout*& inner, int padding, const char* fill) {
    auto* frame = new QFrame;
    frame->setObjectName("box");
    frame->setStyleSheet(QString("QFrame#box { background: %1; border-radius: 8px; }").arg(fill));
    inner = new QVBoxLayout(frame);
    inner->setContentsMargins(padding, padding, padding, padding);
    inner->setSpacing(4);
    return frame;
}

QFrame* outlined(QVBoxLayout*& inner) {
    auto* frame = new QFrame;
    frame->setObjectName("outlined");
    frame->setStyleSheet("QFrame#outlined { border: 1px solid rgba(128,128,128,77); border-radius: 6px; }");
    inner = new QVBoxLayout(frame);
    inner->setContentsMargins(1, 1, 1, 1);
    inner->setSpacing(0);
    return frame;
}

QWidget* segmented(const std::vector<std::string>& titles, int selected, std::function<void(int)> onChoose) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* group = new QButtonGroup(row);
    group->setExclusive(true);
    for (size_t i = 0; i < titles.size(); ++i) {
        auto* button = pushButton(titles[i]);
        button->setCheckable(true);
        button->setChecked(static_cast<int>(i) == selected);
        group->addButton(button, static_cast<int>(i));
        layout->addWidget(button);
    }
    layout->addStretch(1);
    QObject::connect(group, &QButtonGroup::idClicked, row, [onChoose](int id) { onChoose(id); });
    return row;
}

RecorderButton::RecorderButton(KeyBinding shortcut, std::optional<KeyBinding> other,
                               std::function<void(KeyBinding)> onChange, QWidget* parent)
    : QPushButton(parent), shortcut_(shortcut), other_(other), onChange_(std::move(onChange)) {
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QPushButton::clicked, this, [this] { setRecording(true); });
    refreshTitle();
}

void RecorderButton::setRecording(bool on) {
    recording_ = on;
    if (on) setFocus(Qt::OtherFocusReason);
    refreshTitle();
}

void RecorderButton::refreshTitle() {
    setText(qs(ShortcutRecorderRules::title(shortcut_, recording_)));
}

void RecorderButton::handleKey(uint16_t keyCode, uint64_t flags) {
    auto result = ShortcutRecorderRules::keyDown(keyCode, flags, other_);
    switch (result.outcome) {
    case ShortcutRecorderRules::Outcome::cancel:
        setRecording(false);
        return;
    case ShortcutRecorderRules::Outcome::refuse:
        QApplication::beep();
        return;
    case ShortcutRecorderRules::Outcome::accept:
        shortcut_ = *result.binding;
        setRecording(false);
        if (onChange_) onChange_(shortcut_);
        return;
    }
}

namespace {

std::optional<uint16_t> virtualKeyForQtKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        static const uint16_t letters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                           45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
        return letters[key - Qt::Key_A];
    }
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        static const uint16_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
        return digits[key - Qt::Key_0];
    }
    switch (key) {
    case Qt::Key_Space:
        return 49;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 36;
    case Qt::Key_Tab:
        return 48;
    case Qt::Key_Backspace:
        return 51;
    case Qt::Key_Escape:
        return 53;
    case Qt::Key_Comma:
        return 43;
    case Qt::Key_Period:
        return 47;
    case Qt::Key_Slash:
        return 44;
    case Qt::Key_Semicolon:
        return 41;
    case Qt::Key_Apostrophe:
        return 39;
    case Qt::Key_BracketLeft:
        return 33;
    case Qt::Key_BracketRight:
        return 30;
    case Qt::Key_Minus:
        return 27;
    case Qt::Key_Equal:
        return 24;
    default:
        return std::nullopt;
    }
}

} // namespace

void RecorderButton::keyPressEvent(QKeyEvent* event) {
    if (!recording_) {
        QPushButton::keyPressEvent(event);
        return;
    }
    int key = event->key();
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
        key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_AltGr) {
        event->accept(); // a modifier on its own is not a press yet
        return;
    }
    auto code = ShortcutRecorderRules::virtualKeyForX11Keycode(event->nativeScanCode());
    if (!code) code = virtualKeyForQtKey(key);
    uint64_t flags = 0;
    auto mods = event->modifiers();
    if (mods & Qt::ShiftModifier) flags |= KeyBinding::shift;
    if (mods & Qt::ControlModifier) flags |= KeyBinding::control;
    if (mods & Qt::AltModifier) flags |= KeyBinding::option;
    if (mods & Qt::MetaModifier) flags |= KeyBinding::command;
    event->accept();
    // A key without a name is refused by the rules through an unnamed code.
    handleKey(code.value_or(0xFFFF), flags);
}

void RecorderButton::focusOutEvent(QFocusEvent* event) {
    if (recording_) setRecording(false);
    QPushButton::focusOutEvent(event);
}

QVBoxLayout* newColumn(QWidget* owner, int spacing, int margin) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

QHBoxLayout* newRow(int spacing) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

QHBoxLayout* fieldWithButton(QObject* context, bool& editing, const std::string& text, const char* placeholder,
                             const char* title, std::function<void(std::string)> set,
                             std::function<bool(const std::string&)> enabled, std::function<void()> press,
                             QLineEdit** fieldOut) {
    auto* row = newRow(8);
    auto* field = new QLineEdit(qs(text));
    field->setPlaceholderText(placeholder);
    auto* button = pushButton(title);
    button->setEnabled(enabled(text));
    QObject::connect(field, &QLineEdit::textEdited, context,
                     [&editing, button, set, enabled](const QString& typed) {
                         editing = true;
                         set(str(typed));
                         editing = false;
                         button->setEnabled(enabled(str(typed)));
                     });
    QObject::connect(button, &QPushButton::clicked, context, [press] { press(); });
    row->addWidget(field, 1);
    row->addWidget(button);
    if (fieldOut) *fieldOut = field;
    return row;
}

QCheckBox* toggle(const std::string& text, bool on, std::function<void(bool)> onChange,
                  TextStyle style) {
    auto* box = new QCheckBox(qs(text));
    box->setFont(font(style));
    box->setChecked(on);
    QObject::connect(box, &QCheckBox::toggled, box, [onChange](bool v) { onChange(v); });
    return box;
}

void showFailure(QWidget* parent, const char* title, const std::string& error) {
    QMessageBox box(QMessageBox::Warning, QString(), QString(), QMessageBox::Ok, parent);
    widgets::setAlertTexts(box, title, qs(error));
    box.exec();
}

QLabel* pageTitleLabel(const std::string& text) {
    auto* l = label(text, TextStyle::title2);
    l->setObjectName("pageTitle");
    return l;
}

bool confirmDestructive(QMessageBox& box, const QString& action) {
    auto* erase = box.addButton(action, QMessageBox::DestructiveRole);
    auto* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == erase;
}

} // namespace corvel::ui
