// The Apps page: instructions everywhere and per app, the apps singled out, and the websites
// Velmarin is switched off on.
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvel {

using namespace ui;

namespace {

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

QPlainTextEdit* editor(const std::string& text, int height, std::function<void(std::string)> onChange) {
    auto* edit = new QPlainTextEdit;
    edit->setPlainText(qs(text));
    edit->setFixedHeight(height);
    edit->setTabChangesFocus(true);
    QObject::connect(edit, &QPlainTextEdit::textChanged, edit,
                     [edit, onChange] { onChange(str(edit->toPlainText())); });
    return edit;
}

} // namespace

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

} // namespace corvel
