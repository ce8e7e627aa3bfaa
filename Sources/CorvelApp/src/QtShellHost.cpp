#include "QtShellHost.hpp"

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AccessibilityKit/PermissionsManager.hpp"
#include "AppWindows/AgreementWindow.hpp"
#include "AppStack.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/SessionChecks.hpp"
#include "PlatformQt/WidgetSupport.hpp"
#include "Spelling/HunspellSpellChecker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/LoginItem.hpp"
#include "Support/Log.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QUrl>

namespace corvel {

QtShellHost::QtShellHost(AtspiDesktop& desktop, AppStack& stack) : desktop_(desktop), stack_(stack) {}

QtShellHost::~QtShellHost() = default;

// Qt widgets bring their own editing shortcuts (undo, redo, cut, copy, paste, select all), and
// a tray app has no menu bar to hold an Edit menu: nothing to install.
void QtShellHost::installEditMenu() {}

bool QtShellHost::runAgreementGate(const EULAAcceptance&) { return AgreementWindow::run(); }

void QtShellHost::terminate() {
    // Queued, so a quit asked for before the event loop runs still ends it once it starts.
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

QImage QtShellHost::drawIcon(bool offBadge, double opacity, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    const double s = size;
    // A keyboard: a rounded outline, two rows of keys and a space bar.
    p.setPen(QPen(ink, s * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.24, s * 0.84, s * 0.52), s * 0.1, s * 0.1);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 4; ++col)
            p.drawRect(QRectF(s * (0.2 + col * 0.17), s * (0.34 + row * 0.12), s * 0.09, s * 0.07));
    p.drawRect(QRectF(s * 0.3, s * 0.6, s * 0.4, s * 0.06));
    if (offBadge) {
        // The slash: a clear gap cut through the icon, then the line itself in the middle of it.
        const QRectF r(s * 0.16, s * 0.16, s * 0.68, s * 0.68);
        const QLineF line(r.bottomLeft(), r.topRight());
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.setPen(QPen(Qt::black, s * 0.19, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(line);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setPen(QPen(ink, s * 0.09, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(line);
    }
    p.end();
    if (opacity < 1) {
        QImage faded(size, size, QImage::Format_ARGB32_Premultiplied);
        faded.fill(Qt::transparent);
        QPainter f(&faded);
        f.setOpacity(opacity);
        f.drawImage(0, 0, image);
        f.end();
        return faded;
    }
    return image;
}

bool QtShellHost::createStatusItem() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    tray_ = std::make_unique<QSystemTrayIcon>();
    menu_ = std::make_unique<QMenu>();
    menu_->setToolTipsVisible(true);
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        if (auto d = delegate_.lock()) d->menuNeedsUpdate();
    });
    tray_->setContextMenu(menu_.get());
    // A left click opens the same menu as a right click: the icon is where everything is.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger || !menu_ || menu_->isVisible()) return;
        menu_->popup(QCursor::pos());
    });
    tray_->setIcon(QIcon(QPixmap::fromImage(drawIcon(false, 1, 36))));
    tray_->show();
    return true;
}

void QtShellHost::perform(MenuAction action) {
    if (auto d = delegate_.lock()) d->perform(action);
}

void QtShellHost::renderStatusItem(const std::vector<StatusRow>& rows, const StatusIconState& icon) {
    if (!tray_ || !menu_) return;
    for (const auto& row : rows) {
        QAction*& a = actions_[row.id];
        if (!a) {
            a = row.separator ? menu_->addSeparator() : menu_->addAction(QString());
            if (!row.separator && row.action != MenuAction::none) {
                const MenuAction action = row.action;
                connect(a, &QAction::triggered, this, [this, action] { perform(action); });
            }
            if (!row.shortcut.empty()) a->setShortcut(QKeySequence(QString::fromStdString("Ctrl+" + row.shortcut)));
        }
        a->setVisible(row.visible);
        if (row.separator) continue;
        // Qt menus have no badges: the badge follows the title.
        std::string title = row.title;
        if (row.badge) title += " \u2014 " + *row.badge;
        a->setText(QString::fromStdString(title));
        a->setEnabled(row.enabled);
        a->setCheckable(row.checkable);
        a->setChecked(row.checked);
        a->setToolTip(row.tooltip ? QString::fromStdString(*row.tooltip) : QString());
        if (!row.submenu.empty() || submenus_.count(row.id)) {
            QMenu*& sub = submenus_[row.id];
            if (!sub) sub = new QMenu(menu_.get());
            sub->clear();
            for (const auto& choice : row.submenu) {
                QAction* s = sub->addAction(QString::fromStdString(choice.first));
                const MenuAction action = choice.second;
                connect(s, &QAction::triggered, this, [this, action] { perform(action); });
            }
            a->setMenu(row.submenu.empty() ? nullptr : sub);
        }
    }
    if (!iconDrawn_ || icon.offBadge != drawn_.offBadge || icon.opacity != drawn_.opacity)
        tray_->setIcon(QIcon(QPixmap::fromImage(drawIcon(icon.offBadge, icon.opacity, 36))));
    if (!iconDrawn_ || icon.tooltip != drawn_.tooltip) tray_->setToolTip(QString::fromStdString(icon.tooltip));
    drawn_ = icon;
    iconDrawn_ = true;
}

int QtShellHost::runAlert(const AlertSpec& alert) {
    std::vector<QString> buttons;
    for (const auto& b : alert.buttons) buttons.push_back(QString::fromStdString(b));
    return widgets::runAlert(QString::fromStdString(alert.title), QString::fromStdString(alert.message), buttons,
                             alert.cancelButton, alert.takesFocus);
}

bool QtShellHost::openURL(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.scheme() != "mailto") return false;
    return QDesktopServices::openUrl(u);
}

bool QtShellHost::isAccessibilityTrusted(bool prompt) { return PermissionsManager::isAccessibilityTrusted(desktop_, prompt); }

bool QtShellHost::isInputMonitoringTrusted() { return PermissionsManager::isInputMonitoringTrusted(desktop_); }

// Linux desktops have no common settings pane for this: the accessibility bus is what must be on.
// The command switches it on when it can and says where things stand.
void QtShellHost::openAccessibilitySettings() {
    auto status = session::probeAccessibilityBus();
    if (status.reachable && !status.enabled && session::enableAccessibilityBus()) status = session::probeAccessibilityBus();
    const std::string help = session::accessibilityHelp(status);
    runAlert({"Accessibility",
              help.empty() ? "Accessibility is on: Velmarin can read the text field you type in. Apps started "
                             "before it was switched on may need a restart."
                           : help,
              {}, std::nullopt, true});
}

bool QtShellHost::setLoginItemEnabled(bool enabled) { return LoginItem::setEnabled(enabled); }

bool QtShellHost::loginItemIsEnabled() { return LoginItem::isEnabled(); }

std::vector<std::string> QtShellHost::preferredLanguages() {
    return HunspellSpellChecker::preferredLanguagesFromEnvironment();
}

std::vector<std::string> QtShellHost::workingSpellLanguages() { return stack_.spellLanguages()->working(); }

void QtShellHost::setChosenVariants(const std::map<std::string, std::string>& variants) {
    stack_.spellLanguages()->setChosenVariants(variants);
}

std::optional<RunningApp> QtShellHost::frontmostApplication() { return desktop_.frontmostApplication(); }

std::vector<RunningApp> QtShellHost::runningApplications() { return desktop_.runningApplications(); }

std::optional<std::string> QtShellHost::frontmostWebsiteHost() {
    return AccessibilityContext::frontmostWebsiteHost(desktop_);
}

} // namespace corvel
