// Surrounding context for the prompt without blocking the main thread: the focus fingerprint and
// the collection run on one serial background queue, results come back on the main queue, the
// last view's context is cached under its fingerprint, and a generation counter bumped at every
// focus change turns late results into no-ops. Public operations run on the main thread.
#pragma once

#include "AccessibilityKit/FocusCache.hpp"
#include "Platform/Desktop.hpp"
#include "Support/MainQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

class SurroundingContextProvider {
  public:
    using Fingerprint = std::function<std::optional<std::string>()>;
    using Collect = std::function<std::optional<std::string>()>;
    using ContextLanded = std::function<void(const std::string& context)>;

    static constexpr std::string_view queueLabel = "app.corvel.surrounding-context";
    // Characters of context the default collection asks for.
    static constexpr int defaultMaxChars = 1500;

    // The defaults: AccessibilityContext::focusFingerprint and collectCurrentContext(1500) on
    // `desktop`, which must outlive the provider and answer from a background thread.
    SurroundingContextProvider(MainQueue& mainQueue, Desktop& desktop);
    // Both callbacks run on the provider's background queue, one at a time.
    SurroundingContextProvider(MainQueue& mainQueue, Fingerprint fingerprint, Collect collect);
    // Work still queued finds nothing to report to; a walk already running is waited for.
    ~SurroundingContextProvider();
    SurroundingContextProvider(const SurroundingContextProvider&) = delete;
    SurroundingContextProvider& operator=(const SurroundingContextProvider&) = delete;

    // Starts resolving the current focus in the background; returns at once.
    void refresh();
    // The focus has changed: everything in flight is dropped when it lands. The stored context
    // stays, so a return to the same view is answered without a walk.
    void invalidatePending();
    // The settled context of the current focus; while unsettled, nothing (and a refresh starts).
    // An empty collection answers nothing.
    std::optional<std::string> cachedContext();
    // Computes the fingerprint on the calling thread; a miss starts the collection and answers
    // nothing. The coordinator uses cachedContext() and refresh() instead.
    std::optional<std::string> current();

    // Called on the main thread with each context that lands for the current focus, the empty
    // text included (a view with nothing usable).
    void setOnContextLanded(ContextLanded callback);

    // --- Observation (tests, developer modes) --------------------------------------------------
    uint64_t generation() const;
    bool focusIsUnresolved() const;
    // Background jobs started so far: fingerprints and collections.
    int fingerprintJobs() const;
    int collectJobs() const;
    // Blocks until the background queue has run everything queued so far. Never call it from the
    // app's main thread; results still land through the main queue.
    void waitForBackgroundWork();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvel
