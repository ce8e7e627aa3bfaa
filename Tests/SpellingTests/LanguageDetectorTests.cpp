// Language readings: CLD2's calibrated confidence on real texts, and the detector's rules on a
// scripted recognizer.
#include "Spelling/Cld2LanguageRecognizer.hpp"
#include "Spelling/LanguageDetector.hpp"

#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace corvel;

namespace {

struct Sample {
    const char* language;
    const char* text;
};

// Short and long texts in several languages. Every short one (15 characters or fewer) stays
// unsettled by the length rule; of the rest, each one that reaches 0.9 must be right.
const Sample samples[] = {
    {"en", "Thanks a lot"},
    {"en", "See you tomorrow"},
    {"en", "I will call you later tonight"},
    {"en", "The meeting has been moved to Thursday afternoon, so please update your calendar."},
    {"de", "Danke schön"},
    {"de", "Bis morgen früh"},
    {"de", "Ich rufe dich später an"},
    {"de", "Die Besprechung wurde auf Donnerstag verschoben, bitte passe deinen Kalender an."},
    {"fr", "Merci beaucoup"},
    {"fr", "Je t'appelle plus tard"},
    {"fr", "La réunion a été déplacée à jeudi après-midi, merci de mettre à jour votre agenda."},
    {"es", "Hasta mañana"},
    {"es", "Te llamo más tarde"},
    {"es", "La reunión se ha trasladado al jueves por la tarde, por favor actualiza tu calendario."},
    {"pl", "Do zobaczenia jutro"},
    {"pl", "Spotkanie zostało przeniesione na czwartek po południu, zaktualizuj proszę kalendarz."},
    {"it", "Grazie mille"},
    {"it", "Ti chiamo più tardi stasera"},
    {"it", "La riunione è stata spostata a giovedì pomeriggio, per favore aggiorna il calendario."},
    {"nl", "Ik bel je later"},
    {"nl", "Tot morgen dan maar"},
    {"nl", "De vergadering is verplaatst naar donderdagmiddag, pas alsjeblieft je agenda aan."},
    {"pt", "Eu te ligo mais tarde"},
    {"pt", "A reunião foi adiada para quinta-feira à tarde, por favor atualize a sua agenda."},
    {"da", "Vi ses i morgen"},
    {"da", "Mødet er flyttet til torsdag eftermiddag, så opdater venligst din kalender."},
    {"sv", "Mötet har flyttats till torsdag eftermiddag, uppdatera gärna din kalender."},
    {"ru", "Встреча перенесена на четверг, пожалуйста, обнови свой календарь."},
};

} // namespace

TEST(Cld2LanguageRecognizer, ConfidenceOfAtLeastNineTenthsOnMoreThanFifteenCharactersIsRight) {
    LanguageDetector detector(std::make_shared<Cld2LanguageRecognizer>());
    std::printf("%-4s %5s  %-8s %10s  %s\n", "lang", "chars", "reading", "confidence", "settled");
    size_t settledCount = 0;
    for (const auto& s : samples) {
        auto reading = detector.reading(s.text);
        std::string code = reading ? reading->language : "-";
        double confidence = reading ? reading->confidence : 0;
        int64_t length = static_cast<int64_t>(text::graphemeCount(s.text));
        auto settled = detector.settledLanguage(s.text);
        std::printf("%-4s %5lld  %-8s %10.3f  %s\n", s.language, static_cast<long long>(length), code.c_str(),
                    confidence, settled ? settled->c_str() : "-");
        if (settled) {
            ++settledCount;
            EXPECT_EQ(*settled, s.language) << s.text;
        }
        if (length <= 15) {
            EXPECT_FALSE(settled) << s.text;
        }
        // Every long text settles on its own language.
        if (length > 60) {
            EXPECT_EQ(settled, std::optional<std::string>(s.language)) << s.text;
        }
    }
    EXPECT_GE(settledCount, 15u);
    // CLD2 takes this Italian for Estonian, with most of the text's bytes: the calibrated
    // confidence stays well below the settled mark.
    auto wrong = detector.reading("Grazie mille");
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->language, "it");
    EXPECT_LT(wrong->confidence, 0.9);
}

TEST(Cld2LanguageRecognizer, ConfidenceGrowsWithLettersAndScoreAndHalvesWhenUnreliable) {
    using E = Cld2LanguageRecognizer::Evidence;
    double shortText = Cld2LanguageRecognizer::confidence(E{100, 1000, true, 10});
    double longText = Cld2LanguageRecognizer::confidence(E{100, 1000, true, 60});
    double strongScore = Cld2LanguageRecognizer::confidence(E{100, 1800, true, 10});
    double unreliable = Cld2LanguageRecognizer::confidence(E{100, 1000, false, 60});
    double half = Cld2LanguageRecognizer::confidence(E{50, 1000, true, 60});
    EXPECT_LT(shortText, longText);
    EXPECT_LT(shortText, strongScore);
    EXPECT_NEAR(unreliable, longText / 2, 1e-9);
    EXPECT_NEAR(half, longText / 2, 1e-9);
    EXPECT_LT(longText, 1.0);
    EXPECT_EQ(Cld2LanguageRecognizer::confidence(E{100, 1000, true, 0}), 0);
}

TEST(Cld2LanguageRecognizer, NamesLanguagesAsTheProgramDoesAndSkipsTextWithoutLetters) {
    EXPECT_EQ(Cld2LanguageRecognizer::normalizedCode("iw"), "he");
    EXPECT_EQ(Cld2LanguageRecognizer::normalizedCode("no"), "nb");
    EXPECT_EQ(Cld2LanguageRecognizer::normalizedCode("zh"), "zh-Hans");
    EXPECT_EQ(Cld2LanguageRecognizer::normalizedCode("zh-Hant"), "zh-Hant");
    EXPECT_EQ(Cld2LanguageRecognizer::normalizedCode("de"), "de");
    Cld2LanguageRecognizer recognizer;
    EXPECT_TRUE(recognizer.hypotheses("", 3).empty());
    EXPECT_TRUE(recognizer.hypotheses("12345 !!! 678", 3).empty());
    EXPECT_TRUE(recognizer.hypotheses("Die Besprechung wurde verschoben", 0).empty());
    // Invalid UTF-8 is read with replacement characters rather than refused.
    auto h = recognizer.hypotheses("Die Besprechung wurde auf Donnerstag verschoben \xFF\xFE, bitte", 3);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front().language, "de");
}

namespace {

std::shared_ptr<ScriptedLanguageRecognizer> scripted() {
    return std::make_shared<ScriptedLanguageRecognizer>();
}

} // namespace

TEST(LanguageDetector, ReadsTrimmedTextAndCountsItsCharacters) {
    auto recognizer = scripted();
    recognizer->script("Ein Satz 👩‍👩‍👧", {{"de", 0.8}, {"nl", 0.95}, {"en", 0.1}});
    LanguageDetector detector(recognizer);
    auto r = detector.reading("  \n Ein Satz 👩‍👩‍👧 \t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->language, "nl"); // the most probable, wherever it stands
    EXPECT_DOUBLE_EQ(r->confidence, 0.95);
    EXPECT_EQ(r->length, 10); // the family emoji is one character
    EXPECT_EQ(detector.reading(""), std::nullopt);
    EXPECT_EQ(detector.reading(" \n\t "), std::nullopt);
    EXPECT_EQ(detector.settledLanguage(" \n "), std::nullopt);
    EXPECT_EQ(detector.reading("nothing scripted"), std::nullopt);
    // Blank text never reaches the recognizer.
    EXPECT_EQ(recognizer->textsAsked().size(), 2u);
}

TEST(LanguageDetector, SettlesAtNineTenthsOnMoreThanFifteenCharacters) {
    auto recognizer = scripted();
    recognizer->script("fifteen chars!!", {{"en", 0.99}}); // 15 characters
    recognizer->script("sixteen chars!!!", {{"en", 0.9}}); // 16
    recognizer->script("sixteen chars???", {{"en", 0.8999}});
    LanguageDetector detector(recognizer);
    EXPECT_EQ(detector.settledLanguage("fifteen chars!!"), std::nullopt);
    EXPECT_EQ(detector.settledLanguage("  fifteen chars!!  "), std::nullopt); // spaces do not count
    EXPECT_EQ(detector.settledLanguage("sixteen chars!!!"), std::optional<std::string>("en"));
    EXPECT_EQ(detector.settledLanguage("sixteen chars???"), std::nullopt);
    auto callback = detector.settled();
    EXPECT_EQ(callback("sixteen chars!!!"), std::optional<std::string>("en"));
}

TEST(LanguageDetector, SentenceReadingReadsOnlyTheLastSentence) {
    auto recognizer = scripted();
    LanguageDetector detector(recognizer);
    struct Case {
        const char* text;
        const char* read; // what the recognizer is asked about; null: nothing
    };
    const Case cases[] = {
        {"Das war gut. Now the next", "Now the next"},
        {"Is it done? ", nullptr},
        {"It is done.", nullptr},
        {"no terminator at all", "no terminator at all"},
        {"line one\nline two", "line two"},
        {"first, second", "first, second"},
        {"wait\u2026 and then", "wait\u2026 and then"},
    };
    for (const auto& c : cases) {
        size_t before = recognizer->textsAsked().size();
        detector.sentenceReading(c.text);
        auto asked = recognizer->textsAsked();
        if (c.read) {
            ASSERT_EQ(asked.size(), before + 1) << c.text;
            EXPECT_EQ(asked.back(), c.read) << c.text;
        } else {
            EXPECT_EQ(asked.size(), before) << c.text;
        }
    }
}

TEST(LanguageDetector, WindowReadingReadsTheLastThreeHundredCharacters) {
    auto recognizer = scripted();
    LanguageDetector detector(recognizer);
    std::string textToRead;
    for (int i = 0; i < 100; ++i)
        textToRead += "ab\u00e9d\u00f6fghi\u00df"; // 1,000 characters
    detector.windowReading(textToRead);
    ASSERT_EQ(recognizer->textsAsked().size(), 1u);
    std::string asked = recognizer->textsAsked().back();
    EXPECT_EQ(text::graphemeCount(asked), 300u);
    EXPECT_TRUE(text::endsWith(textToRead, asked));
    detector.windowReading("short");
    EXPECT_EQ(recognizer->textsAsked().back(), "short");
}

TEST(LanguageDetector, NamesLanguagesInEnglish) {
    EXPECT_EQ(LanguageDetector::englishName("fr"), std::optional<std::string>("French"));
    EXPECT_EQ(LanguageDetector::englishName("de"), std::optional<std::string>("German"));
    EXPECT_EQ(LanguageDetector::englishName("pt_BR"), std::optional<std::string>("Portuguese"));
    EXPECT_EQ(LanguageDetector::englishName("qq"), std::nullopt);
    EXPECT_EQ(LanguageDetector::englishName(""), std::nullopt);
}

TEST(LanguageDetector, ReadsFromManyThreadsAtOnce) {
    LanguageDetector detector;
    auto settled = detector.settled();
    const std::string german = samples[7].text;
    const std::string polish = samples[15].text;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string& text = (t + i) % 2 ? german : polish;
                if (settled(text) != std::optional<std::string>((t + i) % 2 ? "de" : "pl")) ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
