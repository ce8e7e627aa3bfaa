// A small Qt 6 window for the desktop smoke test: a line edit (focused at start), a password field
// and a multi-line editor, in that tab order.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Velmarin fields");
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit(&window);
    auto* password = new QLineEdit(&window);
    password->setEchoMode(QLineEdit::Password);
    auto* editor = new QPlainTextEdit(&window);
    editor->setTabChangesFocus(true);
    layout->addWidget(line);
    layout->addWidget(password);
    layout->addWidget(editor);
    window.resize(420, 300);
    window.show();
    line->setFocus();
    return app.exec();
}
