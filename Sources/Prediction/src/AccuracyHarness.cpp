// Evaluation points, scoring, summaries, the report's JSON form and its text table. A character
// here is a grapheme cluster, classified by its first scalar.
#include "Prediction/AccuracyHarness.hpp"

#include "Support/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvel {

std::string_view toString(SuggestionTier tier) {
    switch (tier) {
    case SuggestionTier::wordCompletion:
        return "wordCompletion";
    case SuggestionTier::model:
        return "model";
    case SuggestionTier::stemGuess:
        return "stemGuess";
    }
    return "model";
}

std::optional<SuggestionTier> suggestionTierFromString(std::string_view raw) {
    for (auto tier : allSuggestionTiers)
        if (toString(tier) == raw) return tier;
    return std::nullopt;
}

namespace AccuracyHarness {
namespace {

using namespace text;
using Json = nlohmann::json;

char32_t firstScalarOf(std::string_view character) {
    size_t i = 0;
    return character.empty() ? U'\0' : nextScalar(character, i);
}
bool isLetterCharacter(std::string_view c) {
    return !c.empty() && isLetter(firstScalarOf(c));
}
bool isNumberCharacter(std::string_view c) {
    return !c.empty() && isNumeric(firstScalarOf(c));
}
bool isWhitespaceCharacter(std::string_view c) {
    return !c.empty() && isWhitespace(firstScalarOf(c));
}

std::string_view droppingLeadingSpaces(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    return s.substr(i);
}

double ratio(int64_t numerator, int64_t denominator) {
    return denominator == 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(denominator);
}

// --- JSON --------------------------------------------------------------------------------------

Json scoreJson(const Score& s) {
    return Json{{"positions", s.positions},
                {"shownCount", s.shownCount},
                {"matchedCharacters", s.matchedCharacters},
                {"firstWordRight", s.firstWordRight},
                {"agreeingCount", s.agreeingCount}};
}

Json sampleJson(const Sample& s) {
    Json j{{"position", std::string(toString(s.position))},
           {"context", s.context},
           {"truth", s.truth},
           {"milliseconds", s.milliseconds}};
    if (s.language) j["language"] = *s.language;
    if (s.shown) j["shown"] = *s.shown;
    if (s.tier) j["tier"] = std::string(toString(*s.tier));
    if (s.shadow) j["shadow"] = *s.shadow;
    return j;
}

Json scoreMapJson(const std::map<std::string, Score>& m) {
    Json j = Json::object();
    for (const auto& [key, score] : m)
        j[key] = scoreJson(score);
    return j;
}

// Decoding: a wrong type anywhere fails the whole decode.
struct DecodeError {};

const Json* present(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

int64_t integerValue(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            throw DecodeError{};
        return v.get<int64_t>();
    }
    // A whole number written with a fraction part ("3.0") is still that number.
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
    throw DecodeError{};
}

std::string stringValue(const Json& v) {
    if (!v.is_string()) throw DecodeError{};
    return v.get<std::string>();
}

int64_t optionalInteger(const Json& object, const char* key) {
    const Json* v = present(object, key);
    return v ? integerValue(*v) : 0;
}

std::string optionalString(const Json& object, const char* key) {
    const Json* v = present(object, key);
    return v ? stringValue(*v) : std::string();
}

Score decodeScore(const Json& v) {
    if (!v.is_object()) throw DecodeError{};
    Score s;
    s.positions = optionalInteger(v, "positions");
    s.shownCount = optionalInteger(v, "shownCount");
    s.matchedCharacters = optionalInteger(v, "matchedCharacters");
    s.firstWordRight = optionalInteger(v, "firstWordRight");
    s.agreeingCount = optionalInteger(v, "agreeingCount");
    return s;
}

Score optionalScore(const Json& object, const char* key) {
    const Json* v = present(object, key);
    return v ? decodeScore(*v) : Score{};
}

std::map<std::string, Score> optionalScoreMap(const Json& object, const char* key) {
    std::map<std::string, Score> out;
    const Json* v = present(object, key);
    if (!v) return out;
    if (!v->is_object()) throw DecodeError{};
    for (auto it = v->begin(); it != v->end(); ++it)
        out[it.key()] = decodeScore(it.value());
    return out;
}

Sample decodeSample(const Json& v) {
    if (!v.is_object()) throw DecodeError{};
    auto required = [&](const char* key) -> const Json& {
        const Json* value = present(v, key);
        if (!value) throw DecodeError{};
        return *value;
    };
    auto optional = [&](const char* key) -> std::optional<std::string> {
        const Json* value = present(v, key);
        if (!value) return std::nullopt;
        return stringValue(*value);
    };
    Sample s;
    auto position = positionFromString(stringValue(required("position")));
    if (!position) throw DecodeError{};
    s.position = *position;
    s.context = stringValue(required("context"));
    s.truth = stringValue(required("truth"));
    s.milliseconds = integerValue(required("milliseconds"));
    s.language = optional("language");
    s.shown = optional("shown");
    if (auto tier = optional("tier")) {
        s.tier = suggestionTierFromString(*tier);
        if (!s.tier) throw DecodeError{};
    }
    s.shadow = optional("shadow");
    return s;
}

// --- Table -------------------------------------------------------------------------------------

constexpr size_t labelWidth = 22;
constexpr double ignoreCosts[] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0};

std::string pad(const std::string& s, size_t width) {
    size_t length = graphemeCount(s);
    if (length < width) return s + std::string(width - length, ' ');
    return s + " ";
}

std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string percent(double x) {
    return formatted("%.1f%%", x * 100);
}

std::string row(const std::string& label, const Score& s) {
    return pad(label, labelWidth) + pad(std::to_string(s.positions), 8) + pad(percent(s.coverage()), 9) +
           pad(percent(s.agreementRate()), 9) + pad(percent(s.precision()), 9) +
           pad(percent(s.wrongRate()), 9) + pad(formatted("%.2f", s.charactersSavedPerPosition()), 8);
}

const std::string& header() {
    static const std::string line = pad("", labelWidth) + pad("n", 8) + pad("shown", 9) + pad("agree", 9) +
                                    pad("word1", 9) + pad("wrong", 9) + pad("chars", 8);
    return line;
}

std::vector<std::string> valueBlock(const Report& report) {
    auto valueRow = [](const std::string& label, const Score& score) {
        std::string line = pad(label, labelWidth);
        for (double cost : ignoreCosts)
            line += pad(formatted("%.2f", score.netCharactersSavedPerPosition(cost)), 8);
        return line;
    };
    std::vector<std::string> lines{"value: net chars saved / position, charging each ignored ghost"};
    std::string costs = pad("  ignore-cost", labelWidth);
    for (double cost : ignoreCosts)
        costs += pad(formatted("%.1f", cost), 8);
    lines.push_back(costs);
    lines.push_back(valueRow("  overall", report.overall));
    for (auto position : allPositions) {
        auto it = report.byPosition.find(std::string(toString(position)));
        if (it != report.byPosition.end()) lines.push_back(valueRow("  " + it->first, it->second));
    }
    return lines;
}

} // namespace

using namespace text;

std::string_view toString(Position position) {
    return position == Position::boundary ? "boundary" : "midWord";
}

std::optional<Position> positionFromString(std::string_view raw) {
    for (auto position : allPositions)
        if (toString(position) == raw) return position;
    return std::nullopt;
}

// --- Score ---------------------------------------------------------------------------------------

void Score::add(const Sample& sample) {
    ++positions;
    if (!sample.shown) return;
    ++shownCount;
    int64_t matched = AccuracyHarness::matchedCharacters(*sample.shown, sample.truth);
    matchedCharacters += matched;
    if (matched > 0) ++agreeingCount;
    if (firstWordMatches(*sample.shown, sample.truth)) ++firstWordRight;
}

double Score::coverage() const {
    return ratio(shownCount, positions);
}
double Score::agreementRate() const {
    return ratio(agreeingCount, shownCount);
}
double Score::precision() const {
    return ratio(firstWordRight, shownCount);
}
double Score::wrongRate() const {
    return ratio(shownCount - agreeingCount, positions);
}
double Score::silentRate() const {
    return positions == 0 ? 0.0 : 1.0 - ratio(shownCount, positions);
}
double Score::charactersSavedPerPosition() const {
    return ratio(matchedCharacters, positions);
}

double Score::netCharactersSavedPerPosition(double ignoreCost) const {
    if (positions == 0) return 0;
    return (static_cast<double>(matchedCharacters) - ignoreCost * static_cast<double>(wrongShows())) /
           static_cast<double>(positions);
}

// --- Points and matches -------------------------------------------------------------------------

std::vector<std::pair<size_t, Position>> positions(std::string_view text, int64_t stride) {
    const auto characters = graphemes(text);
    std::vector<size_t> offsets(characters.size() + 1, 0);
    for (size_t i = 0; i < characters.size(); ++i)
        offsets[i + 1] = offsets[i] + characters[i].size();

    std::vector<std::pair<size_t, Position>> all;
    size_t cursor = 0;
    while (cursor < characters.size()) {
        size_t start = cursor;
        while (start < characters.size() && !isLetterCharacter(characters[start]))
            ++start;
        if (start == characters.size()) break;
        size_t end = start + 1;
        while (end < characters.size() && (isLetterCharacter(characters[end]) || characters[end] == "'"))
            ++end;
        const size_t length = end - start;
        if (start > 0) all.emplace_back(offsets[start], Position::boundary);
        if (length >= 3) {
            size_t k = std::max<size_t>(1, (2 * length + 4) / 5);
            all.emplace_back(offsets[start + k], Position::midWord);
        }
        cursor = end;
    }
    if (stride < 2) return all;
    std::vector<std::pair<size_t, Position>> kept;
    for (size_t i = 0; i < all.size(); i += static_cast<size_t>(stride))
        kept.push_back(all[i]);
    return kept;
}

int64_t matchedCharacters(std::string_view shown, std::string_view truth) {
    const auto a = graphemes(droppingLeadingSpaces(shown));
    const auto b = graphemes(droppingLeadingSpaces(truth));
    size_t n = 0;
    while (n < a.size() && n < b.size() && canonicallyEqual(a[n], b[n]))
        ++n;
    if (n == 0 || n == a.size()) return static_cast<int64_t>(n);
    for (size_t k = n; k >= 1; --k)
        if (a[k] == " ") return static_cast<int64_t>(k);
    return 0;
}

std::optional<std::string> firstWord(std::string_view text) {
    const auto characters = graphemes(text);
    size_t start = 0;
    while (start < characters.size() && (characters[start] == " " || characters[start] == "\n"))
        ++start;
    size_t end = start;
    while (end < characters.size() && !isWhitespaceCharacter(characters[end]))
        ++end;
    auto keeps = [](const std::string& c) { return isLetterCharacter(c) || isNumberCharacter(c); };
    while (start < end && !keeps(characters[start]))
        ++start;
    while (end > start && !keeps(characters[end - 1]))
        --end;
    if (start == end) return std::nullopt;
    std::string word;
    for (size_t i = start; i < end; ++i)
        word += characters[i];
    return word;
}

bool firstWordMatches(std::string_view a, std::string_view b) {
    auto x = firstWord(a);
    auto y = firstWord(b);
    return x && y && lowercased(*x) == lowercased(*y);
}

// --- Summaries -----------------------------------------------------------------------------------

Report summarise(const std::vector<Sample>& samples, const std::vector<ShadowPair>& shadowed) {
    Report report;
    std::vector<int64_t> latencies;
    latencies.reserve(samples.size());
    for (const auto& sample : samples) {
        report.overall.add(sample);
        report.byPosition[std::string(toString(sample.position))].add(sample);
        if (sample.tier) report.byTier[std::string(toString(*sample.tier))].add(sample);
        report.byLanguage[sample.language.value_or("unknown")].add(sample);
        latencies.push_back(sample.milliseconds);
    }
    for (const auto& pair : shadowed) {
        report.shadowDictionary.add(pair.dictionary);
        report.shadowModel.add(pair.model);
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const size_t n = latencies.size();
        report.latencyMedian = latencies[n / 2];
        report.latencyP90 = latencies[std::min(9 * n / 10, n - 1)];
    }
    report.samples = samples;
    return report;
}

std::vector<ShadowPair> shadowPairs(const std::vector<Sample>& samples) {
    std::vector<ShadowPair> pairs;
    for (const auto& sample : samples) {
        if (!sample.shadow) continue;
        Sample model = sample;
        model.shown = sample.shadow;
        model.tier = SuggestionTier::model;
        model.shadow.reset();
        pairs.push_back({sample, std::move(model)});
    }
    return pairs;
}

Report rescored(const Report& stored) {
    Report report = summarise(stored.samples, shadowPairs(stored.samples));
    report.modelId = stored.modelId;
    report.promptStyle = stored.promptStyle;
    report.length = stored.length;
    report.latencyMedian = stored.latencyMedian;
    report.latencyP90 = stored.latencyP90;
    return report;
}

// --- JSON ----------------------------------------------------------------------------------------

std::string encodeJson(const Report& report) {
    Json samples = Json::array();
    for (const auto& s : report.samples)
        samples.push_back(sampleJson(s));
    Json j{{"modelId", report.modelId},
           {"promptStyle", report.promptStyle},
           {"length", report.length},
           {"overall", scoreJson(report.overall)},
           {"byPosition", scoreMapJson(report.byPosition)},
           {"byTier", scoreMapJson(report.byTier)},
           {"byLanguage", scoreMapJson(report.byLanguage)},
           {"shadowModel", scoreJson(report.shadowModel)},
           {"shadowDictionary", scoreJson(report.shadowDictionary)},
           {"latencyMedian", report.latencyMedian},
           {"latencyP90", report.latencyP90},
           {"samples", std::move(samples)}};
    // nlohmann's object keeps its keys sorted; texts that are not UTF-8 are written with
    // replacement characters rather than failing the whole report.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Report> decodeJson(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        Report r;
        r.modelId = optionalString(j, "modelId");
        r.promptStyle = optionalString(j, "promptStyle");
        r.length = optionalString(j, "length");
        r.overall = optionalScore(j, "overall");
        r.byPosition = optionalScoreMap(j, "byPosition");
        r.byTier = optionalScoreMap(j, "byTier");
        r.byLanguage = optionalScoreMap(j, "byLanguage");
        r.shadowModel = optionalScore(j, "shadowModel");
        r.shadowDictionary = optionalScore(j, "shadowDictionary");
        r.latencyMedian = optionalInteger(j, "latencyMedian");
        r.latencyP90 = optionalInteger(j, "latencyP90");
        if (const Json* samples = present(j, "samples")) {
            if (!samples->is_array()) return std::nullopt;
            for (const auto& s : *samples)
                r.samples.push_back(decodeSample(s));
        }
        return r;
    } catch (const DecodeError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// --- Table ---------------------------------------------------------------------------------------

std::string format(const Report& report) {
    std::vector<std::string> lines;
    lines.push_back("MODEL " + report.modelId + "  style=" + report.promptStyle +
                    "  length=" + report.length);
    lines.emplace_back();
    lines.push_back(header());
    lines.push_back(row("overall", report.overall));
    lines.emplace_back();
    for (auto position : allPositions) {
        auto it = report.byPosition.find(std::string(toString(position)));
        if (it != report.byPosition.end()) lines.push_back(row(it->first, it->second));
    }
    lines.emplace_back();
    for (auto tier : allSuggestionTiers) {
        auto it = report.byTier.find(std::string(toString(tier)));
        if (it != report.byTier.end()) lines.push_back(row("tier:" + it->first, it->second));
    }
    lines.emplace_back();
    for (const auto& [language, score] : report.byLanguage)
        lines.push_back(row("lang:" + language, score));
    if (report.shadowDictionary.positions >= 1) {
        lines.emplace_back();
        lines.push_back("Where the dictionary answered before the model was asked:");
        lines.push_back(row("  dictionary", report.shadowDictionary));
        lines.push_back(row("  model", report.shadowModel));
    }
    lines.emplace_back();
    for (auto& line : valueBlock(report))
        lines.push_back(std::move(line));
    lines.emplace_back();
    lines.push_back("latency  median " + std::to_string(report.latencyMedian) + " ms   p90 " +
                    std::to_string(report.latencyP90) + " ms");
    return join(lines, "\n");
}

} // namespace AccuracyHarness
} // namespace corvel
