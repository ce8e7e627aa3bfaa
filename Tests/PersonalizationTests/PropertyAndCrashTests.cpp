// Two whole-store properties: the incrementally kept indices always equal a fresh rebuild, and
// a process killed at any moment while saving leaves a file that loads, old or new.
#include "Fixture.hpp"

#include <csignal>
#include <thread>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace corvel {
namespace {

using namespace testsupport;
using Origin = Personalizer::Origin;

std::string randomSentence(std::mt19937& rng) {
    static const std::vector<std::string> words{"call", "Anna", "about", "the", "plan", "ask", "Bob", "for",
                                                "keys", "meet", "Zoe", "today", "send", "report", "NASA", "soon"};
    std::uniform_int_distribution<size_t> length(2, 6), pick(0, words.size() - 1);
    std::string sentence;
    const size_t n = length(rng);
    for (size_t i = 0; i < n; ++i) {
        std::string word = words[pick(rng)];
        if (rng() % 7 == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        sentence += (i ? " " : "") + word;
    }
    return sentence + (rng() % 2 ? "." : "");
}

TEST(PersonalizationProperty, IncrementalIndicesEqualAFreshRebuildAfterEveryStep) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Harness h;
        auto p = h.make(std::nullopt, Personalizer::Config(5, 3, 160, 2000));
        bool deleted = false;
        for (int step = 0; step < 150; ++step) {
            const unsigned action = rng() % 10;
            if (action < 6) {
                p->recordCompletedSentence(randomSentence(rng), std::nullopt, "org.example.app", std::nullopt,
                                           Origin::userAuthored);
            } else if (action < 8) {
                p->record(randomSentence(rng) + ". " + randomSentence(rng) + "!", std::nullopt, std::nullopt,
                          std::nullopt, Origin::unattributed);
            } else {
                const auto rows = p->reviewEntries();
                std::string id = rows.empty() || rng() % 4 == 0 ? "no such sentence" : rows[rng() % rows.size()].id();
                const bool existed = !rows.empty() && id != "no such sentence";
                EXPECT_EQ(p->deleteReviewEntry(id), existed);
                deleted = deleted || existed;
            }
            ASSERT_LE(p->learnedCount(), 5);
            const auto kept = p->derivedState();
            const auto fresh = p->rebuiltDerivedState();
            ASSERT_EQ(kept.entryIndices, fresh.entryIndices) << "step " << step;
            ASSERT_EQ(kept.entryTokens, fresh.entryTokens) << "step " << step;
            ASSERT_EQ(kept.entryWords, fresh.entryWords) << "step " << step;
            ASSERT_EQ(kept.phraseIndex, fresh.phraseIndex) << "step " << step;
            // A deletion prunes names by their written occurrences, which is not the same as
            // recounting them; until then the names too must match a recount.
            if (!deleted) {
                ASSERT_EQ(kept.nameCounts, fresh.nameCounts) << "step " << step;
                ASSERT_EQ(kept.nameDisplay, fresh.nameDisplay) << "step " << step;
            }
        }
    }
}

// The child learns and saves as fast as it can until killed. It tells the parent it is ready once
// its first save is on disk, so the kill always falls among saves however slow the machine is.
[[noreturn]] void learnAndSaveForever(const fs::path& file, int round, int readyFd) {
    Personalizer p(file, Personalizer::Config(300, 3, 160, 2000), {}, fixedKey());
    for (int i = 0;; ++i) {
        p.recordCompletedSentence("Round " + std::to_string(round) + " sentence " + std::to_string(i) + " here",
                                  std::nullopt, "org.example.app", std::nullopt, Origin::userAuthored);
        p.recordFeedback(Personalizer::FeedbackOutcome::accepted, "round " + std::to_string(i), "next", std::nullopt,
                         std::nullopt, std::nullopt);
        p.flush();
        if (i == 0) {
            const char ready = 'r';
            if (::write(readyFd, &ready, 1) != 1) ::_exit(2);
            ::close(readyFd);
        }
    }
}

size_t temporariesIn(const fs::path& folder) {
    size_t count = 0;
    for (const auto& item : fs::directory_iterator(folder))
        count += item.path().filename().string().starts_with(".personalization.json.tmp-") ? 1 : 0;
    return count;
}

TEST(PersonalizationCrash, KilledWhileSavingTheFileStillLoads) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    std::mt19937 rng(20261218);
    int64_t previousCount = 0;
    int kills = 0;
    size_t interrupted = 0;
    for (int round = 0; round < 120; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            learnAndSaveForever(file, round, ready[1]);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        // A random moment among the next few saves.
        ::usleep(static_cast<useconds_t>(rng() % 3000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "round " << round;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
        interrupted += temporariesIn(temp.path());

        Personalizer loaded(file, Personalizer::Config(300, 3, 160, 2000), {}, fixedKey());
        ASSERT_FALSE(loaded.isWriteBlocked()) << "round " << round;
        // Every save holds one more sentence than the one before (up to the cap), so a file
        // that is old or new never holds fewer than the last one seen.
        ASSERT_GE(loaded.learnedCount(), previousCount) << "round " << round;
        previousCount = loaded.learnedCount();
        // Loading sweeps away what interrupted writes left behind (they hold the user's sentences).
        ASSERT_EQ(temporariesIn(temp.path()), 0u) << "round " << round;
    }
    EXPECT_GE(kills, 100);
    EXPECT_GT(previousCount, 0) << "the children managed to save";
    // Evidence that kills landed inside writes, not only between them.
    EXPECT_GT(interrupted, 0u);
    std::printf("kills %d, interrupted writes %zu, sentences %lld\n", kills, interrupted,
                static_cast<long long>(previousCount));
}

} // namespace
} // namespace corvel

namespace corvel {
namespace {

// Callers on several threads at once: learning, feedback, both queries, deletions and saves.
// The store ends consistent and its file loads.
TEST(PersonalizationConcurrency, CallersOnSeveralThreads) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    {
        Personalizer p(file, Personalizer::Config(40, 3, 160, 50), {}, fixedKey());
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) {
            threads.emplace_back([&p, t] {
                std::mt19937 rng(t + 100);
                for (int i = 0; i < 150; ++i) {
                    const std::string s = randomSentence(rng);
                    switch (rng() % 6) {
                    case 0: p.recordCompletedSentence(s, std::nullopt, "org.example.app", std::nullopt, Origin::userAuthored); break;
                    case 1: p.recordFeedback(Personalizer::FeedbackOutcome::escaped, s, "next", std::nullopt, std::nullopt, std::nullopt); break;
                    case 2: (void)p.snippets(s, std::nullopt, "org.example.app", std::nullopt, 3); break;
                    case 3: (void)p.nextWordCandidates(s, std::nullopt, std::nullopt, std::nullopt, 6); break;
                    case 4: {
                        const auto rows = p.reviewEntries();
                        if (!rows.empty()) (void)p.deleteReviewEntry(rows[rng() % rows.size()].id());
                        break;
                    }
                    default: p.flush(); break;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(p.derivedState().phraseIndex, p.rebuiltDerivedState().phraseIndex);
        EXPECT_EQ(p.derivedState().entryIndices, p.rebuiltDerivedState().entryIndices);
        p.flush();
        const int64_t count = p.learnedCount();
        Personalizer reloaded(file, Personalizer::Config(40, 3, 160, 50), {}, fixedKey());
        EXPECT_FALSE(reloaded.isWriteBlocked());
        EXPECT_EQ(reloaded.learnedCount(), count);
    }
}

} // namespace
} // namespace corvel
