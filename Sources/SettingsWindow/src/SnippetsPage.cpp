// The Snippets page: the list of snippets and the form that adds one.
#include "SettingsWindow/SettingsWindow.hpp"
#include "PlatformQt/WidgetSupport.hpp"

#include "Widgets.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvel {

using namespace ui;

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
    widgets::markScrollThumb(scroll);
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
    auto* triggerRow = newRow(8);
    triggerRow->addWidget(trigger);
    // Why Add refused the entry, beside the field that holds it.
    if (auto error = vm.snippetEntryError()) {
        auto* l = errorCaption(*error);
        l->setObjectName("snippetEntryError");
        triggerRow->addWidget(l, 1);
    } else {
        triggerRow->addStretch(1);
    }
    column->addLayout(triggerRow);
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

} // namespace corvel
