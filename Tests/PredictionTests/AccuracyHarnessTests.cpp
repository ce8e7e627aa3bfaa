// Evaluation points, scoring, summaries, the report's JSON round trip and the text table.
#include "Prediction/AccuracyHarness.hpp"

#include "Support/Text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvel;
using namespace corvel::AccuracyHarness;
using namespace corvel::text;

namespace {

// Points as (character offset, position) for comparison with hand-counted tables.
std::vector<std::pair<size_t, Position>> characterPoints(std::string_view text, int64_t stride) {
    std::vector<std::pair<size_t, Position>> out;
    for (auto [offset, position] : positions(text, stride))
        out.emplace_back(graphemeCount(text.substr(0, offset)), position);
    return out;
}

Sample sample(Position position, std::optional<std::string> language, std::string truth,
              std::optional<std::string> shown, int64_t ms = 0) {
    Sample s;
    s.position = position;
    s.language = std::move(language);
    s.context = "ctx";
    s.truth = std::move(truth);
    s.shown = std::move(shown);
    if (s.shown) s.tier = SuggestionTier::model;
    s.milliseconds = ms;
    return s;
}

constexpr auto B = Position::boundary;
constexpr auto M = Position::midWord;

} // namespace

TEST(AccuracyHarness, EnumsReadOnlyTheirExactRawValues) {
    EXPECT_EQ(suggestionTierFromString("model"), SuggestionTier::model);
    EXPECT_EQ(suggestionTierFromString("stemGuess"), SuggestionTier::stemGuess);
    EXPECT_EQ(suggestionTierFromString("Model"), std::nullopt);
    EXPECT_EQ(positionFromString("midWord"), Position::midWord);
    EXPECT_EQ(positionFromString("MidWord"), std::nullopt);
    EXPECT_EQ(positionFromString(""), std::nullopt);
}

TEST(AccuracyHarness, PositionsFollowWordsAndStride) {
    using P = std::vector<std::pair<size_t, Position>>;
    EXPECT_EQ(characterPoints("", 1), P{});
    EXPECT_EQ(characterPoints("123 456", 1), P{});
    EXPECT_EQ(characterPoints("Hello world", 1), (P{{2, M}, {6, B}, {8, M}}));
    EXPECT_EQ(characterPoints("Hello world", 2), (P{{2, M}, {8, M}}));
    EXPECT_EQ(characterPoints("Hello world", 3), (P{{2, M}}));
    for (int64_t stride : {0, -4, 1})
        EXPECT_EQ(characterPoints("Hello world", stride).size(), 3u);
    EXPECT_EQ(characterPoints(" Hello", 1), (P{{1, B}, {3, M}}));
    EXPECT_EQ(characterPoints("I am", 1), (P{{2, B}}));
    EXPECT_EQ(characterPoints("don't stop", 1), (P{{2, M}, {6, B}, {8, M}}));
    EXPECT_EQ(characterPoints("'tis", 1), (P{{1, B}, {3, M}}));
    EXPECT_EQ(characterPoints("abc123def", 1), (P{{2, M}, {6, B}, {8, M}}));
    EXPECT_EQ(characterPoints("abcdefghij", 1), (P{{4, M}}));
    EXPECT_EQ(characterPoints("abcdefghijk", 1), (P{{5, M}}));
    // A typographic apostrophe ends the word; a letter with a combining mark is one character.
    EXPECT_EQ(characterPoints("don\u2019t", 1), (P{{2, M}, {4, B}}));
    EXPECT_EQ(characterPoints("cafe\u0301 au", 1), (P{{2, M}, {5, B}}));
}

TEST(AccuracyHarness, OffsetsAreByteOffsetsOnCharacterBoundaries) {
    const std::string text = "Zażółć gęślą";
    for (auto [offset, position] : positions(text, 1))
        EXPECT_TRUE(isGraphemeBoundary(text, offset));
    auto points = positions(text, 1);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(text.substr(points[1].first), "gęślą");
}

TEST(AccuracyHarness, MatchedCharactersCountsWholeAcceptedWords) {
    struct Case {
        const char* shown;
        const char* truth;
        int64_t expected;
    };
    for (const Case& c :
         {Case{"hello world", "hello there", 5}, Case{"hello", "help", 0}, Case{"the", "these", 3},
          Case{" world", "world peace", 5}, Case{"the cat sat", "the cat", 7}, Case{"Hello", "hello", 0},
          Case{"abc", "", 0}, Case{"", "abc", 0}, Case{"caf\u00e9 ok", "cafe\u0301 ok", 7},
          Case{"\tword", "word", 0}})
        EXPECT_EQ(matchedCharacters(c.shown, c.truth), c.expected) << c.shown << " | " << c.truth;
}

TEST(AccuracyHarness, FirstWordStripsOuterPunctuation) {
    EXPECT_EQ(firstWord("  \u201cHello,\u201d she said"), "Hello");
    EXPECT_EQ(firstWord("\n\nword"), "word");
    EXPECT_EQ(firstWord("\tword"), std::nullopt);
    EXPECT_EQ(firstWord("..."), std::nullopt);
    EXPECT_EQ(firstWord("(e.g.)"), "e.g");
    EXPECT_EQ(firstWord("don't"), "don't");
    EXPECT_EQ(firstWord(""), std::nullopt);
    EXPECT_TRUE(firstWordMatches("Hello!", "hello there"));
    EXPECT_TRUE(firstWordMatches("STRASSE", "strasse"));
    EXPECT_FALSE(firstWordMatches("", "x"));
}

TEST(AccuracyHarness, ScoreCountsAndDerivedRates) {
    Score zero;
    for (double v :
         {zero.coverage(), zero.agreementRate(), zero.precision(), zero.wrongRate(), zero.silentRate(),
          zero.charactersSavedPerPosition(), zero.netCharactersSavedPerPosition(2)})
        EXPECT_EQ(v, 0);

    Score s;
    s.add(sample(B, "en", "the cat", std::nullopt));
    s.add(sample(B, "en", "the cat", std::string()));
    EXPECT_EQ(s, (Score{2, 1, 0, 0, 0}));
    EXPECT_EQ(s.wrongShows(), 1);
    EXPECT_DOUBLE_EQ(s.silentRate(), 0.5);
    // A first word can be right while no character matches.
    s.add(sample(B, "en", "hello there", "Hello!"));
    EXPECT_EQ(s, (Score{3, 2, 0, 1, 0}));
    s.add(sample(B, "en", "the cat sat", "the cat"));
    EXPECT_EQ(s, (Score{4, 3, 7, 2, 1}));
    EXPECT_DOUBLE_EQ(s.netCharactersSavedPerPosition(1.5), (7 - 1.5 * 2) / 4);
}

TEST(AccuracyHarness, SummaryGroupsAndLatencyPercentiles) {
    auto latencies = [](std::vector<int64_t> ms) {
        std::vector<Sample> samples;
        for (auto m : ms)
            samples.push_back(sample(B, "en", "x", std::nullopt, m));
        auto r = summarise(samples, {});
        return std::make_pair(r.latencyMedian, r.latencyP90);
    };
    EXPECT_EQ(latencies({}), std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(latencies({7}), std::make_pair(int64_t{7}, int64_t{7}));
    EXPECT_EQ(latencies({9, 3}), std::make_pair(int64_t{9}, int64_t{9}));
    std::vector<int64_t> ten, twenty;
    for (int i = 10; i >= 1; --i)
        ten.push_back(i);
    for (int i = 1; i <= 20; ++i)
        twenty.push_back(i);
    EXPECT_EQ(latencies(ten), std::make_pair(int64_t{6}, int64_t{10}));
    EXPECT_EQ(latencies(twenty), std::make_pair(int64_t{11}, int64_t{19}));

    std::vector<Sample> samples{sample(B, std::nullopt, "the cat", " the dog"),
                                sample(M, "de", "st", std::nullopt), sample(M, "en", "ing on", "ing on")};
    auto report = summarise(samples, {});
    EXPECT_EQ(report.overall.positions, 3);
    EXPECT_EQ(report.byPosition.at("midWord").positions, 2);
    EXPECT_EQ(report.byTier.at("model").positions, 2); // the silent sample has no tier
    EXPECT_EQ(report.byLanguage.at("unknown").positions, 1);
    EXPECT_EQ(report.shadowDictionary, Score{});
    EXPECT_EQ(report.samples, samples);
    EXPECT_TRUE(report.modelId.empty());
}

TEST(AccuracyHarness, RescoringRecomputesFromSamplesAndPairsShadows) {
    Sample dictionary = sample(M, "en", "ing well", "ing");
    dictionary.tier = SuggestionTier::wordCompletion;
    dictionary.shadow = "ing well";
    Report stored;
    stored.modelId = "m";
    stored.promptStyle = "chat";
    stored.length = "short";
    stored.latencyMedian = 99;
    stored.latencyP90 = 123;
    stored.overall.positions = 1000; // stale aggregates are ignored
    stored.samples = {dictionary, sample(B, "en", "x", std::nullopt, 5)};

    Report again = rescored(stored);
    EXPECT_EQ(again.overall.positions, 2);
    EXPECT_EQ(again.shadowDictionary, (Score{1, 1, 3, 1, 1}));
    EXPECT_EQ(again.shadowModel, (Score{1, 1, 8, 1, 1}));
    EXPECT_EQ(again.byTier.count("wordCompletion"), 1u);
    EXPECT_EQ(again.byTier.count("model"), 0u); // pairs count nowhere else
    EXPECT_EQ(again.latencyMedian, 99);
    EXPECT_EQ(again.latencyP90, 123);
    EXPECT_EQ(again.modelId, "m");
}

TEST(AccuracyHarness, JsonRoundTripWithSortedKeysAndOmittedOptionals) {
    Sample withAll = sample(M, "pl", "ąę", "ą", 12);
    withAll.tier = SuggestionTier::stemGuess;
    withAll.shadow = "ąę";
    Report r = summarise({withAll, sample(B, std::nullopt, "\"quoted\"", std::nullopt)}, {});
    r.modelId = "owner/model";
    r.promptStyle = "rawContinuation";
    r.length = "medium";

    const std::string text = encodeJson(r);
    auto j = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"byLanguage", "byPosition", "byTier", "latencyMedian",
                                              "latencyP90", "length", "modelId", "overall", "promptStyle",
                                              "samples", "shadowDictionary", "shadowModel"}));
    EXPECT_EQ(j["samples"][1].size(), 4u); // position, context, truth, milliseconds: no nulls
    EXPECT_EQ(j["overall"].size(), 5u);
    EXPECT_NE(text.find("\n  \"byLanguage\""), std::string::npos);

    auto back = decodeJson(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

TEST(AccuracyHarness, DecodingToleratesMissingKeysAndRejectsWrongTypes) {
    auto empty = decodeJson("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Report{});
    auto partial = decodeJson(R"({"modelId":null,"overall":{"positions":4},"extra":[1],
        "samples":[{"position":"boundary","context":"","truth":"t","milliseconds":3,"shown":null}]})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->overall.positions, 4);
    EXPECT_EQ(partial->samples.size(), 1u);
    EXPECT_FALSE(partial->samples[0].shown);

    for (const char* bad :
         {R"([])", R"(not json)", R"({"modelId":3})", R"({"overall":{"positions":"4"}})", R"({"byTier":[]})",
          R"({"latencyP90":1.5})", R"({"samples":[{"position":"boundary","context":"","truth":"t"}]})",
          R"({"samples":[{"position":"Boundary","context":"","truth":"t","milliseconds":1}]})",
          R"({"samples":[{"position":"midWord","context":"","truth":"t","milliseconds":1,"tier":"Model"}]})",
          R"({"samples":{}})"})
        EXPECT_FALSE(decodeJson(bad)) << bad;
}

TEST(AccuracyHarness, TableRowsAndValueBlock) {
    Report r;
    r.modelId = "m";
    r.promptStyle = "chat";
    r.length = "short";
    const std::string empty = format(r);
    auto lines = split(empty, '\n');
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "MODEL m  style=chat  length=short");
    EXPECT_EQ(lines[2], std::string(22, ' ') + "n       shown    agree    word1    wrong    chars   ");
    EXPECT_EQ(lines[2].size(), 74u);
    EXPECT_EQ(lines[3], "overall               0       0.0%     0.0%     0.0%     0.0%     0.00    ");
    EXPECT_EQ(lines[8], "value: net chars saved / position, charging each ignored ghost");
    EXPECT_EQ(lines[9], "  ignore-cost         0.0     0.5     1.0     1.5     2.0     3.0     ");
    EXPECT_EQ(lines[10], "  overall             0.00    0.00    0.00    0.00    0.00    0.00    ");
    EXPECT_EQ(lines[12], "latency  median 0 ms   p90 0 ms");
    EXPECT_NE(empty.back(), '\n');

    r.overall = Score{200, 120, 330, 66, 84};
    r.byPosition["midWord"] = r.overall;
    r.byPosition["other"] = r.overall;
    r.byLanguage["unknown"] = Score{};
    r.byLanguage["en"] = Score{};
    r.byLanguage["de"] = Score{};
    r.shadowModel = Score{5, 5, 5, 5, 5}; // no dictionary positions: no comparison block
    lines = split(format(r), '\n');
    EXPECT_EQ(lines[3], "overall               200     60.0%    70.0%    55.0%    18.0%    1.65    ");
    EXPECT_EQ(lines[5], "midWord               200     60.0%    70.0%    55.0%    18.0%    1.65    ");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[8], "lang:de               0       0.0%     0.0%     0.0%     0.0%     0.00    ");
    EXPECT_EQ(lines[9].substr(0, 7), "lang:en");
    EXPECT_EQ(lines[10].substr(0, 12), "lang:unknown");
    EXPECT_EQ(lines[14], "  overall             1.65    1.56    1.47    1.38    1.29    1.11    ");
    EXPECT_EQ(lines[15].substr(0, 9), "  midWord");
    EXPECT_EQ(format(r).find("Where the dictionary"), std::string::npos);

    r.shadowDictionary = Score{1, 1, 1, 1, 1};
    EXPECT_NE(format(r).find("\nWhere the dictionary answered before the model was asked:\n  dictionary"),
              std::string::npos);

    Report longLabel;
    longLabel.byLanguage["a-language-code-longer-than-22"] = Score{};
    EXPECT_NE(format(longLabel).find("lang:a-language-code-longer-than-22 0 "), std::string::npos);
}
