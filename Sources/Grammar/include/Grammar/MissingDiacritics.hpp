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

// The explanation the settings show beside the language's switch; nothing for an unsupported code.
std::optional<std::string> preferenceDescription(std::string_view code);

// True when `corrected` does nothing but put marks on letters typed plain in `original`: both
// texts (composed first) have the same number of characters, every differing position holds a
// plain letter of the language's table and one of its marked letters, and at least one differs.
bool isRestoration(std::string_view original, std::string_view corrected, std::string_view code);

} // namespace corvel::MissingDiacritics
