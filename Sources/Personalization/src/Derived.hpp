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

// Entries are known here by a sequence number that never changes while they are kept: the entry
// at position p has number `first + p`. Letting the oldest entry go then only advances `first`
// and removes what it contributed, instead of renumbering (and rebuilding) everything.
struct Derived {
    int64_t first = 0;
    // Lower-cased text to the entry's number; a later equal text wins.
    std::unordered_map<std::string, int64_t> entryIndices;
    std::vector<std::unordered_set<std::string>> entryTokens;
    std::vector<std::vector<std::string>> entryWords;
    // entryWords lower-cased, kept so that rebuilding the phrase index does not lower-case again.
    std::vector<std::vector<std::string>> entryLowerWords;
    // Context words (lower-cased, joined by U+001F) to the words that followed, oldest first;
    // a posting's entryIndex is the entry's number.
    std::unordered_map<std::string, std::deque<NextWordPosting>> phraseIndex;

    // The position in the store's entries of the entry with this number.
    size_t position(int64_t number) const { return static_cast<size_t>(number - first); }
    void clear();
};

std::string ngramKey(const std::vector<std::string>& lowerWords);

// Adds the entry that was appended to the store's entries: its text to the entry index, its own
// tokens to the three per-entry structures.
void appendEntry(Derived& derived, const Entry& entry);
// Adds the words of the entry at `position` to the phrase index.
void indexEntry(Derived& derived, size_t position);
// Takes out everything the oldest entry (lower-cased text `lowerText`) contributed, once it has
// been removed from the front of the store's entries. Leaves the structures as a rebuild from
// the remaining entries would make them.
void evictOldest(Derived& derived, const std::string& lowerText);
void rebuildPhraseIndex(Derived& derived);
void rebuildDerivedState(Store& store, Derived& derived, bool rebuildNames);

void updateNames(Store& store, std::string_view text, const std::optional<std::string>& language);
void removeNames(Store& store, std::string_view text, const std::optional<std::string>& language);
void pruneNamesToStoredEntries(Store& store);

Personalizer::DerivedState snapshot(const Store& store, const Derived& derived);

} // namespace corvel::personalization
