// Spin-then-sleep worker pool behind the kernels' parallel loops.
#include "LanguageModel/ThreadPool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace corvel::lm {

namespace {
// How long a worker keeps spinning after its last job before it sleeps: longer than the gaps
// between the kernels of one forward pass, so a decode step never pays a wake-up per kernel.
constexpr auto kSpinTime = std::chrono::milliseconds(3);

} // namespace

std::optional<std::size_t> ThreadPool::parseThreadCount(const char* value) {
    // Digits only, 1 to 1024; anything else is ignored rather than guessed at.
    if (!value || !*value) return std::nullopt;
    std::size_t n = 0;
    for (const char* c = value; *c; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(*c - '0');
        if (n > 1024) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    return n;
}

std::size_t ThreadPool::defaultThreadCount() {
    if (auto n = parseThreadCount(std::getenv("CORVEL_THREADS"))) return *n;
    std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(hw * 3 / 4, 1, 24);
}

ThreadPool::ThreadPool(std::size_t threadCount) {
    if (threadCount == 0) threadCount = defaultThreadCount();
    for (std::size_t i = 1; i < threadCount; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    {
        std::lock_guard lock(sleepMutex_);
        sleepCv_.notify_all();
    }
    for (auto& t : workers_) t.join();
}

// Claims chunks until none is left. A claim is one fetch-and-add on the ticket (job number in the
// high bits, next index in the low ones), never a retried compare-and-swap: with many threads
// arriving at once, retries made claiming cost more than small chunks' work. A claim counts only
// if its job is still the published one; a late worker's claim on a finished job lands past its
// count (every index was claimed before it finished) or on the closed ticket, and is dropped.
// Chunks shrink as the job drains (half the remaining work per thread pair, never below the
// minimum), so threads finish together.
void ThreadPool::runChunks() {
    const std::size_t threads = threadCount();
    for (;;) {
        const std::uint64_t seen = ticket_.load(std::memory_order_relaxed) & kIndexMask;
        const std::size_t known = count_.load(std::memory_order_relaxed);
        if (seen >= known) return;
        const std::size_t size =
            std::max(chunk_.load(std::memory_order_relaxed), static_cast<std::size_t>(known - seen) / (2 * threads));
        const std::uint64_t claim = ticket_.fetch_add(size, std::memory_order_acq_rel);
        // count_ is stored after job_, so a count of a newer job comes with its number.
        const std::size_t count = count_.load(std::memory_order_acquire);
        if ((claim >> kIndexBits) != job_.load(std::memory_order_relaxed)) return;
        const std::uint64_t begin = claim & kIndexMask;
        if (begin >= count) return;
        const std::size_t end = std::min<std::size_t>(count, begin + size);
        (*body_.load(std::memory_order_relaxed))(begin, end);
        completed_.fetch_add(end - begin, std::memory_order_acq_rel);
    }
}

void ThreadPool::workerLoop() {
    std::uint64_t seen = 0;
    for (;;) {
        // No pause instruction in the spin: under a hypervisor with pause-loop exiting, pausing
        // spinners get descheduled and the next kernel waits for them to come back.
        auto spinStart = std::chrono::steady_clock::now();
        unsigned spins = 0;
        while (generation_.load(std::memory_order_acquire) == seen) {
            if ((++spins & 1023u) == 0 && std::chrono::steady_clock::now() - spinStart > kSpinTime) {
                std::unique_lock lock(sleepMutex_);
                sleepers_.fetch_add(1);
                sleepCv_.wait(lock, [&] { return generation_.load() != seen; });
                sleepers_.fetch_sub(1);
                spinStart = std::chrono::steady_clock::now();
            }
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_.load()) return;
        runChunks();
    }
}

void ThreadPool::parallelFor(std::size_t count, std::size_t minChunk,
                             const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    minChunk = std::max<std::size_t>(1, minChunk);
    if (workers_.empty() || count <= minChunk || count >= (std::size_t{1} << 32) - 1) {
        body(0, count);
        return;
    }
    const std::uint64_t job = (job_.load(std::memory_order_relaxed) + 1) & kJobMask;
    job_.store(job, std::memory_order_relaxed);
    body_.store(&body, std::memory_order_relaxed);
    count_.store(count, std::memory_order_release);
    chunk_.store(minChunk, std::memory_order_relaxed);
    completed_.store(0, std::memory_order_relaxed);
    const std::uint64_t generation = generation_.load() + 1;
    ticket_.store(job << kIndexBits, std::memory_order_release);
    generation_.store(generation); // sequentially consistent with the sleepers_ check below
    if (sleepers_.load() > 0) {
        std::lock_guard lock(sleepMutex_);
        sleepCv_.notify_all();
    }
    runChunks();
    while (completed_.load(std::memory_order_acquire) != count) {
    }
    // Close the job before its fields change: a late claim must not find an index below the next
    // job's count before that job is published.
    ticket_.store(job << kIndexBits | kClosed, std::memory_order_release);
    body_.store(nullptr, std::memory_order_relaxed);
}

} // namespace corvel::lm
