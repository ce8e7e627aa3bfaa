// The settings window on Qt Widgets: a sidebar of the seven tabs and the selected tab's page,
// thin views over ModelSettingsViewModel. Every label that shows text from outside the program
// is plain text. Needs a QApplication and runs on its thread.
#pragma once

#include "Settings/ModelSettingsViewModel.hpp"
#include "Settings/SettingsTab.hpp"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class QScrollArea;
class QBoxLayout;
class QVBoxLayout;

namespace corvel {

class SettingsWindow final : public QWidget {
  public:
    static constexpr int contentWidth = 720;
    static constexpr int contentHeight = 580;
    static constexpr int sidebarWidth = 190;

    // The process-wide window: created on first use, reused after; a new view model on the given
    // services each time (every value is read from the stores again), moved to `focus`, shown in
    // front. `services.prompts` is supplied by the window.
    static SettingsWindow& present(std::string activeModelId, SettingsServices services,
                                   SettingsCallbacks callbacks,
                                   const SettingsFocus& focus = SettingsFocus::none());
    // The window, when it was created.
    static SettingsWindow* existing();

    explicit SettingsWindow(QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Builds a view model whose modal panels are this window's.
    std::shared_ptr<ModelSettingsViewModel>
    makeViewModel(std::string activeModelId, SettingsServices services, SettingsCallbacks callbacks);
    void setViewModel(std::shared_ptr<ModelSettingsViewModel> viewModel);
    ModelSettingsViewModel* viewModel() const { return viewModel_.get(); }

    // Rebuilds the page from the view model now (changes are otherwise coalesced).
    void rebuildNow();
    // The content at `scale` device pixels per point, on the window's background.
    QImage renderContent(qreal scale = 2.0);
    // The page's title label (for checks).
    QWidget* pageTitle() const;
    QWidget* pageArea() const { return pageHost_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class Prompts;
    void scheduleRebuild();
    void changed(ModelSettingsViewModel::Change change);
    void rebuildSidebar();
    void rebuildPage();
    void presentSheetsAndAlerts();
    QWidget* buildPage(SettingsTab tab);
    QWidget* generalPage(QVBoxLayout* column);
    void languagesSection(QVBoxLayout* column);
    void appsPage(QVBoxLayout* column);
    void websitesSection(QVBoxLayout* column);
    void contextPage(QVBoxLayout* column);
    void performancePage(QVBoxLayout* column);
    void modelPage(QVBoxLayout* column);
    void modelTuningSection(QVBoxLayout* column);
    void downloadProgress(QBoxLayout* layout, const std::string& id, double fraction);
    QWidget* snippetsPage();
    void advancedPage(QVBoxLayout* column);
    void grammarSection(QVBoxLayout* column);
    QWidget* modelCard(const std::string& id, const CatalogModel* model);
    QLabel* downloadErrorLabel(const std::string& error);
    void showReviewSheet();

    std::shared_ptr<ModelSettingsViewModel> viewModel_;
    std::unique_ptr<Prompts> prompts_;
    class Sidebar;
    QWidget* sidebar_ = nullptr;
    QWidget* pageHost_ = nullptr;
    QVBoxLayout* pageLayout_ = nullptr;
    QWidget* page_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* title_ = nullptr;
    SettingsTab shownTab_ = SettingsTab::general;
    int savedScroll_ = 0;
    bool rebuildPending_ = false;
    bool editing_ = false; // a text field is writing through: do not rebuild under it
    bool modalOpen_ = false;
    bool tuningExpanded_ = false;
    // The download error last brought into view on the Model page.
    std::optional<std::string> revealedDownloadError_;
    // Lines updated in place (the page is not rebuilt for them).
    QPointer<QLabel> statusLabel_;
    std::map<std::string, std::pair<QPointer<QProgressBar>, QPointer<QLabel>>> progress_;
};

// The "--settings-snapshot" mode. `args` are the elements after the flag up to (not including)
// the first that begins with "-": the first ending in ".png" is the output (default
// "/tmp/settings.png"), the first other one the tab (by title, any case; Advanced when none
// matches). Prints "wrote <path> (<title>)" or "failed to render Settings"; returns 0 or 1.
int runSettingsSnapshot(const std::vector<std::string>& args, std::ostream& out);

struct SettingsSnapshotRequest {
    std::filesystem::path output = "/tmp/settings.png";
    SettingsTab tab = SettingsTab::advanced;
    static SettingsSnapshotRequest parse(const std::vector<std::string>& args);
};

// Renders `tab` of a window over `viewModel` (grammar shown on) to a PNG at `output`, written
// through a temporary file in the same folder and renamed over the target (a symbolic link at
// the target is replaced, never written through). False when any step fails.
// `inspect`, when given, sees the laid-out window and the image before the window goes away.
bool renderSettingsSnapshot(const std::shared_ptr<ModelSettingsViewModel>& viewModel, SettingsTab tab,
                            const std::filesystem::path& output,
                            const std::function<void(SettingsWindow&, const QImage&)>& inspect = {});

} // namespace corvel
