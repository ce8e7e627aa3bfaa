// The plain-keyboard habit: writers who type Polish, Russian, Turkish, Czech or Vietnamese
// without the language's marked letters, and the proofreading prompt line that respects it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvel::MissingDiacritics {

// The languages for which the habit is supported.
const std::set<std::string>& supportedLanguages();

// The sentence appended to the proofreading prompt so that the model leaves the plain letters
// alone; nothing for an unsupported code. It begins with a space so it can follow the prompt.
std::optional<std::string> promptInstruction(std::string_view code, std::string_view name);

// Whether `corrected` only puts marks back on letters that `original` has plain, as the writer of
// the language types them (same length after composing, at least one difference, each one a
// plain letter of the language's table turned into one of its marked forms). False for a
// language without a table.
bool isRestoration(std::string_view original, std::string_view corrected, std::string_view code);

} // namespace corvel::MissingDiacritics
