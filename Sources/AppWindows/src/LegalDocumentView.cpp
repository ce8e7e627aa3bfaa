#include "AppWindows/LegalDocumentView.hpp"

#include "PlatformQt/WidgetSupport.hpp"

#include <QTextDocument>
#include <QUrl>
#include <QWidget>

#include <map>
#include <memory>

namespace corvel {

namespace {
QString escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

constexpr int windowWidth = 640, windowHeight = 640, minimumWidth = 520, minimumHeight = 400;

// Kept for the life of the process and never deleted: a widget must not outlive the
// application object, and static destruction would come after it.
std::map<std::string, QWidget*>& registry() {
    static std::map<std::string, QWidget*> windows;
    return windows;
}

std::unique_ptr<QWidget> makeWindow(const std::string& resource, const std::string& title) {
    auto window = std::make_unique<LegalDocumentView>(LegalDocument::bundled(resource),
                                                      LegalDocumentWindow::missingMessage,
                                                      std::string(termsOfUseURL));
    window->setWindowTitle(QString::fromStdString(title));
    window->setMinimumSize(minimumWidth, minimumHeight);
    window->resize(windowWidth, windowHeight);
    return window;
}
} // namespace

QString legalDocumentHtml(const LegalDocument& document, const std::string& missingMessage,
                          const std::optional<std::string>& missingLink) {
    QString html;
    if (document.isMissing) {
        html += "<p><b>" + escaped(missingMessage) + "</b></p>";
        if (missingLink) {
            const QUrl url(QString::fromStdString(*missingLink));
            html += "<p><a href=\"" + url.toString(QUrl::FullyEncoded).toHtmlEscaped() + "\">" +
                    (url.host() + url.path()).toHtmlEscaped() + "</a></p>";
        }
        return html;
    }
    for (const auto& block : document.blocks) {
        switch (block.kind) {
        case LegalBlock::Kind::title: html += "<h3>" + escaped(block.text) + "</h3>"; break;
        case LegalBlock::Kind::heading: html += "<h4 style=\"margin-top:8px\">" + escaped(block.text) + "</h4>"; break;
        case LegalBlock::Kind::paragraph: html += "<p>" + escaped(block.text) + "</p>"; break;
        case LegalBlock::Kind::bullet:
            html += "<p style=\"margin-left:8px\">\u2022&nbsp;" + escaped(block.text) + "</p>";
            break;
        }
    }
    return html;
}

LegalDocumentView::LegalDocumentView(const LegalDocument& document, const std::string& missingMessage,
                                     const std::optional<std::string>& missingLink, QWidget* parent)
    : QTextBrowser(parent) {
    setOpenExternalLinks(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QTextBrowser::document()->setDocumentMargin(20);
    setHtml(legalDocumentHtml(document, missingMessage, missingLink));
}

namespace LegalDocumentWindow {

void show(const std::string& resource, const std::string& title) {
    auto& windows = registry();
    auto it = windows.find(resource);
    if (it == windows.end()) {
        auto window = makeWindow(resource, title);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        widgets::closeOnEscape(window.get());
        widgets::centreOnScreen(window.get());
        it = windows.emplace(resource, window.release()).first;
    }
    QWidget* window = it->second;
    window->show();
    window->raise();
    window->activateWindow();
}

QWidget* existing(const std::string& resource) {
    auto it = registry().find(resource);
    return it == registry().end() ? nullptr : it->second;
}

QSize probeContentSize(const std::string& resource) {
    auto window = makeWindow(resource, "probe");
    return window->size();
}

} // namespace LegalDocumentWindow
} // namespace corvel
