// The two prompt queries: past-sentence snippets and next-word hints, on stores written by the
// test so that languages, apps, websites and counts are exactly as each case needs.
#include "Fixture.hpp"

#include <gmock/gmock.h>

namespace corvel {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using Json = nlohmann::json;
using Outcome = Personalizer::FeedbackOutcome;

struct Row {
    std::string text;
    std::optional<std::string> language = std::nullopt;
    std::optional<std::string> app = std::nullopt;
    std::optional<std::string> host = std::nullopt;
    int64_t count = 1;
};

// A personalizer loaded from a current-version file holding these entries and names.
struct StoreOnDisk {
    TempFolder temp;
    Harness h;
    std::unique_ptr<Personalizer> p;

    explicit StoreOnDisk(const std::vector<Row>& rows, Json nameCounts = Json::object(),
                         Json nameDisplay = Json::object(), Personalizer::Config config = Personalizer::Config::standard()) {
        Json entries = Json::array();
        for (const Row& r : rows) {
            Json e{{"text", r.text}, {"occurrenceCount", r.count}};
            if (r.language) e["language"] = *r.language;
            if (r.app) e["appOccurrences"] = Json{{*r.app, 1}};
            if (r.host) e["websiteOccurrences"] = Json{{*r.host, 1}};
            entries.push_back(e);
        }
        const Json document{{"schemaVersion", 4}, {"entries", entries}, {"nameCounts", nameCounts},
                            {"nameDisplay", nameDisplay}};
        writeBytes(temp / "personalization.json", document.dump());
        p = h.make(temp / "personalization.json", config);
        EXPECT_FALSE(p->isWriteBlocked());
    }
    std::vector<std::string> snippets(const std::string& text, std::optional<std::string> language = std::nullopt,
                                      std::optional<std::string> app = std::nullopt,
                                      std::optional<std::string> host = std::nullopt, int64_t limit = 3) {
        return p->snippets(text, language, app, host, limit);
    }
    std::vector<std::string> next(const std::string& text, std::optional<std::string> language = std::nullopt,
                                  std::optional<std::string> app = std::nullopt,
                                  std::optional<std::string> host = std::nullopt, int64_t limit = 6) {
        return p->nextWordCandidates(text, language, app, host, limit);
    }
};

// --- Snippets ------------------------------------------------------------------------------

TEST(PersonalizationSnippets, KeywordsAndLanguages) {
    EXPECT_TRUE(StoreOnDisk({}).snippets("anything at all").empty());
    StoreOnDisk s({{"Budget review on Monday", "de"},
                   {"Budget review without language"},
                   {"Budget review in English", "en"},
                   {"Budget review regional", "en-US"}});
    EXPECT_TRUE(s.snippets("and the of to in it", "en").empty()) << "stopwords and short words only";
    EXPECT_TRUE(s.snippets("budget one two three four five six seven eight nine ten eleven twelve").empty())
        << "budget lies before the last 12 tokens";
    EXPECT_THAT(s.snippets("the budget", "en"), ElementsAre("Budget review in English", "Budget review without language"));
    EXPECT_THAT(s.snippets("the budget", std::nullopt, std::nullopt, std::nullopt, 5),
                ElementsAre("Budget review regional", "Budget review in English", "Budget review without language",
                            "Budget review on Monday"));
}

TEST(PersonalizationSnippets, Ranking) {
    StoreOnDisk s({{"Budget review from the website", std::nullopt, std::nullopt, "docs.example.com"},
                   {"Budget review from the app", std::nullopt, "org.example.app"},
                   {"Budget only, with both bonuses", std::nullopt, "org.example.app", "docs.example.com"},
                   {"Budget review plain and early"},
                   {"Budget review plain and late"}});
    // Two shared keywords beat one with both bonuses; website beats app, app beats position.
    EXPECT_THAT(s.snippets("budget review", std::nullopt, "org.example.app", "Docs.Example.com.", 5),
                ElementsAre("Budget review from the website", "Budget review from the app",
                            "Budget review plain and late", "Budget review plain and early",
                            "Budget only, with both bonuses"));
    EXPECT_TRUE(s.snippets("budget review", std::nullopt, std::nullopt, std::nullopt, 0).empty());
    EXPECT_EQ(s.snippets("budget review").size(), 3u);
}

TEST(PersonalizationSnippets, LengthCut) {
    const std::string s160 = "Budget " + std::string(153, 'x');
    const std::string s161 = "Budget " + std::string(154, 'y');
    ASSERT_EQ(s160.size(), 160u);
    StoreOnDisk s({{s160}, {s161}});
    EXPECT_THAT(s.snippets("budget"), ElementsAre(s161.substr(0, 160) + "\u2026", s160));
}

TEST(PersonalizationSnippets, NamesLine) {
    StoreOnDisk s({{"Budget call with Anna, Bob, Carl, Dora, Emil, Finn and Gus"},
                   {"Budget call with Zoe only"},
                   {"Other words entirely here"}},
                  Json{{"anna", 7}, {"bob", 6}, {"carl", 5}, {"dora", 4}, {"emil", 3}, {"finn", 2}, {"gus", 2},
                       {"zoe", 9}, {"ulla", 1}},
                  Json{{"anna", "Anna"}, {"bob", "Bob"}, {"dora", "Dora"}, {"emil", "Emil"}, {"finn", "Finn"},
                       {"gus", "Gus"}, {"zoe", "Zoe"}},
                  Personalizer::Config(2000, 3, 20, 2000));
    // Zoe is in a sentence not chosen; Carl has no display form and his place is not refilled; Gus
    // is seventh; the names lie beyond the cut of 20 characters.
    EXPECT_THAT(s.snippets("the budget call with anna", std::nullopt, std::nullopt, std::nullopt, 1),
                ElementsAre("Budget call with Ann\u2026", "Names/terms in this context: Anna, Bob, Dora, Emil, Finn"));
    EXPECT_THAT(s.snippets("other words"), ElementsAre("Other words entirely\u2026")) << "20 characters and the ellipsis";
}

// --- Next-word hints -------------------------------------------------------------------------

TEST(PersonalizationNextWords, ContextLengths) {
    StoreOnDisk s({{"we meet at the office today"},
                   {"please forward the report quickly"},
                   {"the report arrived"},
                   {"send the invoice to Paris"},
                   {"ship it to paris soon"},
                   {"he said no NO way"}});
    EXPECT_TRUE(s.next("the report", std::nullopt, std::nullopt, std::nullopt, 0).empty());
    EXPECT_TRUE(s.next("... !!").empty());
    EXPECT_TRUE(s.next("the").empty()) << "a single short word is not looked up alone";
    EXPECT_THAT(s.next("report"), ElementsAre("arrived", "quickly")) << "a 5+ character word alone; later entry first";
    // Two words ending in a short word: only the two-word context ("at the" but not "the").
    EXPECT_THAT(s.next("meet at the"), ElementsAre("office"));
    EXPECT_THAT(s.next("xx at the"), ElementsAre("office"));
    EXPECT_TRUE(s.next("at zz the").empty()) << "four words ending short: three and two words only";
    // The word just typed is never offered again, whatever its case; nor is one starting with a digit.
    EXPECT_TRUE(s.next("he said no").empty());
    EXPECT_THAT(s.next("invoice to PARIS"), ElementsAre("soon"));
    EXPECT_THAT(s.next("invoice to"), ElementsAre("Paris")) << "Paris and paris make one record, first form shown";
}

TEST(PersonalizationNextWords, Ranking) {
    StoreOnDisk s({{"please send the draft", std::nullopt, std::nullopt, std::nullopt, 9},
                   {"you send the file", std::nullopt, std::nullopt, "example.com"},
                   {"they send the note", std::nullopt, "org.example.app"},
                   {"we send the letter", std::nullopt, std::nullopt, std::nullopt, 0},
                   {"we send the 2nd copy"},
                   {"zz send the letter"}});
    // "please send the" matches three words: draft first whatever the others' counts.
    EXPECT_THAT(s.next("please send the", std::nullopt, "org.example.app", "example.com"),
                ElementsAre("draft", "file", "note", "letter"));
    // Without context bonuses: weight (9 for draft, 1+1 for letter: count 0 weighs 1), then recency.
    EXPECT_THAT(s.next("i send the"), ElementsAre("draft", "letter", "note", "file"));
}

TEST(PersonalizationNextWords, FeedbackScores) {
    StoreOnDisk s({{"could you send the draft"}, {"could you send the note"}, {"could you send the memo"}});
    auto count = [&](Outcome outcome, const std::string& word, std::optional<std::string> host, int times) {
        for (int i = 0; i < times; ++i)
            s.p->recordFeedback(outcome, "could you send the", word, "org.example.app", host, "en");
    };
    auto next = [&](std::optional<std::string> host) { return s.next("could you send the", "en", "org.example.app", host); };
    EXPECT_THAT(next(std::nullopt), ElementsAre("memo", "note", "draft")) << "no feedback: recency";
    count(Outcome::accepted, "draft", std::nullopt, 1);
    count(Outcome::escaped, "draft", std::nullopt, 4); // 2 - 4 = -2: kept, last
    count(Outcome::accepted, "note", std::nullopt, 1);
    count(Outcome::deletedAfterAccept, "note", std::nullopt, 1); // 2 - 5 = -3: dropped
    EXPECT_THAT(next(std::nullopt), ElementsAre("memo", "draft"));
    // With a website, its own record wins over the one without; without one, the plain record is used.
    count(Outcome::accepted, "note", "example.com", 3);
    count(Outcome::accepted, "draft", "example.com", 1);
    count(Outcome::diverged, "memo", "example.com", 1);
    EXPECT_THAT(next("example.com"), ElementsAre("note", "draft", "memo"));
    EXPECT_THAT(next("other.example"), ElementsAre("memo", "draft"));
}

TEST(PersonalizationNextWords, AnOccurrenceCountsOnceAtItsLongestContext) {
    StoreOnDisk s({{"tomorrow morning meeting", std::nullopt, std::nullopt, std::nullopt, 3},
                   {"early morning meeting", std::nullopt, std::nullopt, std::nullopt, 1},
                   {"tomorrow morning coffee", std::nullopt, std::nullopt, std::nullopt, 1},
                   {"the morning coffee", std::nullopt, std::nullopt, std::nullopt, 1},
                   {"late morning coffee", std::nullopt, std::nullopt, std::nullopt, 1}});
    // "tomorrow morning" (two words) finds meeting (3) and coffee (1); "morning" alone adds the
    // other entries once each: meeting 3+1 = 4 against coffee 1+1+1 = 3; both at two words.
    EXPECT_THAT(s.next("tomorrow morning"), ElementsAre("meeting", "coffee"));
    EXPECT_THAT(s.next("the morning"), ElementsAre("coffee", "meeting"));
}

} // namespace
} // namespace corvel
