// The Advanced page: how the model is asked, and grammar checking with its model and shortcuts.
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace corvel {

namespace {
// Space on each side of a shortcut recorder's title.
constexpr int recorderPadding = 12;
} // namespace

using namespace ui;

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
            // Room around the longest title it shows, as on any push button.
            const QFontMetrics metrics(recorder->font());
            const int widest = std::max({metrics.horizontalAdvance(recorder->text()),
                                         metrics.horizontalAdvance(QString::fromUtf8("Press keys\u2026")),
                                         metrics.horizontalAdvance("Ctrl+Shift+G")});
            recorder->setFixedSize(std::max(84, widest + 2 * recorderPadding), 24);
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

} // namespace corvel
