// The Context awareness page (personalization, surrounding context, clipboard) and the review
// sheet of the learned data it opens.
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include "PlatformQt/WidgetSupport.hpp"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvel {

using namespace ui;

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
    widgets::markScrollThumb(scroll);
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
                if (!ui::confirmDestructive(confirm, "Delete")) return;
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

} // namespace corvel
