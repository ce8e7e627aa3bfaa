// The provider's states and landings with scripted callbacks, then over the simulated desktop
// with real walks. Background work is awaited with waitForBackgroundWork(); results land only when
// the test runs the manual main queue.
#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AccessibilityKit/SurroundingContextProvider.hpp"
#include "Platform/SimulatedConversations.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace corvel;
using namespace corvel::SimulatedConversations;

namespace {

// What the scripted callbacks answer, changeable by the test between jobs.
struct Script {
    std::mutex lock;
    std::optional<std::string> fingerprint = "fp-A";
    std::optional<std::string> context = "context of A";
    int fingerprints = 0;
    int collections = 0;

    std::optional<std::string> nextFingerprint() {
        std::lock_guard g(lock);
        ++fingerprints;
        return fingerprint;
    }
    std::optional<std::string> nextContext() {
        std::lock_guard g(lock);
        ++collections;
        return context;
    }
    void set(std::optional<std::string> fp, std::optional<std::string> ctx) {
        std::lock_guard g(lock);
        fingerprint = std::move(fp);
        context = std::move(ctx);
    }
};

struct Provider : ::testing::Test {
    ManualMainQueue main;
    Script script;
    std::unique_ptr<SurroundingContextProvider> provider;
    std::vector<std::string> landed;

    void SetUp() override {
        provider = std::make_unique<SurroundingContextProvider>(
            main, [this] { return script.nextFingerprint(); }, [this] { return script.nextContext(); });
        provider->setOnContextLanded([this](const std::string& c) { landed.push_back(c); });
    }
    // Runs the background queue and the main queue until both are quiet.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            provider->waitForBackgroundWork();
            main.runUntilIdle();
        }
    }
};

} // namespace

TEST_F(Provider, FirstRequestStartsOneRefreshAndTheContextLandsOnce) {
    EXPECT_EQ(provider->cachedContext(), std::nullopt);
    EXPECT_EQ(provider->cachedContext(), std::nullopt) << "no second job before the first lands";
    EXPECT_EQ(provider->fingerprintJobs(), 1);
    settle();
    EXPECT_EQ(script.fingerprints, 1);
    EXPECT_EQ(script.collections, 1);
    EXPECT_EQ(landed, (std::vector<std::string>{"context of A"}));
    EXPECT_FALSE(provider->focusIsUnresolved());
    EXPECT_EQ(provider->cachedContext(), "context of A");
    EXPECT_EQ(provider->fingerprintJobs(), 1) << "a settled focus starts nothing";
}

TEST_F(Provider, ReturningToTheSameViewIsAnsweredFromTheCache) {
    provider->refresh();
    settle();
    ASSERT_EQ(landed.size(), 1u);

    // Focus leaves and comes back: the same fingerprint is a hit, announced again, with no walk.
    provider->invalidatePending();
    EXPECT_EQ(provider->cachedContext(), std::nullopt);
    settle();
    EXPECT_EQ(script.collections, 1);
    EXPECT_EQ(landed, (std::vector<std::string>{"context of A", "context of A"}));
    EXPECT_EQ(provider->cachedContext(), "context of A");

    // Another view is walked.
    script.set("fp-B", "context of B");
    provider->invalidatePending();
    provider->refresh();
    settle();
    EXPECT_EQ(script.collections, 2);
    EXPECT_EQ(provider->cachedContext(), "context of B");
}

TEST_F(Provider, ResultsThatLandAfterAFocusChangeAreDropped) {
    provider->refresh();
    provider->waitForBackgroundWork();
    main.runUntilIdle(); // the fingerprint lands and the collection is queued
    provider->waitForBackgroundWork();
    provider->invalidatePending(); // before the collection lands, even with the same next key
    main.runUntilIdle();
    EXPECT_TRUE(landed.empty());
    EXPECT_TRUE(provider->focusIsUnresolved());

    // A fingerprint that lands late is dropped the same way.
    provider->refresh();
    provider->waitForBackgroundWork();
    provider->invalidatePending();
    main.runUntilIdle();
    EXPECT_EQ(script.collections, 1);
    EXPECT_TRUE(landed.empty());

    // The next refresh walks again, since nothing was stored.
    EXPECT_EQ(provider->cachedContext(), std::nullopt);
    settle();
    EXPECT_EQ(script.collections, 2);
    EXPECT_EQ(landed, (std::vector<std::string>{"context of A"}));
}

TEST_F(Provider, AnEmptyViewLandsOnceAndIsNotWalkedAgain) {
    script.set("fp-empty", std::nullopt);
    provider->refresh();
    settle();
    EXPECT_EQ(landed, (std::vector<std::string>{""}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(provider->cachedContext(), std::nullopt);
    settle();
    EXPECT_EQ(provider->fingerprintJobs(), 1);
    EXPECT_EQ(script.collections, 1);
}

TEST_F(Provider, NoFocusedElementSettlesWithoutContext) {
    provider->refresh();
    settle();
    ASSERT_EQ(provider->cachedContext(), "context of A");
    script.set(std::nullopt, "unused");
    provider->invalidatePending();
    provider->refresh();
    settle();
    EXPECT_FALSE(provider->focusIsUnresolved());
    EXPECT_EQ(provider->cachedContext(), std::nullopt);
    EXPECT_EQ(provider->fingerprintJobs(), 2) << "a settled empty focus starts no refresh";
    EXPECT_EQ(landed.size(), 1u);

    // The cache was emptied: coming back to A walks again.
    script.set("fp-A", "context of A");
    provider->invalidatePending();
    provider->refresh();
    settle();
    EXPECT_EQ(script.collections, 2);
}

TEST_F(Provider, RefreshDuringACollectionDoesNothing) {
    provider->refresh();
    provider->waitForBackgroundWork();
    main.runUntilIdle(); // collection queued: the cache has a computing key
    provider->refresh();
    provider->refresh();
    settle();
    EXPECT_EQ(provider->fingerprintJobs(), 1);
    EXPECT_EQ(provider->collectJobs(), 1);
}

TEST_F(Provider, CurrentComputesTheKeyOnTheCallingThread) {
    EXPECT_EQ(provider->current(), std::nullopt); // miss: starts the collection
    EXPECT_EQ(provider->current(), std::nullopt); // computing
    settle();
    EXPECT_EQ(script.collections, 1);
    EXPECT_EQ(provider->current(), "context of A");
    EXPECT_EQ(provider->fingerprintJobs(), 0);
    script.set(std::nullopt, std::nullopt);
    EXPECT_EQ(provider->current(), std::nullopt);
    EXPECT_FALSE(provider->focusIsUnresolved());
}

TEST_F(Provider, WorkStillQueuedWhenTheProviderGoesReportsNothing) {
    provider->refresh();
    provider->refresh();
    provider.reset(); // waits for a running job; queued ones skip their walk
    main.runUntilIdle();
    EXPECT_TRUE(landed.empty());
    EXPECT_LE(script.fingerprints, 1);
    EXPECT_EQ(script.collections, 0);
}

// --- Over the simulated desktop ------------------------------------------------------------------

namespace {

struct ProviderOnDesktop : ::testing::Test {
    SimulatedDesktop desktop;
    ManualMainQueue main;
    void SetUp() override { AX::resetFocusState(); }
    void TearDown() override { AX::resetFocusState(); }
};

} // namespace

TEST_F(ProviderOnDesktop, DefaultCallbacksWalkTheFocusedConversation) {
    addChatWindow(desktop);
    SurroundingContextProvider provider(main, desktop);
    std::vector<std::string> landed;
    provider.setOnContextLanded([&](const std::string& c) { landed.push_back(c); });
    const auto expected = AccessibilityContext::collectCurrentContext(desktop, 1500);
    ASSERT_TRUE(expected);

    const int64_t readsBefore = desktop.totalReads();
    EXPECT_EQ(provider.cachedContext(), std::nullopt);
    for (int i = 0; i < 3; ++i) {
        provider.waitForBackgroundWork();
        main.runUntilIdle();
    }
    EXPECT_EQ(landed, (std::vector<std::string>{*expected}));
    EXPECT_EQ(provider.cachedContext(), expected);
    const int64_t firstReads = desktop.totalReads() - readsBefore;

    // The same focus again: only the fingerprint is computed, no walk.
    provider.invalidatePending();
    provider.refresh();
    provider.waitForBackgroundWork();
    main.runUntilIdle();
    EXPECT_EQ(provider.collectJobs(), 1);
    EXPECT_EQ(landed.size(), 2u);
    EXPECT_LT(desktop.totalReads() - readsBefore - firstReads, firstReads);
}

TEST_F(ProviderOnDesktop, FocusChangeWhileTheWalkRunsDropsItsResult) {
    ChatWindow chat = addChatWindow(desktop);
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    bool blockNext = true;
    SurroundingContextProvider provider(
        main, [&] { return AccessibilityContext::focusFingerprint(desktop); },
        [&, released]() -> std::optional<std::string> {
            if (blockNext) {
                blockNext = false;
                started.set_value();
                released.wait();
            }
            return AccessibilityContext::collectCurrentContext(desktop, 1500);
        });
    std::vector<std::string> landed;
    provider.setOnContextLanded([&](const std::string& c) { landed.push_back(c); });

    provider.refresh();
    provider.waitForBackgroundWork();
    main.runUntilIdle(); // the chat's fingerprint lands; its walk starts and is held
    started.get_future().wait();

    // The user moves to the mail window while the walk runs; it then reads the new focus, but
    // its result belongs to the old generation.
    MailWindow mail = addMailReply(desktop);
    provider.invalidatePending();
    release.set_value();
    provider.waitForBackgroundWork();
    main.runUntilIdle();
    EXPECT_TRUE(landed.empty());
    EXPECT_EQ(provider.cachedContext(), std::nullopt);

    for (int i = 0; i < 3; ++i) {
        provider.waitForBackgroundWork();
        main.runUntilIdle();
    }
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].rfind("On Monday, 3 March 2025, Bob Stone wrote:", 0), 0u);
    EXPECT_EQ(provider.cachedContext(), landed[0]);
    (void)chat;
    (void)mail;
}
