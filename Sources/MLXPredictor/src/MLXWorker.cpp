#include "MLXPredictor/MLXWorker.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace corvel {
namespace {

// Niceness stands in for quality-of-service classes: user-initiated work at the process's
// own level, background work a little lower.
constexpr int backgroundNice = 5;

void* threadEntry(void* arg) {
    static_cast<std::function<void()>*>(arg)->operator()();
    delete static_cast<std::function<void()>*>(arg);
    return nullptr;
}

} // namespace

MLXWorker::MLXWorker(std::string name) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    auto* entry = new std::function<void()>([this] { runLoop(); });
    if (pthread_create(&thread_, &attr, threadEntry, entry) != 0) {
        pthread_attr_destroy(&attr);
        delete entry;
        throw std::runtime_error("Couldn't start the model worker thread.");
    }
    pthread_attr_destroy(&attr);
    started_ = true;
    pthread_setname_np(thread_, name.substr(0, 15).c_str());
}

MLXWorker::~MLXWorker() { stop(); }

void MLXWorker::submit(Priority priority, std::function<void()> body) {
    {
        std::lock_guard lock(mutex_);
        // While stopping, the thread still takes jobs until its queue is empty; only once it
        // has ended do jobs run on the submitter, so they never run beside its last ones.
        if (!stopped_) {
            jobs_.push_back(Job{priority, ++nextSequence_, std::move(body)});
            condition_.notify_one();
            return;
        }
    }
    body();
}

void MLXWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        condition_.notify_one();
    }
    // Joined once, by the first caller outside the worker (a stop from one of its own jobs
    // leaves the joining to the destructor).
    if (!started_ || isWorkerThread()) return;
    std::lock_guard join(joinMutex_);
    if (joined_) return;
    pthread_join(thread_, nullptr);
    joined_ = true;
}

bool MLXWorker::isWorkerThread() const { return started_ && pthread_equal(pthread_self(), thread_); }

size_t MLXWorker::chooseJob(const std::vector<Job>& jobs) {
    auto replaces = [](const Job& candidate, const Job& best) {
        if (candidate.priority != best.priority) return candidate.priority > best.priority;
        if (candidate.priority == Priority::interactive) return candidate.sequence > best.sequence;
        return candidate.sequence < best.sequence;
    };
    size_t best = 0;
    for (size_t i = 1; i < jobs.size(); ++i)
        if (replaces(jobs[i], jobs[best])) best = i;
    return best;
}

bool MLXWorker::canLowerNicenessTo(int niceness) {
    if (::geteuid() == 0) return true;
    // Without privileges a thread may go down to 20 - RLIMIT_NICE and no further.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    return niceness >= 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
}

void MLXWorker::applyPriority(Priority priority) {
    // Background work runs a little nicer only where the thread can come back to its own
    // level afterwards; otherwise every later job would inherit the background priority, so
    // all jobs keep the thread's level and the queue order alone ranks them.
    if (!lowersBackgroundPriority_) return;
    const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
    const int wanted = priority == Priority::background ? std::min(baseNiceness_ + backgroundNice, 19) : baseNiceness_;
    if (wanted == currentNiceness_) return;
    if (setpriority(PRIO_PROCESS, thread, wanted) == 0) {
        currentNiceness_ = wanted;
        return;
    }
    // The way back was refused after all (limits changed under us): return to the base level
    // if at all possible and stop lowering the priority from now on.
    lowersBackgroundPriority_ = false;
    if (currentNiceness_ != baseNiceness_ && setpriority(PRIO_PROCESS, thread, baseNiceness_) == 0)
        currentNiceness_ = baseNiceness_;
}

void MLXWorker::runLoop() {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (errno == 0) {
        baseNiceness_ = currentNiceness_ = base;
        lowersBackgroundPriority_ = canLowerNicenessTo(base);
    }
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            if (jobs_.empty()) {
                stopped_ = true;
                return;
            }
            size_t index = chooseJob(jobs_);
            job = std::move(jobs_[index]);
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        applyPriority(job.priority);
        job.body();
    }
}

} // namespace corvel
