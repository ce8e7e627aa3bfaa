// The memoised word tests, and the promise that the model worker never waits on the main queue.
#include "SpellingTestSupport.hpp"

#include "Spelling/SpellWordValidator.hpp"
#include "Support/MainQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace corvel;
using corvel::testing::scriptedChecker;
using Counts = SpellWordValidator::CacheCounts;

namespace {

struct Fixture {
    std::shared_ptr<ScriptedSpellChecker> checker = scriptedChecker();
    std::shared_ptr<SpellCheckerLanguages> languages = std::make_shared<SpellCheckerLanguages>(checker);
    SpellWordValidator validator{languages};
    Fixture() {
        languages->working(); // probed before anything is counted
        checker->resetCounts();
    }
};

const Language en = std::string("en");
const Language de = std::string("de");

} // namespace

TEST(SpellWordValidator, ShortInputsAnswerWithoutTheChecker) {
    Fixture f;
    EXPECT_FALSE(f.validator.isWord("I", en));
    EXPECT_TRUE(f.validator.isFinishedWord("re", en));
    EXPECT_EQ(f.validator.stemCompletion("re", en), std::nullopt);
    EXPECT_FALSE(f.validator.hasNoWordSense("x", en));
    EXPECT_EQ(f.checker->checkCalls() + f.checker->completionCalls(), 0u);
    EXPECT_EQ(f.validator.cacheCounts(), Counts{});
}

TEST(SpellWordValidator, ChecksPerLanguageWithSeparateCacheEntries) {
    Fixture f;
    EXPECT_TRUE(f.validator.isWord("receive", en));
    EXPECT_FALSE(f.validator.isWord("recieve", en));
    EXPECT_TRUE(f.validator.isWord("recieve", de));
    EXPECT_TRUE(f.validator.isWord("Haus", std::nullopt));
    EXPECT_EQ(f.validator.cacheCounts().isWord, 4u);
    size_t checks = f.checker->checkCalls();
    EXPECT_TRUE(f.validator.isWord("receive", en));
    EXPECT_EQ(f.checker->checkCalls(), checks); // answered from the cache
    // A language the checker does not serve is checked with its automatic choice.
    f.checker->resetCounts();
    f.validator.isWord("bonjour", std::string("fr"));
    EXPECT_EQ(f.checker->languagesAsked(), std::vector<std::string>{""});
}

TEST(SpellWordValidator, LookupCacheEmptiesWhenFull) {
    LookupCache<int> cache;
    int computed = 0;
    auto compute = [&] { return ++computed; };
    for (size_t i = 0; i < LookupCache<int>::capacity; ++i)
        cache.value("w" + std::to_string(i), std::nullopt, compute);
    EXPECT_EQ(cache.count(), 4096u);
    EXPECT_EQ(cache.value("w0", std::nullopt, compute), 1); // still cached
    cache.value("w4096", std::nullopt, compute);            // the 4097th question
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.value("w0", std::nullopt, compute), 4098); // computed again
    EXPECT_NE(LookupCache<int>::keyFor("the", std::string("en")),
              LookupCache<int>::keyFor("the", std::nullopt));
    EXPECT_NE(LookupCache<int>::keyFor("the", std::string("en")),
              LookupCache<int>::keyFor("the", std::string("de")));
}

TEST(SpellWordValidator, FinishedWordsFollowTheCompletionRank) {
    Fixture f;
    ScriptedSpellChecker::Dictionary words;
    words.words = {"English", "helping", "helpful", "help", "helper"};
    f.checker->setDictionary("en", words);
    f.checker->setDictionary("en_GB", words);
    f.checker->setDictionary("de", words);
    EXPECT_FALSE(f.validator.isFinishedWord("help", en)); // third: "en" ranks its completions
    EXPECT_TRUE(f.validator.isFinishedWord("help", de));  // anywhere counts elsewhere
    EXPECT_TRUE(f.validator.isFinishedWord("helpful", en));
    EXPECT_TRUE(f.validator.isFinishedWord("xqzw", en)); // no completions at all
}

TEST(SpellWordValidator, StemCompletionIsTheSuffixOnly) {
    Fixture f;
    ScriptedSpellChecker::Dictionary words;
    words.words = {"English", "beautiful", "beautifully", "beautifulness", "tomorrow", "tomography"};
    f.checker->setDictionary("en", words);
    f.checker->setDictionary("en_GB", words);
    EXPECT_EQ(f.validator.stemCompletion("beaut", en), std::optional<std::string>("iful"));
    EXPECT_EQ(f.validator.stemCompletion("tomo", en), std::nullopt); // the candidates disagree
    EXPECT_EQ(f.validator.stemCompletion("xqz", en), std::nullopt);
    EXPECT_EQ(f.validator.cacheCounts().stemCompletion, 3u); // absent answers are remembered too
}

TEST(SpellWordValidator, NoWordSenseOnlyForNeitherAWordNorTheStartOfOne) {
    Fixture f;
    EXPECT_FALSE(f.validator.hasNoWordSense("receive", en));
    EXPECT_EQ(f.checker->completionCalls(), 0u); // a word needs no completions
    EXPECT_FALSE(f.validator.hasNoWordSense("recei", en));
    EXPECT_TRUE(f.validator.hasNoWordSense("xqzw", en));
}

TEST(SpellWordValidator, VariantChangesAndInvalidationEmptyEveryCache) {
    Fixture f;
    f.validator.isWord("receive", en);
    f.validator.isFinishedWord("receive", en);
    f.validator.stemCompletion("recei", en);
    f.validator.hasNoWordSense("recei", en);
    EXPECT_EQ(f.validator.cacheCounts(), (Counts{1, 1, 1, 1}));
    f.validator.invalidateCache();
    EXPECT_EQ(f.validator.cacheCounts(), Counts{});
    f.validator.isWord("receive", en);
    f.languages->setChosenVariants({{"en", "en_GB"}});
    EXPECT_EQ(f.validator.cacheCounts(), Counts{});
}

TEST(SpellWordValidator, CallbacksOutliveTheValidatorAndAnswerTheSame) {
    auto checker = scriptedChecker();
    auto languages = std::make_shared<SpellCheckerLanguages>(checker);
    WordTests tests;
    {
        SpellWordValidator validator(languages);
        tests = validator.wordTests();
    }
    ASSERT_TRUE(tests.isWord && tests.isFinishedWord && tests.stemCompletion);
    EXPECT_TRUE(tests.isWord("receive", en));
    EXPECT_FALSE(tests.isWord("recieve", en));
    EXPECT_TRUE(tests.boundIsFinishedWord(en)("receipt"));
}

TEST(SpellWordValidator, TheModelWorkerNeverWaitsOnTheBlockedMainQueue) {
    // The main thread runs a queue item that blocks until the worker has its answers. A validator
    // that hopped to the main queue would never answer, and the test would fail on the timeout.
    SpellWordValidator validator(corvel::testing::systemLanguages());
    WordTests tests = validator.wordTests();
    std::promise<void> workerDone;
    auto done = workerDone.get_future();
    std::thread::id mainThread = std::this_thread::get_id();
    std::thread::id workerThread;
    bool isWord = false, misspelled = true, finished = false;
    std::optional<std::string> suffix;
    ManualMainQueue mainQueue;
    bool mainWasBlocked = false;
    mainQueue.post([&] {
        SerialQueue worker("model-worker", 16u << 20);
        worker.async([&] {
            workerThread = std::this_thread::get_id();
            isWord = tests.isWord("receive", en);
            misspelled = tests.isWord("recieve", en);
            finished = tests.isFinishedWord("tomorrow", en);
            suffix = tests.stemCompletion("Fahrr", de);
            workerDone.set_value();
        });
        mainWasBlocked = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    });
    mainQueue.runUntilIdle();
    ASSERT_TRUE(mainWasBlocked);
    EXPECT_NE(workerThread, mainThread);
    EXPECT_TRUE(isWord);
    EXPECT_FALSE(misspelled);
    EXPECT_TRUE(finished);
    // The same answers on the main thread.
    EXPECT_EQ(validator.isWord("receive", en), isWord);
    EXPECT_EQ(validator.stemCompletion("Fahrr", de), suffix);
}

TEST(SpellWordValidator, AnswersFromTheInstalledDictionaries) {
    SpellWordValidator validator(corvel::testing::systemLanguages());
    EXPECT_TRUE(validator.isWord("receive", en));
    EXPECT_FALSE(validator.isWord("recieve", en));
    EXPECT_TRUE(validator.isWord("Straße", de));
    EXPECT_FALSE(validator.isFinishedWord("recei", en));
    EXPECT_TRUE(validator.isFinishedWord("receive", en));
    EXPECT_EQ(validator.stemCompletion("Deuts", de), std::optional<std::string>("ch"));
    EXPECT_FALSE(validator.hasNoWordSense("recei", en));
    EXPECT_TRUE(validator.hasNoWordSense("xqzw", en));
}
