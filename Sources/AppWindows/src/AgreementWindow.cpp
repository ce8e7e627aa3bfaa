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

namespace {
QDialog*& shown() {
    static QDialog* dialog = nullptr;
    return dialog;
}
} // namespace

bool run() {
    std::unique_ptr<QDialog> dialog(make());
    dialog->raise();
    dialog->activateWindow();
    shown() = dialog.get();
    const bool agreed = dialog->exec() == QDialog::Accepted;
    shown() = nullptr;
    return agreed;
}

void raiseOpen() {
    QDialog* dialog = shown();
    if (!dialog) return;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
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
    const LegalDocument agreement = LegalDocument::bundled("EULA");
    // Agree stays off without the text (consent only to what could be read here): the message
    // says what the user can do instead.
    auto* text = new LegalDocumentView(agreement,
                                       "The agreement text is missing from this installation, so it can't be "
                                       "read or accepted here, and Velmarin can't start. Reinstall Velmarin "
                                       "to restore it, then open it again; you can read the terms meanwhile "
                                       "at " +
                                           termsWithoutScheme + ". Quit closes this window.",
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
    // Consent is recorded only for a text the user could read here.
    agree->setEnabled(!agreement.isMissing);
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
