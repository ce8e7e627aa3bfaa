// The Performance page: suggestion speed and streaming.
#include "SettingsWindow/SettingsWindow.hpp"

#include "Widgets.hpp"

#include <QVBoxLayout>

#include <algorithm>

namespace corvel {

using namespace ui;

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

} // namespace corvel
