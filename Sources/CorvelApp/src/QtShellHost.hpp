// The app shell's side effects on a Qt desktop: the tray icon and its menu, alerts, the agreement
// window, opening addresses, permissions, launch at login, languages and the frontmost app.
#pragma once

#include "AppShell/AppDelegate.hpp"

#include <QObject>

#include <map>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace corvel {

class AtspiDesktop;
class AppStack;

class QtShellHost final : public QObject, public ShellHost {
  public:
    QtShellHost(AtspiDesktop& desktop, AppStack& stack);
    ~QtShellHost() override;

    void setDelegate(std::weak_ptr<AppDelegate> delegate) { delegate_ = std::move(delegate); }

    void installEditMenu() override;
    bool runAgreementGate(const EULAAcceptance& record) override;
    void terminate() override;
    bool createStatusItem() override;
    void renderStatusItem(const std::vector<StatusRow>& rows, const StatusIconState& icon) override;
    int runAlert(const AlertSpec& alert) override;
    bool openURL(const std::string& url) override;
    bool isAccessibilityTrusted(bool prompt) override;
    bool isInputMonitoringTrusted() override;
    void openAccessibilitySettings() override;
    bool setLoginItemEnabled(bool enabled) override;
    bool loginItemIsEnabled() override;
    std::vector<std::string> preferredLanguages() override;
    std::vector<std::string> workingSpellLanguages() override;
    void setChosenVariants(const std::map<std::string, std::string>& variants) override;
    std::optional<RunningApp> frontmostApplication() override;
    std::vector<RunningApp> runningApplications() override;
    std::optional<std::string> frontmostWebsiteHost() override;

    // The icon as drawn (for the app's own diagnostics).
    static QImage drawIcon(bool offBadge, double opacity, int size);

  private:
    void perform(MenuAction action);
    AtspiDesktop& desktop_;
    AppStack& stack_;
    std::weak_ptr<AppDelegate> delegate_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    std::map<StatusRow::Id, QAction*> actions_;
    std::map<StatusRow::Id, QMenu*> submenus_;
    StatusIconState drawn_;
    bool iconDrawn_ = false;
};

} // namespace corvel
