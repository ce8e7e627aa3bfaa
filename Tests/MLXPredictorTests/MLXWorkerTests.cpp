#include "MLXPredictor/GenerationStats.hpp"
#include "MLXPredictor/MLXWorker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace corvel;
using Priority = MLXWorker::Priority;

namespace {

// Holds the worker busy until release(), so that later submissions queue up together.
class Gate {
public:
    void block(MLXWorker& worker) {
        worker.submit(Priority::interactive, [this] {
            started_.set_value();
            release_.get_future().wait();
        });
        started_.get_future().wait();
    }
    void release() { release_.set_value(); }

private:
    std::promise<void> started_, release_;
};

std::vector<std::string> runInOrder(const std::vector<std::pair<std::string, Priority>>& jobs) {
    MLXWorker worker("test.worker");
    Gate gate;
    gate.block(worker);
    std::vector<std::string> order;
    std::mutex mutex;
    for (const auto& [name, priority] : jobs)
        worker.submit(priority, [&, name = name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        });
    gate.release();
    worker.stop();
    return order;
}

} // namespace

TEST(MLXWorker, PicksTheMostUrgentJob) {
    using V = std::vector<std::string>;
    EXPECT_EQ(runInOrder({{"A", Priority::interactive}, {"B", Priority::interactive}, {"C", Priority::interactive}}),
              (V{"C", "B", "A"}));
    EXPECT_EQ(runInOrder({{"N1", Priority::normal}, {"N2", Priority::normal}, {"I", Priority::interactive}}),
              (V{"I", "N1", "N2"}));
    EXPECT_EQ(runInOrder({{"B1", Priority::background}, {"I", Priority::interactive}, {"B2", Priority::background},
                          {"N", Priority::normal}}),
              (V{"I", "N", "B1", "B2"}));
}

TEST(MLXWorker, RunsOnItsOwnThreadWithALargeStack) {
    MLXWorker worker;
    std::promise<std::pair<bool, size_t>> result;
    worker.submit(Priority::normal, [&] {
        pthread_attr_t attr;
        size_t stack = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        result.set_value({worker.isWorkerThread(), stack});
    });
    auto [onWorker, stack] = result.get_future().get();
    EXPECT_TRUE(onWorker);
    EXPECT_GE(stack, MLXWorker::stackBytes);
    EXPECT_FALSE(worker.isWorkerThread());
}

TEST(MLXWorker, CancelledJobsStillRunInTurnAndEveryCallerHearsBack) {
    MLXWorker worker;
    GenerationStats stats;
    Gate gate;
    gate.block(worker);
    constexpr int jobs = 200;
    std::vector<std::shared_ptr<CancelFlag>> flags;
    std::atomic<int> answered{0}, worked{0};
    for (int i = 0; i < jobs; ++i) {
        auto flag = std::make_shared<CancelFlag>();
        flags.push_back(flag);
        stats.recordSubmitted();
        worker.run<int>(
            i % 3 == 0 ? Priority::background : Priority::interactive,
            [flag, &stats, &worked]() -> int {
                if (flag->isCancelled()) {
                    stats.recordCancelledInQueue();
                    return 0;
                }
                ++worked;
                stats.recordGeneration(10, 2);
                return 1;
            },
            [&](int) { ++answered; });
    }
    // A newer keystroke supersedes every request but the last.
    for (int i = 0; i + 1 < jobs; ++i) flags[static_cast<size_t>(i)]->cancel();
    gate.release();
    worker.stop();
    EXPECT_EQ(answered.load(), jobs);
    EXPECT_EQ(worked.load(), 1);
    auto snap = stats.snapshot();
    EXPECT_EQ(snap.submitted, jobs);
    EXPECT_EQ(snap.cancelledInQueue, jobs - 1);
    EXPECT_EQ(snap.prefillTokens, 10);
    EXPECT_EQ(snap.decodeTokens, 2);
}

TEST(GenerationStats, DerivedRateAndReset) {
    GenerationStats stats;
    stats.recordGeneration(100, 20);
    EXPECT_EQ(stats.snapshot().tokensPerSuggestion(), 0.0);
    stats.recordSuggestion();
    stats.recordSuggestion();
    stats.recordPrewarm(7);
    EXPECT_DOUBLE_EQ(stats.snapshot().tokensPerSuggestion(), 60.0);
    EXPECT_EQ(stats.snapshot().prewarmTokens, 7);
    stats.reset();
    EXPECT_EQ(stats.snapshot(), GenerationStatsSnapshot{});
}

TEST(MLXWorker, SubmissionsAfterStopRunInline) {
    MLXWorker worker;
    worker.stop();
    bool ran = false;
    worker.submit(Priority::normal, [&] { ran = true; });
    EXPECT_TRUE(ran);
}

// Without privileges a thread can raise its niceness but never lower it again, so a worker that
// lowered its priority for a background job would serve every later completion at background
// priority. Run as an unprivileged user (nobody, when the tests run as root), with no room to
// lower niceness at all.
TEST(MLXWorker, PrioritiesNeverStickForAnUnprivilegedUser) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        if (::geteuid() == 0) ::_exit(11);
        rlimit noRaise{0, 0};
        if (::setrlimit(RLIMIT_NICE, &noRaise) != 0) ::_exit(12);
        auto niceness = [] {
            errno = 0;
            return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
        };
        const int base = niceness();
        int normalAfterBackground = -100, interactiveAfterBackground = -100;
        {
            MLXWorker worker("test.nice");
            // One job at a time, so that each runs right after a background job.
            auto runAndWait = [&](Priority priority, std::function<void()> body) {
                std::promise<void> done;
                worker.submit(priority, [&] {
                    body();
                    done.set_value();
                });
                done.get_future().wait();
            };
            runAndWait(Priority::background, [] {});
            runAndWait(Priority::normal, [&] { normalAfterBackground = niceness(); });
            runAndWait(Priority::background, [] {});
            runAndWait(Priority::interactive, [&] { interactiveAfterBackground = niceness(); });
        }
        if (normalAfterBackground != base) ::_exit(20);
        if (interactiveAfterBackground != base) ::_exit(21);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: could not become unprivileged; 20, 21: a job after a background "
                                         "job ran at background niceness";
}

// A job submitted while the worker stops (its last jobs still running) is queued behind them,
// not run beside them on the submitter's thread; and a stop asked from a job still ends with
// the thread joined.
TEST(MLXWorker, JobsSubmittedWhileItStopsStillRunOnTheWorker) {
    auto owned = std::make_unique<MLXWorker>("test.stop");
    MLXWorker* worker = owned.get();
    std::promise<void> stopping, submitted;
    std::atomic<bool> firstDone{false};
    worker->submit(Priority::normal, [&] {
        worker->stop();
        stopping.set_value();
        submitted.get_future().wait();
        firstDone = true;
    });
    stopping.get_future().wait();
    bool onWorker = false, afterFirst = false;
    worker->submit(Priority::normal, [&] {
        onWorker = worker->isWorkerThread();
        afterFirst = firstDone;
    });
    submitted.set_value();
    owned.reset();
    EXPECT_TRUE(onWorker);
    EXPECT_TRUE(afterFirst);
}
