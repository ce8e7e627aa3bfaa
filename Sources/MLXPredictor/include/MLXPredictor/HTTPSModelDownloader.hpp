// Fetches every file of one model repository from the model hub into the models folder:
// root/owner--name/revision/<listed path>. Files already present at their listed size are
// skipped, so calling download again resumes an interrupted download file by file.
#pragma once

#include "Platform/HttpClient.hpp"
#include "Support/MainQueue.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace corvel {

struct DownloadProgress {
    int64_t totalUnitCount = 0;
    int64_t completedUnitCount = 0;
    // Within 0...1 even when listed sizes are missing or wrong.
    double fractionCompleted() const {
        if (totalUnitCount <= 0 || completedUnitCount <= 0) return 0.0;
        if (completedUnitCount >= totalUnitCount) return 1.0;
        return static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount);
    }
};

class ModelDownloadError : public std::runtime_error {
public:
    // `file`: one file failed for the reason its description names (the file system, the
    // transport, a size or deadline overrun, a malformed checksum id). `listing`: the file list
    // was refused (a status) or could not be fetched (the transport's cause).
    enum class Kind { listing, http, badRepoId, badHubAddress, checksum, badListing, file, cancelled };
    ModelDownloadError(Kind kind, std::string description, long status = 0, std::error_code code = {})
        : std::runtime_error(std::move(description)), kind_(kind), status_(status), code_(code) {}
    Kind kind() const { return kind_; }
    long status() const { return status_; }
    // The system's reason for a file-system failure.
    std::error_code code() const { return code_; }

    static ModelDownloadError listing(long status, const std::string& id);
    // "Couldn't list files for <id> (<cause>)."
    static ModelDownloadError listingFailed(const std::string& id, const std::string& cause);
    // The hub's address (the "modelHubBaseURL" setting) cannot begin a web address.
    static ModelDownloadError badHubAddress();
    static ModelDownloadError http(long status, const std::string& fileName);
    static ModelDownloadError badRepoId(const std::string& id);
    static ModelDownloadError checksum(const std::string& fileName);
    static ModelDownloadError badListing(const std::string& id);
    // The file list names more files than any model repository holds.
    static ModelDownloadError listingTooLarge(const std::string& id, size_t limit);
    // "Download failed for <fileName> (<cause>)."
    static ModelDownloadError file(const std::string& fileName, const std::string& cause, std::error_code code = {});
    static ModelDownloadError fileSystem(const std::string& fileName, std::error_code code);
    static ModelDownloadError cancelled(const std::string& id);

private:
    Kind kind_;
    long status_;
    std::error_code code_;
};

class HTTPSModelDownloader {
public:
    using ProgressHandler = std::function<void(const DownloadProgress&)>;

    static constexpr const char* defaultHubBaseURL = "https://huggingface.co/";
    // The "modelHubBaseURL" default when set, else defaultHubBaseURL.
    static std::string configuredHubBaseURL();

    explicit HTTPSModelDownloader(std::filesystem::path root, std::string hubBaseURL = configuredHubBaseURL(),
                                  std::shared_ptr<HttpClient> client = nullptr);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path directory(const std::string& id, const std::string& revision) const;

    // Downloads the files matching `patterns` (all when empty) and returns the revision folder.
    // `useLatest` is accepted for the runtime's downloader contract and ignored. Setting
    // `cancellation` ends the download within a fraction of a second with
    // ModelDownloadError::cancelled, whatever the connection does; the files finished so far
    // stay, so a later call resumes. A path listed twice is fetched once.
    //
    // Every folder and file below `root` is opened relative to its parent without following
    // symlinks (a planted link fails that file or is replaced, never written through); folders
    // are made 0700 and files 0600. A body is capped at its listed size, and each file has a
    // deadline proportional to that size besides the transport's stall timeout.
    std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns, bool useLatest,
                                   const ProgressHandler& progressHandler,
                                   const std::shared_ptr<CancellationFlag>& cancellation = nullptr) const;

    // A file of `bytes` (0: not listed) gets this long: a base for the connection and a
    // minimum sustained rate for the body.
    static std::chrono::seconds deadlineFor(int64_t bytes);
    // The file list gets this long, however slowly it arrives.
    static constexpr std::chrono::seconds listingDeadline{120};
    static constexpr size_t listingSizeCapBytes = 64u << 20;
    // The most entries (files and folders) a file list may name. Model repositories hold a few
    // files to a few thousand; a longer list is refused as it is read, before anything is built
    // from it.
    static constexpr size_t maxListingEntries = 10'000;
    // What a file without a listed size may grow to.
    static constexpr int64_t unlistedSizeCapBytes = int64_t(1) << 30;

    // A listed path that may be written below the revision folder: relative, no empty, "." or
    // ".." pieces, no backslash or NUL.
    static bool isSafeListedPath(const std::string& path);
    static bool glob(const std::string& pattern, const std::string& path);

private:
    struct Entry {
        std::string path;
        int64_t size = 0;
        std::optional<std::string> sha256;
        bool malformedChecksum = false; // an lfs entry without a usable SHA-256 id
    };
    struct FetchTarget;
    class ListingReader;
    std::vector<Entry> listFiles(const std::string& id, const std::string& revision,
                                 const std::shared_ptr<CancellationFlag>& cancellation) const;
    void fetch(const std::string& url, const FetchTarget& target, const Entry& entry,
               const std::function<void(int64_t)>& onBytes, const std::shared_ptr<CancellationFlag>& cancellation,
               const std::string& id) const;

    std::filesystem::path root_;
    std::string hubBaseURL_;
    std::shared_ptr<HttpClient> client_;
};

} // namespace corvel
