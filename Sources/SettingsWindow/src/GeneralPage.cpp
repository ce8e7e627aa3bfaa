// The General page: launch at login, suggestion length, spelling corrections, double-Tab, and
// the languages the user writes in.
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvel {

using namespace ui;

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

} // namespace corvel
