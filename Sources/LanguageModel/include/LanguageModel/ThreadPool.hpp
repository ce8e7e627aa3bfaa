// The runtime's own worker threads: one pool per loaded model, used by one job at a time to split
// kernels into row ranges. Workers spin for a few milliseconds after each job so that a decode
// step's many small products do not pay a sleep/wake round trip each, then sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvel::lm {

class ThreadPool {
public:
    // threadCount counts the calling thread, which always takes part; 0 picks a count that suits
    // decoding on this machine (see defaultThreadCount).
    explicit ThreadPool(std::size_t threadCount = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t threadCount() const { return workers_.size() + 1; }

    // Calls body(begin, end) over [0, count) split into chunks of at least minChunk items, and
    // returns when every chunk has run. Not reentrant: call it from one thread at a time. A count
    // of 2^32 - 1 or more runs on the calling thread alone.
    void parallelFor(std::size_t count, std::size_t minChunk,
                     const std::function<void(std::size_t, std::size_t)>& body);

    // CORVEL_THREADS when it holds a count from 1 to 1024 (for developers: the best count differs
    // between decode and batches, and between machines); otherwise three quarters of the hardware
    // threads, at most 24: decode is bound by memory bandwidth, which a few cores short of all of
    // them already saturate, and the app keeps cores for itself.
    static std::size_t defaultThreadCount();
    // A thread count written as digits, 1 to 1024 (CORVEL_THREADS, command lines); nullopt otherwise.
    static std::optional<std::size_t> parseThreadCount(const char* value);

private:
    void workerLoop();
    void runChunks();

    std::vector<std::thread> workers_;
    // Each counter on its own cache line: workers spin on generation_ while chunks are claimed.
    // generation_ only grows (it wakes the workers); ticket_ is job_ << kIndexBits | next index.
    // Between jobs the index is kClosed, above any count and far from overflowing into the job
    // number however many late claims add to it.
    static constexpr int kIndexBits = 40;
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
    static constexpr std::uint64_t kJobMask = (std::uint64_t{1} << (64 - kIndexBits)) - 1;
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 38;
    alignas(64) std::atomic<std::uint64_t> generation_{0};
    alignas(64) std::atomic<std::uint64_t> ticket_{kClosed};
    std::atomic<std::uint64_t> job_{0};
    alignas(64) std::atomic<std::size_t> completed_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
    std::mutex sleepMutex_;
    std::condition_variable sleepCv_;
    // Written by the caller before it publishes a ticket; a late worker may read them while they
    // change, which is why they are atomics (it only sizes its claim with them; what it runs is
    // read after the claim).
    std::atomic<const std::function<void(std::size_t, std::size_t)>*> body_{nullptr};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> chunk_{1}; // smallest chunk
};

} // namespace corvel::lm
