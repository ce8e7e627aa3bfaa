// Personalization's share of the prompt inputs.
#include "Personalization/PromptInputs.hpp"

namespace corvel::personalizationPrompt {

void fill(PromptBuilder::Instructions& instructions, const Personalizer& personalizer, const TextContext& context,
          const std::optional<std::string>& language, bool personalizationEnabled,
          bool websitePersonalizationEnabled) {
    instructions.personalization.clear();
    instructions.personalizationNextWords.clear();
    if (!personalizationEnabled || context.isSecure()) return;
    const std::optional<std::string> host = websitePersonalizationEnabled ? context.websiteHost() : std::nullopt;
    instructions.personalization =
        personalizer.snippets(context.prefix(), language, context.appBundleID(), host, snippetLimit);
    instructions.personalizationNextWords =
        personalizer.nextWordCandidates(context.prefix(), language, context.appBundleID(), host, nextWordLimit);
}

} // namespace corvel::personalizationPrompt
