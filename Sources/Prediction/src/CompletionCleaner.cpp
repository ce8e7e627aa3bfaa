// The cleaning chain. Steps run in a fixed order; each may change the working text, set a flag
// for later steps, or reject the suggestion outright.
#include "Prediction/CompletionCleaner.hpp"

#include "CharClass.hpp"
#include "Prediction/PrefixWindow.hpp"
#include "Prediction/TokenHealing.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvel::CompletionCleaner {
namespace {

using chars::Chars;

// One whole line per write, so concurrent cleaners never interleave inside a line.
void noteRule(std::string_view name) {
    if (std::getenv("CORVEL_DEBUG") == nullptr) return;
    std::string line = "CLEANRULE: " + std::string(name) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

size_t length(std::string_view s) {
    return chars::count(s);
}
std::string dropFirst(std::string_view s, size_t n) {
    return chars::dropFirst(s, n);
}
std::string lastChars(std::string_view s, size_t n) {
    size_t count = length(s);
    return dropFirst(s, count > n ? count - n : 0);
}
std::string lastChar(std::string_view s) {
    return lastChars(s, 1);
}
std::string firstChar(std::string_view s) {
    return chars::first(s, 1);
}
std::string charAt(std::string_view s, size_t i) {
    Chars c = chars::split(s);
    return i < c.size() ? c[i] : std::string();
}
bool endsWithSpaceOrLineFeed(std::string_view s) {
    std::string last = lastChar(s);
    return last == " " || last == "\n";
}
std::string withoutLeadingSpaces(std::string_view s) {
    return chars::dropLeading(s, {" "});
}

bool isQuoted(const std::string& u) {
    Chars c = chars::split(u);
    if (c.size() <= 1) return false;
    return (c.front() == "\"" && c.back() == "\"") || (c.front() == "'" && c.back() == "'");
}

// Step 4: the model began by typing the user's words again.
std::string stripPrefixEcho(std::string t, std::string_view prefix) {
    std::string q = text::trimmed(prefix);
    if (!q.empty() && chars::startsWith(t, q)) return dropFirst(t, length(q));

    Chars p = chars::split(prefix);
    size_t tailBegin = p.size();
    while (tailBegin > 0 && chars::isWordChar(p[tailBegin - 1]))
        --tailBegin;
    std::string typedTail = chars::join(p, tailBegin);
    size_t typedTailLength = p.size() - tailBegin;

    std::vector<std::string> words = chars::splitWords(q, " ");
    for (size_t k = std::min<size_t>(words.size(), 8); k >= 1; --k) {
        std::vector<std::string> last(words.end() - static_cast<long>(k), words.end());
        std::string phrase = text::join(last, " ");
        size_t i = length(phrase);
        if (i < 4 || !chars::startsWithIgnoringCase(t, phrase)) continue;
        std::string next = charAt(t, i);
        if (next.empty() || !chars::isWordChar(next)) return dropFirst(t, i);
        if (k >= 2 && typedTailLength >= 2 &&
            chars::endsWith(chars::lower(phrase), " " + chars::lower(typedTail)))
            return dropFirst(t, i - typedTailLength);
    }
    return t;
}

} // namespace

std::string_view toString(Mode mode) {
    return mode == Mode::full ? "full" : "lean";
}

std::optional<Mode> fromString(std::string_view raw) {
    if (raw == "full") return Mode::full;
    if (raw == "lean") return Mode::lean;
    return std::nullopt;
}

std::optional<Mode> modeFromEnvironment() {
    const char* value = std::getenv("CORVEL_CLEANER_MODE");
    return value ? fromString(value) : std::nullopt;
}

Mode modeForRequest(bool rawContinuationStyle) {
    if (auto mode = modeFromEnvironment()) return *mode;
    return rawContinuationStyle ? Mode::lean : Mode::full;
}

std::string clean(const CleanArguments& a) {
    // Only the end of a long prefix: every step below looks at its last words and sentences.
    const std::string prefix(PrefixWindow::nearCaret(a.prefix, PrefixWindow::cleanerCharacters));
    const bool full = a.mode == Mode::full;

    // 1-2. Reasoning block, leading line feeds.
    std::string t = answerSoFar(a.rawOutput).value_or("");
    while (!t.empty() && t.front() == '\n')
        t.erase(0, 1);

    // 3. Quote unwrap.
    if (full) {
        std::string u = chars::trimmedHorizontal(t);
        if (isQuoted(u)) {
            Chars c = chars::split(u);
            t = chars::join(c, 1, c.size() - 1);
            noteRule("quote-unwrap");
        }
    }
    const std::string r = t;

    // 4. Prefix echo.
    {
        std::string before = t;
        t = stripPrefixEcho(std::move(t), prefix);
        if (t != before) noteRule("prefix-echo");
    }

    // 5. Echoed tail.
    {
        std::string stripped = stripEchoedTail(t, prefix);
        if (stripped != t) {
            t = std::move(stripped);
            noteRule("echoed-tail");
        }
    }

    // 6. Opening quote (spaces before it stay).
    {
        Chars c = chars::split(t);
        size_t i = 0;
        while (i < c.size() && c[i] == " ")
            ++i;
        if (i < c.size() && (c[i] == "\"" || c[i] == "\u201C")) {
            c.erase(c.begin() + static_cast<long>(i));
            t = chars::join(c);
        }
    }

    // 7. Partial word and re-spelled separator.
    const TokenHealing::PartialWord partial = TokenHealing::partialWord(prefix);
    const std::string& p = partial.text;
    const size_t pLength = length(p);
    const bool capitalStem = CompletionCleaner::isCapitalisedSingleLetterStem(p, prefix, a.language);
    bool midWord = false;
    if (!p.empty()) {
        if (!partial.isContractionTail) t = withoutLeadingSpaces(t);
        std::string first = firstChar(t);
        if (!first.empty() && !chars::isWordChar(first) && first != " ") {
            std::string tail = lastChars(prefix, 24);
            for (size_t k = length(tail); k >= 2; --k) {
                if (chars::startsWithIgnoringCase(t, lastChars(tail, k))) {
                    t = dropFirst(t, k);
                    midWord = true;
                    noteRule("respelled-separator");
                    break;
                }
            }
        }
    }

    // 8. Word-boundary flags.
    bool modelEndedWord = false;
    if (a.trustModelWordBoundary && !p.empty()) {
        std::string r2 = chars::dropLeading(r, {" ", "\t"});
        if (length(r2) > pLength && chars::startsWithIgnoringCase(r2, p)) {
            std::string after = charAt(r2, pLength);
            modelEndedWord = after == " " || after == "\t";
        }
    }
    bool contractionStart = false;
    if (!p.empty()) {
        Chars c = chars::split(t);
        std::string first = c.empty() ? " " : c[0];
        contractionStart = chars::isApostrophe(first) && c.size() > 1 && chars::isLetter(c[1]);
        if (contractionStart) midWord = true;
    }
    const bool oneLetterWord =
        pLength == 1 && !capitalStem && isCompleteWord(p, a.isWord, a.isFinishedWord, a.language);
    auto partialIsComplete = [&] {
        return !capitalStem &&
               (partial.isContractionTail || isCompleteWord(p, a.isWord, a.isFinishedWord, a.language));
    };

    // 9. Reconciling the partial word with the start of the continuation.
    if (!p.empty()) {
        bool done = false;
        if (!partial.isContractionTail && length(t) > pLength && chars::startsWithIgnoringCase(t, p)) {
            Chars c = chars::split(t);
            const std::string& next = c[pLength];
            size_t run = 0;
            while (run < c.size() && chars::isWordChar(c[run]))
                ++run;
            bool runIsWord = run > pLength && a.isWord && a.isWord(chars::join(c, 0, run));
            bool apostropheThenLetter =
                chars::isApostrophe(next) && pLength + 1 < c.size() && chars::isLetter(c[pLength + 1]);
            bool wordGoesOn =
                chars::isWordChar(next) && (a.trustModelWordBoundary || !oneLetterWord || runIsWord);
            if (apostropheThenLetter || wordGoesOn) {
                t = chars::join(c, pLength);
                midWord = true;
                done = true;
            }
        }
        if (!done && !midWord) {
            const bool complete = partialIsComplete();
            if (a.trustModelWordBoundary || complete) {
                if (length(t) > pLength && chars::startsWithIgnoringCase(t, p) && charAt(t, pLength) == " ") {
                    t = dropFirst(t, pLength);
                    while (text::startsWith(t, "  "))
                        t.erase(0, 1);
                    modelEndedWord = a.trustModelWordBoundary;
                }
            }
            if (!complete) {
                size_t m = std::min({pLength, length(t), size_t{6}});
                for (size_t k = m; k >= 1; --k) {
                    if (!chars::startsWithIgnoringCase(t, lastChars(p, k))) continue;
                    std::string rest = dropFirst(t, k);
                    if (mergesIntoOneWord(text::lowercased(p), rest, a.isWord)) {
                        t = std::move(rest);
                        midWord = true;
                    }
                    break;
                }
            }
        }
    }

    // 10. One sentence (or two), without trailing spaces and line feeds.
    if (std::optional<size_t> cut = sentenceCut(t, a.spansSentences)) t = chars::first(t, *cut + 1);
    t = chars::dropTrailing(t, {" ", "\n"});

    // 11. The word boundary with the prefix.
    if (endsWithSpaceOrLineFeed(prefix)) {
        t = withoutLeadingSpaces(t);
    } else if (!midWord && !prefix.empty() && chars::isWordChar(lastChar(prefix)) && !t.empty() &&
               chars::isWordChar(firstChar(t))) {
        const std::string w = leadingWord(t);
        const bool isShort = containsLowercased(shortWords(a.language), p);
        const bool wIsWord = (oneLetterWord || isShort) && a.isWord && a.isWord(w);
        if (!p.empty() && !partial.isContractionTail && !w.empty() && !wIsWord &&
            mergesIntoOneWord(p, w, a.isWord)) {
            // The continuation finishes the typed word.
        } else if (!p.empty() && !partialIsComplete()) {
            if (!isShort && isBotchedMidWordContinuation(p, w, a.isWord)) return {};
            std::optional<std::string> stem;
            if (pLength >= 5 && isPlausibleNewWord(w, a.isWord, a.language) && a.completeStem)
                stem = a.completeStem(p);
            if (!stem || stem->empty()) return {};
            t = *stem + " " + t;
        } else {
            if (!isPlausibleNewWord(w, a.isWord, a.language)) return {};
            if (oneLetterWord && articleCannotFollow(p, prefix, a.language)) return {};
            t = " " + t;
        }
    }

    // 12. The model began by correcting the user's last, misspelt word.
    if (std::optional<std::string> finished = lastFinishedWord(prefix);
        finished && a.isWord && !a.isWord(*finished)) {
        std::string rest = withoutLeadingSpaces(t);
        std::string lead = t.substr(0, t.size() - rest.size());
        std::string g = leadingWord(rest);
        if (!g.empty() && a.isWord(g) && looksLikeCorrection(*finished, g)) {
            rest = withoutLeadingSpaces(dropFirst(rest, length(g)));
            if (rest.empty()) return {};
            t = lead + rest;
        }
    }

    // 13. The continuation starts the user's sentence over.
    if (full && !midWord) {
        if (restatesSentenceOpening(t, prefix, 3) ||
            (modelEndedWord && restartsWithCapitalizedSentenceOpeningWord(t, prefix))) {
            noteRule("restates-opening");
            return {};
        }
    }

    // 14-16. Markup, punctuation, spacing after a typed space.
    t = cutAtMarkup(t);
    const bool precededByLetter = contractionStart || (!prefix.empty() && chars::isLetter(lastChar(prefix)));
    t = stripPunctuation(t, precededByLetter, a.spansSentences, a.keepTerminalMark);
    if (endsWithSpaceOrLineFeed(prefix)) t = withoutLeadingSpaces(t);

    // 17. No trailing article, preposition or auxiliary.
    if (!t.empty()) {
        std::string last = lastChar(t);
        if (last != "." && last != "!" && last != "?" && last != "," && last != ":" && last != ";") {
            std::vector<std::string> pieces = text::split(t, ' ');
            const WordSet& dangling = danglingWords(a.language);
            while (!pieces.empty() && containsLowercased(dangling, pieces.back())) {
                pieces.pop_back();
                while (!pieces.empty() && pieces.back().empty())
                    pieces.pop_back();
            }
            t = text::join(pieces, " ");
        }
    }

    // 18. Copied context, replies about the context.
    if (full) {
        if (echoesContext(prefix, t, a.surroundingContext)) {
            noteRule("echoes-context");
            return {};
        }
        if (a.surroundingContext && !a.surroundingContext->empty() && looksLikeMetaResponse(t)) {
            noteRule("meta-response");
            return {};
        }
    }

    if (chars::trimmedHorizontal(t).empty()) return {};
    return t;
}

} // namespace corvel::CompletionCleaner
