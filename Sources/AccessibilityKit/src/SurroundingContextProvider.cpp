// The provider's state lives on the main thread; the background queue only runs the two
// callbacks and posts their results back. Jobs hold the state weakly and never lock it off the
// main thread, so the state (and its queue) is always released on the main thread.
#include "AccessibilityKit/SurroundingContextProvider.hpp"

#include "AccessibilityKit/AccessibilityContext.hpp"

#include <atomic>

namespace corvel {

struct SurroundingContextProvider::State : std::enable_shared_from_this<State> {
    State(MainQueue& main, Fingerprint fingerprint, Collect collect)
        : main(main), fingerprint(std::move(fingerprint)), collect(std::move(collect)) {}

    MainQueue& main;
    const Fingerprint fingerprint;
    const Collect collect;
    FocusCache<std::string, std::string> cache;
    uint64_t generation = 0;
    bool focusIsUnresolved = true;
    std::optional<uint64_t> refreshInFlightGeneration;
    ContextLanded onContextLanded;
    std::atomic<int> fingerprintJobs{0};
    std::atomic<int> collectJobs{0};
    // Last member: destroyed first, so queued jobs find the state expired and skip their walks,
    // and a walk already running finishes before the rest goes.
    SerialQueue queue{std::string(queueLabel)};

    void refresh() {
        if (cache.computingKey()) return;
        if (refreshInFlightGeneration == generation) return;
        refreshInFlightGeneration = generation;
        const uint64_t g = generation;
        ++fingerprintJobs;
        queue.async([weak = weak_from_this(), fingerprint = fingerprint, main = &main, g] {
            if (weak.expired()) return;
            std::optional<std::string> fp = fingerprint();
            main->post([weak, g, fp = std::move(fp)] {
                if (auto self = weak.lock()) self->landFingerprint(g, fp);
            });
        });
    }

    void landFingerprint(uint64_t g, const std::optional<std::string>& fp) {
        if (generation != g) return;
        refreshInFlightGeneration.reset();
        if (!fp) {
            cache.clear();
            focusIsUnresolved = false;
            return;
        }
        auto lookup = cache.lookup(*fp);
        if (auto* hit = std::get_if<FocusCache<std::string, std::string>::Hit>(&lookup)) {
            focusIsUnresolved = false;
            if (hit->value) notify(*hit->value);
        } else if (auto* start = std::get_if<FocusCache<std::string, std::string>::StartCompute>(&lookup)) {
            startCollect(start->key, g);
        }
    }

    void startCollect(const std::string& key, uint64_t g) {
        ++collectJobs;
        queue.async([weak = weak_from_this(), collect = collect, main = &main, g, key] {
            if (weak.expired()) return;
            std::string text = collect().value_or(std::string());
            main->post([weak, g, key, text = std::move(text)] {
                if (auto self = weak.lock()) self->landContext(g, key, text);
            });
        });
    }

    void landContext(uint64_t g, const std::string& key, const std::string& text) {
        if (generation != g || cache.computingKey() != key) return;
        cache.store(text, key);
        focusIsUnresolved = false;
        notify(text);
    }

    void notify(const std::string& text) {
        // A copy: the receiver may replace the callback or call back into the provider.
        if (ContextLanded callback = onContextLanded) callback(text);
    }
};

SurroundingContextProvider::SurroundingContextProvider(MainQueue& mainQueue, Desktop& desktop)
    : SurroundingContextProvider(
          mainQueue, [&desktop] { return AccessibilityContext::focusFingerprint(desktop); },
          [&desktop] { return AccessibilityContext::collectCurrentContext(desktop, defaultMaxChars); }) {}

SurroundingContextProvider::SurroundingContextProvider(MainQueue& mainQueue, Fingerprint fingerprint,
                                                       Collect collect)
    : state_(std::make_shared<State>(mainQueue, std::move(fingerprint), std::move(collect))) {}

SurroundingContextProvider::~SurroundingContextProvider() = default;

void SurroundingContextProvider::refresh() {
    state_->refresh();
}

void SurroundingContextProvider::invalidatePending() {
    State& s = *state_;
    ++s.generation;
    s.cache.cancelCompute();
    s.focusIsUnresolved = true;
    s.refreshInFlightGeneration.reset();
}

std::optional<std::string> SurroundingContextProvider::cachedContext() {
    State& s = *state_;
    if (s.focusIsUnresolved) {
        s.refresh();
        return std::nullopt;
    }
    const auto& value = s.cache.storedValue();
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> SurroundingContextProvider::current() {
    State& s = *state_;
    std::optional<std::string> fp = s.fingerprint();
    if (!fp) {
        s.cache.clear();
        s.focusIsUnresolved = false;
        return std::nullopt;
    }
    auto lookup = s.cache.lookup(*fp);
    if (auto* hit = std::get_if<FocusCache<std::string, std::string>::Hit>(&lookup)) {
        s.focusIsUnresolved = false;
        if (!hit->value || hit->value->empty()) return std::nullopt;
        return hit->value;
    }
    if (auto* start = std::get_if<FocusCache<std::string, std::string>::StartCompute>(&lookup))
        s.startCollect(start->key, s.generation);
    return std::nullopt;
}

void SurroundingContextProvider::setOnContextLanded(ContextLanded callback) {
    state_->onContextLanded = std::move(callback);
}

uint64_t SurroundingContextProvider::generation() const {
    return state_->generation;
}

bool SurroundingContextProvider::focusIsUnresolved() const {
    return state_->focusIsUnresolved;
}

int SurroundingContextProvider::fingerprintJobs() const {
    return state_->fingerprintJobs.load();
}

int SurroundingContextProvider::collectJobs() const {
    return state_->collectJobs.load();
}

void SurroundingContextProvider::waitForBackgroundWork() {
    state_->queue.drain();
}

} // namespace corvel
