// What personalization adds to a suggestion request's prompt inputs: past sentences (with the
// names line) and next-word hints, under the user's two settings.
#pragma once

#include "CoreModel/TextContext.hpp"
#include "Personalization/Personalizer.hpp"
#include "Prediction/PromptBuilder.hpp"

#include <optional>
#include <string>

namespace corvel {

namespace personalizationPrompt {

inline constexpr int64_t snippetLimit = 3;
inline constexpr int64_t nextWordLimit = 6;

// Fills `instructions.personalization` and `instructions.personalizationNextWords` from the
// text before the caret of `context`, its app, and its website host only when website
// personalization is on too. With personalization off, or a secure field, both lists are left
// empty and the personalizer is not asked.
void fill(PromptBuilder::Instructions& instructions, const Personalizer& personalizer, const TextContext& context,
          const std::optional<std::string>& language, bool personalizationEnabled,
          bool websitePersonalizationEnabled);

} // namespace personalizationPrompt

} // namespace corvel
