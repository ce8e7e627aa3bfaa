// The shared download registry: one job per model folder, progress throttled on the main queue,
// cancellation at the next progress step, errors cleared by a new attempt, bad ids refused.
#include "MLXPredictor/ModelDownloadRegistry.hpp"

#include "LoopbackHub.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>
#include <stdlib.h>

using namespace corvel;
using Phase = ModelDownloadRegistry::Status::Phase;

namespace {

struct Harness {
    ManualMainQueue queue;
    std::deque<std::function<void()>> jobs; // run by the test, standing in for worker threads
    std::vector<std::string> started;
    // What the fake download does: gets the progress handler and the token.
    std::function<void(const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&)> body;
    ModelDownloadRegistry registry{queue,
                                   [this](const std::string& id,
                                          const HTTPSModelDownloader::ProgressHandler& progress,
                                          const CancellationToken& token) {
                                       started.push_back(id);
                                       if (body) body(progress, token);
                                   },
                                   [this](std::function<void()> job) { jobs.push_back(std::move(job)); }};
    std::vector<std::pair<std::string, ModelDownloadRegistry::Status>> seen;
    ModelDownloadRegistry::Subscription subscription = registry.observe(
        [this](const std::string& id, const ModelDownloadRegistry::Status& s) { seen.emplace_back(id, s); });

    void runJob() {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job();
        queue.runUntilIdle();
    }
};

DownloadProgress progressOf(int64_t done, int64_t total) {
    return {total, done};
}

} // namespace

TEST(ModelDownloadRegistryTest, OneDownloadPerModelFolderAndEveryObserverSeesIt) {
    Harness h;
    int otherWindow = 0;
    auto second =
        h.registry.observe([&](const std::string&, const ModelDownloadRegistry::Status&) { ++otherWindow; });
    EXPECT_TRUE(h.registry.start("owner/model"));
    EXPECT_FALSE(h.registry.start("owner/model")) << "a second window must not start the same folder";
    EXPECT_TRUE(h.registry.isDownloading("owner/model"));
    EXPECT_TRUE(h.registry.start("owner/other"));
    EXPECT_EQ(h.jobs.size(), 2u);
    h.runJob();
    h.runJob();
    EXPECT_EQ(h.registry.status("owner/model")->phase, Phase::finished);
    EXPECT_FALSE(h.registry.isDownloading("owner/model"));
    EXPECT_EQ(otherWindow, 4); // two starts, two finishes
    EXPECT_TRUE(h.registry.start("owner/model")) << "a finished folder may be fetched again";
}

TEST(ModelDownloadRegistryTest, ProgressReachesObserversAtMostTwentyTimesASecond) {
    Harness h;
    h.body = [&](const HTTPSModelDownloader::ProgressHandler& progress, const CancellationToken&) {
        // 100 reports within 0.1 s of virtual time, then the last one.
        for (int i = 1; i <= 100; ++i) {
            h.queue.manualClock().advance(0.001);
            progress(progressOf(i, 200));
        }
        progress(progressOf(200, 200));
    };
    h.registry.start("owner/model");
    h.seen.clear();
    h.runJob();
    size_t progressReports = 0;
    double last = 0;
    for (const auto& [id, s] : h.seen)
        if (s.phase == Phase::downloading) {
            ++progressReports;
            EXPECT_GE(s.fraction, last);
            last = s.fraction;
        }
    EXPECT_LE(progressReports, 4u); // 0.1 s at 20/s, plus the first and the complete one
    EXPECT_GE(progressReports, 2u);
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(h.seen.back().second.phase, Phase::finished);
}

TEST(ModelDownloadRegistryTest, CancelStopsAtTheNextStep) {
    Harness h;
    int steps = 0;
    h.body = [&](const HTTPSModelDownloader::ProgressHandler& progress, const CancellationToken&) {
        for (int i = 0; i < 10; ++i) {
            ++steps;
            if (i == 2) h.registry.cancel("owner/model");
            progress(progressOf(i, 10));
        }
    };
    h.registry.start("owner/model");
    h.runJob();
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(h.registry.status("owner/model")->phase, Phase::cancelled);
    EXPECT_FALSE(h.registry.status("owner/model")->error.has_value());
    EXPECT_FALSE(h.registry.cancel("owner/model")) << "nothing runs any more";
}

TEST(ModelDownloadRegistryTest, FailureKeepsItsTextUntilTheNextAttempt) {
    Harness h;
    h.body = [](const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&) {
        throw ModelDownloadError::http(404, "model.safetensors");
    };
    h.registry.start("owner/model");
    h.runJob();
    auto failed = h.registry.status("owner/model");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->phase, Phase::failed);
    EXPECT_EQ(failed->error, std::string(ModelDownloadError::http(404, "model.safetensors").what()));
    h.body = nullptr;
    h.registry.start("owner/model");
    EXPECT_EQ(h.registry.status("owner/model")->phase, Phase::downloading);
    EXPECT_FALSE(h.registry.status("owner/model")->error.has_value());
}

TEST(ModelDownloadRegistryTest, IdsThatFailTheCacheRuleNeverStart) {
    Harness h;
    for (const char* bad : {"../evil", "owner/../x", "a/b/c", "owner", "", "own er/model"}) {
        EXPECT_FALSE(h.registry.start(bad)) << bad;
        auto status = h.registry.status(bad);
        ASSERT_TRUE(status) << bad;
        EXPECT_EQ(status->phase, Phase::failed);
        EXPECT_EQ(status->error, std::string(ModelDownloadError::badRepoId(bad).what()));
    }
    EXPECT_TRUE(h.jobs.empty());
    EXPECT_TRUE(h.started.empty());
}

TEST(ModelDownloadRegistryTest, AnObserverWhoseSubscriptionEndedHearsNothing) {
    Harness h;
    int calls = 0;
    {
        auto subscription =
            h.registry.observe([&](const std::string&, const ModelDownloadRegistry::Status&) { ++calls; });
        h.registry.start("owner/model");
    }
    h.runJob();
    EXPECT_EQ(calls, 1);
}

// The window's Cancel reaches the real downloader's transport: a listing that sends its headers
// and then nothing is called off at once, not when the stall timeout fires.
TEST(ModelDownloadRegistryTest, CancelEndsAStalledDownloadAtOnce) {
    testhub::LoopbackHub hub;
    hub.stallListings(testhub::LoopbackHub::Stall::afterHeaders);
    char pattern[] = "/tmp/velmarin-registry-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    ManualMainQueue queue;
    std::promise<void> ended;
    std::thread worker;
    {
        ModelDownloadRegistry registry(queue,
                                       ModelDownloadRegistry::downloaderFunction(
                                           HTTPSModelDownloader(root / "models", hub.baseURL())),
                                       [&](std::function<void()> job) {
                                           worker = std::thread([job = std::move(job), &ended] {
                                               job();
                                               ended.set_value();
                                           });
                                       });
        ASSERT_TRUE(registry.start("owner/model"));
        for (int i = 0; i < 4000 && hub.listingRequests() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(registry.isDownloading("owner/model"));
        registry.cancel("owner/model");
        const auto cancelled = std::chrono::steady_clock::now();
        const bool stopped = ended.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(stopped);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
        worker.join();
        queue.runUntilIdle();
        ASSERT_TRUE(registry.status("owner/model"));
        EXPECT_EQ(registry.status("owner/model")->phase, Phase::cancelled);
    }
    std::filesystem::remove_all(root);
}
