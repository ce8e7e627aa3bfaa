// The settings view model's advanced settings: the prompt style, and grammar checking with its
// model and fix shortcuts.
#include "Settings/ModelSettingsViewModel.hpp"

#include "ModelManager/ModelProfile.hpp"
#include "ViewModelText.hpp"

#include <algorithm>

namespace corvel {

// --- Advanced --------------------------------------------------------------------------------

const std::vector<ModelSettingsViewModel::PromptStyleOption>& ModelSettingsViewModel::promptStyleOptions() {
    static const std::vector<PromptStyleOption> options{
        {"chat", "Conversation",
         "For instruction-tuned models, Velmarin asks for a continuation and the model answers. Reliable in "
         "the "
         "mode those checkpoints were trained for \u2014 but a model trained to answer sometimes answers, so "
         "a "
         "question you are typing can come back replied to rather than finished."},
        {"assistantPrefill", "Continuation",
         "Your text is handed to the model as the opening of its own sentence, so it carries on writing "
         "rather "
         "than replying. Better in the middle of a word and it stops answering your questions, but at the "
         "start "
         "of a new word it often offers only one word where Conversation offers a phrase."},
        {"rawContinuation", "Raw text",
         "No instructions at all \u2014 just your text. Only sensible for a base model (one whose name has "
         "no -it, "
         "-instruct or -chat in it). Instruction-tuned models repeat themselves in loops here."},
    };
    return options;
}

void ModelSettingsViewModel::setPromptStyle(const std::string& id) {
    assign(promptStyleOverride_, id);
    config_.setPromptStyleOverride(id.empty() ? std::nullopt : std::optional<std::string>(id));
}

std::string ModelSettingsViewModel::automaticPromptStyleName() const {
    auto style = ModelCatalog::promptStyle(activeModelId_, std::nullopt, completionLength_);
    std::string raw(toString(style));
    for (const auto& option : promptStyleOptions())
        if (option.id == raw) return option.name;
    return raw;
}

void ModelSettingsViewModel::setGrammar(bool on) {
    bool old = grammarEnabled_;
    assign(grammarEnabled_, on);
    config_.setGrammarEnabled(on);
    if (on && !old && services_.prompts) services_.prompts->showGrammarNotice();
}

void ModelSettingsViewModel::setGrammarModel(const std::string& id) {
    std::string trimmed = trimSpacesAndTabs(id);
    // Only grammar-capable models proofread; the picker offers no others.
    if (!trimmed.empty() && !ModelProfile::resolve(trimmed, std::nullopt).grammarCapable) return;
    assign(grammarModelOverride_, trimmed);
    config_.setGrammarModelOverride(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
}

bool ModelSettingsViewModel::canUseCustomGrammarModel() const {
    return !trimSpacesAndTabs(customGrammarId_).empty();
}

void ModelSettingsViewModel::useCustomGrammarModel() {
    std::string id = trimSpacesAndTabs(customGrammarId_);
    if (id.empty()) return;
    if (!ModelCacheManager::isValidRepositoryId(id)) {
        assign(customGrammarIdError_, std::optional<std::string>(ModelDownloadError::badRepoId(id).what()));
        return;
    }
    if (!ModelProfile::resolve(id, std::nullopt).grammarCapable) {
        assign(
            customGrammarIdError_,
            std::optional<std::string>("\u201c" + id +
                                       "\u201d looks like a base model, which can\u2019t follow proofreading "
                                       "instructions. Choose an instruction-tuned model."));
        return;
    }
    assign(customGrammarIdError_, std::nullopt);
    setGrammarModel(id);
    assign(customGrammarId_, std::string());
}

std::vector<ModelSettingsViewModel::GrammarModelOption> ModelSettingsViewModel::grammarModelOptions() const {
    std::vector<GrammarModelOption> options{{"", "Same model as autocomplete"}};
    auto capable = [](const std::string& id) {
        return ModelProfile::resolve(id, std::nullopt).grammarCapable;
    };
    std::vector<CatalogModel> candidates = catalog_;
    for (const auto& m : ModelCatalog::instructionTunedModels())
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const CatalogModel& c) { return c.repoId == m.repoId; }))
            candidates.push_back(m);
    for (const auto& m : candidates)
        if (capable(m.repoId)) options.push_back({m.repoId, m.displayName});
    if (!grammarModelOverride_.empty() &&
        std::none_of(options.begin(), options.end(),
                     [&](const GrammarModelOption& o) { return o.id == grammarModelOverride_; }))
        options.push_back({grammarModelOverride_, grammarModelOverride_});
    return options;
}

bool ModelSettingsViewModel::activeModelSupportsGrammar() const {
    return ModelProfile::resolve(activeModelId_, std::nullopt).grammarCapable;
}

bool ModelSettingsViewModel::setGrammarFixNearest(const KeyBinding& binding) {
    if ((binding.modifiers & (KeyBinding::control | KeyBinding::option | KeyBinding::command)) == 0)
        return false;
    if (!binding.isValid() || binding == grammarFixAll_) return false;
    assign(grammarFixNearest_, binding);
    config_.setGrammarFixNearestShortcut(binding);
    return true;
}

bool ModelSettingsViewModel::setGrammarFixAll(const KeyBinding& binding) {
    if ((binding.modifiers & (KeyBinding::control | KeyBinding::option | KeyBinding::command)) == 0)
        return false;
    if (!binding.isValid() || binding == grammarFixNearest_) return false;
    assign(grammarFixAll_, binding);
    config_.setGrammarFixAllShortcut(binding);
    return true;
}

} // namespace corvel
