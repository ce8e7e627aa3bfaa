// The settings view model's snippets: adding and deleting.
#include "Settings/ModelSettingsViewModel.hpp"

#include "Support/Text.hpp"
#include "ViewModelText.hpp"

#include <algorithm>
#include <cctype>

namespace corvel {

// --- Snippets --------------------------------------------------------------------------------

bool ModelSettingsViewModel::canAddSnippet() const {
    return !trimSpacesAndTabs(newTrigger_).empty();
}

void ModelSettingsViewModel::addSnippet() {
    std::string trigger = text::trimmed(newTrigger_);
    if (trigger.empty() || !services_.snippetStore) return;
    if (std::any_of(trigger.begin(), trigger.end(), [](unsigned char c) { return std::isspace(c); })) {
        assign(snippetEntryError_,
               std::optional<std::string>("A trigger is one word, without spaces: it fires when the word before "
                                          "the cursor matches it."));
        return;
    }
    if (text::trimmed(newExpansion_).empty()) {
        assign(snippetEntryError_, std::optional<std::string>("Type the text the trigger expands to."));
        return;
    }
    assign(snippetEntryError_, std::nullopt);
    services_.snippetStore->add(Snippet{Uuid::random(), trigger, newExpansion_});
    snippetList_ = services_.snippetStore->snippets();
    notify();
    if (services_.snippetStore->lastSaveFailed())
        assign(snippetSaveError_,
               std::optional<std::string>(
                   "The snippet could not be saved to disk. It works until Velmarin quits."));
    else
        assign(snippetSaveError_, std::nullopt);
    assign(newTrigger_, std::string());
    assign(newExpansion_, std::string());
}

void ModelSettingsViewModel::deleteSnippet(const Uuid& id) {
    if (!services_.snippetStore) return;
    services_.snippetStore->remove(id);
    snippetList_ = services_.snippetStore->snippets();
    notify();
    if (services_.snippetStore->lastSaveFailed())
        assign(snippetSaveError_,
               std::optional<std::string>(
                   "The change could not be saved to disk. It lasts until Velmarin quits."));
    else
        assign(snippetSaveError_, std::nullopt);
}

} // namespace corvel
