// The settings view model's snippets: adding and deleting.
#include "Settings/ModelSettingsViewModel.hpp"

#include "Support/Text.hpp"
#include "ViewModelText.hpp"

namespace corvel {

// --- Snippets --------------------------------------------------------------------------------

bool ModelSettingsViewModel::canAddSnippet() const {
    return !trimSpacesAndTabs(newTrigger_).empty();
}

void ModelSettingsViewModel::addSnippet() {
    std::string trigger = text::trimmed(newTrigger_);
    if (trigger.empty() || text::trimmed(newExpansion_).empty() || !services_.snippetStore) return;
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
