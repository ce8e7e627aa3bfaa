// The spelling correction of the word just finished: bounded scans back from the caret, the case
// and address rules, a single-entry memo, and the checker's correction or first guess.
#include "Spelling/SpellCorrector.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "Grammar/MissingDiacritics.hpp"
#include "Prediction/OpaqueToken.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {

namespace {

// Only the end of a long field can matter: the scans stop after 3 x 64 characters and the context
// takes 120 more. Beyond this many bytes the whole text is used only when a scan reaches the cut.
constexpr size_t tailBytes = 4096;

char32_t firstScalar(const std::string& character) {
    size_t i = 0;
    return text::nextScalar(character, i);
}

bool isWordChar(const std::string& c) {
    return c == "'" || text::isAlphabetic(firstScalar(c));
}

bool isBoundary(const std::string& c) {
    return c.size() == 1 && SpellCorrector::boundaryChars.find(c[0]) != std::string_view::npos;
}

std::string joined(const std::vector<std::string>& chars, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += chars[i];
    return out;
}

struct CorrectionKey {
    std::string word;
    std::string context;
    std::vector<std::string> languages;
    std::optional<std::string> detected;
    std::set<std::string> languagesIgnoringMissingDiacritics;
    bool operator==(const CorrectionKey&) const = default;
};

// What the scans found before the caret.
struct FinishedWord {
    std::string word, separator, trailing, context;
    size_t wordCharacters = 0, separatorCharacters = 0, trailingCharacters = 0;
};

enum class ScanResult { found, none, needsWholeText };

} // namespace

struct SpellCorrector::Impl {
    std::shared_ptr<SpellCheckerLanguages> languages;
    std::mutex memoMutex;
    std::optional<std::pair<CorrectionKey, std::optional<std::string>>> lastCorrection;
    std::unique_ptr<SerialQueue> worker;
    std::once_flag workerOnce;

    SpellChecker& checker() { return languages->checker(); }

    ScanResult scan(std::string_view text, bool isWholeText, FinishedWord& out) {
        std::vector<std::string> chars = text::graphemes(text);
        bool hitCut = false;
        // Moves back while the test holds; nothing when it would take a 65th character.
        auto scanBack = [&](size_t from, auto&& test) -> std::optional<size_t> {
            size_t pos = from, taken = 0;
            while (pos > 0 && test(chars[pos - 1])) {
                if (++taken > scanLimitCharacters) return std::nullopt;
                --pos;
            }
            if (pos == 0 && !isWholeText) hitCut = true;
            return pos;
        };
        auto trailingStart = scanBack(chars.size(), isWordChar);
        if (!trailingStart) return ScanResult::none;
        auto wordEnd = scanBack(*trailingStart, isBoundary);
        if (hitCut) return ScanResult::needsWholeText;
        if (!wordEnd || *wordEnd == *trailingStart) return ScanResult::none;
        size_t wordStart = *wordEnd;
        if (*wordEnd > 0) {
            auto start = scanBack(*wordEnd, isWordChar);
            if (!start) return ScanResult::none;
            wordStart = *start;
        }
        if (hitCut) return ScanResult::needsWholeText;
        size_t wordLength = *wordEnd - wordStart;
        if (wordLength < 3) return ScanResult::none;
        bool allUpper = true, laterUpper = false;
        for (size_t i = wordStart; i < *wordEnd; ++i) {
            bool upper = text::isUppercase(firstScalar(chars[i]));
            allUpper = allUpper && upper;
            if (i > wordStart && upper) laterUpper = true;
        }
        if (allUpper || laterUpper) return ScanResult::none;
        size_t contextStart = wordStart > contextCharacters ? wordStart - contextCharacters : 0;
        // In a cut text the context and the address test must not reach the cut.
        if (!isWholeText && wordStart < contextCharacters + OpaqueToken::tokenLengthLimit)
            return ScanResult::needsWholeText;
        if (OpaqueToken::isInside(wordStart, *wordEnd, text)) return ScanResult::none;
        out.word = joined(chars, wordStart, *wordEnd);
        out.separator = joined(chars, *wordEnd, *trailingStart);
        out.trailing = joined(chars, *trailingStart, chars.size());
        out.context = joined(chars, contextStart, *wordEnd);
        out.wordCharacters = wordLength;
        out.separatorCharacters = *trailingStart - *wordEnd;
        out.trailingCharacters = chars.size() - *trailingStart;
        return ScanResult::found;
    }

    std::optional<FinishedWord> finishedWord(std::string_view text) {
        FinishedWord found;
        if (text.size() > tailBytes) {
            size_t cut = text.size() - tailBytes;
            while (cut < text.size() && !text::isGraphemeBoundary(text, cut))
                ++cut;
            ScanResult r = scan(text.substr(cut), false, found);
            if (r == ScanResult::found) return found;
            if (r == ScanResult::none) return std::nullopt;
        }
        if (scan(text, true, found) == ScanResult::found) return found;
        return std::nullopt;
    }

    std::vector<SpellLanguage> identifiers(const std::vector<std::string>& codes) {
        std::vector<SpellLanguage> ids;
        for (const auto& c : codes)
            ids.emplace_back(languages->dictionaryIdentifier(c));
        if (ids.empty()) ids.emplace_back(std::nullopt); // the checker's automatic choice
        return ids;
    }

    bool isMisspelled(const std::string& word, const std::vector<std::string>& codes) {
        for (const auto& id : identifiers(codes))
            if (checker().check(word, id)) return false;
        return true;
    }

    std::optional<std::string> suggestion(const std::string& word, const std::string& context,
                                          const SpellLanguage& id) {
        if (id) {
            auto c = checker().correction(word, context, id);
            if (c && !c->empty()) return c;
        }
        auto guesses = checker().guesses(word, context, id);
        if (guesses.empty() || guesses.front().empty()) return std::nullopt;
        return guesses.front();
    }

    // The cheap half of the decision: nothing to correct when some language accepts the word.
    bool needsGuess(const CorrectionKey& key) {
        if (!isMisspelled(key.word, key.languages)) return false;
        if (key.detected && !key.detected->empty() && !languages->filtered({*key.detected}).empty() &&
            !isMisspelled(key.word, {*key.detected}))
            return false;
        return true;
    }

    std::optional<std::string> guess(const CorrectionKey& key) {
        std::set<std::string> ignoring;
        for (const auto& code : key.languagesIgnoringMissingDiacritics)
            if (std::find(key.languages.begin(), key.languages.end(), code) != key.languages.end())
                ignoring.insert(code);
        std::vector<std::string> order = WritingLanguages::ordered(key.languages, key.detected);
        // Without writing languages the detected one, when the checker serves it, is the best
        // guess of what the user writes; only when nothing is detected does the checker choose.
        if (order.empty() && key.detected && !key.detected->empty()) order = languages->filtered({*key.detected});
        std::optional<std::string> best;
        for (const auto& id : identifiers(order))
            if ((best = suggestion(key.word, key.context, id))) break;
        if (!best) return std::nullopt;
        if (text::lowercased(*best) == text::lowercased(key.word)) return std::nullopt; // letter case only
        for (const auto& code : ignoring)
            if (MissingDiacritics::isRestoration(key.word, *best, code)) return std::nullopt;
        return best;
    }

    std::optional<std::optional<std::string>> memo(const CorrectionKey& key) {
        std::lock_guard lock(memoMutex);
        if (lastCorrection && lastCorrection->first == key) return lastCorrection->second;
        return std::nullopt;
    }

    void remember(const CorrectionKey& key, const std::optional<std::string>& best) {
        std::lock_guard lock(memoMutex);
        lastCorrection.emplace(key, best);
    }

    static std::optional<Correction> answer(const FinishedWord& w, const std::optional<std::string>& best) {
        if (!best) return std::nullopt;
        Correction c;
        c.replacement = *best + w.separator + w.trailing;
        c.deleting = static_cast<int64_t>(w.wordCharacters + w.separatorCharacters + w.trailingCharacters);
        c.display = *best;
        c.word = w.word;
        return c;
    }

    struct Prepared {
        FinishedWord word;
        CorrectionKey key;
    };

    std::optional<Prepared> prepare(const Request& r) {
        std::vector<std::string> working = languages->filtered(r.languages);
        auto w = finishedWord(r.textBeforeCaret);
        if (!w) return std::nullopt;
        CorrectionKey key{w->word, w->context, std::move(working), r.detected,
                          r.languagesIgnoringMissingDiacritics};
        return Prepared{std::move(*w), std::move(key)};
    }

    // Everything but the guess; the outer optional is empty when only a guess can decide.
    std::optional<std::optional<Correction>> quick(const Prepared& p) {
        if (auto m = memo(p.key)) return answer(p.word, *m);
        if (!needsGuess(p.key)) {
            remember(p.key, std::nullopt);
            return std::optional<Correction>{};
        }
        return std::nullopt;
    }

    std::optional<Correction> full(const Request& r) {
        auto p = prepare(r);
        if (!p) return std::nullopt;
        if (auto q = quick(*p)) return *q;
        std::optional<std::string> best = guess(p->key);
        remember(p->key, best);
        return answer(p->word, best);
    }
};

SpellCorrector::SpellCorrector(std::shared_ptr<SpellCheckerLanguages> languages)
    : impl_(std::make_shared<Impl>()) {
    impl_->languages = std::move(languages);
}

SpellCorrector::~SpellCorrector() {
    // Finish the guesses under way before the state they use goes away.
    impl_->worker.reset();
}

std::optional<SpellCorrector::Correction>
SpellCorrector::correction(std::string_view textBeforeCaret, const std::vector<std::string>& languages,
                           const std::optional<std::string>& detected,
                           const std::set<std::string>& languagesIgnoringMissingDiacritics) {
    return impl_->full(
        Request{std::string(textBeforeCaret), languages, detected, languagesIgnoringMissingDiacritics});
}

std::optional<SpellCorrector::Correction> SpellCorrector::correction(const Request& request) {
    return impl_->full(request);
}

std::optional<std::optional<SpellCorrector::Correction>>
SpellCorrector::quickCorrection(const Request& request) {
    auto p = impl_->prepare(request);
    if (!p) return std::optional<Correction>{};
    return impl_->quick(*p);
}

WorkHandle SpellCorrector::correctionAsync(Request request, MainQueue& queue,
                                           std::function<void(std::optional<Correction>)> done) {
    auto token = makeCancellationToken();
    auto deliver = [&queue, token, done](std::optional<Correction> result) {
        queue.post([token, done, result = std::move(result)] {
            if (!token->isCancelled()) done(result);
        });
    };
    if (auto answered = quickCorrection(request)) {
        deliver(std::move(*answered));
        return WorkHandle(token);
    }
    std::call_once(impl_->workerOnce, [this] { impl_->worker = std::make_unique<SerialQueue>("spelling"); });
    Impl* impl = impl_.get();
    impl_->worker->async([impl, token, deliver, request = std::move(request)] {
        if (token->isCancelled()) return;
        deliver(impl->full(request));
    });
    return WorkHandle(token);
}

} // namespace corvel
