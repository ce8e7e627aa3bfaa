// The Model page: the status line, a card per model with its download, the custom model field
// and the fine-tuning of the active model's confidence values.
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvel {

using namespace ui;

namespace {
// Ids, folders and failure texts can be one long run without a space: they wrap, never widen the page.
QLabel* breaking(QLabel* l) {
    l->setText(breakable(l->text()));
    return l;
}
} // namespace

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
        texts->addWidget(breaking(label(model->repoId, TextStyle::caption2, true, true)));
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
            breaking(label(ModelSettingsViewModel::extraModelName(id), TextStyle::subheadline, false, true)));
        std::string line = "Downloaded by you";
        if (state.onDisk()) line += " \u00b7 " + ModelSettingsViewModel::formatBytes(state.bytes);
        if (state.kind == Kind::incomplete) line += " \u00b7 incomplete";
        texts->addWidget(label(line, TextStyle::caption, true, true));
        texts->addWidget(breaking(label(id, TextStyle::caption2, true, true)));
    }
    if (state.kind == Kind::incomplete) {
        // What "Use" would fail on, named before the user tries.
        std::string missing = "Missing: ";
        for (size_t i = 0; i < state.missing.size(); ++i) missing += (i ? ", " : "") + state.missing[i];
        auto* note = breaking(errorCaption(missing));
        note->setObjectName("missingFiles");
        texts->addWidget(note);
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
        downloadProgress(layout, id, state.fraction);
    } else {
        auto* row = newRow(8);
        row->addStretch(1);
        // A catalog model not on disk, or with files missing, can be fetched; what is on disk
        // (and every model the user put there) can be removed.
        if (model && state.kind != Kind::downloaded) {
            auto* download = pushButton("Download");
            download->setFont(ui::font(TextStyle::caption));
            download->setToolTip(state.kind == Kind::incomplete ? "Fetch the missing files over HTTPS"
                                                                : "Fast HTTPS download");
            CatalogModel copy = *model;
            connect(download, &QPushButton::clicked, this, [this, copy] { viewModel_->fastDownload(copy); });
            row->addWidget(download);
        }
        if (state.onDisk() || !model) {
            auto* del = pushButton("Delete");
            del->setFont(ui::font(TextStyle::caption));
            del->setEnabled(!active);
            del->setToolTip(active ? "Can't delete the active model" : "Remove from disk");
            connect(del, &QPushButton::clicked, this, [this, id] { viewModel_->deleteModel(id); });
            row->addWidget(del);
        }
        layout->addLayout(row);
    }
    if (vm.downloadError() && vm.downloadErrorModelId() == id) layout->addWidget(downloadErrorLabel(*vm.downloadError()));
    return card;
}

QLabel* SettingsWindow::downloadErrorLabel(const std::string& error) {
    auto* l = breaking(errorCaption(error));
    l->setObjectName("downloadError");
    l->setMaximumHeight(l->fontMetrics().lineSpacing() * 3 + 2);
    return l;
}

// A download's bar, its share in words and its Cancel button, kept so progress can move them.
void SettingsWindow::downloadProgress(QBoxLayout* layout, const std::string& id, double fraction) {
    auto* bar = new QProgressBar;
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(fraction * 1000));
    bar->setTextVisible(false);
    layout->addWidget(bar);
    auto* row = newRow(8);
    char percent[48];
    std::snprintf(percent, sizeof percent, "Downloading\u2026 %.0f%%", fraction * 100);
    auto* percentLabel = label(percent, TextStyle::caption2, true);
    percentLabel->setMinimumWidth(percentLabel->fontMetrics().horizontalAdvance(qs("Downloading\u2026 100%")));
    row->addWidget(percentLabel);
    progress_[id] = {bar, percentLabel};
    row->addStretch(1);
    auto* cancel = pushButton("Cancel");
    cancel->setFont(ui::font(TextStyle::caption));
    connect(cancel, &QPushButton::clicked, this, [this, id] { viewModel_->cancelDownload(id); });
    row->addWidget(cancel);
    layout->addLayout(row);
}

void SettingsWindow::modelPage(QVBoxLayout* column) {
    auto& vm = *viewModel_;
    column->addWidget(title_ = pageTitleLabel("Local Model"));
    auto* status = newRow(6);
    status->addWidget(label("Status:", TextStyle::callout, true), 0, Qt::AlignTop);
    // A long status (a failed load, a long model id) wraps in its own space; the buttons beside it
    // keep theirs.
    auto* statusText = breaking(label(vm.statusText(), TextStyle::callout, false, true));
    statusText->setObjectName("statusText");
    statusLabel_ = statusText;
    status->addWidget(statusText, 1);
    if (!vm.totalDiskText().empty()) status->addWidget(label(vm.totalDiskText(), TextStyle::callout, true), 0, Qt::AlignTop);
    auto* folder = new QPushButton(QIcon::fromTheme("folder"), "Models Folder");
    folder->setToolTip("Open the folder where models are downloaded");
    connect(folder, &QPushButton::clicked, this, [this] { viewModel_->revealModelsFolder(); });
    status->addWidget(folder, 0, Qt::AlignTop);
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
        column->addWidget(breaking(errorCaption(*error)));
    if (const auto& pending = vm.pendingCustomId()) {
        // Fetched before it is used: the model that works now stays active meanwhile.
        const std::string id = *pending;
        column->addWidget(breaking(caption("Getting " + id + " ready. The current model stays active until it is.")));
        const auto state = vm.diskState(id);
        downloadProgress(column, id,
                         state.kind == ModelSettingsViewModel::DiskState::Kind::downloading ? state.fraction : 0);
    }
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

} // namespace corvel
