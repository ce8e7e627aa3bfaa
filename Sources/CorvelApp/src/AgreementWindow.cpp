#include "AgreementWindow.hpp"

#include "Onboarding/EULAAcceptance.hpp"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

namespace corvel::AgreementWindow {

namespace {
QString escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}
} // namespace

QString documentHtml(const LegalDocument& document, const std::string& missingMessage,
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

bool run() {
    QDialog dialog;
    dialog.setWindowTitle("Velmarin License Agreement");
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog.setFixedSize(640, 620);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    header->setSpacing(4);
    auto* title = new QLabel("Before you start");
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    title->setFont(big);
    auto* intro = new QLabel("Please read and accept the agreement below.");
    intro->setWordWrap(true);
    intro->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    header->addWidget(intro);
    layout->addLayout(header);
    layout->addWidget(divider());

    auto* text = new QTextBrowser;
    text->setOpenExternalLinks(true);
    text->setFrameShape(QFrame::NoFrame);
    text->document()->setDocumentMargin(20);
    const std::string terms(termsOfUseURL);
    const std::string termsWithoutScheme = terms.substr(terms.find("://") + 3);
    text->setHtml(documentHtml(LegalDocument::bundled("EULA"),
                               "The agreement text isn't bundled in this build. Read it at " + termsWithoutScheme +
                                   " before continuing.",
                               terms));
    layout->addWidget(text, 1);
    layout->addWidget(divider());

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 20, 20, 20);
    auto* version = new QLabel(QString("Version ") + EULAAcceptance::currentVersion);
    version->setForegroundRole(QPalette::PlaceholderText);
    auto* quit = new QPushButton("Quit");
    auto* agree = new QPushButton("Agree");
    agree->setDefault(true);
    footer->addWidget(version);
    footer->addStretch(1);
    footer->addWidget(quit);
    footer->addWidget(agree);
    layout->addLayout(footer);
    QObject::connect(quit, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(agree, &QPushButton::clicked, &dialog, &QDialog::accept);
    // Escape rejects a QDialog and Return presses its default button: Quit and Agree.
    dialog.raise();
    dialog.activateWindow();
    return dialog.exec() == QDialog::Accepted;
}

} // namespace corvel::AgreementWindow
