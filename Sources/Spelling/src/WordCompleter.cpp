// Word completion from the checker's completion lists, with the short-word tables that keep it
// away from function words.
#include "Spelling/WordCompleter.hpp"

#include "Prediction/WordCandidates.hpp"
#include "Support/Text.hpp"

#include <map>
#include <set>

namespace corvel {

namespace {

using WordSet = std::set<std::string, std::less<>>;

const std::map<std::string, WordSet, std::less<>>& skipWords() {
    static const std::map<std::string, WordSet, std::less<>> tables{
        {"en",
         {"the", "and", "for", "are", "you", "was", "but", "not", "with", "this", "that", "have", "has",
          "had", "from", "they", "will", "your", "our"}},
        {"it", {"che",    "non",   "per",  "con",  "una",   "uno",  "sono",   "come",   "più",   "del",
                "della",  "delle", "dei",  "nel",  "nella", "alla", "questo", "questa", "anche", "quando",
                "perché", "molto", "dopo", "così", "senza", "loro", "sua",    "suo"}},
        {"es", {"que",   "por",   "con",  "una",  "uno",    "los",    "las",   "para", "como",    "más",
                "del",   "este",  "esta", "pero", "cuando", "porque", "donde", "muy",  "también", "sobre",
                "desde", "entre", "sus",  "nos",  "todo",   "toda",   "cada",  "ese",  "esa"}},
        {"de", {"der",   "die",  "das",  "und",   "ist",  "ein",  "eine",  "einen", "einem", "einer",
                "mit",   "sich", "auch", "nicht", "aber", "wenn", "dass",  "für",   "von",   "dem",
                "den",   "des",  "aus",  "bei",   "nach", "nur",  "schon", "sind",  "wird",  "werden",
                "haben", "oder", "über", "sehr",  "dann", "weil", "doch"}},
        {"fr", {"les",   "des",  "une",  "que",  "pour", "pas",   "avec",  "sur",  "dans",  "est",
                "qui",   "mais", "plus", "tout", "nous", "vous",  "ils",   "elle", "cette", "comme",
                "aussi", "bien", "sont", "très", "leur", "quand", "parce", "sans", "être",  "fait"}},
        {"pt", {"que",    "não",   "uma",  "com",  "para", "por",  "mais", "como", "mas",    "foi",
                "são",    "dos",   "das",  "seu",  "sua",  "este", "esta", "isso", "quando", "porque",
                "também", "muito", "você", "está", "pelo", "pela", "nos",  "aos",  "mesmo",  "ainda"}},
        {"nl", {"het",  "een",  "van", "dat", "niet", "met",   "voor",   "aan",   "ook",    "maar",
                "zijn", "hij",  "zij", "wij", "deze", "heeft", "hebben", "wordt", "worden", "naar",
                "over", "door", "bij", "als", "dan",  "nog",   "wel",    "omdat", "waar",   "onze"}},
        {"sv", {"och",   "att",    "det",   "som",   "för",   "med",   "den",   "har", "inte", "till",
                "men",   "var",    "jag",   "är",    "hon",   "han",   "deras", "här", "där",  "när",
                "också", "mycket", "eller", "sedan", "redan", "detta", "vara",  "kan", "ska",  "vill"}},
        {"da", {"og",   "at",    "det",   "som",      "for",  "med",   "den",   "har", "ikke", "til",
                "men",  "var",   "jeg",   "vi",       "hun",  "han",   "deres", "her", "der",  "når",
                "også", "meget", "eller", "allerede", "hvis", "dette", "være",  "kan", "skal", "vil"}},
        {"cs", {"ale", "pro",  "jako", "když", "který", "také",    "nebo", "ještě", "jsem", "jsou",
                "byl", "byla", "jeho", "její", "tento", "tato",    "tady", "více",  "již",  "kde",
                "což", "mezi", "před", "není", "budou", "protože", "aby",  "jen",   "však", "tak"}},
        {"ru", {"что",   "как",   "это",  "был",  "для",   "его",   "она",    "они",    "все",   "так",
                "вот",   "уже",   "тоже", "если", "когда", "очень", "этот",   "эта",    "меня",  "тебя",
                "чтобы", "может", "было", "есть", "там",   "здесь", "теперь", "потому", "нужно", "надо"}},
        {"hu", {"hogy",  "nem",   "egy",    "meg",   "csak", "már",  "még",   "itt",   "ott",   "nagyon",
                "mert",  "vagy",  "amikor", "akkor", "ezt",  "azt",  "van",   "volt",  "lesz",  "ilyen",
                "olyan", "ahogy", "ezek",   "azok",  "erre", "arra", "ezért", "azért", "pedig", "kell"}},
        {"tr", {"bir",  "için",  "ama",   "çok", "ile",   "gibi",   "daha",  "şey",  "kadar", "sonra",
                "önce", "evet",  "değil", "var", "yok",   "olarak", "ben",   "sen",  "biz",   "onlar",
                "bunu", "belki", "ise",   "hem", "ancak", "böyle",  "şöyle", "yani", "hala",  "artık"}},
        {"vi", {"của", "không", "được", "một",   "những", "cho", "với",   "này",   "thì",  "khi",
                "nếu", "để",    "rồi",  "cũng",  "rất",   "các", "người", "nhưng", "hoặc", "vẫn",
                "đây", "đấy",   "phải", "trong", "ngoài", "hơn", "nào",   "vào",   "theo", "đến"}},
    };
    return tables;
}

// Only the end of the text can hold the stem; a longer run of letters is taken whole from the
// full text.
constexpr size_t tailBytes = 4096;

char32_t firstScalar(const std::string& character) {
    size_t i = 0;
    return text::nextScalar(character, i);
}

// The run of letters and apostrophes at the end of the text; whether it reaches the text's start.
std::pair<std::string, bool> runAtEnd(std::string_view textBefore) {
    std::vector<std::string> chars = text::graphemes(textBefore);
    size_t start = chars.size();
    while (start > 0 && (chars[start - 1] == "'" || text::isAlphabetic(firstScalar(chars[start - 1]))))
        --start;
    std::string out;
    for (size_t i = start; i < chars.size(); ++i)
        out += chars[i];
    return {out, start == 0};
}

std::string trailingRun(std::string_view textBefore) {
    if (textBefore.size() <= tailBytes) return runAtEnd(textBefore).first;
    size_t at = textBefore.size() - tailBytes;
    while (at < textBefore.size() && !text::isGraphemeBoundary(textBefore, at))
        ++at;
    auto [run, reachedStart] = runAtEnd(textBefore.substr(at));
    return reachedStart ? runAtEnd(textBefore).first : run;
}

} // namespace

WordCompleter::WordCompleter(std::shared_ptr<SpellCheckerLanguages> languages)
    : languages_(std::move(languages)) {}

bool WordCompleter::isSkipped(std::string_view lowercasedWord, const std::vector<std::string>& languages) {
    std::vector<std::string> codes = languages.empty() ? std::vector<std::string>{"en"} : languages;
    const auto& tables = skipWords();
    for (const auto& code : codes) {
        auto it = tables.find(code);
        const WordSet& table = it != tables.end() ? it->second : tables.at("en");
        if (table.count(lowercasedWord)) return true;
    }
    return false;
}

std::optional<std::string> WordCompleter::stem(std::string_view textBefore,
                                               const std::vector<std::string>& languages) const {
    std::string run = trailingRun(textBefore);
    std::vector<std::string> chars = text::graphemes(run);
    if (chars.size() < 3) return std::nullopt;
    if (isSkipped(text::lowercased(run), languages)) return std::nullopt;
    bool allUpper = true;
    for (const auto& c : chars)
        allUpper = allUpper && text::isUppercase(firstScalar(c));
    if (allUpper) return std::nullopt; // an acronym being typed
    return run;
}

std::vector<SpellLanguage> WordCompleter::queried(const std::vector<std::string>& languages) const {
    std::vector<SpellLanguage> out;
    for (auto& code : languages_->filtered(languages))
        out.emplace_back(std::move(code));
    if (out.empty()) out.emplace_back(std::nullopt); // the checker's automatic choice
    return out;
}

std::vector<std::string> WordCompleter::completions(const std::string& stemText,
                                                    const std::optional<std::string>& text,
                                                    const std::optional<std::string>& code) const {
    SpellLanguage identifier;
    if (code) identifier = languages_->completionIdentifier(*code);
    return languages_->completions(stemText, text, identifier);
}

std::optional<std::string> WordCompleter::completion(std::string_view textBefore,
                                                     const std::vector<std::string>& languages) const {
    auto stemText = stem(textBefore, languages);
    if (!stemText) return std::nullopt;
    size_t count = text::graphemeCount(textBefore);
    std::string window(count > windowCharacters ? textBefore.substr(text::byteOffsetForGraphemes(
                                                      textBefore, count - windowCharacters))
                                                : textBefore);
    std::vector<WordCandidates::Completion> verdicts;
    for (const auto& language : queried(languages)) {
        std::vector<std::string> isolated = completions(*stemText, std::nullopt, language);
        std::vector<std::string> contextual = completions(*stemText, window, language);
        auto verdict = WordCandidates::completion(*stemText, contextual, language);
        if (verdict.kind == WordCandidates::Completion::Kind::ambiguous)
            if (auto promoted = WordCandidates::contextPromotedSuffix(*stemText, isolated, contextual))
                verdict = WordCandidates::Completion::suffix(*promoted);
        verdicts.push_back(std::move(verdict));
    }
    auto agreed = WordCandidates::agreedSuffix(verdicts);
    if (!agreed || agreed->empty()) return std::nullopt;
    return agreed;
}

std::optional<std::string> WordCompleter::bestGuess(std::string_view textBefore,
                                                    const std::vector<std::string>& languages) const {
    auto stemText = stem(textBefore, languages);
    if (!stemText) return std::nullopt;
    size_t stemLength = text::graphemeCount(*stemText);
    for (const auto& language : queried(languages)) {
        auto extending = WordCandidates::extending(*stemText, completions(*stemText, std::nullopt, language));
        if (!extending.empty()) return text::dropGraphemes(extending.front(), stemLength);
    }
    return std::nullopt;
}

} // namespace corvel
