// The personalizer's serial save queue: one thread that runs writes in order, some of them
// after a delay. A delay can also be timed by a MainQueue (virtual time in tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace corvel::personalization {

class SaveQueue {
  public:
    SaveQueue();
    // Same as shutdown().
    ~SaveQueue();
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    void async(std::function<void()> work);
    void asyncAfter(double seconds, std::function<void()> work);
    // Runs `work` on the queue after everything due before it and waits for it. Called on the
    // queue's own thread it runs at once. Exceptions thrown by `work` reach the caller.
    void sync(const std::function<void()>& work);
    // Waits for everything due now.
    void drain();
    // Drops work not yet due, finishes the rest and stops the thread. Later work is ignored.
    void shutdown();

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    void enqueue(TimePoint due, std::function<void()> work);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::pair<TimePoint, uint64_t>, std::function<void()>> items_;
    uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread::id workerId_;
    std::thread worker_;
};

} // namespace corvel::personalization
