// The one thread that runs every job on a loaded model. Jobs run one at a time, most urgent
// first: interactive newest-first, then normal and background oldest-first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvel {

class MLXWorker {
public:
    enum class Priority { background = 0, normal = 1, interactive = 2 };

    static constexpr size_t stackBytes = 16u << 20;

    explicit MLXWorker(std::string name = "com.corvel.mlx");
    // Stops the thread: jobs still pending run first, so every submitter gets its answer.
    ~MLXWorker();
    MLXWorker(const MLXWorker&) = delete;
    MLXWorker& operator=(const MLXWorker&) = delete;

    // Queues `body`; it always runs, exactly once, on the worker thread.
    void submit(Priority priority, std::function<void()> body);

    // Queues `work` and hands its result to `done`, both on the worker thread.
    template <typename T>
    void run(Priority priority, std::function<T()> work, std::function<void(T)> done) {
        submit(priority, [work = std::move(work), done = std::move(done)]() mutable { done(work()); });
    }

    // Ends the thread after the pending jobs (and those submitted while they run). Submissions
    // after the thread ended run inline on the caller's thread so no caller is left waiting.
    // Idempotent; call from outside the worker.
    void stop();

    bool isWorkerThread() const;

private:
    struct Job {
        Priority priority;
        uint64_t sequence;
        std::function<void()> body;
    };
    void runLoop();
    static size_t chooseJob(const std::vector<Job>& jobs);
    // Worker thread only.
    void applyPriority(Priority priority);
    static bool canLowerNicenessTo(int niceness);

    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<Job> jobs_;
    uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    bool stopped_ = false; // the thread has ended
    std::mutex joinMutex_;
    bool joined_ = false;
    pthread_t thread_{};
    bool started_ = false;
    // The worker thread's own niceness and the one it runs at now; worker thread only.
    int baseNiceness_ = 0;
    int currentNiceness_ = 0;
    bool lowersBackgroundPriority_ = false;
};

// Set by whoever cancels a request; read by its job on the worker.
class CancelFlag {
public:
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
};

} // namespace corvel
