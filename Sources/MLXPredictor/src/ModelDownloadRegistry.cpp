// Shared download bookkeeping: one job per model folder, throttled progress hops to the main
// queue, cancellation through the job's token checked at every progress step.
#include "MLXPredictor/ModelDownloadRegistry.hpp"

#include "ModelManager/ModelCacheManager.hpp"
#include "Support/Log.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel {

namespace {

struct DownloadCancelled : std::runtime_error {
    DownloadCancelled() : std::runtime_error("Download cancelled.") {}
};

} // namespace

struct ModelDownloadRegistry::Shared {
    MainQueue& mainQueue;
    DownloadFunction download;
    JobRunner runner;

    struct Job {
        uint64_t serial = 0;
        CancellationToken token = makeCancellationToken();
        std::mutex mutex;
        double lastPost = -1e300;
    };

    // Main thread only.
    std::map<std::string, std::shared_ptr<Job>> running; // by folder name
    std::map<std::string, Status> statuses;              // by folder name
    std::map<uint64_t, Observer> observers;
    uint64_t nextObserver = 1;
    uint64_t nextJob = 1;

    Shared(MainQueue& q, DownloadFunction d, JobRunner r)
        : mainQueue(q), download(std::move(d)), runner(std::move(r)) {}

    void publish(const std::string& id, const std::string& folder, Status status) {
        statuses[folder] = status;
        auto copy = observers;
        for (auto& [key, observer] : copy)
            if (observer) observer(id, status);
    }
};

struct ModelDownloadRegistry::Subscription::Remover {
    std::weak_ptr<ModelDownloadRegistry::Shared> shared;
    uint64_t key = 0;
    ~Remover() {
        if (auto s = shared.lock()) s->observers.erase(key);
    }
};

ModelDownloadRegistry::Subscription::~Subscription() = default;

ModelDownloadRegistry::DownloadFunction
ModelDownloadRegistry::downloaderFunction(HTTPSModelDownloader downloader) {
    return [downloader = std::move(downloader)](const std::string& id,
                                                const HTTPSModelDownloader::ProgressHandler& progress,
                                                const CancellationToken& token) {
        downloader.download(id, std::string("main"), {}, false, progress, token);
    };
}

ModelDownloadRegistry::JobRunner ModelDownloadRegistry::detachedThreadRunner() {
    return [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

ModelDownloadRegistry::ModelDownloadRegistry(MainQueue& mainQueue, DownloadFunction download,
                                             JobRunner runner)
    : shared_(std::make_shared<Shared>(mainQueue, std::move(download), std::move(runner))) {}

ModelDownloadRegistry::~ModelDownloadRegistry() {
    // Running jobs keep the shared state alive until they end; ask them to stop.
    for (auto& [folder, job] : shared_->running)
        job->token->cancel();
}

bool ModelDownloadRegistry::start(const std::string& id) {
    auto folder = ModelCacheManager::folderName(id);
    if (!folder) {
        Status failed;
        failed.phase = Status::Phase::failed;
        failed.error = ModelDownloadError::badRepoId(id).what();
        shared_->publish(id, "\n" + id, failed);
        return false;
    }
    if (shared_->running.count(*folder)) return false;

    auto job = std::make_shared<Shared::Job>();
    job->serial = shared_->nextJob++;
    shared_->running[*folder] = job;
    shared_->publish(id, *folder, Status{});
    clog("download: started job=" + std::to_string(job->serial));

    auto shared = shared_;
    std::string folderName = *folder;
    shared_->runner([shared, job, id, folderName] {
        auto postFinal = [&](Status status) {
            shared->mainQueue.post([shared, job, id, folderName, status] {
                auto it = shared->running.find(folderName);
                if (it != shared->running.end() && it->second == job) shared->running.erase(it);
                shared->publish(id, folderName, status);
            });
        };
        HTTPSModelDownloader::ProgressHandler progress = [shared, job, id,
                                                          folderName](const DownloadProgress& p) {
            if (job->token->isCancelled()) throw DownloadCancelled();
            double fraction = std::clamp(p.fractionCompleted(), 0.0, 1.0);
            double now = shared->mainQueue.clock().now();
            {
                std::lock_guard hold(job->mutex);
                if (now - job->lastPost < progressInterval && fraction < 1.0) return;
                job->lastPost = now;
            }
            shared->mainQueue.post([shared, job, id, folderName, fraction] {
                auto it = shared->running.find(folderName);
                if (it == shared->running.end() || it->second != job) return;
                Status status;
                status.fraction = fraction;
                shared->publish(id, folderName, status);
            });
        };
        try {
            shared->download(id, progress, job->token);
            Status done;
            done.phase = job->token->isCancelled() ? Status::Phase::cancelled : Status::Phase::finished;
            done.fraction = done.phase == Status::Phase::finished ? 1.0 : 0.0;
            postFinal(done);
        } catch (const DownloadCancelled&) {
            Status cancelled;
            cancelled.phase = Status::Phase::cancelled;
            postFinal(cancelled);
        } catch (const std::exception& error) {
            Status failed;
            failed.phase = job->token->isCancelled() ? Status::Phase::cancelled : Status::Phase::failed;
            if (failed.phase == Status::Phase::failed) failed.error = error.what();
            postFinal(failed);
        }
    });
    return true;
}

bool ModelDownloadRegistry::cancel(const std::string& id) {
    auto folder = ModelCacheManager::folderName(id);
    if (!folder) return false;
    auto it = shared_->running.find(*folder);
    if (it == shared_->running.end()) return false;
    it->second->token->cancel();
    return true;
}

std::optional<ModelDownloadRegistry::Status> ModelDownloadRegistry::status(const std::string& id) const {
    auto folder = ModelCacheManager::folderName(id);
    auto it = shared_->statuses.find(folder ? *folder : "\n" + id);
    if (it == shared_->statuses.end()) return std::nullopt;
    return it->second;
}

bool ModelDownloadRegistry::isDownloading(const std::string& id) const {
    auto folder = ModelCacheManager::folderName(id);
    return folder && shared_->running.count(*folder) > 0;
}

ModelDownloadRegistry::Subscription ModelDownloadRegistry::observe(Observer observer) {
    uint64_t key = shared_->nextObserver++;
    shared_->observers[key] = std::move(observer);
    Subscription subscription;
    subscription.remover_ = std::make_shared<Subscription::Remover>();
    subscription.remover_->shared = shared_;
    subscription.remover_->key = key;
    return subscription;
}

} // namespace corvel
