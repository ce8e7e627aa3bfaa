// The vocabulary and arithmetic of an accuracy evaluation: where in a text to ask for a
// suggestion, how a shown suggestion scores against what really followed, the run's report with
// its JSON form and its text table. Pure: no state, no threads, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel {

// The source of a shown suggestion. Raw values are the case names.
enum class SuggestionTier { wordCompletion, model, stemGuess };
inline constexpr std::array<SuggestionTier, 3> allSuggestionTiers{
    SuggestionTier::wordCompletion, SuggestionTier::model, SuggestionTier::stemGuess};
std::string_view toString(SuggestionTier tier);
std::optional<SuggestionTier> suggestionTierFromString(std::string_view raw);

namespace AccuracyHarness {

// The kind of evaluation point: before a word, or after its first characters.
enum class Position { boundary, midWord };
inline constexpr std::array<Position, 2> allPositions{Position::boundary, Position::midWord};
std::string_view toString(Position position);
std::optional<Position> positionFromString(std::string_view raw);

// One evaluated point.
struct Sample {
    Position position = Position::boundary;
    std::optional<std::string> language;
    std::string context; // text before the point (its tail)
    std::string truth;   // text after the point (its beginning)
    std::optional<std::string> shown;
    std::optional<SuggestionTier> tier;
    std::optional<std::string> shadow; // the model's text where a dictionary tier answered first
    int64_t milliseconds = 0;
    bool operator==(const Sample&) const = default;
};

// Counts over a set of samples; the rates are derived on demand and 0 for an empty divisor.
struct Score {
    int64_t positions = 0;
    int64_t shownCount = 0;
    int64_t matchedCharacters = 0;
    int64_t firstWordRight = 0;
    int64_t agreeingCount = 0;

    void add(const Sample& sample);
    double coverage() const;
    double agreementRate() const;
    double precision() const;
    double wrongRate() const;
    double silentRate() const;
    double charactersSavedPerPosition() const;
    int64_t wrongShows() const { return shownCount - agreeingCount; }
    // Characters saved per position when every shown suggestion that matched nothing costs
    // `ignoreCost` characters.
    double netCharactersSavedPerPosition(double ignoreCost) const;
    bool operator==(const Score&) const = default;
};

struct Report {
    std::string modelId;
    std::string promptStyle;
    std::string length;
    Score overall;
    std::map<std::string, Score> byPosition;
    std::map<std::string, Score> byTier;
    std::map<std::string, Score> byLanguage;
    Score shadowModel;
    Score shadowDictionary;
    int64_t latencyMedian = 0;
    int64_t latencyP90 = 0;
    std::vector<Sample> samples;
    bool operator==(const Report&) const = default;
};

// One point where a dictionary tier answered before the model: the sample as recorded, and the
// same sample carrying the model's text.
struct ShadowPair {
    Sample dictionary;
    Sample model;
};

// The evaluation points of `text` in text order: byte offsets on character boundaries, each
// word's boundary point before its mid-word point; with a stride of 2 or more only every
// stride-th entry (the first always kept).
std::vector<std::pair<size_t, Position>> positions(std::string_view text, int64_t stride);

// Characters of `shown` a user could accept word by word and still have typed `truth`.
int64_t matchedCharacters(std::string_view shown, std::string_view truth);
// The first whitespace-delimited word without its outer punctuation; nothing when none.
std::optional<std::string> firstWord(std::string_view text);
// Both texts have a first word and the two are equal ignoring case.
bool firstWordMatches(std::string_view a, std::string_view b);

Report summarise(const std::vector<Sample>& samples, const std::vector<ShadowPair>& shadowed);
// One pair per sample that carries a shadow, in sample order.
std::vector<ShadowPair> shadowPairs(const std::vector<Sample>& samples);
// A report's aggregates recomputed from its samples; the stored model, style, length and
// latencies kept.
Report rescored(const Report& stored);

// JSON: pretty-printed with sorted keys; decoding tolerates missing keys and rejects wrong types.
std::string encodeJson(const Report& report);
std::optional<Report> decodeJson(std::string_view text);

// The text table (no final line feed).
std::string format(const Report& report);

} // namespace AccuracyHarness
} // namespace corvel
