// The structures derived from the stored sentences: per-entry tokens and words, the entry index,
// the phrase index of next words, and the learned names (kept in the store itself).
#pragma once

#include "StoreModel.hpp"

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvel::personalization {

using NextWordPosting = Personalizer::NextWordPosting;

inline constexpr size_t maxPostingsPerKey = 256;

struct Derived {
    // Lower-cased text to the entry's position; a later equal text wins.
    std::unordered_map<std::string, int64_t> entryIndices;
    std::vector<std::unordered_set<std::string>> entryTokens;
    std::vector<std::vector<std::string>> entryWords;
    // entryWords lower-cased, kept so that rebuilding the phrase index does not lower-case again.
    std::vector<std::vector<std::string>> entryLowerWords;
    // Context words (lower-cased, joined by U+001F) to the words that followed, oldest first.
    std::unordered_map<std::string, std::deque<NextWordPosting>> phraseIndex;

    void clear();
};

std::string ngramKey(const std::vector<std::string>& lowerWords);

// Adds entry i's own tokens to the three per-entry structures (it must be the next position).
void appendEntry(Derived& derived, const Entry& entry, int64_t i);
void indexEntry(Derived& derived, int64_t i);
void rebuildPhraseIndex(Derived& derived);
void rebuildEntryIndices(Derived& derived, const Store& store);
void rebuildDerivedState(Store& store, Derived& derived, bool rebuildNames);

void updateNames(Store& store, std::string_view text, const std::optional<std::string>& language);
void removeNames(Store& store, std::string_view text, const std::optional<std::string>& language);
void pruneNamesToStoredEntries(Store& store);

Personalizer::DerivedState snapshot(const Store& store, const Derived& derived);

} // namespace corvel::personalization
