// The legal-document rendering without scrolling, the What's New window and the About window.
#include "InfoWindows/InfoWindows.hpp"

#include "AppWindows/LegalDocumentView.hpp"

#include "Onboarding/LegalDocument.hpp"
#include "Style.hpp"
#include "Support/AppInfo.hpp"
#include "WindowSupport.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QMap>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <map>

namespace corvel {

using namespace infoui;

QWidget* makeLegalDocumentContent(const LegalDocument& document, const std::string& missingMessage,
                                  const std::optional<std::string>& missingLink) {
    auto* text = new QLabel(legalDocumentHtml(document, missingMessage, missingLink));
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setContentsMargins(20, 20, 20, 20);
    text->setOpenExternalLinks(true);
    text->setTextInteractionFlags(Qt::TextBrowserInteraction);
    return text;
}

namespace {

void fill(QWidget* window, QWidget* content) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
}

} // namespace

// --- What's New ----------------------------------------------------------------------------------

namespace WhatsNewWindow {
namespace {
constexpr const char* missing = "The changelog isn't bundled in this build.";
QWidget*& slot() {
    static QWidget* window = nullptr;
    return window;
}
} // namespace

void present() {
    if (!slot()) {
        QWidget* window = makeWindow("What's New in Velmarin", QSize(560, 620), WindowButtons::all, true);
        window->setMinimumSize(460, 380);
        fill(window, new LegalDocumentView(LegalDocument::bundled("CHANGELOG"), missing, std::nullopt));
        centre(window);
        slot() = window;
    }
    bringForward(slot());
}

bool snapshot(const std::filesystem::path& path) {
    Snapshot::ensureApplication();
    std::unique_ptr<QWidget> content(
        makeLegalDocumentContent(LegalDocument::bundled("CHANGELOG"), missing, std::nullopt));
    return Snapshot::writePng(*content, QSize(560, 620), textBackground(), path);
}

QWidget* existing() {
    return slot();
}

} // namespace WhatsNewWindow

// --- About ---------------------------------------------------------------------------------------

namespace AboutWindow {
namespace {

QWidget*& slot() {
    static QWidget* window = nullptr;
    return window;
}

// The program's icon: the application's own when it has one, else a drawn mark.
QPixmap appIcon(int size) {
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) {
        QPixmap p = icon.pixmap(size * 2, size * 2);
        if (!p.isNull()) {
            p.setDevicePixelRatio(2);
            return p;
        }
    }
    return drawnAppMark(size, 2);
}

QWidget* row(const QString& symbol, const QString& title, std::function<void()> action) {
    auto* button = new QPushButton;
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QColor fill = color(Tone::secondary);
    fill.setAlphaF(0.08);
    button->setStyleSheet(
        QString("QPushButton { background: %1; border: none; border-radius: 7px; text-align: left; }")
            .arg(rgba(fill)));
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(8);
    auto* icon = glyph(symbol, TextStyle::body, Tone::secondary);
    icon->setFixedWidth(18);
    layout->addWidget(icon);
    auto* text = label(title, TextStyle::body, Tone::primary, false);
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(text);
    layout->addStretch(1);
    layout->addWidget(glyph(QString::fromUtf8("\u203a"), TextStyle::body, Tone::tertiary));
    button->setMinimumHeight(layout->sizeHint().height());
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

QWidget* makeView() {
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(24, 24, 24, 0);
    header->setSpacing(6);
    header->setAlignment(Qt::AlignHCenter);
    auto* icon = new QLabel;
    icon->setPixmap(appIcon(88));
    icon->setFixedSize(88, 88);
    header->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = label("Velmarin", TextStyle::title, Tone::primary, false, true);
    header->addWidget(name, 0, Qt::AlignHCenter);
    header->addWidget(label(qs(versionLine(AppInfo::version(), AppInfo::build())), TextStyle::callout,
                            Tone::secondary, false),
                      0, Qt::AlignHCenter);
    header->addWidget(label("Developed by " + qs(std::string(AppInfo::copyrightHolder)), TextStyle::callout,
                            Tone::secondary, false),
                      0, Qt::AlignHCenter);
    auto* links = contactLinks();
    header->addLayout(links);
    header->setAlignment(links, Qt::AlignHCenter);
    column->addLayout(header);

    auto* privacy =
        label("Your typing stays on your computer. Velmarin sends nothing anywhere except when it downloads "
              "a model you chose.",
              TextStyle::caption, Tone::secondary);
    privacy->setAlignment(Qt::AlignHCenter);
    privacy->setContentsMargins(32, 18, 32, 0);
    column->addWidget(privacy);

    column->addSpacing(18);
    column->addWidget(divider());
    column->addSpacing(18);

    auto* legal = new QVBoxLayout;
    legal->setContentsMargins(24, 0, 24, 0);
    legal->setSpacing(10);
    legal->addWidget(label("Legal", TextStyle::headline));
    legal->addWidget(row(handSymbol, "Privacy Policy",
                         [] { QDesktopServices::openUrl(QUrl(qs(std::string(AppInfo::privacyURL)))); }));
    legal->addWidget(row(QString::fromUtf8("\u2637"), "License Agreement",
                         [] { LegalDocumentWindow::show("EULA", "Velmarin License Agreement"); }));
    legal->addWidget(row(QString::fromUtf8("\u2661"), "Acknowledgments", [] {
        LegalDocumentWindow::show("ACKNOWLEDGMENTS", "Acknowledgments & Third-Party Licenses");
    }));
    legal->addWidget(row(QString::fromUtf8("\u2750"), "Full License Texts",
                         [] { QDesktopServices::openUrl(QUrl(qs(std::string(AppInfo::licensesURL)))); }));
    column->addLayout(legal);

    column->addStretch(1);
    column->addSpacing(12);
    auto* copyright = label(qs(std::string(AppInfo::copyright)), TextStyle::caption, Tone::tertiary, false);
    copyright->setAlignment(Qt::AlignHCenter);
    copyright->setContentsMargins(0, 0, 0, 18);
    column->addWidget(copyright);
    return view;
}

} // namespace

std::string versionLine(const std::string& version, const std::optional<std::string>& build) {
    std::string line = "Version " + version;
    if (build) line += " (" + *build + ")";
    return line;
}

void present() {
    if (!slot()) {
        QWidget* window = makeWindow("About Velmarin", QSize(460, 560), WindowButtons::closeOnly, false);
        fill(window, makeView());
        centre(window);
        slot() = window;
    }
    bringForward(slot());
}

bool snapshot(const std::filesystem::path& path) {
    Snapshot::ensureApplication();
    std::unique_ptr<QWidget> view(makeView());
    return Snapshot::writePng(*view, QSize(460, 560), windowBackground(), path);
}

bool snapshotDocument(const std::string& name, const std::filesystem::path& path) {
    Snapshot::ensureApplication();
    std::unique_ptr<QWidget> content(makeLegalDocumentContent(
        LegalDocument::bundled(name), LegalDocumentWindow::missingMessage, std::string(termsOfUseURL)));
    return Snapshot::writePng(*content, QSize(640, 640), textBackground(), path);
}

QWidget* existing() {
    return slot();
}

} // namespace AboutWindow
} // namespace corvel
