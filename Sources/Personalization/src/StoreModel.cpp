// The JSON form of "personalization.json": strict reading (a wrong type anywhere or a missing
// required key rejects the whole document) and compact writing.
#include "StoreModel.hpp"

#include "Support/Json.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <set>

namespace corvel::personalization {
namespace {

using Json = nlohmann::json;
using jsonutil::asInt;

// 2001-01-01 00:00:00 UTC in Unix time.
constexpr int64_t referenceUnixSeconds = 978307200;
// Dates beyond this many seconds either side of the reference are clamped (an edited file
// could hold anything; the conversion must not overflow).
constexpr double dateLimitSeconds = 5e9;

bool isAbsent(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null();
}

const Json* present(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<Date> decodeDate(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return dateFromSecondsSince2001(value.get<double>());
}

bool decodeCounts(const Json& value, std::map<std::string, int64_t>& out) {
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto n = asInt(it.value());
        if (!n) return false;
        out[it.key()] = *n;
    }
    return true;
}

bool decodeOptionalCounts(const Json& object, const char* key, std::map<std::string, int64_t>& out) {
    const Json* v = present(object, key);
    return !v || decodeCounts(*v, out);
}

std::optional<Entry> decodeEntry(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Entry entry;
    const Json* text = present(value, "text");
    if (!text || !text->is_string()) return std::nullopt;
    entry.text = text->get<std::string>();
    if (const Json* v = present(value, "language")) {
        if (!v->is_string()) return std::nullopt;
        entry.language = v->get<std::string>();
    }
    for (auto [key, field] : {std::pair{"firstSeenAt", &entry.firstSeenAt}, std::pair{"lastSeenAt", &entry.lastSeenAt}}) {
        if (const Json* v = present(value, key)) {
            auto date = decodeDate(*v);
            if (!date) return std::nullopt;
            *field = date;
        }
    }
    if (const Json* v = present(value, "occurrenceCount")) {
        auto n = asInt(*v);
        if (!n) return std::nullopt;
        entry.occurrenceCount = *n;
    }
    if (!decodeOptionalCounts(value, "appOccurrences", entry.appOccurrences)) return std::nullopt;
    if (!decodeOptionalCounts(value, "websiteOccurrences", entry.websiteOccurrences)) return std::nullopt;
    if (isAbsent(value, "originCounts")) {
        entry.originCounts = {{"legacy", 1}};
    } else if (!decodeCounts(*present(value, "originCounts"), entry.originCounts)) {
        return std::nullopt;
    }
    return entry;
}

std::optional<FeedbackCounts> decodeFeedback(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    FeedbackCounts counts;
    for (auto [key, field] : {std::pair{"accepted", &counts.accepted}, std::pair{"escaped", &counts.escaped},
                              std::pair{"diverged", &counts.diverged},
                              std::pair{"deletedAfterAccept", &counts.deletedAfterAccept}}) {
        const Json* v = present(value, key);
        if (!v) return std::nullopt;
        auto n = asInt(*v);
        if (!n) return std::nullopt;
        *field = *n;
    }
    const Json* updated = present(value, "lastUpdated");
    if (!updated) return std::nullopt;
    auto date = decodeDate(*updated);
    if (!date) return std::nullopt;
    counts.lastUpdated = *date;
    return counts;
}

Json encodeCounts(const std::map<std::string, int64_t>& counts) {
    Json out = Json::object();
    for (const auto& [key, value] : counts) out[key] = value;
    return out;
}

} // namespace

double secondsSince2001(Date date) {
    using namespace std::chrono;
    const auto sinceUnix = duration<double>(date.time_since_epoch()).count();
    return sinceUnix - static_cast<double>(referenceUnixSeconds);
}

Date dateFromSecondsSince2001(double seconds) {
    using namespace std::chrono;
    if (!std::isfinite(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -dateLimitSeconds, dateLimitSeconds);
    const double sinceUnix = seconds + static_cast<double>(referenceUnixSeconds);
    return Date(duration_cast<system_clock::duration>(duration<double>(sinceUnix)));
}

std::string iso8601(Date date) {
    using namespace std::chrono;
    const std::time_t t = system_clock::to_time_t(floor<seconds>(date));
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::optional<int64_t> envelopeSchemaVersion(const Json& document) {
    if (!document.is_object()) return std::nullopt;
    const Json* v = present(document, "schemaVersion");
    if (!v) return 1;
    return asInt(*v);
}

std::optional<Store> decodeStore(const Json& document) {
    if (!document.is_object()) return std::nullopt;
    Store store;
    store.schemaVersion = 1;
    if (const Json* v = present(document, "schemaVersion")) {
        auto n = asInt(*v);
        if (!n) return std::nullopt;
        store.schemaVersion = *n;
    }
    if (const Json* v = present(document, "entries")) {
        if (!v->is_array()) return std::nullopt;
        for (const Json& item : *v) {
            auto entry = decodeEntry(item);
            if (!entry) return std::nullopt;
            store.entries.push_back(std::move(*entry));
        }
    }
    if (const Json* v = present(document, "sentences")) {
        if (!v->is_array()) return std::nullopt;
        std::vector<std::string> sentences;
        for (const Json& item : *v) {
            if (!item.is_string()) return std::nullopt;
            sentences.push_back(item.get<std::string>());
        }
        store.sentences = std::move(sentences);
    }
    if (!decodeOptionalCounts(document, "nameCounts", store.nameCounts)) return std::nullopt;
    if (const Json* v = present(document, "nameDisplay")) {
        if (!v->is_object()) return std::nullopt;
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (!it.value().is_string()) return std::nullopt;
            store.nameDisplay[it.key()] = it.value().get<std::string>();
        }
    }
    if (const Json* v = present(document, "feedback")) {
        if (!v->is_object()) return std::nullopt;
        for (auto it = v->begin(); it != v->end(); ++it) {
            auto counts = decodeFeedback(it.value());
            if (!counts) return std::nullopt;
            store.feedback[it.key()] = *counts;
        }
    }
    return store;
}

namespace {

// Counts, without building anything, what outlineStore reports.
class OutlineReader final : public nlohmann::json_sax<Json> {
  public:
    StoreOutline outline;

    bool null() override { return scalar(Json()); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    bool string(string_t&) override { return scalar(Json("")); }
    bool binary(binary_t&) override { return scalar(Json()); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override {
        element();
        if (depth_ == 1) {
            list_ = key_ == "entries" ? List::entries : key_ == "sentences" ? List::sentences : List::none;
            if (list_ != List::none && !seenLists_.insert(key_).second) outline.listRepeated = true;
        }
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    enum class List { none, entries, sentences };
    int depth_ = 0;
    std::string key_;
    List list_ = List::none;
    std::set<std::string> seenLists_;

    // A value begins inside the container now open.
    void element() {
        if (depth_ == 0) outline.isObject = false;
        if (depth_ != 2) return;
        if (list_ == List::entries) ++outline.entries;
        if (list_ == List::sentences) ++outline.sentences;
    }
    bool open() {
        element();
        if (depth_ == 0) {
            outline.isObject = true;
            outline.schemaVersion = 1;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) list_ = List::none;
        return true;
    }
    bool scalar(const Json& value) {
        element();
        // A list of the same name given again replaces the first one's counts.
        if (depth_ == 1 && key_ == "schemaVersion") outline.schemaVersion = value.is_null() ? 1 : asInt(value);
        if (depth_ == 1 && (key_ == "entries" || key_ == "sentences")) {
            if (!seenLists_.insert(key_).second) outline.listRepeated = true;
        }
        return true;
    }
};

} // namespace

std::optional<StoreOutline> outlineStore(std::string_view text) {
    if (jsonutil::excessiveNesting(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
    OutlineReader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true))
        return std::nullopt;
    return reader.outline;
}

namespace {

// Follows the parser through the top-level lists: `item` is called for each item of "entries"
// (once its object is read) and of "sentences" (once its value is read) with its place and the
// value; returning false lets the value go.
Json::parser_callback_t listItems(const std::function<bool(ListItem, Json&)>& item) {
    enum class List { none, entries, sentences };
    struct State {
        std::string key;
        List list = List::none;
        int64_t entriesSeen = 0, sentencesSeen = 0;
    };
    auto state = std::make_shared<State>();
    // Depths as the parser counts them: the top-level object is 0, its members 1, the elements
    // of its lists 2.
    return [state, item](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        State& s = *state;
        if (depth == 1 && event == Event::key) {
            s.key = parsed.get<std::string>();
        } else if (depth == 1 && event == Event::array_start) {
            s.list = s.key == "entries" ? List::entries : s.key == "sentences" ? List::sentences : List::none;
        } else if (depth == 1 && event == Event::array_end) {
            s.list = List::none;
        } else if (depth == 2 && s.list == List::entries && event == Event::object_end) {
            return item(ListItem{false, s.entriesSeen++}, parsed);
        } else if (depth == 2 && s.list == List::sentences && event == Event::value) {
            return item(ListItem{true, s.sentencesSeen++}, parsed);
        }
        return true;
    };
}

} // namespace

std::optional<Store> decodeStoreDropping(std::string_view text, const std::function<bool(ListItem)>& drop) {
    bool droppedBadValue = false;
    auto keep = listItems([&](ListItem at, Json& parsed) {
        if (!drop(at)) return true;
        if (at.legacySentence ? !parsed.is_string() : !decodeEntry(parsed)) droppedBadValue = true;
        return false;
    });
    std::optional<Json> document = jsonutil::parseOrNothing(text, keep);
    if (!document || droppedBadValue) return std::nullopt;
    return decodeStore(*document);
}

bool visitListTexts(std::string_view text, const std::function<void(ListItem, std::string_view)>& visit) {
    auto none = listItems([&](ListItem at, Json& parsed) {
        const Json* value = &parsed;
        if (!at.legacySentence) {
            const auto found = parsed.find("text");
            value = found == parsed.end() ? nullptr : &*found;
        }
        visit(at, value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : "");
        return false;
    });
    return jsonutil::parseOrNothing(text, none).has_value();
}

std::string encodeStore(const Store& store) {
    Json entries = Json::array();
    for (const Entry& entry : store.entries) {
        Json e = Json::object();
        e["text"] = entry.text;
        if (entry.language) e["language"] = *entry.language;
        if (entry.firstSeenAt) e["firstSeenAt"] = secondsSince2001(*entry.firstSeenAt);
        if (entry.lastSeenAt) e["lastSeenAt"] = secondsSince2001(*entry.lastSeenAt);
        e["occurrenceCount"] = entry.occurrenceCount;
        e["appOccurrences"] = encodeCounts(entry.appOccurrences);
        e["websiteOccurrences"] = encodeCounts(entry.websiteOccurrences);
        e["originCounts"] = encodeCounts(entry.originCounts);
        entries.push_back(std::move(e));
    }
    Json names = Json::object();
    for (const auto& [key, value] : store.nameDisplay) names[key] = value;
    Json feedback = Json::object();
    for (const auto& [key, counts] : store.feedback) {
        feedback[key] = Json{{"accepted", counts.accepted},
                             {"escaped", counts.escaped},
                             {"diverged", counts.diverged},
                             {"deletedAfterAccept", counts.deletedAfterAccept},
                             {"lastUpdated", secondsSince2001(counts.lastUpdated)}};
    }
    Json document = Json::object();
    document["schemaVersion"] = currentSchemaVersion;
    document["entries"] = std::move(entries);
    document["nameCounts"] = encodeCounts(store.nameCounts);
    document["nameDisplay"] = std::move(names);
    document["feedback"] = std::move(feedback);
    // Text that arrived as invalid UTF-8 is written with replacement characters rather than
    // failing the whole save.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace corvel::personalization
