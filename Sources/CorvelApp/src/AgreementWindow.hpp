// The agreement gate's window: the agreement text with Agree and Quit, run modally before anything
// else of the program shows. Also renders legal documents for any text view.
#pragma once

#include "Onboarding/LegalDocument.hpp"

#include <QString>

#include <optional>
#include <string>

namespace corvel::AgreementWindow {

// True when the user chose Agree; Quit and Escape answer false.
bool run();

// A document as rich text for a text browser: every block's text escaped, never interpreted.
QString documentHtml(const LegalDocument& document, const std::string& missingMessage,
                     const std::optional<std::string>& missingLink);

} // namespace corvel::AgreementWindow
