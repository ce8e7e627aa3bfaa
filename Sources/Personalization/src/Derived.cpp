// Keeping the token sets, word lists, entry index, phrase index and names in step with the
// stored sentences, incrementally and by full rebuild.
#include "Derived.hpp"

#include "Support/Text.hpp"

namespace corvel::personalization {

void Derived::clear() {
    first = 0;
    entryIndices.clear();
    entryTokens.clear();
    entryWords.clear();
    entryLowerWords.clear();
    phraseIndex.clear();
}

std::string ngramKey(const std::vector<std::string>& lowerWords) { return text::join(lowerWords, "\x1f"); }

void appendEntry(Derived& derived, const Entry& entry) {
    const std::string key = lowerKey(entry.text);
    derived.entryIndices[key] = derived.first + static_cast<int64_t>(derived.entryTokens.size());
    const auto lowerTokens = Personalizer::tokenize(key);
    derived.entryTokens.emplace_back(lowerTokens.begin(), lowerTokens.end());
    derived.entryWords.push_back(Personalizer::tokenize(entry.text));
    std::vector<std::string> lower;
    lower.reserve(derived.entryWords.back().size());
    for (const auto& w : derived.entryWords.back()) lower.push_back(lowerKey(w));
    derived.entryLowerWords.push_back(std::move(lower));
}

void indexEntry(Derived& derived, size_t position) {
    if (position >= derived.entryWords.size()) return;
    const auto& words = derived.entryWords[position];
    const auto& lower = derived.entryLowerWords[position];
    const int64_t i = derived.first + static_cast<int64_t>(position);
    if (words.size() < 2) return;
    std::string key;
    for (size_t t = 1; t < words.size(); ++t) {
        // Contexts of one, two and three words ending just before word t, built by prepending.
        key = lower[t - 1];
        for (size_t n = 1; n <= 3 && n <= t; ++n) {
            if (n > 1) key = lower[t - n] + '\x1f' + key;
            auto& postings = derived.phraseIndex[key];
            postings.push_back(NextWordPosting{i, static_cast<int64_t>(t), words[t]});
            if (postings.size() > maxPostingsPerKey) postings.pop_front();
        }
    }
}

void evictOldest(Derived& derived, const std::string& lowerText) {
    if (derived.entryWords.empty()) return;
    const int64_t gone = derived.first;
    // Its postings are the oldest of each key it added to (or were already trimmed away): the
    // same keys its words give, found without a walk over the whole index.
    const auto& lower = derived.entryLowerWords.front();
    std::string key;
    for (size_t t = 1; t < lower.size(); ++t) {
        key = lower[t - 1];
        for (size_t n = 1; n <= 3 && n <= t; ++n) {
            if (n > 1) key = lower[t - n] + '\x1f' + key;
            auto it = derived.phraseIndex.find(key);
            if (it == derived.phraseIndex.end()) continue;
            auto& postings = it->second;
            while (!postings.empty() && postings.front().entryIndex == gone) postings.pop_front();
            if (postings.empty()) derived.phraseIndex.erase(it);
        }
    }
    // A later entry of the same text keeps its place in the index.
    if (auto it = derived.entryIndices.find(lowerText); it != derived.entryIndices.end() && it->second == gone)
        derived.entryIndices.erase(it);
    derived.entryTokens.erase(derived.entryTokens.begin());
    derived.entryWords.erase(derived.entryWords.begin());
    derived.entryLowerWords.erase(derived.entryLowerWords.begin());
    ++derived.first;
}

void rebuildPhraseIndex(Derived& derived) {
    // Keys that come back keep their nodes; the ones left empty go afterwards.
    for (auto& [key, postings] : derived.phraseIndex) postings.clear();
    for (size_t i = 0; i < derived.entryWords.size(); ++i) indexEntry(derived, i);
    std::erase_if(derived.phraseIndex, [](const auto& item) { return item.second.empty(); });
}

void rebuildDerivedState(Store& store, Derived& derived, bool rebuildNames) {
    derived.clear();
    derived.entryIndices.reserve(store.entries.size());
    derived.entryTokens.reserve(store.entries.size());
    derived.entryWords.reserve(store.entries.size());
    if (rebuildNames) {
        store.nameCounts.clear();
        store.nameDisplay.clear();
    }
    for (size_t i = 0; i < store.entries.size(); ++i) {
        appendEntry(derived, store.entries[i]);
        if (rebuildNames) updateNames(store, store.entries[i].text, store.entries[i].language);
    }
    rebuildPhraseIndex(derived);
}

void updateNames(Store& store, std::string_view text, const std::optional<std::string>& language) {
    for (const std::string& name : nameTokens(text, language)) {
        const std::string key = lowerKey(name);
        store.nameCounts[key] += 1;
        store.nameDisplay[key] = name;
    }
}

void removeNames(Store& store, std::string_view text, const std::optional<std::string>& language) {
    for (const std::string& name : nameTokens(text, language)) {
        const std::string key = lowerKey(name);
        auto it = store.nameCounts.find(key);
        if (it == store.nameCounts.end()) continue;
        if (it->second > 1) {
            --it->second;
        } else {
            store.nameCounts.erase(it);
            store.nameDisplay.erase(key);
        }
    }
}

void pruneNamesToStoredEntries(Store& store) {
    std::map<std::string, int64_t> seen;
    for (const auto& [name, count] : store.nameCounts) seen[name] = 0;
    for (const Entry& entry : store.entries) {
        for (const std::string& word : spaceSeparatedWords(entry.text)) {
            auto it = seen.find(lowerKey(trimToLettersMarksNumbers(word)));
            if (it != seen.end()) ++it->second;
        }
    }
    for (const auto& [name, count] : seen) {
        if (count > 0) {
            auto& stored = store.nameCounts[name];
            stored = std::min(stored, count);
        } else {
            store.nameCounts.erase(name);
            store.nameDisplay.erase(name);
        }
    }
}

Personalizer::DerivedState snapshot(const Store& store, const Derived& derived) {
    // Positions, as the structures would hold them without the numbering.
    Personalizer::DerivedState out;
    for (const auto& [key, number] : derived.entryIndices) out.entryIndices[key] = number - derived.first;
    for (const auto& tokens : derived.entryTokens) out.entryTokens.emplace_back(tokens.begin(), tokens.end());
    out.entryWords = derived.entryWords;
    for (const auto& [key, postings] : derived.phraseIndex) {
        auto& shown = out.phraseIndex[Personalizer::NGramKey{text::split(key, '\x1f')}];
        for (NextWordPosting posting : postings) {
            posting.entryIndex -= derived.first;
            shown.push_back(std::move(posting));
        }
    }
    out.nameCounts = store.nameCounts;
    out.nameDisplay = store.nameDisplay;
    return out;
}

} // namespace corvel::personalization
