// A single thread with a due-time ordered queue; see SaveQueue.hpp.
#include "SaveQueue.hpp"

#include "Support/Log.hpp"

#include <exception>
#include <future>

namespace corvel::personalization {

SaveQueue::SaveQueue() {
    worker_ = std::thread([this] { run(); });
    std::lock_guard guard(mutex_);
    workerId_ = worker_.get_id();
}

SaveQueue::~SaveQueue() { shutdown(); }

void SaveQueue::enqueue(TimePoint due, std::function<void()> work) {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        items_.emplace(std::pair{due, sequence_++}, std::move(work));
    }
    wake_.notify_all();
}

void SaveQueue::async(std::function<void()> work) { enqueue(std::chrono::steady_clock::now(), std::move(work)); }

void SaveQueue::asyncAfter(double seconds, std::function<void()> work) {
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    enqueue(std::chrono::steady_clock::now() + delay, std::move(work));
}

void SaveQueue::sync(const std::function<void()>& work) {
    if (std::this_thread::get_id() == workerId_) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    bool queued = false;
    {
        std::lock_guard guard(mutex_);
        if (!stopping_) {
            items_.emplace(std::pair{std::chrono::steady_clock::now(), sequence_++}, [&] {
                try {
                    work();
                    done.set_value();
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            });
            queued = true;
        }
    }
    if (!queued) {
        work();
        return;
    }
    wake_.notify_all();
    finished.get();
}

void SaveQueue::drain() {
    sync([] {});
}

void SaveQueue::shutdown() {
    {
        std::lock_guard guard(mutex_);
        if (stopping_ && !worker_.joinable()) return;
        stopping_ = true;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = items_.begin(); it != items_.end();) it = it->first.first > now ? items_.erase(it) : std::next(it);
    }
    wake_.notify_all();
    if (worker_.joinable() && std::this_thread::get_id() != worker_.get_id()) worker_.join();
}

void SaveQueue::run() {
    std::unique_lock guard(mutex_);
    for (;;) {
        if (items_.empty()) {
            if (stopping_) return;
            wake_.wait(guard);
            continue;
        }
        auto first = items_.begin();
        const auto due = first->first.first;
        if (due > std::chrono::steady_clock::now()) {
            if (stopping_) {
                items_.clear();
                return;
            }
            wake_.wait_until(guard, due);
            continue;
        }
        auto work = std::move(first->second);
        items_.erase(first);
        guard.unlock();
        try {
            work();
        } catch (...) {
            clog("Personalization: save queue work failed");
        }
        guard.lock();
    }
}

} // namespace corvel::personalization
