// Keeping the token sets, word lists, entry index, phrase index and names in step with the
// stored sentences, incrementally and by full rebuild.
#include "Derived.hpp"

#include "Support/Text.hpp"

namespace corvel::personalization {

void Derived::clear() {
    entryIndices.clear();
    entryTokens.clear();
    entryWords.clear();
    entryLowerWords.clear();
    phraseIndex.clear();
}

std::string ngramKey(const std::vector<std::string>& lowerWords) { return text::join(lowerWords, "\x1f"); }

void appendEntry(Derived& derived, const Entry& entry, int64_t i) {
    const std::string key = lowerKey(entry.text);
    derived.entryIndices[key] = i;
    const auto lowerTokens = Personalizer::tokenize(key);
    derived.entryTokens.emplace_back(lowerTokens.begin(), lowerTokens.end());
    derived.entryWords.push_back(Personalizer::tokenize(entry.text));
    std::vector<std::string> lower;
    lower.reserve(derived.entryWords.back().size());
    for (const auto& w : derived.entryWords.back()) lower.push_back(lowerKey(w));
    derived.entryLowerWords.push_back(std::move(lower));
}

void indexEntry(Derived& derived, int64_t i) {
    if (i < 0 || i >= static_cast<int64_t>(derived.entryWords.size())) return;
    const auto& words = derived.entryWords[static_cast<size_t>(i)];
    const auto& lower = derived.entryLowerWords[static_cast<size_t>(i)];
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

void rebuildPhraseIndex(Derived& derived) {
    // Keys that come back keep their nodes; the ones left empty go afterwards.
    for (auto& [key, postings] : derived.phraseIndex) postings.clear();
    for (size_t i = 0; i < derived.entryWords.size(); ++i) indexEntry(derived, static_cast<int64_t>(i));
    std::erase_if(derived.phraseIndex, [](const auto& item) { return item.second.empty(); });
}

void rebuildEntryIndices(Derived& derived, const Store& store) {
    derived.entryIndices.clear();
    derived.entryIndices.reserve(store.entries.size());
    for (size_t i = 0; i < store.entries.size(); ++i)
        derived.entryIndices[lowerKey(store.entries[i].text)] = static_cast<int64_t>(i);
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
        appendEntry(derived, store.entries[i], static_cast<int64_t>(i));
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
    Personalizer::DerivedState out;
    out.entryIndices.insert(derived.entryIndices.begin(), derived.entryIndices.end());
    for (const auto& tokens : derived.entryTokens) out.entryTokens.emplace_back(tokens.begin(), tokens.end());
    out.entryWords = derived.entryWords;
    for (const auto& [key, postings] : derived.phraseIndex)
        out.phraseIndex[Personalizer::NGramKey{text::split(key, '\x1f')}].assign(postings.begin(), postings.end());
    out.nameCounts = store.nameCounts;
    out.nameDisplay = store.nameDisplay;
    return out;
}

} // namespace corvel::personalization
