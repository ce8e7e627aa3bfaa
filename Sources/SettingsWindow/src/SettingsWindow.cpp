// The settings window's frame: the sidebar, the page switch, the modal panels and the alerts,
// rebuilt from the view model whenever it announces a change (coalesced to one rebuild per
// event-loop turn). Each tab's page is built in a file of its own.
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include "PlatformQt/WidgetSupport.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace corvel {

using namespace ui;

namespace {

SettingsWindow* sharedWindow = nullptr;

constexpr uintmax_t maxIconFileBytes = 2 * 1024 * 1024;

// An icon for an app from its desktop entry: a theme name, or an image file read through Qt's
// image readers with a bounded size.
QIcon appIcon(const std::optional<std::string>& iconName) {
    if (!iconName || iconName->empty()) return QIcon::fromTheme("application-x-executable");
    if ((*iconName)[0] == '/') {
        // Only a regular file of modest size: a desktop file may name a FIFO or a device.
        std::error_code ec;
        std::filesystem::path file(*iconName);
        if (!std::filesystem::is_regular_file(file, ec) ||
            std::filesystem::file_size(file, ec) > maxIconFileBytes || ec)
            return {};
        QImageReader reader(qs(*iconName));
        QSize size = reader.size();
        if (!size.isValid() || size.width() > 1024 || size.height() > 1024) return {};
        reader.setScaledSize(QSize(32, 32));
        QImage image = reader.read();
        if (image.isNull()) return {};
        return QIcon(QPixmap::fromImage(image));
    }
    return QIcon::fromTheme(qs(*iconName));
}

// The icon drawn in the middle of a square slot of `side` points: a theme that has the icon only
// smaller than the slot would otherwise shift that row's name to the left of the others.
QIcon inSlot(const QIcon& icon, int side) {
    QPixmap slot(side, side);
    slot.fill(Qt::transparent);
    const QPixmap drawn = icon.pixmap(side);
    if (!drawn.isNull()) {
        const QSizeF size = drawn.deviceIndependentSize();
        QPainter painter(&slot);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRectF(QPointF((side - size.width()) / 2, (side - size.height()) / 2), size), drawn,
                           QRectF(drawn.rect()));
    }
    return QIcon(slot);
}

} // namespace

// --- Modal panels --------------------------------------------------------------------------------

class SettingsWindow::Prompts final : public SettingsPrompts {
  public:
    explicit Prompts(SettingsWindow* window) : window_(window) {}

    bool confirmDeleteModel(const std::string& id, const std::filesystem::path& folder, int64_t bytes) override {
        Guard guard(*window_);
        QMessageBox box(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, window_);
        widgets::setAlertTexts(
            box, "Delete " + qs(ModelSettingsViewModel::extraModelName(id)) + "?",
            "Velmarin removes the folder " + qs(folder.string()) + " and everything in it (" +
                qs(ModelSettingsViewModel::formatBytes(bytes)) +
                "). A copy you put there yourself can't be brought back; a model on Hugging Face can be "
                "downloaded again.");
        return ui::confirmDestructive(box, "Delete");
    }

    bool confirmClearLearnedData() override {
        Guard guard(*window_);
        QMessageBox box(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, window_);
        widgets::setAlertTexts(
            box, "Clear Learned Data?",
            "Velmarin will forget every sentence it has learned on this computer. This can't be undone.");
        // Return keeps the data: erasing takes the click on Clear itself.
        return ui::confirmDestructive(box, "Clear");
    }

    void showGrammarNotice() override {
        Guard guard(*window_);
        QMessageBox box(QMessageBox::Information, QString(), QString(), QMessageBox::NoButton, window_);
        widgets::setAlertTexts(
            box, "Grammar checking is on",
            "In editors that report where each word sits on screen (most GTK and Qt apps, and Firefox), "
            "Velmarin "
            "underlines mistakes in place \u2014 red for spelling, blue for grammar \u2014 and fixes them "
            "with a "
            "keystroke or a right-click.\n\n"
            "Some apps built on Electron or Chromium don't reliably tell Velmarin where a word sits on "
            "screen. When "
            "that happens, Velmarin cannot show an underline or right-click fix there. The configured "
            "keyboard "
            "shortcut may still apply a detected fix if the app lets Velmarin read and edit the text.\n\n"
            "It proofreads with the model you already have loaded, so there is nothing to download and no "
            "extra "
            "memory used. It is good at ordinary mistakes and it is not a professional editor: it can miss "
            "something, and it will occasionally tidy a sentence that was already fine. Each fix is shown "
            "before "
            "it is applied.");
        box.addButton("Got it", QMessageBox::AcceptRole);
        box.exec();
    }

    std::optional<std::filesystem::path> chooseExportFile() override {
        Guard guard(*window_);
        QString file = QFileDialog::getSaveFileName(window_, "Export Personalization Data",
                                                    "Velmarin Personalization.json", "JSON (*.json)");
        if (file.isEmpty()) return std::nullopt;
        return std::filesystem::path(str(file));
    }

    std::optional<DesktopApp> chooseApp() override {
        Guard guard(*window_);
        QDialog dialog(window_);
        dialog.setWindowTitle("Add an App");
        dialog.resize(420, 460);
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(
            label("Choose an app to give its own Velmarin settings.", TextStyle::body, false, true));
        auto* list = new QListWidget;
        list->setObjectName("appPicker");
        // Every row as tall as an icon and every name at the same place, with or without an icon.
        constexpr int iconSide = 24;
        list->setIconSize(QSize(iconSide, iconSide));
        list->setUniformItemSizes(true);
        auto apps = DesktopApps::installed(DesktopApps::applicationDirectories());
        for (size_t i = 0; i < apps.size(); ++i) {
            auto* item = new QListWidgetItem(inSlot(appIcon(apps[i].icon), iconSide), qs(apps[i].name));
            item->setData(Qt::UserRole, static_cast<qulonglong>(i));
            item->setToolTip(qs(apps[i].id).toHtmlEscaped());
            list->addItem(item);
        }
        layout->addWidget(list, 1);
        auto* buttons = new QDialogButtonBox;
        auto* add = buttons->addButton("Add", QDialogButtonBox::AcceptRole);
        buttons->addButton(QDialogButtonBox::Cancel);
        add->setEnabled(false);
        QObject::connect(list, &QListWidget::currentRowChanged, add,
                         [add](int row) { add->setEnabled(row >= 0); });
        QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(buttons);
        if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return std::nullopt;
        return apps.at(list->currentItem()->data(Qt::UserRole).toULongLong());
    }

    void openFolder(const std::filesystem::path& folder) override {
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(folder.string())));
    }

  private:
    // No rebuild of the page while a modal loop runs on top of it.
    struct Guard {
        explicit Guard(SettingsWindow& w) : window(w) { window.modalOpen_ = true; }
        ~Guard() {
            window.modalOpen_ = false;
            window.scheduleRebuild();
        }
        SettingsWindow& window;
    };
    SettingsWindow* window_;
};

// --- Window --------------------------------------------------------------------------------------

SettingsWindow& SettingsWindow::present(std::string activeModelId, SettingsServices services,
                                        SettingsCallbacks callbacks, const SettingsFocus& focus) {
    bool created = sharedWindow == nullptr;
    if (created) sharedWindow = new SettingsWindow;
    auto model =
        sharedWindow->makeViewModel(std::move(activeModelId), std::move(services), std::move(callbacks));
    model->apply(focus);
    sharedWindow->setViewModel(model);
    if (created) widgets::centreOnScreen(sharedWindow);
    sharedWindow->QWidget::show();
    sharedWindow->raise();
    sharedWindow->activateWindow();
    return *sharedWindow;
}

SettingsWindow* SettingsWindow::existing() {
    return sharedWindow;
}

SettingsWindow::SettingsWindow(QWidget* parent) : QWidget(parent), prompts_(std::make_unique<Prompts>(this)) {
    setWindowTitle("Velmarin Settings");
    setFixedSize(contentWidth, contentHeight);
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* list = new QListWidget;
    list->setObjectName("sidebar");
    list->setFixedWidth(sidebarWidth);
    list->setFrameShape(QFrame::NoFrame);
    list->setIconSize(QSize(16, 16));
    list->setSpacing(1);
    list->setStyleSheet("QListWidget#sidebar { background: palette(alternate-base); padding-top: 10px; }");
    for (SettingsTab tab : allSettingsTabs) {
        auto* item = new QListWidgetItem(QIcon::fromTheme(qs(std::string(iconName(tab)))),
                                         qs(std::string(title(tab))));
        item->setSizeHint(QSize(sidebarWidth - 8, 28));
        list->addItem(item);
    }
    connect(list, &QListWidget::currentRowChanged, this, [this](int row) {
        // A cleared selection keeps the current tab.
        if (row < 0 || !viewModel_) {
            rebuildSidebar();
            return;
        }
        viewModel_->setSelectedTab(allSettingsTabs.at(static_cast<size_t>(row)));
    });
    sidebar_ = list;
    row->addWidget(list);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedWidth(1);
    row->addWidget(line);

    pageHost_ = new QWidget;
    pageLayout_ = new QVBoxLayout(pageHost_);
    pageLayout_->setContentsMargins(0, 0, 0, 0);
    pageLayout_->setSpacing(0);
    row->addWidget(pageHost_, 1);
}

SettingsWindow::~SettingsWindow() {
    if (sharedWindow == this) sharedWindow = nullptr;
}

std::shared_ptr<ModelSettingsViewModel> SettingsWindow::makeViewModel(std::string activeModelId,
                                                                      SettingsServices services,
                                                                      SettingsCallbacks callbacks) {
    services.prompts = prompts_.get();
    return ModelSettingsViewModel::make(std::move(activeModelId), std::move(services), std::move(callbacks));
}

void SettingsWindow::setViewModel(std::shared_ptr<ModelSettingsViewModel> viewModel) {
    if (viewModel_) viewModel_->setOnChange(nullptr);
    viewModel_ = std::move(viewModel);
    savedScroll_ = 0;
    tuningExpanded_ = false;
    revealedDownloadError_.reset();
    if (viewModel_) viewModel_->setOnChange([this](ModelSettingsViewModel::Change c) { changed(c); });
    rebuildNow();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Closing releases the view model (and with it the status poll); the window is kept.
    setViewModel(nullptr);
    event->accept();
}

void SettingsWindow::changed(ModelSettingsViewModel::Change change) {
    using Change = ModelSettingsViewModel::Change;
    if (change == Change::status) {
        if (statusLabel_ && viewModel_) statusLabel_->setText(breakable(qs(viewModel_->statusText())));
        return;
    }
    if (change == Change::downloadProgress) {
        if (!viewModel_) return;
        for (auto& [id, widgets] : progress_) {
            auto state = viewModel_->diskState(id);
            if (state.kind != ModelSettingsViewModel::DiskState::Kind::downloading) continue;
            if (widgets.first) widgets.first->setValue(static_cast<int>(state.fraction * 1000));
            char percent[48];
            std::snprintf(percent, sizeof percent, "Downloading\u2026 %.0f%%", state.fraction * 100);
            if (widgets.second) widgets.second->setText(percent);
        }
        return;
    }
    scheduleRebuild();
}

void SettingsWindow::scheduleRebuild() {
    if (rebuildPending_ || editing_ || modalOpen_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        rebuildPending_ = false;
        if (!modalOpen_) rebuildNow();
    });
}

void SettingsWindow::rebuildNow() {
    rebuildSidebar();
    rebuildPage();
    presentSheetsAndAlerts();
}

void SettingsWindow::rebuildSidebar() {
    auto* list = static_cast<QListWidget*>(sidebar_);
    QSignalBlocker block(list);
    if (!viewModel_) {
        list->clearSelection();
        return;
    }
    auto it = std::find(allSettingsTabs.begin(), allSettingsTabs.end(), viewModel_->selectedTab());
    list->setCurrentRow(static_cast<int>(it - allSettingsTabs.begin()));
}

QWidget* SettingsWindow::pageTitle() const {
    return title_;
}

namespace {

// The controls of a page that take keyboard focus, in the order they were made.
QList<QWidget*> focusableControls(QWidget* page) {
    QList<QWidget*> out;
    for (QWidget* w : page->findChildren<QWidget*>())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(page)) out.push_back(w);
    return out;
}

} // namespace

void SettingsWindow::rebuildPage() {
    bool sameTab = viewModel_ && page_ && shownTab_ == viewModel_->selectedTab();
    // A rebuilt page gives the keyboard focus back to the control at the same place.
    qsizetype focusIndex = -1;
    if (sameTab)
        if (QWidget* focused = QApplication::focusWidget(); focused && page_->isAncestorOf(focused))
            focusIndex = focusableControls(page_).indexOf(focused);
    if (scroll_ && sameTab)
        savedScroll_ = scroll_->verticalScrollBar()->value();
    else
        savedScroll_ = 0;
    statusLabel_ = nullptr;
    progress_.clear();
    if (page_) {
        pageLayout_->removeWidget(page_);
        page_->hide();
        // Out of the window at once (lookups and rendering see only the new page); deleted
        // later, since a rebuild can start inside one of its own signal handlers.
        page_->setParent(nullptr);
        page_->deleteLater();
        page_ = nullptr;
        scroll_ = nullptr;
        title_ = nullptr;
    }
    if (!viewModel_) return;
    shownTab_ = viewModel_->selectedTab();
    page_ = buildPage(shownTab_);
    // The wheel scrolls the page; a drop-down or slider under the pointer changes only once the
    // user has given it the focus.
    widgets::wheelScrollsPastUnfocusedControls(page_);
    pageLayout_->addWidget(page_);
    page_->show();
    pageHost_->layout()->activate();
    if (focusIndex >= 0) {
        auto controls = focusableControls(page_);
        if (focusIndex < controls.size()) controls[focusIndex]->setFocus(Qt::OtherFocusReason);
    }
    if (scroll_) {
        scroll_->widget()->adjustSize();
        scroll_->verticalScrollBar()->setValue(savedScroll_);
        // A download error that is new to the page is brought into view, once.
        const auto error = shownTab_ == SettingsTab::model ? viewModel_->downloadError() : std::nullopt;
        if (error && error != revealedDownloadError_)
            if (auto* shown = scroll_->widget()->findChild<QWidget*>("downloadError")) {
                scroll_->widget()->layout()->activate();
                scroll_->ensureWidgetVisible(shown, 0, 40);
            }
        if (shownTab_ == SettingsTab::model) revealedDownloadError_ = error;
        if (shownTab_ == SettingsTab::general && viewModel_->scrollToLanguages()) {
            if (auto* anchor = scroll_->widget()->findChild<QWidget*>("writingLanguages")) {
                scroll_->widget()->layout()->activate();
                scroll_->ensureWidgetVisible(anchor, 0, scroll_->viewport()->height() / 2);
            }
            // Cleared without a rebuild: the scroll happens once per request.
            auto onChange = [this](ModelSettingsViewModel::Change c) { changed(c); };
            viewModel_->setOnChange(nullptr);
            viewModel_->setScrollToLanguages(false);
            viewModel_->setOnChange(onChange);
        }
    }
}

QWidget* SettingsWindow::buildPage(SettingsTab tab) {
    if (tab == SettingsTab::snippets) return snippetsPage();
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    widgets::markScrollThumb(scroll);
    auto* content = new QWidget;
    content->setObjectName("pageContent");
    auto* column = newColumn(content);
    switch (tab) {
    case SettingsTab::general:
        generalPage(column);
        break;
    case SettingsTab::apps:
        appsPage(column);
        break;
    case SettingsTab::contextAwareness:
        contextPage(column);
        break;
    case SettingsTab::performance:
        performancePage(column);
        break;
    case SettingsTab::model:
        modelPage(column);
        break;
    case SettingsTab::advanced:
        advancedPage(column);
        break;
    case SettingsTab::snippets:
        break;
    }
    column->addStretch(1);
    scroll->setWidget(content);
    scroll_ = scroll;
    return scroll;
}

// --- Alerts --------------------------------------------------------------------------------------

void SettingsWindow::presentSheetsAndAlerts() {
    if (!viewModel_ || modalOpen_ || !isVisible()) return;
    auto model = viewModel_;
    if (auto error = model->personalizationExportError()) {
        modalOpen_ = true;
        showFailure(this, "Couldn\u2019t Export Personalization Data", *error);
        modalOpen_ = false;
        model->dismissExportError();
    }
    if (auto error = model->personalizationDeletionError()) {
        modalOpen_ = true;
        showFailure(this, "Couldn\u2019t Delete Learned Sentence", *error);
        modalOpen_ = false;
        model->dismissDeletionError();
    }
    if (model->showsPersonalizationReview()) showReviewSheet();
}

// --- Rendering ----------------------------------------------------------------------------------

QImage SettingsWindow::renderContent(qreal scale) {
    QImage image(QSize(contentWidth, contentHeight) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(palette().color(QPalette::Window));
    QPainter painter(&image);
    render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    painter.end();
    return image;
}

} // namespace corvel
