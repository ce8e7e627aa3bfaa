#include "MLXPredictor/HTTPSModelDownloader.hpp"

#include "LanguageModel/SafeTensors.hpp"
#include "ModelManager/ModelCacheManager.hpp"
#include "Support/Defaults.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"
#include "Support/Url.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>
#include <thread>
#include <system_error>

namespace corvel {
namespace fs = std::filesystem;

namespace {

// Weight files are kept under a staging name until the whole model is present, so that a
// half-downloaded model never looks downloaded (the cache counts any *.safetensors file).
constexpr const char* stagingSuffix = ".partial";
bool isWeightFile(const std::string& path) { return text::endsWith(path, ".safetensors"); }

// How often a download waiting for another one of the same revision checks its cancellation.
constexpr auto lockRetryInterval = std::chrono::milliseconds(20);

bool isUnusedSidecar(const std::string& path) { return text::startsWith(path, "optiq/"); }

bool isSafePiece(std::string_view piece) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece)
        if (c == '\\' || c == '\0' || c == '/') return false;
    return true;
}

// The address text is used as it stands; anything that cannot appear in a URL spoils it.
bool isValidURLText(const std::string& url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

std::error_code lastError() { return {errno, std::generic_category()}; }

// a + b for byte counts, a negative b counting as 0, capped at the largest count.
int64_t saturatingAdd(int64_t a, int64_t b) {
    if (b <= 0) return a;
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// Closes on scope exit.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string encodedPath(const std::string& path) {
    std::string out;
    for (const auto& piece : text::split(path, '/')) {
        if (!out.empty()) out.push_back('/');
        out += percentEncoded(piece);
    }
    return out;
}

// `name` + `suffix`, shortened when that would exceed the file system's name limit: the cut
// part is replaced by a digest of the whole name, so distinct names keep distinct side files.
std::string sideName(const std::string& name, const std::string& suffix) {
    constexpr size_t nameMax = NAME_MAX;
    if (name.size() + suffix.size() <= nameMax) return name + suffix;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag = "-";
    for (unsigned int i = 0; i < 8 && i < length; ++i) tag += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return name.substr(0, nameMax - suffix.size() - tag.size()) + tag + suffix;
}

// Opens the folder `name` inside `parent` without following a symlink, creating it (0700)
// when missing. Returns -1 with errno set.
int openFolder(int parent, const std::string& name) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // mkdirat applied the umask; the folder must be exactly this private.
    if (fd >= 0) ::fchmod(fd, 0700);
    return fd;
}

// Why openFolder failed for the folder `name` inside `parent`, as a failure of `shown` (the file
// or folder the message names): a symbolic link in the folder's place says so rather than "Not
// a directory". Reads errno first.
ModelDownloadError folderError(int parent, const std::string& name, const std::string& shown) {
    const std::error_code code = lastError();
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ModelDownloadError::file(shown,
                                        "\u201C" + name +
                                            "\u201D is a symbolic link; a model is kept only in real folders, so "
                                            "remove the link and download the model again",
                                        code);
    return ModelDownloadError::fileSystem(shown, code);
}

// The size of the regular file `name` in `folder`; nothing for a missing file, a link or
// anything else.
std::optional<int64_t> regularFileSize(int folder, const std::string& name) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

std::string hexOf(const unsigned char* bytes, unsigned int length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += {hex[bytes[i] >> 4], hex[bytes[i] & 15]};
    return out;
}

bool isSha256Hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

ModelDownloadError ModelDownloadError::listing(long status, const std::string& id) {
    return {Kind::listing, "Couldn't list files for " + id + " (HTTP " + std::to_string(status) + ").", status};
}
ModelDownloadError ModelDownloadError::http(long status, const std::string& fileName) {
    return {Kind::http, "Download failed for " + fileName + " (HTTP " + std::to_string(status) + ").", status};
}
ModelDownloadError ModelDownloadError::listingFailed(const std::string& id, const std::string& cause) {
    return {Kind::listing, "Couldn't list files for " + id + " (" + cause + ")."};
}
ModelDownloadError ModelDownloadError::badHubAddress() {
    return {Kind::badHubAddress,
            "The model hub's address (the \u201CmodelHubBaseURL\u201D setting) isn't a usable web address."};
}
ModelDownloadError ModelDownloadError::badRepoId(const std::string& id) {
    return {Kind::badRepoId, "\u201C" + id + "\u201D isn't a usable Hugging Face repo id."};
}
ModelDownloadError ModelDownloadError::checksum(const std::string& fileName) {
    return {Kind::checksum, "Download failed for " + fileName + " (the file's checksum doesn't match)."};
}
ModelDownloadError ModelDownloadError::badListing(const std::string& id) {
    return {Kind::badListing, "Couldn't read the file list for " + id + "."};
}
ModelDownloadError ModelDownloadError::listingTooLarge(const std::string& id, size_t limit) {
    std::string count = std::to_string(limit);
    for (int at = static_cast<int>(count.size()) - 3; at > 0; at -= 3) count.insert(static_cast<size_t>(at), ",");
    return {Kind::badListing, "Couldn't list files for " + id + " (the file list is too large: it names more than " +
                                  count + " files, far more than a model repository holds)."};
}
ModelDownloadError ModelDownloadError::file(const std::string& fileName, const std::string& cause,
                                            std::error_code code) {
    return {Kind::file, "Download failed for " + fileName + " (" + cause + ").", 0, code};
}
ModelDownloadError ModelDownloadError::fileSystem(const std::string& fileName, std::error_code code) {
    return file(fileName, code.message(), code);
}
ModelDownloadError ModelDownloadError::cancelled(const std::string& id) {
    return {Kind::cancelled, "The download of " + id + " was cancelled."};
}

std::string HTTPSModelDownloader::configuredHubBaseURL() {
    return standardDefaults().string("modelHubBaseURL").value_or(defaultHubBaseURL);
}

HTTPSModelDownloader::HTTPSModelDownloader(fs::path root, std::string hubBaseURL, std::shared_ptr<HttpClient> client)
    : root_(std::move(root)), hubBaseURL_(std::move(hubBaseURL)), client_(std::move(client)) {
    if (!text::endsWith(hubBaseURL_, "/")) hubBaseURL_ += "/";
    if (!client_) client_ = std::make_shared<CurlHttpClient>();
}

fs::path HTTPSModelDownloader::directory(const std::string& id, const std::string& revision) const {
    return root_ / text::replaceAll(id, "/", "--") / revision;
}

bool HTTPSModelDownloader::isSafeListedPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
    for (const auto& piece : text::split(path, '/'))
        if (!isSafePiece(piece)) return false;
    return true;
}

bool HTTPSModelDownloader::glob(const std::string& pattern, const std::string& path) {
    if (fnmatch(pattern.c_str(), path.c_str(), 0) == 0) return true;
    std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return fnmatch(pattern.c_str(), last.c_str(), 0) == 0;
}

// Reads the hub's file list as it arrives, into entries only: each item's "type", "path",
// "size" and "lfs.oid", every other value skipped unbuilt. Stops at the first item past `limit`.
class HTTPSModelDownloader::ListingReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit ListingReader(size_t limit) : limit_(limit) {}
    bool tooMany() const { return tooMany_; }
    bool malformed() const { return malformed_; }
    std::vector<Entry> take() { return std::move(entries_); }

    bool null() override { return scalar(Kind::null); }
    bool boolean(bool) override { return scalar(Kind::other); }
    bool number_integer(number_integer_t v) override { return integer(static_cast<int64_t>(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        return v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max()) ? scalar(Kind::other)
                                                                                    : integer(static_cast<int64_t>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    bool string(string_t& v) override {
        if (depth_ == 2 && key_ == "type") item_.type = v;
        else if (depth_ == 2 && key_ == "path") item_.path = v;
        else if (depth_ == 3 && inLfs_ && lfsKey_ == "oid") item_.oid = v;
        return scalar(Kind::string);
    }
    bool binary(binary_t&) override { return scalar(Kind::other); }
    bool start_object(std::size_t) override {
        if (!element()) return false;
        if (depth_ == 0) return bad();
        if (depth_ == 1) item_ = {};
        if (depth_ == 2 && key_ == "lfs") {
            item_.lfs = Lfs::object;
            item_.oid.reset();
            inLfs_ = true;
        } else if (depth_ == 2) {
            note(Kind::other);
        }
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (!element()) return false;
        if (depth_ == 1) return bad(); // an item that is no object
        if (depth_ == 2) note(Kind::other);
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 2) key_ = k;
        if (depth_ == 3 && inLfs_) lfsKey_ = k;
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 2) inLfs_ = false;
        if (depth_ == 1) return finishItem();
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    enum class Kind { null, string, other };
    enum class Lfs { absent, object, other };
    struct Item {
        std::optional<std::string> type, path, oid;
        bool typeWrong = false, pathWrong = false;
        std::optional<int64_t> size;
        Lfs lfs = Lfs::absent;
    };
    size_t limit_;
    size_t items_ = 0;
    int depth_ = 0;
    std::string key_, lfsKey_;
    bool inLfs_ = false;
    bool tooMany_ = false, malformed_ = false;
    Item item_;
    std::vector<Entry> entries_;

    bool bad() {
        malformed_ = true;
        return false;
    }
    // A value begins: the top level must be a list, and each of its items is counted.
    bool element() {
        if (depth_ != 1) return true;
        if (++items_ > limit_) {
            tooMany_ = true;
            return false;
        }
        return true;
    }
    // A member of the current item of another kind than its reader wants.
    void note(Kind kind) {
        if (key_ == "type" && kind != Kind::string) item_.typeWrong = true, item_.type.reset();
        if (key_ == "path" && kind != Kind::string) item_.pathWrong = true, item_.path.reset();
        if (key_ == "type" && kind == Kind::string) item_.typeWrong = false;
        if (key_ == "path" && kind == Kind::string) item_.pathWrong = false;
        if (key_ == "size") item_.size.reset();
        if (key_ == "lfs") item_.lfs = Lfs::other;
    }
    bool integer(int64_t v) {
        if (depth_ != 2 || key_ != "size") return scalar(Kind::other);
        item_.size = v;
        return true;
    }
    bool scalar(Kind kind) {
        if (!element()) return false;
        if (depth_ == 0 || depth_ == 1) return bad(); // the list itself, or an item, is no object
        if (depth_ == 2) note(kind);
        return true;
    }
    bool finishItem() {
        if (!item_.type || !item_.path || item_.typeWrong || item_.pathWrong) return bad();
        if (*item_.type != "file") return true;
        Entry entry{*item_.path, item_.size.value_or(0), std::nullopt};
        if (item_.lfs != Lfs::absent) {
            // A listed checksum that cannot be checked must not let the file through unverified.
            std::string oid = item_.lfs == Lfs::object && item_.oid ? text::lowercased(*item_.oid) : std::string();
            if (text::startsWith(oid, "sha256:")) oid = oid.substr(7);
            if (isSha256Hex(oid))
                entry.sha256 = oid;
            else
                entry.malformedChecksum = true;
        }
        entries_.push_back(std::move(entry));
        return true;
    }
};

std::vector<HTTPSModelDownloader::Entry>
HTTPSModelDownloader::listFiles(const std::string& id, const std::string& revision,
                                const std::shared_ptr<CancellationFlag>& cancellation) const {
    const std::string url = hubBaseURL_ + "api/models/" + id + "/tree/" + revision + "?recursive=1";
    if (!isValidURLText(url)) throw ModelDownloadError::badRepoId(id);
    HttpResponse response;
    try {
        response = client_->get(url, listingSizeCapBytes, listingDeadline, cancellation);
    } catch (const RequestCancelled&) {
        throw ModelDownloadError::cancelled(id);
    } catch (const TransportError& e) {
        throw ModelDownloadError::listingFailed(id, e.cause());
    }
    if (response.status != 200) throw ModelDownloadError::listing(response.status, id);

    ListingReader reader(maxListingEntries);
    const std::string& body = response.body;
    const bool read = !jsonutil::excessiveNesting(body) && body.find('\0') == std::string::npos &&
                      nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                                nlohmann::json::input_format_t::json, true);
    if (reader.tooMany()) throw ModelDownloadError::listingTooLarge(id, maxListingEntries);
    if (!read || reader.malformed()) throw ModelDownloadError::badListing(id);
    return reader.take();
}

std::chrono::seconds HTTPSModelDownloader::deadlineFor(int64_t bytes) {
    // Generous for any working connection (a gigabyte gets close to nine hours), yet a server
    // that trickles a byte at a time can hold a file only that long.
    constexpr int64_t baseSeconds = 120;
    constexpr int64_t minimumBytesPerSecond = 32 * 1024;
    const int64_t size = bytes > 0 ? bytes : unlistedSizeCapBytes;
    return std::chrono::seconds(baseSeconds + size / minimumBytesPerSecond);
}

// Where one entry goes: the open folder that holds it and the names inside it.
struct HTTPSModelDownloader::FetchTarget {
    int folder = -1;
    std::string fileName;    // the listed name (for messages)
    std::string targetName;  // what a finished transfer is renamed to
};

void HTTPSModelDownloader::fetch(const std::string& url, const FetchTarget& target, const Entry& entry,
                                 const std::function<void(int64_t)>& onBytes,
                                 const std::shared_ptr<CancellationFlag>& cancellation, const std::string& id) const {
    const std::string& fileName = target.fileName;
    if (entry.malformedChecksum)
        throw ModelDownloadError::file(fileName, "the listing gives no valid SHA-256 checksum");
    const std::string temporary = sideName("." + target.targetName, ".download");
    // A leftover of an interrupted run, or something planted under the name: removed, never
    // opened (unlinkat takes a link itself away, not its target).
    if (::unlinkat(target.folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
        throw ModelDownloadError::fileSystem(fileName, lastError());
    Fd out(::openat(target.folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) throw ModelDownloadError::fileSystem(fileName, lastError());
    bool keep = false;
    struct Discard {
        int folder;
        const std::string& name;
        const bool& keep;
        ~Discard() {
            if (!keep) ::unlinkat(folder, name.c_str(), 0);
        }
    } discard{target.folder, temporary, keep};
    if (::fchmod(out.fd, 0600) != 0) throw ModelDownloadError::fileSystem(fileName, lastError());

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw ModelDownloadError::file(fileName, "the checksum could not be computed");

    const int64_t cap = entry.size > 0 ? entry.size : unlistedSizeCapBytes;
    const auto deadline = deadlineFor(entry.size);
    const auto started = std::chrono::steady_clock::now();
    int64_t written = 0;
    // Why the transfer was ended from here; the transport then reports a generic write error.
    std::optional<ModelDownloadError> stopped;
    std::exception_ptr thrown;
    auto onChunk = [&](std::string_view chunk) {
        if (cancellation && cancellation->isCancelled()) {
            stopped = ModelDownloadError::cancelled(id);
            return false;
        }
        if (written + static_cast<int64_t>(chunk.size()) > cap) {
            stopped = ModelDownloadError::file(
                fileName, entry.size > 0 ? "the server sent more than the listed " + std::to_string(cap) + " bytes"
                                         : "the server sent more than the " + std::to_string(cap) +
                                               " bytes allowed for a file without a listed size");
            return false;
        }
        while (!chunk.empty()) {
            const ssize_t n = ::write(out.fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stopped = ModelDownloadError::fileSystem(fileName, n < 0 ? lastError() : std::make_error_code(std::errc::io_error));
                return false;
            }
            EVP_DigestUpdate(digest.get(), chunk.data(), static_cast<size_t>(n));
            written += n;
            chunk.remove_prefix(static_cast<size_t>(n));
        }
        // The transport is C: nothing may be thrown through it. What the progress callback
        // throws (a caller's own way to stop) is kept and thrown once the transfer has ended.
        try {
            if (onBytes) onBytes(written);
        } catch (...) {
            thrown = std::current_exception();
            return false;
        }
        return true;
    };

    long status = 0;
    try {
        status = client_->download(url, onChunk, deadline, cancellation);
    } catch (const RequestCancelled&) {
        throw ModelDownloadError::cancelled(id);
    } catch (const TransportError& e) {
        if (thrown) std::rethrow_exception(thrown);
        if (stopped) throw *stopped;
        if (std::chrono::steady_clock::now() - started >= deadline)
            throw ModelDownloadError::file(fileName, "it took longer than the " + std::to_string(deadline.count()) +
                                                         " seconds allowed");
        throw ModelDownloadError::file(fileName, e.cause());
    }
    if (thrown) std::rethrow_exception(thrown);
    if (stopped) throw *stopped;
    if (status != 200) throw ModelDownloadError::http(status, fileName);
    if (entry.size > 0 && written != entry.size)
        throw ModelDownloadError::file(fileName, "the server sent " + std::to_string(written) + " of the listed " +
                                                     std::to_string(entry.size) + " bytes");
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), sum, &length) != 1)
        throw ModelDownloadError::file(fileName, "the checksum could not be computed");
    if (entry.sha256 && hexOf(sum, length) != *entry.sha256) throw ModelDownloadError::checksum(fileName);
    // Weights the listing gives no checksum for are checked for what they claim to be before they
    // count as downloaded: a file the model cannot be loaded from is removed here, not left in
    // the folder where every later attempt would take it as present.
    if (!entry.sha256 && isWeightFile(fileName)) {
        try {
            lm::SafeTensorsFile::open("/proc/self/fd/" + std::to_string(target.folder) + "/" + temporary);
        } catch (const std::exception& e) {
            std::string why = e.what();
            if (why.starts_with(temporary + ": ")) why.erase(0, temporary.size() + 2);
            throw ModelDownloadError::file(fileName, "it is no usable safetensors file: " + why);
        }
    }
    if (::fsync(out.fd) != 0) throw ModelDownloadError::fileSystem(fileName, lastError());
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw ModelDownloadError::fileSystem(fileName, lastError());
    // rename replaces an older file (or a planted link) in one step; a refused transfer never
    // touches it.
    if (::renameat(target.folder, temporary.c_str(), target.folder, target.targetName.c_str()) != 0)
        throw ModelDownloadError::fileSystem(fileName, lastError());
    keep = true;
}

fs::path HTTPSModelDownloader::download(const std::string& id, const std::optional<std::string>& revisionArg,
                                        const std::vector<std::string>& patterns, bool /*useLatest*/,
                                        const ProgressHandler& progressHandler,
                                        const std::shared_ptr<CancellationFlag>& cancellation) const {
    const std::string revision = revisionArg.value_or("main");
    // The hub's address is a setting of its own; a fault in it is not the repository id's.
    if (!isValidURLText(hubBaseURL_) || !(text::startsWith(hubBaseURL_, "https://") || text::startsWith(hubBaseURL_, "http://")))
        throw ModelDownloadError::badHubAddress();
    if (!ModelCacheManager::isValidRepositoryId(id) || !isSafePiece(revision) || !isValidURLText(revision) ||
        !isValidURLText(id))
        throw ModelDownloadError::badRepoId(id);
    const fs::path folder = directory(id, revision);

    // The models folder itself is the user's choice (it may be a link to another disk);
    // everything below it is opened relative to its parent without following links.
    try {
        createDirectories(root_, 0700);
    } catch (const FileError& e) {
        throw ModelDownloadError::fileSystem(id, e.code());
    }
    Fd rootFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0) throw ModelDownloadError::fileSystem(id, lastError());
    Fd repositoryFd(openFolder(rootFd.fd, folder.parent_path().filename().string()));
    if (repositoryFd.fd < 0) throw folderError(rootFd.fd, folder.parent_path().filename().string(), folder.parent_path().string());
    Fd revisionFd(openFolder(repositoryFd.fd, revision));
    if (revisionFd.fd < 0) throw folderError(repositoryFd.fd, revision, folder.string());
    // One download of a revision at a time (a superseded load of the same model still winding
    // down, the settings window and the runner, another process): they share temporary names.
    // The lock is on the folder itself, so no lock file is left behind; it ends with the fd.
    while (::flock(revisionFd.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) break; // no locking here: go on unguarded
        if (cancellation && cancellation->isCancelled()) throw ModelDownloadError::cancelled(id);
        std::this_thread::sleep_for(lockRetryInterval);
    }

    std::vector<Entry> entries;
    std::set<std::string> listed;
    for (auto& entry : listFiles(id, revision, cancellation)) {
        // A path listed again is the same file: fetching it twice would stage it twice.
        if (!listed.insert(entry.path).second) continue;
        if (!patterns.empty()) {
            bool matched = false;
            for (const auto& p : patterns) matched = matched || glob(p, entry.path);
            if (!matched) continue;
        }
        if (isUnusedSidecar(entry.path)) continue;
        if (!isSafeListedPath(entry.path)) {
            clog("download: refused listed path length=" + std::to_string(entry.path.size()));
            continue;
        }
        entries.push_back(std::move(entry));
    }

    // Listed sizes are the hub's word: their sum saturates instead of overflowing.
    DownloadProgress progress;
    for (const auto& e : entries) progress.totalUnitCount = saturatingAdd(progress.totalUnitCount, e.size);
    int64_t completed = 0;
    auto report = [&](int64_t value) {
        progress.completedUnitCount = value;
        if (progressHandler) progressHandler(progress);
    };

    struct Staged {
        std::shared_ptr<Fd> folder;
        std::string from, to, fileName;
    };
    std::vector<Staged> staged;
    for (const auto& entry : entries) {
        if (cancellation && cancellation->isCancelled()) throw ModelDownloadError::cancelled(id);
        auto pieces = text::split(entry.path, '/');
        const std::string fileName = pieces.back();
        pieces.pop_back();
        auto holder = std::make_shared<Fd>(::dup(revisionFd.fd));
        if (holder->fd < 0) throw ModelDownloadError::fileSystem(fileName, lastError());
        for (const auto& piece : pieces) {
            auto next = std::make_shared<Fd>(openFolder(holder->fd, piece));
            if (next->fd < 0) throw folderError(holder->fd, piece, fileName);
            holder = std::move(next);
        }

        const bool weight = isWeightFile(entry.path);
        const std::string targetName = weight ? sideName(fileName, stagingSuffix) : fileName;
        const bool present = entry.size >= 1 && (regularFileSize(holder->fd, fileName) == entry.size ||
                                                 (weight && regularFileSize(holder->fd, targetName) == entry.size));
        if (!present) {
            const std::string url = hubBaseURL_ + id + "/resolve/" + percentEncoded(revision) + "/" + encodedPath(entry.path);
            fetch(url, FetchTarget{holder->fd, fileName, targetName}, entry,
                  [&](int64_t bytes) { report(saturatingAdd(completed, bytes)); }, cancellation, id);
        }
        if (weight && regularFileSize(holder->fd, targetName)) staged.push_back({holder, targetName, fileName, fileName});
        completed = saturatingAdd(completed, entry.size);
        report(completed);
    }
    for (const auto& s : staged)
        if (::renameat(s.folder->fd, s.from.c_str(), s.folder->fd, s.to.c_str()) != 0)
            throw ModelDownloadError::fileSystem(s.fileName, lastError());
    return folder;
}

} // namespace corvel
