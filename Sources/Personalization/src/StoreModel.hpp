// The stored document of the personalizer, its JSON form and the text rules shared by learning
// and the queries. Private to the module.
#pragma once

#include "Personalization/Personalizer.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::personalization {

using Date = Personalizer::Date;

struct Entry {
    std::string text;
    std::optional<std::string> language;
    std::optional<Date> firstSeenAt;
    std::optional<Date> lastSeenAt;
    int64_t occurrenceCount = 1;
    std::map<std::string, int64_t> appOccurrences;
    std::map<std::string, int64_t> websiteOccurrences;
    std::map<std::string, int64_t> originCounts;
    bool operator==(const Entry&) const = default;
};

struct FeedbackCounts {
    int64_t accepted = 0;
    int64_t escaped = 0;
    int64_t diverged = 0;
    int64_t deletedAfterAccept = 0;
    Date lastUpdated{};
    bool operator==(const FeedbackCounts&) const = default;
};

inline constexpr int64_t currentSchemaVersion = 4;

struct Store {
    int64_t schemaVersion = currentSchemaVersion;
    std::vector<Entry> entries;
    std::optional<std::vector<std::string>> sentences;
    std::map<std::string, int64_t> nameCounts;
    std::map<std::string, std::string> nameDisplay;
    std::map<std::string, FeedbackCounts> feedback;
};

// Dates in the file: seconds since 2001-01-01 00:00:00 UTC.
double secondsSince2001(Date date);
Date dateFromSecondsSince2001(double seconds);
// "2026-12-18T01:02:03Z" (whole seconds, UTC).
std::string iso8601(Date date);

// The schema version a document claims, without trusting the rest: nothing when the document is
// no object or the key has another type; 1 when the key is absent.
std::optional<int64_t> envelopeSchemaVersion(const nlohmann::json& document);
// The whole document, or nothing when any value has the wrong type or a required key is missing.
std::optional<Store> decodeStore(const nlohmann::json& document);

// What one pass over a text tells before anything is built from it; nothing when the text is no
// JSON (bytes after the value, nesting past the limit, a NUL byte or bad UTF-8 included).
struct StoreOutline {
    bool isObject = false;
    // As envelopeSchemaVersion tells it.
    std::optional<int64_t> schemaVersion;
    // The lengths of the top-level "entries" and "sentences" lists (0 when absent or no list).
    int64_t entries = 0;
    int64_t sentences = 0;
    // One of the two lists is given twice: the lengths do not say which one is read.
    bool listRepeated = false;
};
std::optional<StoreOutline> outlineStore(std::string_view text);

// An item of the top-level "entries" list (an object) or of the legacy "sentences" list, by its
// place in that list.
struct ListItem {
    bool legacySentence = false;
    int64_t index = 0;
};

// decodeStore of a text, except that the items `drop` names are let go as soon as each is read,
// after the same type checks as the others (one of the wrong type still rejects the whole
// document): a file of many more entries than are kept costs memory for those kept only.
// Nothing as decodeStore, and also when the text is no JSON.
std::optional<Store> decodeStoreDropping(std::string_view text, const std::function<bool(ListItem)>& drop);

// Hands the text of every item of the two lists to `visit`, in document order (an entry
// without a string "text" as ""), keeping none of them. False when the text is no JSON.
bool visitListTexts(std::string_view text, const std::function<void(ListItem, std::string_view)>& visit);
// The compact file form (version 4, no "sentences").
std::string encodeStore(const Store& store);

// --- Text rules -----------------------------------------------------------------------------
// Key of a text under which entries, tokens and names are compared: lower-cased, then in the
// canonical composed form, so that precomposed and decomposed accents meet.
std::string lowerKey(std::string_view text);
// Names after the first word: capitalised words of letters only, not stopwords; none for
// languages that capitalise their nouns.
std::vector<std::string> nameTokens(std::string_view text, const std::optional<std::string>& language);
// The words of a text split at spaces and line feeds (no empty words).
std::vector<std::string> spaceSeparatedWords(std::string_view text);
// Strips characters that are not letters, marks or numbers from both ends.
std::string trimToLettersMarksNumbers(std::string_view word);
bool startsWithLetter(std::string_view text);

} // namespace corvel::personalization
