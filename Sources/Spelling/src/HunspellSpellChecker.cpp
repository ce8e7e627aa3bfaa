// Hunspell behind the SpellChecker interface: dictionary discovery, per-dictionary locking, the
// completion index and the frequency-aware correction.
#include "Spelling/HunspellSpellChecker.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include "KeyboardDistance.hpp"
#include "WordFrequencies.hpp"

#include "Support/Charset.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <hunspell.hxx>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace corvel {

namespace fs = std::filesystem;

namespace {

// Longer "words" are never looked up: no dictionary holds them, and Hunspell's own limit is lower.
constexpr size_t maxWordBytes = 200;
// Completions handed back per query.
constexpr size_t maxCompletions = 64;
// A dictionary file larger than this is not loaded.
constexpr uintmax_t maxDictionaryBytes = 256u << 20;
// Lines of the .aff header read for its character set.
constexpr int affHeaderLines = 200;

// Correction scoring: log-frequency minus this much per unit of weighted edit distance. One edit
// outweighs most frequency differences (the counts span about 18 nats), so frequency mostly
// decides among candidates equally near. The constants were tuned on typo sets drawn with other
// seeds than the benchmark's.
constexpr double editPenalty = 16.0;
// Candidates farther than this (weighted) are not offered.
constexpr double maxEditCost = 2.5;
// Hunspell's own ranking carries morphological knowledge the index lacks: its first guesses get
// a small head start.
constexpr double hunspellFirstBonus = 3.0;
constexpr double hunspellOtherBonus = 0.5;
// Extra cost of a capitalised candidate (a name) for a word typed in lower case.
constexpr double nameCaseCost = 0.5;
// Words of the dictionary absent from the frequency list count as this many occurrences.
constexpr double unseenCount = 1.0;

bool isIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

std::string baseOf(std::string_view id) {
    size_t cut = id.find_first_of("_-");
    return std::string(id.substr(0, cut));
}

// The character set named by the "SET" line of an .aff file (ISO8859-1 when absent, as Hunspell
// assumes).
std::string affEncoding(const fs::path& aff) {
    std::istringstream in;
    try {
        in.str(readFile(aff, maxDictionaryBytes));
    } catch (const FileError&) {
        return "ISO8859-1";
    }
    std::string line;
    for (int i = 0; i < affHeaderLines && std::getline(in, line); ++i) {
        if (text::startsWith(line, "\xEF\xBB\xBF")) line.erase(0, 3);
        if (text::startsWith(line, "SET ")) return text::trimmed(line.substr(4));
    }
    return "ISO8859-1";
}

bool hasLetter(std::string_view s) {
    size_t i = 0;
    while (i < s.size())
        if (text::isAlphabetic(text::nextScalar(s, i))) return true;
    return false;
}

bool hasUppercase(std::string_view s) {
    size_t i = 0;
    while (i < s.size())
        if (text::isUppercase(text::nextScalar(s, i))) return true;
    return false;
}

// "Recieve" -> capitalised; "recieve" -> as typed; "RECIEVE" -> all capitals.
enum class CasePattern { lower, capitalized, upper, mixed };

CasePattern casePattern(std::string_view word) {
    std::u32string s = text::toScalars(word);
    size_t upper = 0, letters = 0;
    for (char32_t c : s)
        if (text::isLetter(c)) {
            ++letters;
            if (text::isUppercase(c)) ++upper;
        }
    if (upper == 0) return CasePattern::lower;
    if (upper == letters && letters > 1) return CasePattern::upper;
    if (upper == 1 && !s.empty() && text::isUppercase(s.front())) return CasePattern::capitalized;
    return CasePattern::mixed;
}

std::string applyCase(const std::string& word, CasePattern pattern) {
    switch (pattern) {
    case CasePattern::capitalized:
        return text::capitalizedFirst(word);
    case CasePattern::upper:
        return text::uppercased(word);
    default:
        return word;
    }
}

struct IndexEntry {
    std::string key; // lowercased word
    std::u32string keyScalars;
    std::string word; // as the dictionary writes it
    double count = 0; // occurrences in the frequency list (0: absent)
    bool hasCapital = false;
};

// A candidate with its score (higher is better).
struct ScoredCandidate {
    std::string word;
    double score = 0;
};

// Whether a candidate is the typed word cut in two by a space or a hyphen ("tambour-ed",
// "Claver-ton"): Hunspell offers such splits, but they only restate the mistake.
bool isSplitOf(std::string_view candidate, std::string_view typedLowercased) {
    if (candidate.find_first_of(" -") == std::string_view::npos) return false;
    std::string joined;
    for (char c : candidate)
        if (c != ' ' && c != '-') joined += c;
    return text::lowercased(joined) == typedLowercased || candidate.find(' ') != std::string_view::npos;
}

} // namespace

// One installed dictionary, loaded on first use. Checks and suggestions use separate Hunspell
// instances under separate locks, so a slow suggestion never holds up a check from another thread.
class HunspellDictionary {
  public:
    HunspellDictionary(std::string identifier, fs::path aff, fs::path dic,
                       std::optional<fs::path> frequencies)
        : identifier_(std::move(identifier)), aff_(std::move(aff)), dic_(std::move(dic)),
          frequencyFile_(std::move(frequencies)) {}

    const std::string& identifier() const { return identifier_; }

    bool spell(std::string_view word) {
        if (!load()) return false;
        auto encoded = charset::fromUtf8(word, encoding_);
        if (!encoded) return false;
        std::lock_guard lock(checkMutex_);
        return checker_->spell(*encoded);
    }

    std::vector<std::string> suggest(std::string_view word) {
        if (!load()) return {};
        auto encoded = charset::fromUtf8(word, encoding_);
        if (!encoded) return {};
        std::call_once(suggesterOnce_,
                       [this] { suggester_ = std::make_unique<Hunspell>(aff_.c_str(), dic_.c_str()); });
        std::vector<std::string> raw;
        {
            std::lock_guard lock(suggestMutex_);
            raw = suggester_->suggest(*encoded);
        }
        std::vector<std::string> out;
        for (const auto& r : raw)
            if (auto utf8 = charset::toUtf8(r, encoding_)) out.push_back(std::move(*utf8));
        return out;
    }

    // Everything a correction needs: the checker, the suggester and the index, and one
    // correction of a made-up word, which also sets up what Hunspell builds on its first
    // suggestion.
    void prepare() {
        if (!load()) return;
        const auto& index = buildIndex();
        if (!index.empty()) rankedCorrections(index[index.size() / 2].word + "qz");
    }

    std::vector<std::string> complete(std::string_view partial) {
        const auto& index = buildIndex();
        std::string key = text::lowercased(partial);
        if (key.empty()) return {};
        bool typedHasCapital = hasUppercase(partial);
        auto first = std::lower_bound(index.begin(), index.end(), key,
                                      [](const IndexEntry& e, const std::string& k) { return e.key < k; });
        struct Ranked {
            double score;
            const IndexEntry* entry;
        };
        std::vector<Ranked> ranked;
        for (auto it = first; it != index.end() && text::startsWith(it->key, key); ++it) {
            // A lowercase stem is most likely a common word, not a name that starts the same way.
            double score = it->count + 1;
            if (!typedHasCapital && it->hasCapital) score *= 0.05;
            ranked.push_back({score, &*it});
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.entry->keyScalars.size() != b.entry->keyScalars.size())
                return a.entry->keyScalars.size() < b.entry->keyScalars.size();
            return a.entry->word < b.entry->word;
        });
        std::vector<std::string> out;
        for (const auto& r : ranked) {
            if (out.size() >= maxCompletions) break;
            out.push_back(r.entry->word);
        }
        return out;
    }

    // Candidates for a misspelled word, best first, by frequency and weighted edit distance,
    // drawn from Hunspell's suggestions and the index's near neighbours. A word of the
    // dictionary that differs from the typed one only in letter case ("darcy" -> "Darcy") comes
    // first: it is what was meant. Each candidate is one word the dictionary accepts as it
    // stands, never the typed word split in two ("tambour-ed"). The candidates keep the
    // dictionary's letter case.
    std::vector<ScoredCandidate> rankedCorrections(std::string_view word) {
        std::vector<std::string> hunspellGuesses = suggest(word);
        const auto& index = buildIndex();
        std::string typedKey = text::lowercased(word);
        std::u32string typed = text::toScalars(typedKey);
        Layout layout = layoutFor(baseOf(identifier_));
        bool typedIsLower = casePattern(word) == CasePattern::lower;

        std::map<std::string, ScoredCandidate> byKey;
        // The index holds only words the dictionary accepts; Hunspell's guesses are checked here.
        auto consider = [&](const std::string& candidate, double bonus, bool fromIndex) {
            if (isSplitOf(candidate, typedKey) || (!fromIndex && !spell(candidate))) return;
            std::string key = text::lowercased(candidate);
            double score;
            if (key == typedKey) {
                if (candidate == word) return;
                score = std::numeric_limits<double>::infinity();
            } else {
                double cost = weightedEditDistance(typed, text::toScalars(key), layout);
                // A name for a word typed in lower case is a little less likely than a common word.
                if (typedIsLower && hasUppercase(candidate)) cost += nameCaseCost;
                if (cost > maxEditCost) return;
                score = std::log(countOf(candidate) + unseenCount) - editPenalty * cost + bonus;
            }
            auto [it, inserted] = byKey.try_emplace(key, ScoredCandidate{candidate, score});
            if (!inserted && score > it->second.score) it->second = ScoredCandidate{candidate, score};
        };
        for (size_t i = 0; i < hunspellGuesses.size(); ++i)
            consider(hunspellGuesses[i], i == 0 ? hunspellFirstBonus : hunspellOtherBonus, false);
        for (const auto& entry : index) {
            size_t a = entry.keyScalars.size(), b = typed.size();
            if ((a > b ? a - b : b - a) > 2) continue;
            if (entry.key != typedKey && !withinTwoEdits(typed, entry.keyScalars)) continue;
            consider(entry.word, 0, true);
        }
        std::vector<ScoredCandidate> ranked;
        ranked.reserve(byKey.size());
        for (auto& [key, c] : byKey)
            ranked.push_back(std::move(c));
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
        return ranked;
    }

    // Hunspell's suggestions without the ones that split the typed word or that the dictionary
    // itself would not accept as they stand.
    std::vector<std::string> wholeWordGuesses(std::string_view word) {
        std::string typedKey = text::lowercased(word);
        std::vector<std::string> out;
        for (auto& g : suggest(word))
            if (!isSplitOf(g, typedKey) && spell(g)) out.push_back(std::move(g));
        return out;
    }

  private:
    bool load() {
        std::call_once(loadOnce_, [this] {
            std::error_code ec;
            auto size = fs::file_size(dic_, ec);
            if (ec || size > maxDictionaryBytes) {
                clog("spelling: dictionary not loaded (size), id=" + identifier_);
                return;
            }
            encoding_ = affEncoding(aff_);
            checker_ = std::make_unique<Hunspell>(aff_.c_str(), dic_.c_str());
            loaded_ = true;
        });
        return loaded_;
    }

    double countOf(const std::string& word) const {
        if (auto it = counts_.find(word); it != counts_.end()) return it->second;
        std::string lowered = text::lowercased(word);
        if (auto it = counts_.find(lowered); it != counts_.end()) return it->second;
        return 0;
    }

    const std::vector<IndexEntry>& buildIndex() {
        std::call_once(indexOnce_, [this] {
            if (!load()) return;
            if (frequencyFile_) counts_ = readUnigramCounts(*frequencyFile_);
            std::set<std::string> words;
            std::ifstream in(dic_, std::ios::binary);
            std::string line;
            bool first = true;
            while (std::getline(in, line)) {
                if (first) { // the entry count
                    first = false;
                    continue;
                }
                std::string word;
                for (size_t i = 0; i < line.size(); ++i) {
                    char c = line[i];
                    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '/') {
                        word += '/';
                        ++i;
                        continue;
                    }
                    if (c == '/' || c == '\t' || c == ' ' || c == '\r') break;
                    word += c;
                }
                if (word.empty() || word.size() > maxWordBytes) continue;
                auto utf8 = charset::toUtf8(word, encoding_);
                if (!utf8 || !hasLetter(*utf8)) continue;
                // Stems that only occur with an affix, inside compounds, or forbidden, fail here.
                if (spell(*utf8)) words.insert(std::move(*utf8));
            }
            // Inflected forms the word list lacks ("received") come from the frequency list.
            for (const auto& [word, count] : counts_)
                if (!words.count(word) && word.size() <= maxWordBytes && hasLetter(word) && spell(word))
                    words.insert(word);
            index_.reserve(words.size());
            for (const auto& w : words) {
                IndexEntry e;
                e.key = text::lowercased(w);
                e.keyScalars = text::toScalars(e.key);
                e.word = w;
                e.count = countOf(w);
                e.hasCapital = hasUppercase(w);
                index_.push_back(std::move(e));
            }
            std::sort(index_.begin(), index_.end(), [](const IndexEntry& a, const IndexEntry& b) {
                return a.key != b.key ? a.key < b.key : a.word < b.word;
            });
            clog("spelling: index built, id=" + identifier_ + " words=" + std::to_string(index_.size()) +
                 " frequencies=" + std::to_string(counts_.size()));
        });
        return index_;
    }

    std::string identifier_;
    fs::path aff_, dic_;
    std::optional<fs::path> frequencyFile_;

    std::once_flag loadOnce_;
    bool loaded_ = false;
    std::string encoding_;
    std::unique_ptr<Hunspell> checker_;
    std::mutex checkMutex_;

    std::once_flag suggesterOnce_;
    std::unique_ptr<Hunspell> suggester_;
    std::mutex suggestMutex_;

    std::once_flag indexOnce_;
    std::vector<IndexEntry> index_;
    std::unordered_map<std::string, double> counts_;
};

struct HunspellSpellChecker::Impl {
    Options options;
    std::vector<std::string> available;
    std::vector<std::string> preferred;
    std::map<std::string, std::unique_ptr<HunspellDictionary>, std::less<>> dictionaries;
    std::mutex preparersMutex;
    std::vector<std::thread> preparers;

    ~Impl() {
        std::lock_guard lock(preparersMutex);
        for (auto& t : preparers)
            t.join();
    }

    explicit Impl(Options o) : options(std::move(o)) {
        preferred =
            options.preferredLanguages ? *options.preferredLanguages : preferredLanguagesFromEnvironment();
        discover();
    }

    std::optional<fs::path> frequencyFile(const std::string& id) const {
        std::vector<fs::path> sameBase;
        for (const auto& folder : options.frequencyFolders) {
            std::error_code ec;
            fs::path exact = folder / (id + ".lm");
            if (fs::is_regular_file(exact, ec)) return exact;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                std::string stem = it->path().stem().string();
                if (it->path().extension() == ".lm" && isIdentifier(stem) && baseOf(stem) == baseOf(id))
                    sameBase.push_back(it->path());
            }
        }
        if (sameBase.empty()) return std::nullopt;
        std::sort(sameBase.begin(), sameBase.end());
        return sameBase.front();
    }

    void discover() {
        struct Found {
            std::string id;
            fs::path aff, dic, canonical;
            bool isLink;
        };
        std::vector<Found> found;
        std::set<std::string> seen;
        for (const auto& folder : options.dictionaryFolders) {
            std::error_code ec;
            std::vector<fs::path> files;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".dic") files.push_back(it->path());
            std::sort(files.begin(), files.end());
            for (const auto& dic : files) {
                std::string id = dic.stem().string();
                if (!isIdentifier(id) || seen.count(id)) continue;
                fs::path aff = dic;
                aff.replace_extension(".aff");
                std::error_code e1, e2;
                if (!fs::is_regular_file(dic, e1) || !fs::is_regular_file(aff, e2)) continue;
                // Hyphenation and thesaurus files share the folder in some layouts.
                if (text::startsWith(id, "hyph_") || text::startsWith(id, "th_")) continue;
                std::error_code e3, e4;
                fs::path canonical = fs::canonical(dic, e3);
                bool isLink = fs::is_symlink(dic, e4);
                seen.insert(id);
                found.push_back({id, aff, dic, e3 ? dic : canonical, isLink});
            }
        }
        // Names that merely link to another listed dictionary ("de_BE" -> "de_DE") are left out,
        // so the settings do not offer identical variants.
        std::set<fs::path> realFiles;
        for (const auto& f : found)
            if (!f.isLink) realFiles.insert(f.canonical);
        std::set<fs::path> taken;
        for (const auto& f : found) {
            if (f.isLink && realFiles.count(f.canonical)) continue;
            if (!taken.insert(f.canonical).second) continue;
            available.push_back(f.id);
            dictionaries.emplace(
                f.id, std::make_unique<HunspellDictionary>(f.id, f.aff, f.dic, frequencyFile(f.id)));
        }
        clog("spelling: dictionaries found=" + std::to_string(available.size()));
    }

    // An identifier, or the base code of one, to an installed dictionary: the exact one, else the
    // user's preferred variant, else the first installed variant.
    HunspellDictionary* resolve(std::string_view id) const {
        if (auto it = dictionaries.find(id); it != dictionaries.end()) return it->second.get();
        std::string base = baseOf(id);
        for (const auto& p : preferred)
            if (baseOf(p) == base)
                if (auto it = dictionaries.find(p); it != dictionaries.end()) return it->second.get();
        for (const auto& a : available)
            if (baseOf(a) == base) return dictionaries.find(a)->second.get();
        return nullptr;
    }

    // The dictionaries a call consults: the named one, or for the automatic choice those of the
    // user's preferred languages (all installed ones when none of them is installed).
    std::vector<HunspellDictionary*> dictionariesFor(const SpellLanguage& language) const {
        std::vector<HunspellDictionary*> out;
        if (language) {
            if (auto* d = resolve(*language)) out.push_back(d);
            return out;
        }
        for (const auto& p : preferred)
            if (auto* d = resolve(p); d && std::find(out.begin(), out.end(), d) == out.end())
                out.push_back(d);
        if (out.empty())
            for (const auto& a : available)
                out.push_back(dictionaries.find(a)->second.get());
        return out;
    }
};

void HunspellSpellChecker::prepareInBackground(const std::vector<std::string>& identifiers) {
    std::vector<HunspellDictionary*> toPrepare;
    for (const auto& id : identifiers)
        if (auto* d = impl_->resolve(id)) toPrepare.push_back(d);
    if (toPrepare.empty()) return;
    std::lock_guard lock(impl_->preparersMutex);
    impl_->preparers.emplace_back([toPrepare] {
        for (auto* d : toPrepare)
            d->prepare();
    });
}

void HunspellSpellChecker::prepare(const std::vector<std::string>& identifiers) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<HunspellDictionary*> done;
    for (const auto& id : identifiers)
        if (auto* d = impl_->resolve(id); d && std::find(done.begin(), done.end(), d) == done.end()) {
            d->prepare();
            done.push_back(d);
        }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    clog("spelling: prepared " + std::to_string(done.size()) + " dictionaries in " + std::to_string(ms) + " ms");
}

HunspellSpellChecker::HunspellSpellChecker() : HunspellSpellChecker(Options{}) {}
HunspellSpellChecker::HunspellSpellChecker(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
HunspellSpellChecker::~HunspellSpellChecker() = default;

std::vector<std::string> HunspellSpellChecker::availableLanguages() {
    return impl_->available;
}
std::vector<std::string> HunspellSpellChecker::userPreferredLanguages() {
    return impl_->preferred;
}

bool HunspellSpellChecker::check(std::string_view textToCheck, const SpellLanguage& language) {
    auto dictionaries = impl_->dictionariesFor(language);
    // A language without a dictionary finds nothing wrong.
    if (dictionaries.empty()) return true;
    std::vector<size_t> bounds = text::wordBoundaries(textToCheck);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::string_view word = textToCheck.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (!hasLetter(word)) continue;
        if (word.size() > maxWordBytes) return false;
        bool accepted = std::any_of(dictionaries.begin(), dictionaries.end(),
                                    [word](HunspellDictionary* d) { return d->spell(word); });
        if (!accepted) return false;
    }
    return true;
}

std::optional<std::string> HunspellSpellChecker::correction(std::string_view word, std::string_view,
                                                            const SpellLanguage& language) {
    if (word.empty() || word.size() > maxWordBytes || !text::isValidUtf8(word)) return std::nullopt;
    // With several dictionaries (the automatic choice) the best candidate of any of them wins:
    // the nearest word, not the first dictionary's guess in another language.
    std::optional<ScoredCandidate> best;
    for (HunspellDictionary* d : impl_->dictionariesFor(language)) {
        auto ranked = d->rankedCorrections(word);
        if (!ranked.empty() && (!best || ranked.front().score > best->score)) best = std::move(ranked.front());
    }
    if (!best) return std::nullopt;
    return applyCase(best->word, casePattern(word));
}

std::vector<std::string> HunspellSpellChecker::guesses(std::string_view word, std::string_view,
                                                       const SpellLanguage& language) {
    if (word.empty() || word.size() > maxWordBytes || !text::isValidUtf8(word)) return {};
    auto dictionaries = impl_->dictionariesFor(language);
    if (dictionaries.size() == 1) return dictionaries.front()->wholeWordGuesses(word);
    // The automatic choice over several languages: the candidates of all of them, nearest first,
    // so a close word of one language beats a far one of another ("recieve" is "receive", not the
    // German "revidiere").
    std::vector<ScoredCandidate> all;
    for (HunspellDictionary* d : dictionaries)
        for (auto& c : d->rankedCorrections(word))
            all.push_back(std::move(c));
    std::stable_sort(all.begin(), all.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
    std::vector<std::string> out;
    for (auto& c : all)
        if (std::find(out.begin(), out.end(), c.word) == out.end()) out.push_back(std::move(c.word));
    return out;
}

std::vector<std::string> HunspellSpellChecker::completions(std::string_view partialWord, std::string_view,
                                                           const SpellLanguage& language) {
    if (partialWord.empty() || partialWord.size() > maxWordBytes || !text::isValidUtf8(partialWord))
        return {};
    for (HunspellDictionary* d : impl_->dictionariesFor(language)) {
        auto c = d->complete(partialWord);
        if (!c.empty()) return c;
    }
    return {};
}

std::vector<std::string>
HunspellSpellChecker::preferredLanguages(const std::vector<std::string>& localeValues) {
    std::vector<std::string> out;
    for (const auto& value : localeValues)
        for (auto& item : text::split(value, ':')) {
            std::string id = item.substr(0, item.find_first_of(".@"));
            if (id.empty() || id == "C" || id == "POSIX" || !isIdentifier(id)) continue;
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
    return out;
}

std::vector<std::string> HunspellSpellChecker::preferredLanguagesFromEnvironment() {
    std::vector<std::string> values;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) values.emplace_back(v);
    return preferredLanguages(values);
}

} // namespace corvel
