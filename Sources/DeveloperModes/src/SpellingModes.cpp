// "--word" and "--correct": what the spelling services decide for one text, without a model.
#include "DeveloperModes/DeveloperModes.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "Spelling/SuggestionTiers.hpp"
#include "Support/Text.hpp"

namespace corvel {

namespace {

std::string listForm(const std::vector<std::string>& codes) {
    std::vector<std::string> quoted;
    for (const auto& code : codes)
        quoted.push_back(quotedForm(code));
    return "[" + text::join(quoted, ", ") + "]";
}

std::string optionalForm(const std::optional<std::string>& suffix) {
    return suffix ? "Optional(" + quotedForm(*suffix) + ")" : std::string("nil");
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// The run of letters and apostrophes at the end of the text.
std::string trailingStem(const std::string& prefix) {
    const auto characters = text::graphemes(prefix);
    size_t start = characters.size();
    while (start > 0) {
        const std::string& c = characters[start - 1];
        size_t i = 0;
        const bool keeps = c == "'" || text::isAlphabetic(text::nextScalar(c, i));
        if (!keeps) break;
        --start;
    }
    std::string stem;
    for (size_t i = start; i < characters.size(); ++i)
        stem += characters[i];
    return stem;
}

} // namespace

int runWordMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment) {
    const std::string prefix = commandLine.valueOr("--word", "szyb");
    const std::vector<std::string> languages =
        commandLine.list("--languages").value_or(std::vector<std::string>{});
    auto spelling = environment.spelling();
    const auto detected = spelling->detectLanguage(prefix);
    const auto lookup = WritingLanguages::resolved(languages, detected);
    const std::string stem = trailingStem(prefix);
    auto& out = streams.out;
    out << "PREFIX:      " << prefix << "\n";
    out << "detected:    " << detected.value_or("nil") << "   lookup: " << listForm(lookup) << "\n";
    out << "tooEarly:    " << boolText(SuggestionTiers::isTooEarlyToPredict(prefix)) << "\n";
    out << "address:     " << boolText(SuggestionTiers::caretIsInsideAddress(prefix)) << "\n";
    out << "stem:        " << quotedForm(stem) << "\n";
    out << "isWord:      " << boolText(spelling->validator().isWord(stem, detected)) << "\n";
    out << "isFinished:  " << boolText(spelling->validator().isFinishedWord(stem, detected)) << "\n";
    out << "completion:  " << optionalForm(spelling->completer().completion(prefix, lookup)) << "\n";
    out << "bestGuess:   " << optionalForm(spelling->completer().bestGuess(prefix, lookup)) << "\n";
    out.flush();
    return 0;
}

int runCorrectMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment) {
    const std::string text = commandLine.valueOr("--correct", "I will organise ");
    const std::vector<std::string> languages =
        commandLine.list("--languages").value_or(std::vector<std::string>{});
    auto spelling = environment.spelling();
    if (auto variant = commandLine.value("--variant"); variant && !languages.empty())
        spelling->languages().setChosenVariants({{languages.front(), *variant}});
    const auto detected = spelling->detectLanguage(text);
    std::vector<std::string> dictionaries;
    for (const auto& code : languages)
        dictionaries.push_back(code + "\u2192" + spelling->languages().dictionaryIdentifier(code));

    auto& out = streams.out;
    out << "PREFIX:      " << quotedForm(text) << "\n";
    out << "detected:    " << detected.value_or("nil")
        << "   dictionaries: " << text::join(dictionaries, ", ") << "\n";
    const std::optional<std::string> lang = detected ? detected
                                            : languages.empty()
                                                ? std::nullopt
                                                : std::optional<std::string>(languages.front());
    if (lang)
        out << "promptName:  " << spelling->promptLanguageName(lang).value_or("nil")
            << "   regional: " << boolText(spelling->languageIsRegional(lang)) << "\n";
    const auto correction = spelling->corrector().correction(text, languages, detected, {});
    out << "correction:  " << (correction ? correction->display : std::string("<none>")) << "\n";
    out.flush();
    return 0;
}

} // namespace corvel
