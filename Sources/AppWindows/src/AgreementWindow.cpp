#include "AppWindows/AgreementWindow.hpp"

#include "AppWindows/LegalDocumentView.hpp"
#include "Onboarding/EULAAcceptance.hpp"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace corvel::AgreementWindow {

namespace {
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}
} // namespace

bool run() {
    std::unique_ptr<QDialog> dialog(make());
    dialog->raise();
    dialog->activateWindow();
    return dialog->exec() == QDialog::Accepted;
}

QDialog* make() {
    auto* dialogPointer = new QDialog;
    QDialog& dialog = *dialogPointer;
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

    const std::string terms(termsOfUseURL);
    const std::string termsWithoutScheme = terms.substr(terms.find("://") + 3);
    auto* text = new LegalDocumentView(LegalDocument::bundled("EULA"),
                                       "The agreement text isn't bundled in this build. Read it at " +
                                           termsWithoutScheme + " before continuing.",
                                       terms);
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
    return dialogPointer;
}

} // namespace corvel::AgreementWindow
