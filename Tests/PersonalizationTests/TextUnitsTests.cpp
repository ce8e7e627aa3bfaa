// How text is cut: tokens, sentences, learnable sentences, names, keywords and website hosts.
#include "Fixture.hpp"

#include <gmock/gmock.h>

namespace corvel {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using Origin = Personalizer::Origin;

TEST(PersonalizationText, Tokens) {
    EXPECT_THAT(Personalizer::tokenize("Don't e-mail Bob3!"), ElementsAre("Don", "t", "e", "mail", "Bob3"));
    EXPECT_THAT(Personalizer::tokenize("Café ½ x²"), ElementsAre("Café", "½", "x²"));
    // A decomposed accent gives the same token as the precomposed one.
    EXPECT_EQ(Personalizer::tokenize("Cafe\u0301"), Personalizer::tokenize("Caf\u00e9"));
    EXPECT_TRUE(Personalizer::tokenize(" ... ").empty());
}

TEST(PersonalizationText, CompleteSentences) {
    EXPECT_THAT(Personalizer::completeSentences("One. Two"), ElementsAre("One"));
    EXPECT_THAT(Personalizer::completeSentences("  Hi there!  How are you?\nFine\n\n."), ElementsAre("Hi there", "How are you", "Fine"));
    // A carriage return followed by a line feed is one character and ends nothing.
    EXPECT_TRUE(Personalizer::completeSentences("No end\r\nhere").empty());
}

TEST(PersonalizationText, LearnableSentences) {
    struct Case {
        const char* text;
        bool learnable;
    };
    for (const Case& c : std::initializer_list<Case>{{"see you at 10", true},
                                                     {"1 2 3", false},
                                                     {"~/notes/today is fine", false},
                                                     {"/usr/bin is here", false},
                                                     {"FILE://x y z", false},
                                                     {"alpha.beta.gamma", true},
                                                     {"alpha@beta.gamma", false},
                                                     {"http://a.b.c", false},
                                                     {"a\\b\\c", false},
                                                     {"two words", false},
                                                     {"  padded and fine  ", true},
                                                     {"a 1 2", false}}) {
        EXPECT_EQ(Personalizer::isLearnableSentence(c.text, 3), c.learnable) << c.text;
    }
}

TEST(PersonalizationText, NamesAreLearnedAndUnlearnedWithTheirSentences) {
    Harness h;
    auto german = [](const std::string& s) -> std::optional<std::string> {
        return s.starts_with("Morgen") ? std::optional<std::string>("de") : std::nullopt;
    };
    auto p = h.make(std::nullopt, Personalizer::Config(2, 3, 160, 2000), german);
    auto learn = [&](const char* s) { p->recordCompletedSentence(s, std::nullopt, std::nullopt, std::nullopt, Origin::userAuthored); };
    learn("Ask Anna if Anna agrees.");
    EXPECT_EQ(p->derivedState().nameCounts, (std::map<std::string, int64_t>{{"anna", 2}}));
    learn("Morgen Treffen wir Anna.");
    EXPECT_EQ(p->derivedState().nameCounts, (std::map<std::string, int64_t>{{"anna", 2}})) << "no names in German";
    // The cap of two evicts the first sentence: its names go with it.
    learn("Then NASA and McDonald met O'Brien, Jean-Luc, R2D2 and The Them.");
    EXPECT_EQ(p->derivedState().nameCounts, (std::map<std::string, int64_t>{{"mcdonald", 1}, {"nasa", 1}}));
    EXPECT_EQ(p->derivedState().nameDisplay,
              (std::map<std::string, std::string>{{"mcdonald", "McDonald"}, {"nasa", "NASA"}}));
}

TEST(PersonalizationText, StopwordsAndKeywords) {
    EXPECT_EQ(Personalizer::stopwords().size(), 49u);
    EXPECT_EQ(Personalizer::keywords("The report, the REPORT and an ox"), (std::set<std::string>{"report"}));
    // Only the last 12 tokens count.
    EXPECT_EQ(Personalizer::keywords("budget one two three four five six seven eight nine ten eleven twelve"),
              (std::set<std::string>{"one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                                     "ten", "eleven", "twelve"}));
}

TEST(PersonalizationText, WebsiteHosts) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // 4 labels of 63 and a 1-character one: 4*63 + 3 dots... built to hit exactly 253 and 254.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string host254 = host253 + "c";
    ASSERT_EQ(host253.size(), 253u);
    struct Case {
        std::string host;
        std::optional<std::string> valid;
    };
    const std::vector<Case> cases{
        {"  WWW.Example.COM.  ", "www.example.com"},
        {"example.com..", std::nullopt},
        {"example.com:8080", std::nullopt},
        {"[::1]", std::nullopt},
        {"a..b", std::nullopt},
        {"-a.com", std::nullopt},
        {"a-.com", std::nullopt},
        {"a_b.com", std::nullopt},
        {"a/b", std::nullopt},
        {"a?b", std::nullopt},
        {"a#b", std::nullopt},
        {"user@a.com", std::nullopt},
        {"2001:db8::1", "2001:db8::1"},
        {"fe80:1", std::nullopt},
        {"2001:DB8::G", std::nullopt},
        {label63 + ".com", label63 + ".com"},
        {label64 + ".com", std::nullopt},
        {host253, host253},
        {host254, std::nullopt},
        {host253.substr(1) + ".", host253.substr(1)}, // the trailing dot counts towards 253
        {"bücher.de", "bücher.de"},
        {"", std::nullopt},
        {" . ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Personalizer::validatedWebsiteHost(c.host), c.valid) << c.host;
    EXPECT_EQ(Personalizer::validatedWebsiteHost(std::nullopt), std::nullopt);
    EXPECT_EQ(Personalizer::validatedWebsiteHost(host253 + "."), std::nullopt) << "254 with the dot";
}

TEST(PersonalizationText, PhraseIndexPostings) {
    Harness h;
    auto p = h.make(std::nullopt);
    p->recordCompletedSentence("Call Anna tomorrow", std::nullopt, std::nullopt, std::nullopt, Origin::userAuthored);
    using Key = Personalizer::NGramKey;
    using Posting = Personalizer::NextWordPosting;
    const auto index = p->derivedState().phraseIndex;
    EXPECT_EQ(index, (std::map<Key, std::vector<Posting>>{
                         {Key{{"call"}}, {Posting{0, 1, "Anna"}}},
                         {Key{{"anna"}}, {Posting{0, 2, "tomorrow"}}},
                         {Key{{"call", "anna"}}, {Posting{0, 2, "tomorrow"}}},
                     }));
}

TEST(PersonalizationText, APhraseKeepsItsNewest256Postings) {
    Harness h;
    auto p = h.make(std::nullopt);
    for (int i = 0; i < 260; ++i)
        p->recordCompletedSentence("ask about item" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                                   Origin::userAuthored);
    const auto index = p->derivedState().phraseIndex;
    const auto& postings = index.at(Personalizer::NGramKey{{"about"}});
    ASSERT_EQ(postings.size(), 256u);
    EXPECT_EQ(postings.front().candidate, "item4");
    EXPECT_EQ(postings.back().candidate, "item259");
    EXPECT_EQ(p->derivedState(), p->rebuiltDerivedState());
}

} // namespace
} // namespace corvel
