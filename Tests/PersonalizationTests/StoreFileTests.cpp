// The store file: the round trip through a new instance, loading and migrating every older
// form, refusing what it cannot read, permissions, and the checked clear and delete writes.
#include "Fixture.hpp"

#include "Personalization/Crypto.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

namespace corvel {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Origin = Personalizer::Origin;

// Restores the process umask at scope exit.
struct UmaskGuard {
    mode_t previous;
    explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous); }
};

std::vector<std::string> texts(const Personalizer& p) {
    std::vector<std::string> out;
    for (const auto& row : p.reviewEntries()) out.push_back(row.text);
    return out;
}

TEST(PersonalizationStore, RoundTripThroughANewInstance) {
    TempFolder temp;
    const fs::path folder = temp / "Velmarin";
    const fs::path file = folder / "personalization.json";
    Harness h;
    auto english = [](const std::string&) -> std::optional<std::string> { return "en"; };
    LogCapture log;
    {
        UmaskGuard open(0); // the modes must not depend on the umask
        auto p = h.make(file, Personalizer::Config::standard(), english);
        p->recordCompletedSentence("  Please send Anna the quarterly report.  ", "en", "org.example.editor", std::nullopt,
                                   Origin::userAuthored);
        h.clock->advance(10);
        p->recordCompletedSentence("Anna will review the quarterly report tomorrow.", "en", "org.example.mail",
                                   std::nullopt, Origin::acceptedSuggestion);
        h.clock->advance(10);
        p->recordCompletedSentence("Thanks for the quick reply, Anna!", "en", "org.example.browser",
                                   " Docs.Example.COM. ", Origin::mixed);
        p->recordFeedback(Personalizer::FeedbackOutcome::accepted, "Thanks so much for the", "help with this",
                          "org.example.editor", std::nullopt, "en");
        // Nothing on disk until the debounce falls due.
        EXPECT_FALSE(fs::exists(file));
        p->flush();
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(p->writeBlock(), Personalizer::WriteBlock::none);
    }
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("Anna"), std::string::npos) << line;
        EXPECT_EQ(line.find("report"), std::string::npos) << line;
    }

    // The file's own form.
    const Json document = readJson(file);
    EXPECT_EQ(document["schemaVersion"], 4);
    EXPECT_FALSE(document.contains("sentences"));
    ASSERT_EQ(document["entries"].size(), 3u);
    const Json& first = document["entries"][0];
    EXPECT_EQ(first["text"], "Please send Anna the quarterly report.");
    EXPECT_EQ(first["language"], "en");
    EXPECT_EQ(first["firstSeenAt"], wallStartSince2001);
    EXPECT_EQ(first["lastSeenAt"], wallStartSince2001);
    EXPECT_EQ(first["occurrenceCount"], 1);
    EXPECT_EQ(first["appOccurrences"], Json({{"org.example.editor", 1}}));
    EXPECT_EQ(first["websiteOccurrences"], Json::object());
    EXPECT_EQ(first["originCounts"], Json({{"userAuthored", 1}}));
    EXPECT_EQ(document["entries"][2]["websiteOccurrences"], Json({{"docs.example.com", 1}}));
    EXPECT_EQ(document["entries"][2]["originCounts"], Json({{"mixed", 1}}));
    // "Anna" opens the second sentence, so only two occurrences count as a name.
    EXPECT_EQ(document["nameCounts"], Json({{"anna", 2}}));
    EXPECT_EQ(document["nameDisplay"], Json({{"anna", "Anna"}}));
    // HMAC-SHA256 under the key bytes 00..1f of "much for the" US "help" US "en" US
    // "org.example.editor", computed with Python's hmac module (and the openssl CLI):
    //   python3 -c "import hmac,hashlib; print(hmac.new(bytes(range(32)),
    //     'much for the\x1fhelp\x1fen\x1forg.example.editor'.encode(), hashlib.sha256).hexdigest())"
    const std::string digest = "508c390ee162d9880c4908d51bd5495dba65f601761e5f9b2c521473e6a6d0a5";
    ASSERT_EQ(document["feedback"].size(), 1u);
    EXPECT_EQ(document["feedback"][digest],
              Json({{"accepted", 1}, {"escaped", 0}, {"diverged", 0}, {"deletedAfterAccept", 0},
                    {"lastUpdated", wallStartSince2001 + 20}}));
    const std::string raw = readBytes(file);
    EXPECT_EQ(raw.find('\n'), std::string::npos) << "the store is written compactly";

    // A new instance with the same key answers as the first did.
    auto p = h.make(file);
    EXPECT_EQ(p->learnedCount(), 3);
    const auto rows = p->reviewEntries();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "Thanks for the quick reply, Anna!");
    EXPECT_EQ(rows[0].provenance, (std::map<std::string, int64_t>{{"Mixed typing and Velmarin", 1}}));
    EXPECT_EQ(rows[1].provenance, (std::map<std::string, int64_t>{{"Accepted from Velmarin", 1}}));
    EXPECT_EQ(rows[2].provenance, (std::map<std::string, int64_t>{{"Typed by you", 1}}));
    EXPECT_EQ(rows[2].id(), "please send anna the quarterly report.");
    EXPECT_EQ(rows[2].lastSeenAt, wallStart());

    EXPECT_THAT(p->snippets("I still need the quarterly numbers", "en", "org.example.mail", std::nullopt, 3),
                ElementsAre("Anna will review the quarterly report tomorrow.",
                            "Please send Anna the quarterly report.", "Names/terms in this context: Anna"));
    EXPECT_THAT(p->nextWordCandidates("Could you please send", "en", std::nullopt, std::nullopt, 6), ElementsAre("Anna"));
    EXPECT_THAT(p->nextWordCandidates("Will you review the quarterly", "en", std::nullopt, std::nullopt, 6),
                ElementsAre("report"));
    EXPECT_EQ(p->derivedState(), p->rebuiltDerivedState());

    // The feedback survives: the same situation is found under the same key.
    p->recordFeedback(Personalizer::FeedbackOutcome::escaped, "so much for the", "Help", "org.example.editor",
                      std::nullopt, "en");
    p->flush();
    EXPECT_EQ(readJson(file)["feedback"][digest]["escaped"], 1);
    EXPECT_EQ(readJson(file)["feedback"].size(), 1u);
}

TEST(PersonalizationStore, ExportDocument) {
    Harness h;
    auto p = h.make(std::nullopt);
    EXPECT_EQ(Json::parse(p->exportReviewData()), Json({{"generatedAt", "2026-05-09T06:13:20Z"}, {"sentences", Json::array()}}));
    p->recordCompletedSentence("Send the file to the team", std::nullopt, "org.example/app", "example.com",
                               Origin::userAuthored);
    const std::string bytes = p->exportReviewData();
    const Json document = Json::parse(bytes);
    const Json& row = document["sentences"][0];
    EXPECT_FALSE(row.contains("language")) << "absent, not null";
    EXPECT_FALSE(row.contains("id"));
    EXPECT_EQ(row["firstSeenAt"], "2026-05-09T06:13:20Z");
    EXPECT_EQ(row["provenance"], Json({{"Typed by you", 1}}));
    EXPECT_NE(bytes.find("\"org.example/app\""), std::string::npos) << "slashes are not escaped";
    EXPECT_NE(bytes.find("\n  "), std::string::npos) << "pretty-printed";
    EXPECT_LT(bytes.find("\"generatedAt\""), bytes.find("\"sentences\""));

    TempFolder temp;
    UmaskGuard open(0);
    p->writeReviewExport(temp / "export.json");
    EXPECT_EQ(modeOf(temp / "export.json"), 0600u);
    EXPECT_EQ(Json::parse(readBytes(temp / "export.json"))["sentences"].size(), 1u);
}

TEST(PersonalizationStore, ReviewOrderAndProvenance) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    // Two undated legacy rows, two rows seen at the same time, one newer.
    writeBytes(file, R"({"schemaVersion":4,"entries":[
        {"text":"legacy one is here","originCounts":{"legacy":2,"unattributed":1,"somethingElse":4}},
        {"text":"same time first row","lastSeenAt":100},
        {"text":"legacy two is here"},
        {"text":"same time second row","lastSeenAt":100},
        {"text":"newest row of all","lastSeenAt":200}]})");
    Harness h;
    auto p = h.make(file);
    EXPECT_THAT(texts(*p), ElementsAre("newest row of all", "same time first row", "same time second row",
                                       "legacy one is here", "legacy two is here"));
    EXPECT_EQ(p->reviewEntries()[3].provenance,
              (std::map<std::string, int64_t>{{"Migrated history", 2}, {"Source unknown", 5}}));
    EXPECT_EQ(p->reviewEntries()[4].provenance, (std::map<std::string, int64_t>{{"Migrated history", 1}}));
    EXPECT_EQ(p->reviewEntries()[4].occurrenceCount, 1);
}

// --- Migration table ----------------------------------------------------------------------

enum class AtPath { file, folder, danglingLink, fifo, nothing };

struct MigrationCase {
    const char* name;
    AtPath atPath;
    std::string bytes;                                       // the file at the path
    std::optional<std::pair<std::string, std::string>> existingBackup; // name, bytes
    Personalizer::WriteBlock block;
    std::optional<std::string> backupName;                   // the backup that must hold the old bytes
    std::vector<std::string> storedTexts;                    // in stored order
    std::map<std::string, int64_t> names;
    bool fileRewritten;                                      // else byte-for-byte unchanged
};

class PersonalizationMigration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(PersonalizationMigration, LoadsBacksUpAndRewritesOrBlocks) {
    const MigrationCase& c = GetParam();
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    if (c.atPath == AtPath::file) writeBytes(file, c.bytes);
    if (c.atPath == AtPath::folder) fs::create_directory(file);
    if (c.atPath == AtPath::danglingLink) fs::create_symlink(temp / "nowhere.json", file);
    if (c.atPath == AtPath::fifo) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    if (c.existingBackup) writeBytes(temp / c.existingBackup->first, c.existingBackup->second);

    Harness h;
    auto p = h.make(file);
    EXPECT_EQ(p->writeBlock(), c.block) << Personalizer::toString(p->writeBlock());
    // What the user is told names the file and says it was left as it is.
    if (c.block == Personalizer::WriteBlock::none) {
        EXPECT_EQ(p->loadProblem(), std::nullopt);
    } else {
        ASSERT_TRUE(p->loadProblem().has_value());
        EXPECT_THAT(*p->loadProblem(), HasSubstr("\u201C" + file.string() + "\u201D"));
        EXPECT_THAT(*p->loadProblem(), HasSubstr("the file has been left untouched"));
    }

    // Entries in stored order: the review list sorts by date, and none of these has one.
    std::vector<std::string> stored;
    for (const auto& row : p->reviewEntries()) stored.push_back(row.text);
    EXPECT_EQ(stored, c.storedTexts);
    EXPECT_EQ(p->derivedState().nameCounts, c.names);
    EXPECT_EQ(p->derivedState(), [&] {
        auto rebuilt = p->rebuiltDerivedState();
        rebuilt.nameCounts = p->derivedState().nameCounts; // names of version 3 and later are kept, not recomputed
        rebuilt.nameDisplay = p->derivedState().nameDisplay;
        return rebuilt;
    }());

    for (const char* backup : {"personalization.v1.json", "personalization.v2.json", "personalization.v3.json"}) {
        const bool expected = (c.backupName && *c.backupName == backup) ||
                              (c.existingBackup && c.existingBackup->first == backup);
        EXPECT_EQ(fs::exists(temp / backup), expected) << backup;
    }
    if (c.backupName) {
        EXPECT_EQ(readBytes(temp / *c.backupName), c.bytes);
        EXPECT_EQ(modeOf(temp / *c.backupName), 0600u);
    }
    if (c.existingBackup) {
        EXPECT_EQ(readBytes(temp / c.existingBackup->first), c.existingBackup->second);
    }

    if (c.fileRewritten) {
        const Json document = readJson(file);
        EXPECT_EQ(document["schemaVersion"], 4);
        EXPECT_FALSE(document.contains("sentences"));
        std::vector<std::string> written;
        for (const auto& e : document["entries"]) written.push_back(e["text"]);
        EXPECT_EQ(written, c.storedTexts);
        return;
    }
    auto unchanged = [&] {
        if (c.atPath == AtPath::file) {
            EXPECT_EQ(readBytes(file), c.bytes);
        } else if (c.atPath == AtPath::folder) {
            EXPECT_TRUE(fs::is_directory(file));
        } else if (c.atPath == AtPath::danglingLink) {
            EXPECT_TRUE(fs::is_symlink(file));
        } else if (c.atPath == AtPath::fifo) {
            EXPECT_TRUE(fs::is_fifo(file));
        }
    };
    unchanged();
    if (c.block == Personalizer::WriteBlock::none) return;

    // A blocked store learns nothing and writes nothing, whatever it is asked.
    const int64_t count = p->learnedCount();
    p->recordCompletedSentence("This sentence is never learned", std::nullopt, std::nullopt, std::nullopt,
                               Origin::userAuthored);
    p->record("Nor is this one. ", std::nullopt, std::nullopt, std::nullopt, Origin::unattributed);
    p->recordFeedback(Personalizer::FeedbackOutcome::accepted, "some words", "here", std::nullopt, std::nullopt,
                      std::nullopt);
    p->flush();
    h.timer.advance(1);
    p->waitForPendingWrites();
    EXPECT_THROW(p->clear(), Personalizer::PersistenceError);
    EXPECT_THROW(p->deleteReviewEntry(c.storedTexts.empty() ? "x" : stored.front()), Personalizer::PersistenceError);
    EXPECT_EQ(p->learnedCount(), count);
    unchanged();
    for (const char* backup : {"personalization.v1.json", "personalization.v2.json", "personalization.v3.json"})
        if (!(c.backupName && *c.backupName == backup) && !(c.existingBackup && c.existingBackup->first == backup)) {
            EXPECT_FALSE(fs::exists(temp / backup)) << backup;
        }
}

using WB = Personalizer::WriteBlock;
const std::string version3 = R"({"schemaVersion":3,"entries":[{"text":"ok then"},{"text":"Ask Zed about it"}],)"
                             R"("nameCounts":{"zed":2},"nameDisplay":{"zed":"Zed"}})";
std::string oneByteOff(std::string s) {
    s.back() = ' ';
    return s + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PersonalizationMigration,
    ::testing::Values(
        MigrationCase{"EmptyObjectIsVersion1", AtPath::file, "{}", {}, WB::none, "personalization.v1.json", {}, {}, true},
        MigrationCase{"Version1SentenceList", AtPath::file,
                      R"({"sentences":["Hello there my friend Bob","hi","Hello there my friend Bob"]})", {}, WB::none,
                      "personalization.v1.json", {"Hello there my friend Bob", "Hello there my friend Bob"},
                      {{"bob", 2}}, true},
        MigrationCase{"Version2FiltersAndRecomputesNames", AtPath::file,
                      R"({"schemaVersion":2,"entries":[{"text":"Call Anna about the plan"},{"text":"ok then"},)"
                      R"({"text":"1 2 3 4"}],"nameCounts":{"bogus":5},"nameDisplay":{"bogus":"Bogus"}})",
                      {}, WB::none, "personalization.v2.json", {"Call Anna about the plan"}, {{"anna", 1}}, true},
        MigrationCase{"VersionZeroCountsAsOne", AtPath::file, R"({"schemaVersion":0,"entries":[{"text":"no"}]})", {},
                      WB::none, "personalization.v1.json", {}, {}, true},
        MigrationCase{"Version3KeepsEntriesAndNames", AtPath::file, version3, {}, WB::none, "personalization.v3.json",
                      {"ok then", "Ask Zed about it"}, {{"zed", 2}}, true},
        MigrationCase{"Version4WithSentencesAppendsLegacyEntries", AtPath::file,
                      R"({"schemaVersion":4,"entries":[{"text":"Meet Bob at noon today"}],)"
                      R"("sentences":["meet bob at noon today"]})",
                      {}, WB::none, "personalization.v3.json", {"Meet Bob at noon today", "meet bob at noon today"},
                      {}, true},
        MigrationCase{"Version4WithEmptySentenceList", AtPath::file, R"({"schemaVersion":4,"sentences":[]})", {},
                      WB::none, "personalization.v3.json", {}, {}, true},
        MigrationCase{"EqualBackupFromAnEarlierRun", AtPath::file, version3,
                      std::pair{std::string("personalization.v3.json"), version3}, WB::none, std::nullopt,
                      {"ok then", "Ask Zed about it"}, {{"zed", 2}}, true},
        MigrationCase{"DifferingBackupBlocks", AtPath::file, version3,
                      std::pair{std::string("personalization.v3.json"), oneByteOff(version3)}, WB::backupFailed,
                      std::nullopt, {"ok then", "Ask Zed about it"}, {{"zed", 2}}, false},
        MigrationCase{"CurrentVersionIsNotRewritten", AtPath::file,
                      R"({"schemaVersion":4,"entries":[{"text":"Plain current entry here",)"
                      R"("websiteOccurrences":{"Example.COM.":2,"example.com":3,"bad host":1}}]})",
                      {}, WB::none, std::nullopt, {"Plain current entry here"}, {}, false},
        MigrationCase{"NewerVersionBlocks", AtPath::file, R"({"schemaVersion":5,"entries":[{"text":"From the future"}]})",
                      {}, WB::newerSchema, std::nullopt, {}, {}, false},
        MigrationCase{"NewerVersionBlocksEvenWhenMalformed", AtPath::file, R"({"schemaVersion":9,"entries":7})", {},
                      WB::newerSchema, std::nullopt, {}, {}, false},
        MigrationCase{"NotJson", AtPath::file, "this is not json", {}, WB::undecodableFile, std::nullopt, {}, {}, false},
        MigrationCase{"NotUtf8", AtPath::file, "{\"schemaVersion\":4,\"entries\":[{\"text\":\"caf\xe9 au lait\"}]}", {},
                      WB::undecodableFile, std::nullopt, {}, {}, false},
        MigrationCase{"NotAnObject", AtPath::file, "[1,2]", {}, WB::undecodableFile, std::nullopt, {}, {}, false},
        MigrationCase{"EntryWithoutText", AtPath::file, R"({"schemaVersion":4,"entries":[{"language":"en"}]})", {},
                      WB::undecodableFile, std::nullopt, {}, {}, false},
        MigrationCase{"FeedbackWithoutLastUpdated", AtPath::file,
                      R"({"schemaVersion":4,"feedback":{"ab":{"accepted":1,"escaped":0,"diverged":0,"deletedAfterAccept":0}}})",
                      {}, WB::undecodableFile, std::nullopt, {}, {}, false},
        MigrationCase{"CountOfWrongType", AtPath::file,
                      R"({"schemaVersion":4,"entries":[{"text":"a b c","occurrenceCount":"2"}]})", {},
                      WB::undecodableFile, std::nullopt, {}, {}, false},
        MigrationCase{"VersionOfWrongType", AtPath::file, R"({"schemaVersion":"4"})", {}, WB::undecodableFile,
                      std::nullopt, {}, {}, false},
        MigrationCase{"FolderAtThePath", AtPath::folder, "", {}, WB::unreadableFile, std::nullopt, {}, {}, false},
        MigrationCase{"DanglingLinkAtThePath", AtPath::danglingLink, "", {}, WB::unreadableFile, std::nullopt, {}, {},
                      false},
        MigrationCase{"FifoAtThePath", AtPath::fifo, "", {}, WB::unreadableFile, std::nullopt, {}, {}, false},
        MigrationCase{"NulBytesAfterTheDocument", AtPath::file,
                      std::string(R"({"schemaVersion":4,"entries":[{"text":"Plain current entry here"}]})") +
                          std::string(64, '\0'),
                      {}, WB::undecodableFile, std::nullopt, {}, {}, false},
        MigrationCase{"NothingAtThePath", AtPath::nothing, "", {}, WB::none, std::nullopt, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file holding more sentences than the store keeps (another program's, or an older one's) is
// loaded as far as the cap: the newest entries, then the legacy sentences after them, as learning
// would have kept them; the oldest feedback goes past its own cap. Nothing is written at load.
TEST(PersonalizationStore, AFileOfMoreThanTheCapLoadsOnlyTheNewest) {
    auto entry = [](int n, const char* extra = "") {
        return "{\"text\":\"Sentence number " + std::to_string(n) + " about Anna here\",\"lastSeenAt\":" +
               std::to_string(100 + n) + extra + "}";
    };
    auto entries = [&](int count, const char* firstExtra = "") {
        std::string out;
        for (int n = 0; n < count; ++n) out += (n ? "," : "") + entry(n, n == 0 ? firstExtra : "");
        return out;
    };
    std::string feedback;
    for (int n = 1; n <= 5; ++n)
        feedback += std::string(n > 1 ? "," : "") + "\"f" + std::to_string(n) +
                    "\":{\"accepted\":1,\"escaped\":0,\"diverged\":0,\"deletedAfterAccept\":0,\"lastUpdated\":" +
                    std::to_string(10 - n) + "}";
    struct Case {
        const char* name;
        std::string bytes;
        Personalizer::WriteBlock block;
        std::vector<std::string> stored; // in stored order
        const char* backup;              // a migration writes the capped store at once, this beside it
    };
    const std::vector<Case> cases{
        {"current version", "{\"schemaVersion\":4,\"entries\":[" + entries(12) +
                                "],\"nameCounts\":{\"anna\":12,\"zed\":1},\"nameDisplay\":{\"anna\":\"Anna\",\"zed\":"
                                "\"Zed\"},\"feedback\":{" + feedback + "}}",
         WB::none,
         {"Sentence number 7 about Anna here", "Sentence number 8 about Anna here", "Sentence number 9 about Anna here",
          "Sentence number 10 about Anna here", "Sentence number 11 about Anna here"},
         nullptr},
        {"legacy sentences after the entries",
         "{\"schemaVersion\":4,\"entries\":[" + entries(3) +
             "],\"sentences\":[\"Legacy one of four\",\"Legacy two of four\",\"Legacy three of four\",\"Legacy four of four\"]}",
         WB::none,
         {"Sentence number 2 about Anna here", "Legacy one of four", "Legacy two of four", "Legacy three of four",
          "Legacy four of four"},
         "personalization.v3.json"},
        {"version 2, filtered first",
         R"({"schemaVersion":2,"entries":[{"text":"Oldest of the learnable ones"},{"text":"ok"},)"
         R"({"text":"Second of the learnable ones"},{"text":"Third of the learnable ones"},{"text":"no"},)"
         R"({"text":"Fourth of the learnable ones"},{"text":"Fifth of the learnable ones"},)"
         R"({"text":"Sixth of the learnable ones"},{"text":"hm"}]})",
         WB::none,
         {"Second of the learnable ones", "Third of the learnable ones", "Fourth of the learnable ones",
          "Fifth of the learnable ones", "Sixth of the learnable ones"},
         "personalization.v2.json"},
        {"version 2, filtered in both lists, the cap reaching into the entries",
         R"({"schemaVersion":2,"sentences":["Legacy one of the list","no","Legacy two of the list",)"
         R"("Legacy three of the list"],)"
         R"("entries":[{"text":"Oldest of the learnable ones"},{"text":"ok"},{"text":"Second of the learnable ones"},)"
         R"({"text":"Third of the learnable ones"},{"text":"hm"}]})",
         WB::none,
         {"Second of the learnable ones", "Third of the learnable ones", "Legacy one of the list",
          "Legacy two of the list", "Legacy three of the list"},
         "personalization.v2.json"},
        {"no schema version, legacy sentences only",
         R"({"sentences":["First of the old sentences","yes","Second of the old sentences",)"
         R"("Third of the old sentences","Fourth of the old sentences","Fifth of the old sentences","no",)"
         R"("Sixth of the old sentences"]})",
         WB::none,
         {"Second of the old sentences", "Third of the old sentences", "Fourth of the old sentences",
          "Fifth of the old sentences", "Sixth of the old sentences"},
         "personalization.v1.json"},
        {"version 1, an entry of the wrong type past the cap",
         R"({"schemaVersion":1,"entries":[{"text":7},{"text":"Second of the learnable ones"},)"
         R"({"text":"Third of the learnable ones"},{"text":"Fourth of the learnable ones"},)"
         R"({"text":"Fifth of the learnable ones"},{"text":"Sixth of the learnable ones"},)"
         R"({"text":"Seventh of the learnable ones"}]})",
         WB::undecodableFile, {}, nullptr},
        // An entry let go while reading is checked like the others.
        {"a wrong type in an entry past the cap",
         "{\"schemaVersion\":4,\"entries\":[" + entries(12, ",\"occurrenceCount\":\"many\"") + "]}",
         WB::undecodableFile, {}, nullptr},
        {"a wrong type in a legacy sentence past the cap",
         "{\"schemaVersion\":4,\"entries\":[" + entries(3) + "],\"sentences\":[7,\"a\",\"b\",\"c\",\"d\",\"e\"]}",
         WB::undecodableFile, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const fs::path file = temp / "personalization.json";
        writeBytes(file, c.bytes);
        Harness h;
        auto p = h.make(file, Personalizer::Config(5, 3, 160, 3));
        EXPECT_EQ(p->writeBlock(), c.block) << Personalizer::toString(p->writeBlock());
        std::vector<std::string> stored;
        for (const auto& row : p->derivedState().entryWords) stored.push_back(text::join(row, " "));
        std::vector<std::string> expected;
        for (const auto& text : c.stored) expected.push_back(text::join(Personalizer::tokenize(text), " "));
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(p->learnedCount(), static_cast<int64_t>(c.stored.size()));
        if (c.backup) {
            const Json document = readJson(file);
            std::vector<std::string> written;
            for (const auto& e : document["entries"]) written.push_back(e["text"]);
            EXPECT_EQ(written, c.stored);
            EXPECT_EQ(readBytes(temp / c.backup), c.bytes) << "the backup keeps everything";
            continue;
        }
        EXPECT_EQ(readBytes(file), c.bytes);
        if (c.block != WB::none) continue;
        // The names of the sentences let go count down; the file's other names go.
        EXPECT_EQ(p->derivedState().nameCounts, (std::map<std::string, int64_t>{{"anna", 5}}));
        EXPECT_EQ(p->derivedState(), p->rebuiltDerivedState());
        // The next sentence lets the oldest go, and the structures stay as a rebuild makes them.
        p->recordCompletedSentence("A new sentence about Anna today", std::nullopt, std::nullopt, std::nullopt,
                                   Origin::userAuthored);
        EXPECT_EQ(p->learnedCount(), 5);
        EXPECT_EQ(p->derivedState(), p->rebuiltDerivedState());
        EXPECT_EQ(p->derivedState().entryWords.front(), Personalizer::tokenize("Sentence number 8 about Anna here"));
        p->flush();
        const Json written = readJson(file);
        EXPECT_EQ(written["entries"].size(), 5u);
        std::set<std::string> kept;
        for (const auto& [key, value] : written["feedback"].items()) kept.insert(key);
        EXPECT_EQ(kept, (std::set<std::string>{"f1", "f2", "f3"})) << "the three most recently updated";
    }
}

// The app's own cap on a file of an older format far past it: the newest 2,000 learnable
// sentences are kept, the old file stays beside the migrated one as it was.
TEST(PersonalizationStore, AnOlderFormatFarPastTheAppsCapKeepsTheNewest2000) {
    constexpr int count = 2600;
    auto text = [](int n) { return "Sentence number " + std::to_string(n) + " of the old store"; };
    struct Case {
        const char* name;
        std::string bytes;
        const char* backup;
    };
    std::string entries, sentences;
    for (int n = 0; n < count; ++n) {
        entries += std::string(n ? "," : "") + "{\"text\":\"" + (n % 10 == 9 ? "no" : text(n)) + "\"}";
        sentences += std::string(n ? "," : "") + "\"" + (n % 10 == 9 ? "no" : text(n)) + "\"";
    }
    const std::vector<Case> cases{
        {"version 2", "{\"schemaVersion\":2,\"entries\":[" + entries + "]}", "personalization.v2.json"},
        {"no schema version", "{\"sentences\":[" + sentences + "]}", "personalization.v1.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const fs::path file = temp / "personalization.json";
        writeBytes(file, c.bytes);
        Harness h;
        auto p = h.make(file, Personalizer::Config::standard());
        EXPECT_EQ(p->writeBlock(), WB::none);
        ASSERT_EQ(p->learnedCount(), 2000);
        // Every tenth sentence is too short to keep; the newest 2,000 of the others remain.
        std::vector<std::string> expected;
        for (int n = count - 1; expected.size() < 2000; --n)
            if (n % 10 != 9) expected.insert(expected.begin(), text(n));
        const Json document = readJson(file);
        std::vector<std::string> written;
        for (const auto& e : document["entries"]) written.push_back(e["text"]);
        EXPECT_EQ(written, expected);
        EXPECT_EQ(document["schemaVersion"], 4);
        EXPECT_EQ(readBytes(temp / c.backup), c.bytes) << "the backup keeps everything";
        EXPECT_EQ(p->derivedState(), p->rebuiltDerivedState());
    }
}

// A store file larger than the store can ever write is refused from its size, unread (here a
// valid document stretched by a sparse tail): writes stay blocked and the file stays as it was.
TEST(PersonalizationStore, AFileLargerThanTheStoreCanHoldIsRefusedUnread) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    writeBytes(file, R"({"schemaVersion":4,"entries":[{"text":"Plain current entry here"}]})");
    const uint64_t limit = Personalizer::maxFileBytes(Personalizer::Config::standard());
    EXPECT_GE(limit, 2000u * 4096u) << "room for every sentence the store keeps";
    EXPECT_LE(limit, 64u << 20);
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(limit + 1)), 0);
    Harness h;
    auto p = h.make(file);
    EXPECT_EQ(p->writeBlock(), Personalizer::WriteBlock::undecodableFile);
    EXPECT_EQ(p->learnedCount(), 0);
    EXPECT_EQ(fs::file_size(file), limit + 1);
}

// A run of text far longer than any sentence (pasted data ended by a full stop) is not learned, so
// the store never grows past what it reads back.
TEST(PersonalizationStore, TextLongerThanASentenceIsNotLearned) {
    Harness h;
    auto p = h.make(std::nullopt);
    std::string longRun;
    while (longRun.size() <= Personalizer::maxLearnedSentenceBytes) longRun += "many words here ";
    p->recordCompletedSentence(longRun + "end.", std::nullopt, std::nullopt, std::nullopt, Origin::userAuthored);
    p->record(longRun + "end. ", std::nullopt, std::nullopt, std::nullopt, Origin::unattributed);
    EXPECT_EQ(p->learnedCount(), 0);
    p->recordCompletedSentence("A sentence of ordinary length.", std::nullopt, std::nullopt, std::nullopt,
                               Origin::userAuthored);
    EXPECT_EQ(p->learnedCount(), 1);
}

TEST(PersonalizationStore, WebsiteKeysMergeInMemoryAndReachTheFileWithTheNextWrite) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    const std::string bytes = R"({"schemaVersion":4,"entries":[{"text":"Plain current entry here",)"
                              R"("websiteOccurrences":{"Example.COM.":2,"example.com":3,"bad host":1}}]})";
    writeBytes(file, bytes);
    Harness h;
    auto p = h.make(file);
    EXPECT_EQ(p->reviewEntries()[0].websiteOccurrences, (std::map<std::string, int64_t>{{"example.com", 5}}));
    EXPECT_EQ(readBytes(file), bytes);
    p->flush();
    EXPECT_EQ(readJson(file)["entries"][0]["websiteOccurrences"], Json({{"example.com", 5}}));
}

TEST(PersonalizationStore, UnreadableFileBlocks) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    writeBytes(file, R"({"schemaVersion":4})");
    ::chmod(file.c_str(), 0);
    Harness h;
    auto p = h.make(file);
    EXPECT_EQ(p->writeBlock(), Personalizer::WriteBlock::unreadableFile);
}

TEST(PersonalizationStore, AFifoWhereTheBackupGoesBlocksWithoutHanging) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    writeBytes(file, version3);
    ASSERT_EQ(::mkfifo((temp / "personalization.v3.json").c_str(), 0600), 0);
    Harness h;
    auto p = h.make(file);
    EXPECT_EQ(p->writeBlock(), Personalizer::WriteBlock::backupFailed);
    EXPECT_EQ(readBytes(file), version3);
}

TEST(PersonalizationStore, BackupThatCannotBeWrittenBlocksButKeepsTheMigratedContent) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    writeBytes(file, version3);
    // A folder where the backup would go: it cannot be written, nor read back as the same bytes.
    fs::create_directory(temp / "personalization.v3.json");
    Harness h;
    auto p = h.make(file);
    EXPECT_EQ(p->writeBlock(), Personalizer::WriteBlock::backupFailed);
    EXPECT_EQ(p->learnedCount(), 2);
    EXPECT_EQ(p->snippets("anything about Zed", std::nullopt, std::nullopt, std::nullopt, 3).front(), "Ask Zed about it");
    EXPECT_EQ(readBytes(file), version3);
}

// --- Clearing and deletion ------------------------------------------------------------------

TEST(PersonalizationStore, ClearEmptiesTheFileAndDeletesTheBackups) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    writeBytes(file, version3);
    Harness h;
    auto p = h.make(file);
    ASSERT_TRUE(fs::exists(temp / "personalization.v3.json"));
    writeBytes(temp / "personalization.v1.json", "{}");
    p->recordFeedback(Personalizer::FeedbackOutcome::accepted, "some words", "here", std::nullopt, std::nullopt,
                      std::nullopt);
    p->clear();
    EXPECT_EQ(p->learnedCount(), 0);
    EXPECT_FALSE(fs::exists(temp / "personalization.v3.json"));
    EXPECT_FALSE(fs::exists(temp / "personalization.v1.json"));
    EXPECT_EQ(readJson(file), Json({{"schemaVersion", 4}, {"entries", Json::array()}, {"nameCounts", Json::object()},
                                    {"nameDisplay", Json::object()}, {"feedback", Json::object()}}));
    EXPECT_EQ(h.make(file)->learnedCount(), 0);
}

// A non-empty folder where a file should be replaced makes the final rename fail, for root too.
void blockPath(const fs::path& path) {
    fs::create_directory(path);
    writeBytes(path / "occupied", "x");
}

TEST(PersonalizationStore, FailedClearAndDeleteAreReportedAndLoseNothing) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file);
    p->record("Call Anna about the plan. Ask Anna for the keys. ", std::nullopt, std::nullopt, std::nullopt,
              Origin::unattributed);
    ASSERT_EQ(p->learnedCount(), 2);
    const std::string before = readBytes(file);
    const auto derived = p->derivedState();
    p->recordFeedback(Personalizer::FeedbackOutcome::accepted, "Call Anna", "about", std::nullopt, std::nullopt,
                      std::nullopt);

    fs::rename(file, temp / "kept.json");
    blockPath(file);
    EXPECT_THROW(p->clear(), FileError);
    EXPECT_EQ(p->learnedCount(), 2);
    EXPECT_EQ(p->derivedState(), derived);
    EXPECT_THROW(p->deleteReviewEntry("call anna about the plan"), FileError);
    EXPECT_EQ(p->learnedCount(), 2);
    EXPECT_EQ(p->derivedState(), derived);
    fs::remove_all(file);
    fs::rename(temp / "kept.json", file);
    EXPECT_EQ(readBytes(file), before);

    // Once the file can be written again, the deletion goes through, feedback kept.
    EXPECT_TRUE(p->deleteReviewEntry("call anna about the plan"));
    EXPECT_EQ(h.make(file)->learnedCount(), 1);
    EXPECT_EQ(readJson(file)["feedback"].size(), 1u);

    // A backup that cannot be deleted makes the clear fail too, though the store itself is empty.
    blockPath(temp / "personalization.v2.json");
    EXPECT_THROW(p->clear(), FileError);
    EXPECT_EQ(h.make(file)->learnedCount(), 0);
}

TEST(PersonalizationStore, DeletionRules) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    // Two entries of the same lower-cased text (left by a migration) and names to prune.
    writeBytes(file, R"({"schemaVersion":4,"entries":[
        {"text":"Tell Anna and Bob the news"},
        {"text":"Ask Anna about it"},
        {"text":"tell anna and bob the news"}],
        "nameCounts":{"anna":3,"bob":1},"nameDisplay":{"anna":"Anna","bob":"Bob"}})");
    Harness h;
    auto p = h.make(file);
    EXPECT_FALSE(p->deleteReviewEntry("Ask Anna about it")) << "ids are lower-case";
    const auto rows = p->reviewEntries();
    EXPECT_EQ(rows[0].id(), rows[2].id());

    // The later of the two equal texts goes first.
    EXPECT_TRUE(p->deleteReviewEntry("tell anna and bob the news"));
    std::vector<std::string> left;
    for (const auto& row : p->reviewEntries()) left.push_back(row.text);
    EXPECT_THAT(left, ElementsAre("Tell Anna and Bob the news", "Ask Anna about it"));
    EXPECT_EQ(p->derivedState().nameCounts, (std::map<std::string, int64_t>{{"anna", 2}, {"bob", 1}}));

    EXPECT_TRUE(p->deleteReviewEntry("tell anna and bob the news"));
    EXPECT_EQ(p->derivedState().nameCounts, (std::map<std::string, int64_t>{{"anna", 1}}));
    EXPECT_EQ(p->derivedState().nameDisplay, (std::map<std::string, std::string>{{"anna", "Anna"}}));
    EXPECT_FALSE(p->deleteReviewEntry("tell anna and bob the news"));
    EXPECT_EQ(readJson(file)["entries"].size(), 1u);
    EXPECT_EQ(p->derivedState().entryIndices, p->rebuiltDerivedState().entryIndices);
}

TEST(PersonalizationStore, WithoutAFileNothingIsWritten) {
    TempFolder temp;
    Harness h;
    auto p = h.make(std::nullopt);
    p->recordCompletedSentence("Nothing of this reaches a disk", std::nullopt, std::nullopt, std::nullopt,
                               Origin::userAuthored);
    h.timer.advance(1);
    p->flush();
    EXPECT_TRUE(p->deleteReviewEntry("nothing of this reaches a disk"));
    p->record("One more sentence here. ", std::nullopt, std::nullopt, std::nullopt, Origin::unattributed);
    p->clear();
    EXPECT_EQ(p->learnedCount(), 0);
    EXPECT_EQ(h.timer.pendingCount(), 0u);
}

} // namespace
} // namespace corvel
