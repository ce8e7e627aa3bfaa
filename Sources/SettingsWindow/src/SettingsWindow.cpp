// The settings window: sidebar, page switch and the pages themselves, rebuilt from the view
// model whenever it announces a change (coalesced to one rebuild per event-loop turn).
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "CoreModel/WebsiteHost.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "PlatformQt/WidgetSupport.hpp"
#include "Support/Log.hpp"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {

using namespace ui;

namespace {

SettingsWindow* sharedWindow = nullptr;

QVBoxLayout* newColumn(QWidget* owner, int spacing = 12, int margin = 20) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

QHBoxLayout* newRow(int spacing = 8) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// A text field with its button on one row. Each edit writes through `set` with `editing` raised,
// so the page does not rebuild under the caret, and `enabled` (given the field's text) keeps the
// button in step; the field is returned through `fieldOut` for callers that want more from it.
QHBoxLayout* fieldWithButton(QObject* context, bool& editing, const std::string& text, const char* placeholder,
                             const char* title, std::function<void(std::string)> set,
                             std::function<bool(const std::string&)> enabled, std::function<void()> press,
                             QLineEdit** fieldOut = nullptr) {
    auto* row = newRow(8);
    auto* field = new QLineEdit(qs(text));
    field->setPlaceholderText(placeholder);
    auto* button = pushButton(title);
    button->setEnabled(enabled(text));
    QObject::connect(field, &QLineEdit::textEdited, context,
                     [&editing, button, set, enabled](const QString& typed) {
                         editing = true;
                         set(str(typed));
                         editing = false;
                         button->setEnabled(enabled(str(typed)));
                     });
    QObject::connect(button, &QPushButton::clicked, context, [press] { press(); });
    row->addWidget(field, 1);
    row->addWidget(button);
    if (fieldOut) *fieldOut = field;
    return row;
}

// The note an empty list shows in its place, and the list itself, both `height` tall.
QLabel* emptyListNote(const std::string& text, int height) {
    auto* empty = label(text, TextStyle::caption, true);
    empty->setAlignment(Qt::AlignCenter);
    empty->setFixedHeight(height);
    return empty;
}

QListWidget* frameList(int height) {
    auto* list = new QListWidget;
    list->setFrameShape(QFrame::NoFrame);
    list->setFixedHeight(height);
    return list;
}

// The add and remove buttons under a list, below a divider; the caller gives them their tooltips
// and actions.
void addListBar(QVBoxLayout* boxLayout, QToolButton*& plus, QToolButton*& minus) {
    boxLayout->addWidget(divider());
    auto* bar = newRow(2);
    bar->setContentsMargins(6, 3, 6, 3);
    plus = new QToolButton;
    plus->setText("+");
    plus->setAutoRaise(true);
    minus = new QToolButton;
    minus->setText("\u2212");
    minus->setAutoRaise(true);
    bar->addWidget(plus);
    bar->addWidget(minus);
    bar->addStretch(1);
    boxLayout->addLayout(bar);
}

QCheckBox* toggle(const std::string& text, bool on, std::function<void(bool)> onChange,
                  TextStyle style = TextStyle::headline) {
    auto* box = new QCheckBox(qs(text));
    box->setFont(font(style));
    box->setChecked(on);
    QObject::connect(box, &QCheckBox::toggled, box, [onChange](bool v) { onChange(v); });
    return box;
}

QPlainTextEdit* editor(const std::string& text, int height, std::function<void(std::string)> onChange) {
    auto* edit = new QPlainTextEdit;
    edit->setPlainText(qs(text));
    edit->setFixedHeight(height);
    edit->setTabChangesFocus(true);
    QObject::connect(edit, &QPlainTextEdit::textChanged, edit,
                     [edit, onChange] { onChange(str(edit->toPlainText())); });
    return edit;
}

// A warning with one OK button, over `parent`, until it is dismissed.
void showFailure(QWidget* parent, const char* title, const std::string& error) {
    QMessageBox box(QMessageBox::Warning, QString(), QString(), QMessageBox::Ok, parent);
    widgets::setAlertTexts(box, title, qs(error));
    box.exec();
}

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

} // namespace

// --- Modal panels --------------------------------------------------------------------------------

class SettingsWindow::Prompts final : public SettingsPrompts {
  public:
    explicit Prompts(SettingsWindow* window) : window_(window) {}

    bool confirmClearLearnedData() override {
        Guard guard(*window_);
        QMessageBox box(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, window_);
        widgets::setAlertTexts(
            box, "Clear Learned Data?",
            "Velmarin will forget every sentence it has learned on this computer. This can't be undone.");
        auto* clear = box.addButton("Clear", QMessageBox::DestructiveRole);
        box.addButton("Cancel", QMessageBox::RejectRole);
        box.exec();
        return box.clickedButton() == clear;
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
        QPixmap blank(iconSide, iconSide);
        blank.fill(Qt::transparent);
        auto apps = DesktopApps::installed(DesktopApps::applicationDirectories());
        for (size_t i = 0; i < apps.size(); ++i) {
            QIcon icon = appIcon(apps[i].icon);
            if (icon.pixmap(iconSide).isNull()) icon = QIcon(blank);
            auto* item = new QListWidgetItem(icon, qs(apps[i].name));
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
        if (statusLabel_ && viewModel_) statusLabel_->setText(qs(viewModel_->statusText()));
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

namespace {

QLabel* pageTitleLabel(const std::string& text) {
    auto* l = label(text, TextStyle::title2);
    l->setObjectName("pageTitle");
    return l;
}

} // namespace

// --- General -------------------------------------------------------------------------------------

QWidget* SettingsWindow::generalPage(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(title_ = pageTitleLabel("General"));
    column->addWidget(toggle("Launch Velmarin at login", vm.launchAtLoginEnabled(),
                             [this](bool on) { viewModel_->setLaunchAtLogin(on); }));
    column->addWidget(caption("Start Velmarin automatically when you log in, so suggestions are ready "
                              "without opening it yourself."));
    column->addWidget(divider());
    column->addWidget(label("Suggestion length", TextStyle::headline));
    std::vector<std::string> lengths;
    for (auto l : allCompletionLengths)
        lengths.emplace_back(displayName(l));
    int selected = static_cast<int>(
        std::find(allCompletionLengths.begin(), allCompletionLengths.end(), vm.completionLength()) -
        allCompletionLengths.begin());
    column->addWidget(segmented(lengths, selected, [this](int i) {
        viewModel_->setCompletionLength(allCompletionLengths.at(static_cast<size_t>(i)));
    }));
    column->addWidget(
        caption("Roughly how many words each suggestion predicts: two, four, or a full phrase of a dozen or "
                "more. Long also asks the model differently (see \u201cHow the model is asked\u201d under "
                "Advanced) and takes about twice as long to appear, since there is more of it to write."));
    column->addWidget(divider());
    column->addWidget(toggle("Spelling corrections", vm.spellCorrectionEnabled(),
                             [this](bool on) { viewModel_->setSpellCorrection(on); }));
    column->addWidget(caption(
        "After you finish a word, Velmarin underlines a misspelling in orange and shows the corrected "
        "word inline when it fits. Press Tab to apply it or Esc to dismiss it for that word."));
    column->addWidget(divider());
    column->addWidget(toggle("Double-Tab accepts the whole suggestion", vm.doubleTabAcceptsWholeSuggestion(),
                             [this](bool on) { viewModel_->setDoubleTabAcceptsWholeSuggestion(on); }));
    column->addWidget(caption("When off, every Tab accepts only the next word, even when you press Tab twice "
                              "quickly. Off by default."));
    column->addWidget(divider());
    languagesSection(column);
    return nullptr;
}

void SettingsWindow::languagesSection(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    auto* section = new QWidget;
    section->setObjectName("writingLanguages");
    auto* inner = newColumn(section, 12, 0);

    auto* header = new QWidget;
    auto* headerRow = newRow(6);
    header->setLayout(headerRow);
    auto* disclose = new QToolButton;
    disclose->setArrowType(vm.languagesExpanded() ? Qt::DownArrow : Qt::RightArrow);
    disclose->setAutoRaise(true);
    connect(disclose, &QToolButton::clicked, this,
            [this] { viewModel_->setLanguagesExpanded(!viewModel_->languagesExpanded()); });
    headerRow->addWidget(disclose, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label("Languages you write in", TextStyle::headline));
    texts->addWidget(label(vm.writingLanguagesSummary(), TextStyle::caption, true, true));
    headerRow->addLayout(texts, 1);
    inner->addWidget(header);

    if (vm.languagesExpanded()) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(2);
        int i = 0;
        for (const auto& code : vm.availableLanguages()) {
            auto* box = new QCheckBox(qs(ModelSettingsViewModel::displayName(code)));
            box->setChecked(vm.writingLanguages().count(code) > 0);
            connect(box, &QCheckBox::toggled, this,
                    [this, code](bool on) { viewModel_->setWritingLanguage(code, on); });
            grid->addWidget(box, i / 2, i % 2);
            ++i;
        }
        if (i == 0)
            inner->addWidget(caption("No working spelling dictionaries were found."));
        else
            inner->addLayout(grid);

        auto withVariants = vm.languagesWithVariants();
        for (const auto& code : withVariants) {
            auto* row = newRow(8);
            row->addWidget(label(ModelSettingsViewModel::displayName(code) + " spelling", TextStyle::body));
            auto* combo = new QComboBox;
            combo->setMaximumWidth(320);
            combo->addItem(qs("Follow this system (" + vm.resolvedVariantLabel(code) + ")"), QString());
            combo->insertSeparator(1);
            for (const auto& v : vm.variants(code))
                combo->addItem(qs(ModelSettingsViewModel::variantLabel(v, code)), qs(v));
            int index = combo->findData(qs(vm.variant(code).value_or("")));
            combo->setCurrentIndex(index < 0 ? 0 : index);
            connect(combo, &QComboBox::activated, this, [this, combo, code](int idx) {
                QString data = combo->itemData(idx).toString();
                viewModel_->setVariant(data.isEmpty() ? std::nullopt : std::optional<std::string>(str(data)),
                                       code);
            });
            row->addWidget(combo);
            row->addStretch(1);
            inner->addLayout(row);
        }
        if (!withVariants.empty())
            inner->addWidget(footnote(
                "Decides which spellings count as correct, which word completions you are offered, and "
                "which spelling and vocabulary suggestions use \u2014 \"organise\" and \"colour\" for "
                "British English, \"organize\" and \"color\" for American."));
        auto diacritics = vm.selectedDiacriticOptions();
        if (!diacritics.empty()) {
            inner->addWidget(label("Plain-keyboard spelling", TextStyle::subheadline));
            inner->addWidget(footnote(
                "Optional per language. Applies to both spelling corrections and grammar checking; other "
                "mistakes are still reported."));
            for (const auto& code : diacritics) {
                inner->addWidget(toggle(
                    "Allow " + ModelSettingsViewModel::displayName(code) + " without diacritics",
                    vm.ignoresMissingDiacritics(code),
                    [this, code](bool on) { viewModel_->setIgnoreMissingDiacritics(on, code); },
                    TextStyle::body));
                inner->addWidget(footnote(ModelSettingsViewModel::missingDiacriticsDescription(code)));
            }
        }
        if (!vm.writingLanguages().empty()) {
            auto* row = newRow(8);
            if (!vm.untunedSelections().empty())
                row->addWidget(footnote(vm.untunedNote()), 1);
            else
                row->addStretch(1);
            auto* reset = pushButton("Reset to auto-detect");
            reset->setFont(ui::font(TextStyle::caption));
            connect(reset, &QPushButton::clicked, this, [this] { viewModel_->clearWritingLanguages(); });
            row->addWidget(reset, 0, Qt::AlignTop);
            inner->addLayout(row);
        }
    }
    column->addWidget(section);
    column->addWidget(caption(
        "Spelling corrections and word completion consult only these languages, so a word that is "
        "correct in one of them is never flagged as a typo. Leave everything unticked to let Velmarin "
        "detect the language itself. Only languages with an installed spelling dictionary (the "
        "hunspell packages) are listed."));
    if (auto note = vm.unavailableLanguagesNote()) column->addWidget(caption("\u26a0 " + *note));
}

// --- Apps ----------------------------------------------------------------------------------------

void SettingsWindow::appsPage(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(title_ = pageTitleLabel("Apps"));
    column->addWidget(caption(
        "Custom instructions for how Velmarin writes, and where it runs. Set instructions for everywhere, "
        "then give individual apps their own \u2014 or turn Velmarin off in an app, or on a website."));
    column->addWidget(divider());
    column->addWidget(label("Instructions everywhere", TextStyle::headline));
    bool honours = vm.activeModelHonoursInstructions();
    auto guarded = [this](auto fn) {
        return [this, fn](std::string text) {
            editing_ = true;
            fn(std::move(text));
            editing_ = false;
        };
    };
    if (!honours) {
        column->addWidget(caption("Example sentences, applied to every suggestion in every app."));
        column->addWidget(editor(vm.globalStyleExamples(), 90, guarded([this](std::string t) {
                                     viewModel_->setGlobalStyleExamples(std::move(t));
                                 })));
    } else {
        column->addWidget(caption("Applied to every suggestion, in every app."));
        column->addWidget(editor(vm.globalInstructions(), 90, guarded([this](std::string t) {
                                     viewModel_->setGlobalInstructions(std::move(t));
                                 })));
    }
    column->addWidget(divider());

    column->addWidget(label("For specific apps", TextStyle::headline));
    column->addWidget(
        caption("Add an app to give it its own instructions \u2014 formal in your mail app, casual in chat "
                "\u2014 or to turn Velmarin off there entirely."));
    QVBoxLayout* boxLayout = nullptr;
    auto* frame = outlined(boxLayout);
    auto apps = vm.displayedApps();
    if (apps.empty()) {
        boxLayout->addWidget(emptyListNote("No apps singled out yet.", 140));
    } else {
        auto* list = frameList(140);
        for (const auto& app : apps) {
            auto* item = new QListWidgetItem(
                QIcon::fromTheme(qs(app.bundleID), QIcon::fromTheme("application-x-executable")),
                qs(app.displayName));
            item->setData(Qt::UserRole, qs(app.bundleID));
            list->addItem(item);
            if (vm.selectedAppBundleID() == app.bundleID) list->setCurrentItem(item);
        }
        connect(list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
            viewModel_->selectApp(item ? std::optional<std::string>(str(item->data(Qt::UserRole).toString()))
                                       : std::nullopt);
        });
        boxLayout->addWidget(list);
    }
    QToolButton* plus = nullptr;
    QToolButton* minus = nullptr;
    addListBar(boxLayout, plus, minus);
    plus->setToolTip("Add an app");
    connect(plus, &QToolButton::clicked, this, [this] { viewModel_->addAppFromPicker(); });
    minus->setToolTip("Remove the selected app");
    minus->setEnabled(vm.selectedAppBundleID().has_value());
    connect(minus, &QToolButton::clicked, this, [this] {
        if (auto id = viewModel_->selectedAppBundleID()) viewModel_->removeApp(*id);
    });
    column->addWidget(frame);

    if (auto selected = vm.selectedAppBundleID()) {
        std::string name = vm.appName(*selected);
        column->addWidget(toggle("Suggest in " + name, vm.selectedAppEnabled(),
                                 [this](bool on) { viewModel_->setSelectedAppEnabled(on); }));
        if (!honours) {
            column->addWidget(caption(
                "Example sentences used instead of the everywhere ones while you type in " + name + "."));
            column->addWidget(editor(vm.currentAppStyleExamples(), 90, guarded([this](std::string t) {
                                         viewModel_->setCurrentAppStyleExamples(std::move(t));
                                     })));
        } else {
            column->addWidget(
                caption("Instructions used instead of the everywhere ones while you type in " + name + "."));
            column->addWidget(editor(vm.perAppInstructions(), 90, guarded([this](std::string t) {
                                         viewModel_->setPerAppInstructions(std::move(t));
                                     })));
        }
    }
    column->addWidget(divider());
    websitesSection(column);
}

void SettingsWindow::websitesSection(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(label("For specific websites", TextStyle::headline));
    column->addWidget(
        caption("Turn Velmarin off on a website and it stays off there in every browser. A domain covers "
                "everything under it, so blocking example.com also covers mail.example.com."));
    QVBoxLayout* boxLayout = nullptr;
    auto* frame = outlined(boxLayout);
    if (vm.disabledWebsites().empty()) {
        boxLayout->addWidget(emptyListNote("No websites switched off.", 110));
    } else {
        auto* list = frameList(110);
        for (const auto& host : vm.disabledWebsites()) {
            auto* item = new QListWidgetItem(QIcon::fromTheme("applications-internet"), qs(host));
            list->addItem(item);
            if (vm.selectedWebsite() == host) list->setCurrentItem(item);
        }
        connect(list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
            viewModel_->setSelectedWebsite(item ? std::optional<std::string>(str(item->text()))
                                                : std::nullopt);
        });
        boxLayout->addWidget(list);
    }
    QToolButton* plus = nullptr;
    QToolButton* minus = nullptr;
    addListBar(boxLayout, plus, minus);
    auto addable = vm.addableCurrentSite();
    plus->setEnabled(addable.has_value());
    // Tooltips are rich text by default: the host is escaped.
    plus->setToolTip(addable ? qs("Turn Velmarin off on " + *addable).toHtmlEscaped()
                             : QString("Open a website in your browser to add it from here"));
    connect(plus, &QToolButton::clicked, this, [this] {
        if (auto site = viewModel_->addableCurrentSite()) viewModel_->addWebsite(*site);
    });
    minus->setToolTip("Turn Velmarin back on for the selected website");
    minus->setEnabled(vm.selectedWebsite().has_value());
    connect(minus, &QToolButton::clicked, this, [this] {
        if (auto site = viewModel_->selectedWebsite()) viewModel_->removeWebsite(*site);
    });
    column->addWidget(frame);

    QLineEdit* field = nullptr;
    column->addLayout(fieldWithButton(
        this, editing_, vm.newWebsite(), "example.com", "Add",
        [this](std::string text) { viewModel_->setNewWebsite(std::move(text)); },
        [](const std::string& text) { return ModelSettingsViewModel::canAddWebsite(text); },
        [this] { viewModel_->addWebsite(viewModel_->newWebsite()); }, &field));
    connect(field, &QLineEdit::returnPressed, this,
            [this] { viewModel_->addWebsite(viewModel_->newWebsite()); });
    column->addWidget(caption(
        "Velmarin reads which site a browser is showing only while this list has something in it, and "
        "only to apply these rules. It keeps the hostnames you add here and nothing else \u2014 never a "
        "page address, a search or an account. A rule applies wherever the site can be identified; in a "
        "browser that doesn\u2019t publish its address, suggestions carry on as normal."));
}

// --- Context awareness ---------------------------------------------------------------------------

void SettingsWindow::contextPage(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(title_ = pageTitleLabel("Context awareness"));
    column->addWidget(caption(
        "Choose what Velmarin can learn from or read to make suggestions fit you and what you\u2019re "
        "working on. Everything stays on your computer, and Velmarin never reads password fields."));
    column->addWidget(divider());
    column->addWidget(toggle("Personalization", vm.personalizationEnabled(),
                             [this](bool on) { viewModel_->setPersonalization(on); }));
    auto* row = newRow(8);
    row->addWidget(
        label("Learns your vocabulary and phrasing from finished sentences \u2014 all on-device. " +
                  std::to_string(vm.learnedCount()) + " sentences learned.",
              TextStyle::caption, true, true),
        1);
    auto* review = pushButton("Review Data\u2026");
    review->setEnabled(vm.learnedCount() > 0);
    connect(review, &QPushButton::clicked, this, [this] { viewModel_->reviewPersonalizationData(); });
    auto* clear = pushButton("Clear\u2026");
    clear->setEnabled(vm.learnedCount() > 0);
    connect(clear, &QPushButton::clicked, this, [this] { viewModel_->clearLearnedData(); });
    row->addWidget(review);
    row->addWidget(clear);
    column->addLayout(row);
    if (auto error = vm.clearError())
        column->addWidget(errorCaption("Couldn\u2019t clear learned data: " + *error));
    column->addWidget(
        footnote("Review learned sentences or export a readable copy. Internal ranking data and rejected "
                 "suggestion text are not included."));
    auto* website = toggle(
        "Personalize by website in browsers", vm.websitePersonalizationEnabled(),
        [this](bool on) { viewModel_->setWebsitePersonalization(on); }, TextStyle::body);
    website->setEnabled(vm.personalizationEnabled());
    column->addWidget(website);
    column->addWidget(caption(
        "Prefer writing learned on the same website, then fall back to browser and global writing. "
        "Stores only the hostname \u2014 never the page path, query, title or account \u2014 and only "
        "after you turn this on."));
    column->addWidget(divider());
    column->addWidget(toggle("Surrounding context", vm.surroundingContextEnabled(),
                             [this](bool on) { viewModel_->setSurroundingContextEnabled(on); }));
    column->addWidget(caption(
        "Read the text around your cursor \u2014 the message you\u2019re replying to, the thread above it "
        "\u2014 so suggestions fit what you\u2019re actually responding to. Reads only the focused window, "
        "and only in apps you\u2019ve turned Velmarin on for."));
    column->addWidget(divider());
    column->addWidget(toggle("Clipboard awareness", vm.clipboardAwareness(),
                             [this](bool on) { viewModel_->setClipboardAwareness(on); }));
    column->addWidget(caption(
        "Let recently-copied text inform suggestions \u2014 handy when you\u2019ve copied something from "
        "another app to write about. Read only when generating."));
}

// --- Performance ---------------------------------------------------------------------------------

void SettingsWindow::performancePage(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(title_ = pageTitleLabel("Performance"));
    column->addWidget(
        caption("Control when suggestions appear and how Velmarin completes and reveals them."));
    column->addWidget(divider());
    column->addWidget(label("Suggestion speed", TextStyle::headline));
    std::vector<std::string> names;
    for (auto d : allSuggestionDelays)
        names.emplace_back(displayName(d));
    int selected = static_cast<int>(
        std::find(allSuggestionDelays.begin(), allSuggestionDelays.end(), vm.suggestionDelay()) -
        allSuggestionDelays.begin());
    column->addWidget(segmented(names, selected, [this](int i) {
        viewModel_->setSuggestionDelay(allSuggestionDelays.at(static_cast<size_t>(i)));
    }));
    column->addWidget(caption(std::string(explanation(vm.suggestionDelay()))));
    column->addWidget(caption(
        "Whichever you pick, a suggestion you are typing your way through stays on screen and shortens "
        "as you go, without asking the model again. This setting only governs how eagerly a fresh "
        "suggestion is prepared, never what it says."));
    column->addWidget(divider());
    column->addWidget(toggle("Stream suggestions word by word", vm.streamingSuggestionsEnabled(),
                             [this](bool on) { viewModel_->setStreamingSuggestions(on); }));
    column->addWidget(caption(
        "Reveals ghost text as it is generated, so the first words appear sooner. Turn off to wait for "
        "the whole suggestion before it shows."));
}

// --- Model ---------------------------------------------------------------------------------------

QWidget* SettingsWindow::modelCard(const std::string& id, const CatalogModel* model) {
    auto& vm = *viewModel_;
    using Kind = ModelSettingsViewModel::DiskState::Kind;
    auto state = vm.diskState(id);
    bool active = id == vm.activeModelId();
    auto* card = new QFrame;
    card->setObjectName("card");
    card->setStyleSheet(active ? "QFrame#card { background: rgba(52,168,83,31); border-radius: 8px; }"
                               : "QFrame#card { background: rgba(128,128,128,15); border-radius: 8px; }");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(6);
    auto* top = newRow(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    if (model) {
        texts->addWidget(label(model->displayName, TextStyle::subheadline, false, true));
        texts->addWidget(
            label(model->family + " \u00b7 " + ModelSettingsViewModel::diskLabel(state, model->approxSizeGB),
                  TextStyle::caption, true, true));
        texts->addWidget(label(model->repoId, TextStyle::caption2, true, true));
        if (model->licenseURL) {
            auto* link = new QPushButton(qs("License: " + model->license));
            link->setFlat(true);
            link->setCursor(Qt::PointingHandCursor);
            link->setFont(ui::font(TextStyle::caption2));
            link->setStyleSheet(
                "QPushButton { color: palette(link); text-align: left; border: none; padding: 0; }");
            link->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
            QUrl url(qs(*model->licenseURL));
            connect(link, &QPushButton::clicked, this, [url] {
                if (url.scheme() == "https") QDesktopServices::openUrl(url);
            });
            auto* linkRow = newRow(0);
            linkRow->addWidget(link);
            linkRow->addStretch(1);
            texts->addLayout(linkRow);
        } else {
            texts->addWidget(label("License: " + model->license, TextStyle::caption2, true, true));
        }
    } else {
        texts->addWidget(
            label(ModelSettingsViewModel::extraModelName(id), TextStyle::subheadline, false, true));
        std::string line = "Downloaded by you";
        if (state.kind == Kind::downloaded)
            line += " \u00b7 " + ModelSettingsViewModel::formatBytes(state.bytes);
        texts->addWidget(label(line, TextStyle::caption, true, true));
        texts->addWidget(label(id, TextStyle::caption2, true, true));
    }
    top->addLayout(texts, 1);
    if (active) {
        auto* badge = label("\u2714 Active", TextStyle::callout);
        QPalette p = badge->palette();
        p.setColor(QPalette::WindowText, QColor(30, 140, 60));
        badge->setPalette(p);
        top->addWidget(badge, 0, Qt::AlignTop);
    } else {
        auto* use = pushButton("Use");
        use->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(use, &QPushButton::clicked, this, [this, id] { viewModel_->select(id); });
        top->addWidget(use, 0, Qt::AlignTop);
    }
    layout->addLayout(top);

    if (state.kind == Kind::downloading && model) {
        auto* bar = new QProgressBar;
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(state.fraction * 1000));
        bar->setTextVisible(false);
        layout->addWidget(bar);
        auto* row = newRow(8);
        char percent[48];
        std::snprintf(percent, sizeof percent, "Downloading\u2026 %.0f%%", state.fraction * 100);
        auto* percentLabel = label(percent, TextStyle::caption2, true);
        percentLabel->setMinimumWidth(
            percentLabel->fontMetrics().horizontalAdvance(qs("Downloading\u2026 100%")));
        row->addWidget(percentLabel);
        progress_[id] = {bar, percentLabel};
        row->addStretch(1);
        auto* cancel = pushButton("Cancel");
        cancel->setFont(ui::font(TextStyle::caption));
        connect(cancel, &QPushButton::clicked, this, [this, id] { viewModel_->cancelDownload(id); });
        row->addWidget(cancel);
        layout->addLayout(row);
    } else {
        auto* row = newRow(8);
        row->addStretch(1);
        if (state.kind == Kind::downloaded || !model) {
            auto* del = pushButton("Delete");
            del->setFont(ui::font(TextStyle::caption));
            del->setEnabled(!active);
            del->setToolTip(active ? "Can't delete the active model" : "Remove from disk");
            connect(del, &QPushButton::clicked, this, [this, id] { viewModel_->deleteModel(id); });
            row->addWidget(del);
        } else {
            auto* download = pushButton("Download");
            download->setFont(ui::font(TextStyle::caption));
            download->setToolTip("Fast HTTPS download");
            CatalogModel copy = *model;
            connect(download, &QPushButton::clicked, this, [this, copy] { viewModel_->fastDownload(copy); });
            row->addWidget(download);
        }
        layout->addLayout(row);
    }
    if (vm.downloadError() && vm.downloadErrorModelId() == id) layout->addWidget(downloadErrorLabel(*vm.downloadError()));
    return card;
}

QLabel* SettingsWindow::downloadErrorLabel(const std::string& error) {
    auto* l = errorCaption(error);
    l->setObjectName("downloadError");
    l->setMaximumHeight(l->fontMetrics().lineSpacing() * 3 + 2);
    return l;
}

void SettingsWindow::modelPage(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(title_ = pageTitleLabel("Local Model"));
    auto* status = newRow(6);
    status->addWidget(label("Status:", TextStyle::callout, true));
    auto* statusText = label(vm.statusText(), TextStyle::callout);
    statusText->setObjectName("statusText");
    statusLabel_ = statusText;
    status->addWidget(statusText, 1);
    if (!vm.totalDiskText().empty()) status->addWidget(label(vm.totalDiskText(), TextStyle::callout, true));
    auto* folder = new QPushButton(QIcon::fromTheme("folder"), "Models Folder");
    folder->setToolTip("Open the folder where models are downloaded");
    connect(folder, &QPushButton::clicked, this, [this] { viewModel_->revealModelsFolder(); });
    status->addWidget(folder);
    column->addLayout(status);
    column->addWidget(divider());

    auto* cards = new QVBoxLayout;
    cards->setSpacing(14);
    cards->setContentsMargins(0, 4, 0, 4);
    for (const auto& model : vm.catalog())
        cards->addWidget(modelCard(model.repoId, &model));
    if (!vm.extraModels().empty()) {
        cards->addWidget(label("Downloaded by you", TextStyle::headline));
        cards->addWidget(
            caption("Found in your models folder. Not vetted for autocomplete quality or speed."));
        for (const auto& id : vm.extraModels())
            cards->addWidget(modelCard(id, nullptr));
    }
    column->addLayout(cards);
    column->addWidget(divider());
    column->addWidget(label("Custom model", TextStyle::headline));
    column->addWidget(caption("Any MLX-format Hugging Face repo id."));
    column->addLayout(fieldWithButton(
        this, editing_, vm.customId(), "mlx-community/\u2026", "Use",
        [this](std::string text) { viewModel_->setCustomId(std::move(text)); },
        [this](const std::string&) { return viewModel_->canUseCustom(); }, [this] { viewModel_->useCustom(); }));
    if (auto error = vm.customIdError())
        column->addWidget(errorCaption(*error));
    // A failed download of a model without a card here (a custom one) is reported under the field
    // it was asked for from; a card's own failure is in that card.
    if (auto error = vm.downloadError()) {
        const auto& failed = vm.downloadErrorModelId();
        const bool inACard =
            failed && (std::any_of(vm.catalog().begin(), vm.catalog().end(),
                                   [&](const CatalogModel& m) { return m.repoId == *failed; }) ||
                       std::find(vm.extraModels().begin(), vm.extraModels().end(), *failed) !=
                           vm.extraModels().end());
        if (!inACard) column->addWidget(downloadErrorLabel(*error));
    }
    column->addWidget(caption(
        "Third-party models are governed by their own licenses. You are responsible for complying with "
        "the license of any model you download."));
    column->addWidget(caption(
        "\u201cDownload\u201d fetches the model over HTTPS now. Or just \u201cUse\u201d a model to download "
        "it on first use."));
    if (vm.activeModelIsBase()) {
        QVBoxLayout* inner = nullptr;
        auto* frame = box(inner, 12);
        inner->addWidget(label("Base model \u2014 Velmarin\u2019s default", TextStyle::headline));
        inner->addWidget(caption(
            "The default completes your text directly instead of following a chat template: fewer "
            "suggestions, but more often right. It cannot follow written rules, so Custom instructions "
            "uses example sentences for it to imitate instead. Grammar checking still requires a "
            "compatible instruction-tuned model (usually marked -it, -instruct or -chat) from the "
            "custom-model field above."));
        column->addWidget(frame);
    }
    modelTuningSection(column);
}

void SettingsWindow::modelTuningSection(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(divider());
    column->addWidget(label("Fine-tuning this model", TextStyle::headline));
    column->addWidget(caption(
        vm.activeModelIsCustom()
            ? "Velmarin measures its built-in models so suggestions appear only when the model is confident "
              "enough. It "
              "hasn\u2019t measured this custom one, so these three values are copied from a similar "
              "built-in model as a "
              "starting point \u2014 they may need adjusting. If suggestions feel too rare, lower them; if "
              "they\u2019re "
              "noisy or often wrong, raise them."
            : "These are the values Velmarin measured for this model, so suggestions appear only when "
              "it\u2019s confident "
              "enough. Adjust them if you\u2019d like it chattier (lower) or quieter and surer (higher)."));
    for (auto length : allCompletionLengths) {
        auto* row = newRow(10);
        auto* name = label(std::string(displayName(length)), TextStyle::body);
        name->setMinimumWidth(64);
        row->addWidget(name);
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setRange(0, 1000);
        float value = vm.modelThresholds().value(length);
        slider->setValue(static_cast<int>(std::lround(value * 1000)));
        auto* field = new QLineEdit(qs(ModelSettingsViewModel::formatThreshold(value)));
        field->setFixedWidth(56);
        field->setAlignment(Qt::AlignRight);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(ui::font(TextStyle::caption).pointSizeF());
        field->setFont(mono);
        connect(slider, &QSlider::valueChanged, this, [this, length, field](int v) {
            // Written for the model active at this moment (the view model reads it at the call).
            editing_ = true;
            viewModel_->setModelConfidenceValue(length, v / 1000.0);
            editing_ = false;
            field->setText(
                qs(ModelSettingsViewModel::formatThreshold(viewModel_->modelThresholds().value(length))));
        });
        connect(field, &QLineEdit::editingFinished, this, [this, length, field, slider] {
            if (auto parsed = ModelSettingsViewModel::parseThreshold(str(field->text()))) {
                viewModel_->setModelConfidence(length, *parsed);
            } else {
                field->setText(
                    qs(ModelSettingsViewModel::formatThreshold(viewModel_->modelThresholds().value(length))));
            }
            (void)slider;
        });
        row->addWidget(slider, 1);
        row->addWidget(field);
        column->addLayout(row);
    }
    auto* resetRow = newRow(8);
    auto* reset = pushButton("Reset to defaults");
    connect(reset, &QPushButton::clicked, this, [this] { viewModel_->resetModelConfidence(); });
    resetRow->addWidget(reset);
    resetRow->addStretch(1);
    column->addLayout(resetRow);
    auto* more = new QToolButton;
    more->setText("How these settings work");
    more->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    more->setArrowType(tuningExpanded_ ? Qt::DownArrow : Qt::RightArrow);
    more->setAutoRaise(true);
    more->setFont(ui::font(TextStyle::caption));
    connect(more, &QToolButton::clicked, this, [this] {
        tuningExpanded_ = !tuningExpanded_;
        scheduleRebuild();
    });
    column->addWidget(more);
    if (tuningExpanded_) {
        column->addWidget(caption(
            "Each suggestion length is really a confidence setting. A higher value means Velmarin shows "
            "only words the model is very sure of \u2014 fewer suggestions, shorter, but more often what "
            "you meant. A lower value lets it run further and guess more \u2014 longer suggestions, more "
            "of them wrong."));
        column->addWidget(caption(
            "Short usually wants the highest value (a couple of sure words), Long the lowest (let it "
            "stretch, and accept the risk). The default base model ships loose \u2014 0.03 at every "
            "length \u2014 so suggestions appear readily; raise the values if they feel noisy or often "
            "wrong."));
        column->addWidget(caption(
            "Changes apply as you type \u2014 no reload. If it feels wrong in both directions at once, the "
            "model may simply not suit autocomplete."));
    }
}

// --- Snippets ------------------------------------------------------------------------------------

QWidget* SettingsWindow::snippetsPage() {
    auto& vm = *viewModel_;
    auto* page = new QWidget;
    auto* column = newColumn(page);
    column->addWidget(title_ = pageTitleLabel("Snippets"));
    column->addWidget(caption(
        "Type a trigger anywhere and its expansion appears as a suggestion \u2014 press Tab to replace "
        "the trigger. Placeholders: {date}, {time}, {clipboard}."));
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* listContent = new QWidget;
    auto* list = newColumn(listContent, 8, 0);
    if (vm.snippetList().empty()) {
        auto* empty =
            label("No snippets yet \u2014 add one below, e.g. \u201c;addr\u201d \u2192 your address.",
                  TextStyle::callout, true, true);
        empty->setContentsMargins(0, 8, 0, 0);
        list->addWidget(empty);
    }
    for (const auto& snippet : vm.snippetList()) {
        auto* row = new QFrame;
        row->setObjectName("snippetRow");
        row->setStyleSheet("QFrame#snippetRow { background: rgba(128,128,128,15); border-radius: 6px; }");
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(8, 8, 8, 8);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setBold(true);
        auto* trigger = label(snippet.trigger, TextStyle::body);
        trigger->setFont(mono);
        trigger->setFixedWidth(110);
        trigger->setWordWrap(true);
        h->addWidget(trigger, 0, Qt::AlignTop);
        auto* expansion = label(snippet.expansion, TextStyle::body, true, true);
        expansion->setMaximumHeight(expansion->fontMetrics().lineSpacing() * 3 + 2);
        h->addWidget(expansion, 1, Qt::AlignTop);
        auto* trash = new QToolButton;
        trash->setIcon(QIcon::fromTheme("edit-delete"));
        if (trash->icon().isNull()) trash->setText("Delete");
        trash->setToolTip("Delete this snippet");
        trash->setAutoRaise(true);
        Uuid id = snippet.id;
        connect(trash, &QToolButton::clicked, this, [this, id] { viewModel_->deleteSnippet(id); });
        h->addWidget(trash, 0, Qt::AlignTop);
        list->addWidget(row);
    }
    list->addStretch(1);
    scroll->setWidget(listContent);
    column->addWidget(scroll, 1);
    column->addWidget(divider());
    column->addWidget(label("New snippet", TextStyle::headline));
    auto* trigger = new QLineEdit(qs(vm.newTrigger()));
    trigger->setPlaceholderText("Trigger (e.g. ;addr)");
    trigger->setFixedWidth(220);
    column->addWidget(trigger);
    auto* expansion = new QPlainTextEdit(qs(vm.newExpansion()));
    expansion->setFixedHeight(80);
    expansion->setTabChangesFocus(true);
    column->addWidget(expansion);
    auto* row = newRow(8);
    if (auto error = vm.snippetSaveError()) {
        auto* l = errorCaption(*error);
        row->addWidget(l, 1);
    } else {
        row->addStretch(1);
    }
    auto* add = pushButton("Add Snippet");
    add->setDefault(true);
    add->setEnabled(vm.canAddSnippet());
    connect(trigger, &QLineEdit::textEdited, this, [this, add](const QString& text) {
        editing_ = true;
        viewModel_->setNewTrigger(str(text));
        editing_ = false;
        add->setEnabled(viewModel_->canAddSnippet());
    });
    connect(trigger, &QLineEdit::returnPressed, this, [this] { viewModel_->addSnippet(); });
    connect(expansion, &QPlainTextEdit::textChanged, this, [this, expansion] {
        editing_ = true;
        viewModel_->setNewExpansion(str(expansion->toPlainText()));
        editing_ = false;
    });
    connect(add, &QPushButton::clicked, this, [this] { viewModel_->addSnippet(); });
    row->addWidget(add);
    column->addLayout(row);
    scroll_ = nullptr;
    return page;
}

// --- Advanced ------------------------------------------------------------------------------------

void SettingsWindow::advancedPage(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->setSpacing(18);
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(title_ = pageTitleLabel("Advanced"));
    header->addWidget(caption(
        "Settings you don't need to touch. Velmarin works as it is \u2014 these change how it works if "
        "you want something different. Each one says what it costs you."));
    column->addLayout(header);

    auto* prompt = new QVBoxLayout;
    prompt->setSpacing(6);
    prompt->addWidget(label("How the model is asked", TextStyle::headline));
    prompt->addWidget(caption(
        "The same model can be asked for a completion in more than one way, and the way it is asked "
        "changes what comes back. Automatic uses Raw text for a base model. For an instruction-tuned "
        "model it uses Conversation for Short and Medium suggestions, and Continuation for Long. Leave "
        "it on Automatic unless you are experimenting."));
    auto* pickerRow = newRow(8);
    pickerRow->addWidget(label("Prompt style", TextStyle::body));
    auto* combo = new QComboBox;
    combo->setMaximumWidth(320);
    combo->addItem(qs("Automatic (" + vm.automaticPromptStyleName() + ")"), QString());
    combo->insertSeparator(1);
    for (const auto& option : ModelSettingsViewModel::promptStyleOptions())
        combo->addItem(qs(option.name), qs(option.id));
    combo->setCurrentIndex(combo->findData(qs(vm.promptStyleOverride())));
    connect(combo, &QComboBox::activated, this,
            [this, combo](int idx) { viewModel_->setPromptStyle(str(combo->itemData(idx).toString())); });
    pickerRow->addWidget(combo);
    pickerRow->addStretch(1);
    prompt->addLayout(pickerRow);
    QVBoxLayout* inner = nullptr;
    auto* descriptions = box(inner, 12);
    inner->setSpacing(8);
    for (const auto& option : ModelSettingsViewModel::promptStyleOptions()) {
        auto* entry = new QVBoxLayout;
        entry->setSpacing(2);
        auto* name = label(option.name, TextStyle::caption);
        QFont f = name->font();
        f.setBold(true);
        name->setFont(f);
        entry->addWidget(name);
        entry->addWidget(caption(option.detail));
        inner->addLayout(entry);
    }
    prompt->addWidget(descriptions);
    prompt->addWidget(footnote(
        "Changing this takes effect on your next suggestion. The model stays loaded \u2014 only the way "
        "it is asked changes \u2014 so there is nothing to download and nothing to wait for."));
    column->addLayout(prompt);
    column->addWidget(divider());
    grammarSection(column);
}

void SettingsWindow::grammarSection(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    auto* section = new QVBoxLayout;
    section->setSpacing(6);
    bool supported = vm.activeModelSupportsGrammar();
    auto* grammarToggle =
        toggle("Grammar checking", vm.grammarEnabled(), [this](bool on) { viewModel_->setGrammar(on); });
    grammarToggle->setEnabled(supported);
    section->addWidget(grammarToggle);
    if (!supported) {
        section->addWidget(caption(
            "Not available with the base model \u2014 proofreading follows written instructions, which a "
            "base model can\u2019t do. Add a compatible instruction-tuned model in the Model tab\u2019s "
            "custom-model field to use grammar checking."));
        column->addLayout(section);
        return;
    }
    section->addWidget(
        caption("Off unless you turn it on. Underlines grammar and spelling mistakes as you type \u2014 red "
                "for spelling, blue for grammar \u2014 and fixes them with the shortcut below or by "
                "right-clicking an underline."));
    section->addWidget(caption(
        "It proofreads with the model you already have loaded, so switching it on downloads nothing and "
        "uses no extra memory. It catches everyday mistakes reliably; it can still miss one, and now "
        "and then it tidies a sentence that was already fine \u2014 every fix is shown before it is "
        "applied."));
    section->addWidget(caption(
        "Underlines and the right-click menu need the app to say where each word is on screen. Most GTK "
        "and Qt apps and Firefox do. Some Electron and Chromium fields do not; in those fields visual "
        "indicators may be unavailable, although the shortcut may still work when Velmarin can read and "
        "edit the text."));
    if (vm.grammarEnabled()) {
        auto* pickerRow = newRow(8);
        pickerRow->addWidget(label("Proofread with", TextStyle::body));
        auto* combo = new QComboBox;
        combo->setMaximumWidth(320);
        for (const auto& option : vm.grammarModelOptions())
            combo->addItem(qs(option.name), qs(option.id));
        combo->setCurrentIndex(combo->findData(qs(vm.grammarModelOverride())));
        connect(combo, &QComboBox::activated, this, [this, combo](int idx) {
            viewModel_->setGrammarModel(str(combo->itemData(idx).toString()));
        });
        pickerRow->addWidget(combo);
        pickerRow->addStretch(1);
        section->addLayout(pickerRow);
        if (vm.grammarModelOverride().empty()) {
            section->addWidget(caption(
                "Grammar uses whatever model you picked in the Model tab, and follows it if you change it. "
                "Nothing to download, no extra memory, and corrections come back about twice as fast as "
                "they would from a second model."));
        } else {
            QVBoxLayout* inner = nullptr;
            auto* info = box(inner, 10);
            inner->addWidget(caption(
                "A second model is loaded alongside your autocomplete one and stays in memory while grammar "
                "is on \u2014 Gemma 4 E4B is a 6.6 GB download and about 6.5 GB of memory on top of what "
                "Velmarin already uses. Each correction takes roughly twice as long. Measured over 57 faulty "
                "sentences in English and Polish, it fixed three that the shared model did not: a comma "
                "splice, a \u201cbetween you and I\u201d, and two contractions the shared model spelled out "
                "in full. If your computer has memory to spare and you want those three, this is the "
                "setting for it."));
            section->addWidget(info);
            if (!vm.canRunASecondModel())
                section->addWidget(caption(
                    "This computer doesn't have the memory for two models, so grammar shares your "
                    "autocomplete model anyway. The choice above is remembered in case you move to one "
                    "that does."));
        }
        section->addLayout(fieldWithButton(
            this, editing_, vm.customGrammarId(), "Or a custom model: mlx-community/\u2026", "Use",
            [this](std::string text) { viewModel_->setCustomGrammarId(std::move(text)); },
            [this](const std::string&) { return viewModel_->canUseCustomGrammarModel(); },
            [this] { viewModel_->useCustomGrammarModel(); }));
        if (auto error = vm.customGrammarIdError())
            section->addWidget(errorCaption(*error));
        section->addWidget(footnote(
            "Any MLX-format Hugging Face repo id. Velmarin has not measured it for proofreading, and "
            "third-party models are governed by their own licences."));
        auto* shortcuts = newRow(16);
        auto addRecorder = [&](const char* text, KeyBinding current, KeyBinding other, bool nearest) {
            auto* group = newRow(6);
            group->addWidget(label(text, TextStyle::caption));
            auto* recorder = new RecorderButton(current, other, [this, nearest](KeyBinding b) {
                if (nearest)
                    viewModel_->setGrammarFixNearest(b);
                else
                    viewModel_->setGrammarFixAll(b);
            });
            recorder->setObjectName(nearest ? "fixNearestRecorder" : "fixAllRecorder");
            recorder->setFixedSize(84, 24);
            group->addWidget(recorder);
            shortcuts->addLayout(group);
        };
        addRecorder("Fix nearest error", vm.grammarFixNearest(), vm.grammarFixAll(), true);
        addRecorder("Fix all errors", vm.grammarFixAll(), vm.grammarFixNearest(), false);
        shortcuts->addStretch(1);
        section->addLayout(shortcuts);
        section->addWidget(footnote(
            "A fix shortcut needs Ctrl, Alt or Super, so it never swallows ordinary typing, and the two "
            "actions need different keys."));
    }
    column->addLayout(section);
}

// --- Review sheet and alerts ---------------------------------------------------------------------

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

void SettingsWindow::showReviewSheet() {
    auto model = viewModel_;
    modalOpen_ = true;
    QDialog sheet(this);
    sheet.setWindowTitle("Personalization Data");
    sheet.setFixedSize(620, 480);
    auto* column = newColumn(&sheet);
    QWidget* listHost = nullptr;
    QLabel* count = nullptr;
    QPushButton* exportButton = nullptr;

    std::function<void()> fill;
    auto* header = newRow(8);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(label("Personalization Data", TextStyle::title2));
    titles->addWidget(caption("A read-only view of the writing Velmarin has learned on this computer."));
    header->addLayout(titles, 1);
    count = label("", TextStyle::callout, true);
    header->addWidget(count, 0, Qt::AlignTop);
    column->addLayout(header);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll, 1);
    column->addWidget(footnote(
        "Exports contain learned sentences and understandable evidence only. Internal ranking data and "
        "rejected suggestion text are excluded."));
    auto* buttons = newRow(8);
    exportButton = pushButton("Export My Data\u2026");
    auto* done = pushButton("Done");
    done->setDefault(true);
    buttons->addWidget(exportButton);
    buttons->addStretch(1);
    buttons->addWidget(done);
    column->addLayout(buttons);
    connect(done, &QPushButton::clicked, &sheet, &QDialog::accept);
    connect(exportButton, &QPushButton::clicked, &sheet, [model] { model->exportPersonalizationData(); });

    fill = [&, model] {
        const auto& entries = model->personalizationReviewEntries();
        count->setText(qs(std::to_string(entries.size()) + " sentences"));
        exportButton->setEnabled(!entries.empty());
        listHost = new QWidget;
        auto* list = newColumn(listHost, 8, 4);
        if (entries.empty()) {
            auto* empty = label("No Learned Writing", TextStyle::headline);
            empty->setAlignment(Qt::AlignCenter);
            list->addStretch(1);
            list->addWidget(empty);
            auto* more = caption("Finished sentences will appear here after Velmarin learns them.");
            more->setAlignment(Qt::AlignCenter);
            list->addWidget(more);
            list->addStretch(1);
        }
        for (const auto& entry : entries) {
            auto* row = newRow(8);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(6);
            auto* disclose = new QToolButton;
            disclose->setArrowType(Qt::RightArrow);
            disclose->setAutoRaise(true);
            auto* textLabel = label(entry.text, TextStyle::body, false, true);
            textLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
            textLabel->setMaximumHeight(textLabel->fontMetrics().lineSpacing() * 3 + 2);
            auto* top = newRow(4);
            top->addWidget(disclose, 0, Qt::AlignTop);
            top->addWidget(textLabel, 1);
            texts->addLayout(top);
            auto* evidence = new QWidget;
            auto* grid = new QGridLayout(evidence);
            grid->setContentsMargins(24, 6, 0, 0);
            int r = 0;
            for (const auto& [name, value] : ModelSettingsViewModel::evidence(entry)) {
                auto* n = label(name, TextStyle::caption, true);
                n->setFixedWidth(80);
                auto* v = label(value, TextStyle::caption, false, true);
                v->setTextInteractionFlags(Qt::TextSelectableByMouse);
                grid->addWidget(n, r, 0, Qt::AlignTop);
                grid->addWidget(v, r, 1);
                ++r;
            }
            evidence->hide();
            texts->addWidget(evidence);
            connect(disclose, &QToolButton::clicked, evidence, [disclose, evidence] {
                evidence->setVisible(!evidence->isVisible());
                disclose->setArrowType(evidence->isVisible() ? Qt::DownArrow : Qt::RightArrow);
            });
            row->addLayout(texts, 1);
            auto* trash = new QToolButton;
            trash->setIcon(QIcon::fromTheme("edit-delete"));
            if (trash->icon().isNull()) trash->setText("Delete");
            trash->setToolTip("Delete this learned sentence");
            trash->setAutoRaise(true);
            std::string id = entry.id();
            connect(trash, &QToolButton::clicked, &sheet, [&sheet, model, id, &fill] {
                QMessageBox confirm(QMessageBox::Question, QString(), QString(), QMessageBox::NoButton, &sheet);
                widgets::setAlertTexts(confirm, "Delete This Learned Sentence?",
                                       "It will stop influencing suggestions immediately. Recoverable "
                                       "migration backups are not changed.");
                auto* del = confirm.addButton("Delete", QMessageBox::DestructiveRole);
                confirm.addButton("Cancel", QMessageBox::RejectRole);
                confirm.exec();
                if (confirm.clickedButton() != del) return;
                model->deletePersonalizationEntry(id);
                if (auto error = model->personalizationDeletionError()) {
                    showFailure(&sheet, "Couldn\u2019t Delete Learned Sentence", *error);
                    model->dismissDeletionError();
                }
                QTimer::singleShot(0, &sheet, [&fill] { fill(); });
            });
            row->addWidget(trash, 0, Qt::AlignTop);
            list->addLayout(row);
        }
        list->addStretch(1);
        scroll->setWidget(listHost); // deletes the previous list
    };
    fill();
    connect(exportButton, &QPushButton::clicked, &sheet, [&sheet, model] {
        if (auto error = model->personalizationExportError()) {
            showFailure(&sheet, "Couldn\u2019t Export Personalization Data", *error);
            model->dismissExportError();
        }
    });
    sheet.exec();
    modalOpen_ = false;
    if (viewModel_ == model) model->setShowsPersonalizationReview(false);
}

// --- Rendering and the snapshot mode ---------------------------------------------------------------

QImage SettingsWindow::renderContent(qreal scale) {
    QImage image(QSize(contentWidth, contentHeight) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(palette().color(QPalette::Window));
    QPainter painter(&image);
    render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    painter.end();
    return image;
}

SettingsSnapshotRequest SettingsSnapshotRequest::parse(const std::vector<std::string>& args) {
    SettingsSnapshotRequest request;
    bool havePath = false, haveTab = false;
    for (const auto& arg : args) {
        if (!arg.empty() && arg[0] == '-') break;
        bool png = arg.size() >= 4 && arg.compare(arg.size() - 4, 4, ".png") == 0;
        if (png && !havePath) {
            request.output = arg;
            havePath = true;
        } else if (!png && !haveTab) {
            haveTab = true;
            if (auto tab = settingsTabNamed(arg)) request.tab = *tab;
        }
    }
    return request;
}

bool renderSettingsSnapshot(const std::shared_ptr<ModelSettingsViewModel>& viewModel, SettingsTab tab,
                            const std::filesystem::path& output,
                            const std::function<void(SettingsWindow&, const QImage&)>& inspect) {
    if (!QApplication::instance() || !viewModel) return false;
    viewModel->showGrammarEnabledWithoutStoring(true);
    viewModel->setSelectedTab(tab);
    SettingsWindow window;
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.setViewModel(viewModel);
    window.QWidget::show();
    window.rebuildNow();
    // Let the scroll areas settle (a scroll bar that appears narrows the page once more).
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    QImage image = window.renderContent(2.0);
    if (inspect) inspect(window, image);
    window.setViewModel(nullptr);
    window.hide();
    if (image.isNull()) return false;

    // The same checks and the same write as every other output file.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty()) return false;
    bool ok = true;
    try {
        writeOutputFile(output, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    } catch (const FileError& e) {
        clog(std::string("settings snapshot: ") + e.what());
        ok = false;
    }
    return ok;
}

} // namespace corvel
