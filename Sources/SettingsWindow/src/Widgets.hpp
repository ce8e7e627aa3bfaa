// Small building blocks of the settings pages: styled plain-text labels, dividers, segmented
// controls, boxes, rows and columns, and the shortcut recorder button.
#pragma once

#include "AppConfig/KeyBinding.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QHBoxLayout;
class QLineEdit;
class QVBoxLayout;

namespace corvel::ui {

enum class TextStyle { title2, headline, subheadline, body, callout, caption, caption2 };

QString qs(const std::string& s);
std::string str(const QString& s);

QFont font(TextStyle style);
QColor secondaryColor(const QWidget* reference = nullptr);

// Plain text always: outside text never becomes markup.
QLabel* label(const std::string& text, TextStyle style, bool secondary = false, bool wrap = false);
// `text` with places to break a line inside long runs without a space (a model id, a folder, a
// web address): after "/", "-", "_" and ".", and every 24 characters where none of them comes.
// Short words are left as they are.
QString breakable(const QString& text);
QLabel* caption(const std::string& text);
QLabel* footnote(const std::string& text);
// A wrapping caption in red, for an error the page reports.
QLabel* errorCaption(const std::string& text);
QFrame* divider();
// A push button with room around its title.
QPushButton* pushButton(const std::string& title);
// A box with rounded corners on a faint fill, holding a vertical layout returned through `inner`.
QFrame* box(QVBoxLayout*& inner, int padding = 10, const char* fill = "rgba(128,128,128,15)");
// A bordered list area (1 px outline) with its vertical layout returned through `inner`.
QFrame* outlined(QVBoxLayout*& inner);

// Exclusive push buttons; `onChoose` gets the index.
QWidget* segmented(const std::vector<std::string>& titles, int selected, std::function<void(int)> onChoose);

// A page's title (object name "pageTitle").
QLabel* pageTitleLabel(const std::string& text);
// A column laid out on `owner`, aligned to the top.
QVBoxLayout* newColumn(QWidget* owner, int spacing = 12, int margin = 20);
QHBoxLayout* newRow(int spacing = 8);
QCheckBox* toggle(const std::string& text, bool on, std::function<void(bool)> onChange,
                  TextStyle style = TextStyle::headline);
// A text field with its button on one row. Each edit writes through `set` with `editing` raised,
// so the page does not rebuild under the caret, and `enabled` (given the field's text) keeps the
// button in step; the field is returned through `fieldOut` for callers that want more from it.
QHBoxLayout* fieldWithButton(QObject* context, bool& editing, const std::string& text, const char* placeholder,
                             const char* title, std::function<void(std::string)> set,
                             std::function<bool(const std::string&)> enabled, std::function<void()> press,
                             QLineEdit** fieldOut = nullptr);
// A warning with one OK button, over `parent`, until it is dismissed.
void showFailure(QWidget* parent, const char* title, const std::string& error);
// Runs a confirmation whose texts are set: `action` erases, Cancel is the default and Esc's
// button, so Return keeps what the question is about. Whether `action` was clicked.
bool confirmDestructive(QMessageBox& box, const QString& action);

// A push button that records one shortcut: a click starts recording, Escape cancels, a usable
// combination (see ShortcutRecorderRules) ends it, anything else beeps and keeps recording.
class RecorderButton final : public QPushButton {
  public:
    RecorderButton(KeyBinding shortcut, std::optional<KeyBinding> other,
                   std::function<void(KeyBinding)> onChange, QWidget* parent = nullptr);
    bool isRecording() const { return recording_; }
    void setRecording(bool on);
    // One key press as the recorder sees it (virtual key code, modifier flags of KeyBinding).
    void handleKey(uint16_t keyCode, uint64_t flags);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void refreshTitle();
    KeyBinding shortcut_;
    std::optional<KeyBinding> other_;
    std::function<void(KeyBinding)> onChange_;
    bool recording_ = false;
};

} // namespace corvel::ui
