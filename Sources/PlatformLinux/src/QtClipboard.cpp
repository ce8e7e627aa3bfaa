#include "PlatformLinux/QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>

namespace corvel {

std::optional<std::string> QtClipboard::text() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return std::nullopt;
    QString s = clipboard->text(QClipboard::Clipboard);
    if (s.isEmpty()) return std::nullopt;
    if (s.size() > maxUtf16Units) {
        qsizetype cut = maxUtf16Units;
        if (s.at(cut - 1).isHighSurrogate()) --cut;
        s.truncate(cut);
    }
    return s.toStdString();
}

void QtClipboard::setText(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void QtClipboard::clear() {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->clear(QClipboard::Clipboard);
}

} // namespace corvel
