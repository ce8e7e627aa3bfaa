// The one place model downloads are started and watched: at most one download per model folder at
// a time, its state visible to every window that observes the registry, progress delivered on the
// main queue at most about twenty times a second, and cancellable.
#pragma once

#include "MLXPredictor/HTTPSModelDownloader.hpp"
#include "Support/MainQueue.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvel {

class ModelDownloadRegistry {
  public:
    struct Status {
        enum class Phase { downloading, finished, failed, cancelled };
        Phase phase = Phase::downloading;
        double fraction = 0;              // 0...1 while downloading
        std::optional<std::string> error; // the failure's description (failed only)
        bool operator==(const Status&) const = default;
    };

    // Runs one download (on a worker thread): the model id, a progress handler to call after
    // each step, and the token that is set when the download should stop. Throws on failure.
    using DownloadFunction =
        std::function<void(const std::string& id, const HTTPSModelDownloader::ProgressHandler& progress,
                           const CancellationToken& cancel)>;
    // Runs a job off the main thread (the app: a detached thread; tests: by hand).
    using JobRunner = std::function<void(std::function<void()> job)>;
    using Observer = std::function<void(const std::string& id, const Status& status)>;

    // Progress reaches observers at most once per this many seconds (the last report always).
    static constexpr double progressInterval = 0.05;

    // Downloads with `downloader` (revision "main", every file).
    static DownloadFunction downloaderFunction(HTTPSModelDownloader downloader);
    static JobRunner detachedThreadRunner();

    ModelDownloadRegistry(MainQueue& mainQueue, DownloadFunction download,
                          JobRunner runner = detachedThreadRunner());
    ~ModelDownloadRegistry();
    ModelDownloadRegistry(const ModelDownloadRegistry&) = delete;
    ModelDownloadRegistry& operator=(const ModelDownloadRegistry&) = delete;

    // Main thread. Starts a download of `id` unless one for the same model folder runs; false
    // then. An id that fails the cache's id rule is not started: its status becomes failed with
    // the downloader's "isn't a usable repo id" text, and false is returned. Starting clears the
    // error of an earlier attempt.
    bool start(const std::string& id);
    // Main thread. Asks a running download to stop at its next step; false when none runs.
    bool cancel(const std::string& id);
    // Main thread. The latest status of the model's folder, if any download was tried.
    std::optional<Status> status(const std::string& id) const;
    bool isDownloading(const std::string& id) const;

    // Main thread. The observer is called on the main queue after every change, until the
    // returned handle is destroyed.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription();

      private:
        friend class ModelDownloadRegistry;
        struct Remover;
        std::shared_ptr<Remover> remover_;
    };
    [[nodiscard]] Subscription observe(Observer observer);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace corvel
