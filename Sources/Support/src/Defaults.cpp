// The typed defaults store: in-memory values, their JSON file form, and the process-wide store.
#include "Support/Defaults.hpp"

#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Xdg.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace corvel {

using Json = nlohmann::json;

// --- The store ---------------------------------------------------------------------------------

// Holds the store's lock; the lines its hooks logged meanwhile are written after it is released.
class Defaults::Locked {
public:
    explicit Locked(const Defaults& store) : store_(store) { store_.mutex_.lock(); }
    ~Locked() {
        std::vector<std::string> lines;
        lines.swap(store_.pendingLog_);
        store_.mutex_.unlock();
        for (const auto& line : lines) clog(line);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    const Defaults& store_;
};

std::optional<DefaultsValue> Defaults::object(const std::string& key) const {
    Locked lock(*this);
    refresh();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void Defaults::set(const std::string& key, DefaultsValue value) {
    Locked lock(*this);
    refresh();
    auto it = values_.find(key);
    if (it != values_.end() && it->second == value) return;
    values_.insert_or_assign(key, std::move(value));
    didChange(key);
}

void Defaults::remove(const std::string& key) {
    Locked lock(*this);
    refresh();
    if (values_.erase(key) == 0) return;
    didChange(key);
}

std::vector<std::string> Defaults::keys() const {
    Locked lock(*this);
    refresh();
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
}

namespace {
template <class T>
std::optional<T> typed(const std::optional<DefaultsValue>& v) {
    if (!v) return std::nullopt;
    if (const T* p = std::get_if<T>(&v->value)) return *p;
    return std::nullopt;
}
} // namespace

std::optional<bool> Defaults::boolValue(const std::string& key) const { return typed<bool>(object(key)); }

std::optional<int64_t> Defaults::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (const int64_t* i = std::get_if<int64_t>(&v->value)) return *i;
    if (const double* d = std::get_if<double>(&v->value)) {
        double t = std::trunc(*d);
        if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0)
            return static_cast<int64_t>(t);
    }
    return std::nullopt;
}

std::optional<double> Defaults::doubleValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (const double* d = std::get_if<double>(&v->value)) return *d;
    if (const int64_t* i = std::get_if<int64_t>(&v->value)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::string> Defaults::string(const std::string& key) const {
    return typed<std::string>(object(key));
}
std::optional<DefaultsData> Defaults::data(const std::string& key) const {
    return typed<DefaultsData>(object(key));
}
std::optional<DefaultsDate> Defaults::date(const std::string& key) const {
    return typed<DefaultsDate>(object(key));
}
std::optional<DefaultsArray> Defaults::array(const std::string& key) const {
    return typed<DefaultsArray>(object(key));
}
std::optional<DefaultsDictionary> Defaults::dictionary(const std::string& key) const {
    return typed<DefaultsDictionary>(object(key));
}

std::optional<std::vector<std::string>> Defaults::stringArray(const std::string& key) const {
    auto a = array(key);
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
        const auto* s = std::get_if<std::string>(&e.value);
        if (!s) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

// --- JSON form ----------------------------------------------------------------------------------

namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const DefaultsData& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(base64Alphabet[(n >> s) & 63]);
    }
    if (size_t rest = bytes.size() - i) {
        uint32_t n = uint32_t(bytes[i]) << 16;
        if (rest == 2) n |= uint32_t(bytes[i + 1]) << 8;
        out.push_back(base64Alphabet[(n >> 18) & 63]);
        out.push_back(base64Alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? base64Alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

[[noreturn]] void bad(const std::string& what) {
    throw FileFormatError("The settings file has an invalid value: " + what, {});
}

DefaultsData fromBase64(const std::string& text) {
    if (text.size() % 4 != 0) bad("data of a length that is not base64");
    DefaultsData out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            uint32_t v = 0;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
            } else if (padding) {
                bad("data with misplaced base64 padding");
            } else if (const char* p = c ? std::strchr(base64Alphabet, c) : nullptr) {
                v = static_cast<uint32_t>(p - base64Alphabet);
            } else {
                bad("data with a character outside base64");
            }
            n = (n << 6) | v;
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::string formatDate(DefaultsDate date) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(date.time_since_epoch()).count();
    int64_t secs = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(frac));
    return buffer;
}

DefaultsDate parseDate(const std::string& text) {
    int year, month, day, hour, minute, second, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) != 6 ||
        consumed != 19)
        bad("a date that is not YYYY-MM-DDTHH:MM:SS");
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        bad("a date out of range");
    int64_t nanos = 0;
    size_t i = 19;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (digits < 9) {
                nanos = nanos * 10 + (text[i] - '0');
                ++digits;
            }
            ++i;
        }
        if (digits == 0) bad("a date with an empty fraction");
        for (; digits < 9; ++digits) nanos *= 10;
    }
    if (i + 1 != text.size() || text[i] != 'Z') bad("a date without the UTC marker");
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    std::time_t secs = ::timegm(&utc);
    using namespace std::chrono;
    // Beyond what the clock can hold (about ±292 years around 1970).
    if (secs > 9'000'000'000LL || secs < -9'000'000'000LL) bad("a date out of range");
    return DefaultsDate(duration_cast<DefaultsDate::duration>(seconds(secs) + nanoseconds(nanos)));
}

bool isTag(const std::string& key) {
    return key == "$data" || key == "$date" || key == "$double" || key == "$dict";
}

} // namespace

Json encodeDefaultsValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                          std::is_same_v<T, std::string>) {
                return Json(v);
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v)) return Json{{"$double", "nan"}};
                if (std::isinf(v)) return Json{{"$double", v > 0 ? "inf" : "-inf"}};
                return Json(v);
            } else if constexpr (std::is_same_v<T, DefaultsData>) {
                return Json{{"$data", toBase64(v)}};
            } else if constexpr (std::is_same_v<T, DefaultsDate>) {
                return Json{{"$date", formatDate(v)}};
            } else if constexpr (std::is_same_v<T, DefaultsArray>) {
                Json out = Json::array();
                for (const auto& e : v) out.push_back(encodeDefaultsValue(e));
                return out;
            } else {
                Json out = Json::object();
                bool needsWrap = false;
                for (const auto& [k, e] : v) {
                    if (!k.empty() && k[0] == '$') needsWrap = true;
                    out[k] = encodeDefaultsValue(e);
                }
                if (needsWrap) return Json{{"$dict", std::move(out)}};
                return out;
            }
        },
        value.value);
}

DefaultsValue decodeDefaultsValue(const Json& j) {
    switch (j.type()) {
    case Json::value_t::boolean:
        return j.get<bool>();
    case Json::value_t::number_integer:
        return j.get<int64_t>();
    case Json::value_t::number_unsigned: {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<double>(u);
        return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float:
        return j.get<double>();
    case Json::value_t::string:
        return j.get<std::string>();
    case Json::value_t::array: {
        DefaultsArray out;
        out.reserve(j.size());
        for (const auto& e : j) out.push_back(decodeDefaultsValue(e));
        return out;
    }
    case Json::value_t::object: {
        if (j.size() == 1 && isTag(j.begin().key())) {
            const std::string& tag = j.begin().key();
            const Json& payload = j.begin().value();
            if (tag == "$dict") {
                if (!payload.is_object()) bad("a wrapped dictionary that is not an object");
                DefaultsDictionary out;
                for (auto it = payload.begin(); it != payload.end(); ++it)
                    out.emplace(it.key(), decodeDefaultsValue(it.value()));
                return out;
            }
            if (!payload.is_string()) bad(tag + " that is not a string");
            const auto& text = payload.get_ref<const std::string&>();
            if (tag == "$data") return fromBase64(text);
            if (tag == "$date") return parseDate(text);
            if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
            if (text == "inf") return std::numeric_limits<double>::infinity();
            if (text == "-inf") return -std::numeric_limits<double>::infinity();
            bad("a $double that is not nan, inf or -inf");
        }
        DefaultsDictionary out;
        for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), decodeDefaultsValue(it.value()));
        return out;
    }
    default:
        bad("null or a value of no known type");
    }
}

// --- File store --------------------------------------------------------------------------------

namespace {

// What identifies one version of the file cheaply: a replaced file has another inode, an
// edited one another size or modification time.
FileDefaults::Stamp stampOf(const std::filesystem::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

DefaultsDictionary decodeRoot(const Json& root) {
    if (!root.is_object()) bad("the top level is not an object");
    DefaultsDictionary loaded;
    for (auto it = root.begin(); it != root.end(); ++it) loaded.emplace(it.key(), decodeDefaultsValue(it.value()));
    return loaded;
}

std::atomic<bool> quitRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Holds an exclusive flock on the settings folder while a write reads, merges and replaces the
// file, so that stores in other processes (and other stores of this one) never interleave.
// Another process may hold the lock for good (a stopped or hung copy, a user's `flock`): the
// wait is bounded, and the write then goes ahead without it, as it does on a file system
// without locks. Losing the race to another writer costs at most that writer's key.
class FolderLock {
public:
    enum class Outcome { locked, unsupported, timedOut };

    FolderLock(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                outcome_ = Outcome::locked;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return;
            if (quitRequested.load() || std::chrono::steady_clock::now() >= deadline) {
                outcome_ = Outcome::timedOut;
                return;
            }
            // Short: another process saving again and again releases the lock only for moments.
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    Outcome outcome() const { return outcome_; }

private:
    int fd_ = -1;
    Outcome outcome_ = Outcome::unsupported;
};

} // namespace

FileDefaults::FileDefaults(std::filesystem::path file) : FileDefaults(std::move(file), DeferLog{}) {
    flushLoadLog();
}

FileDefaults::FileDefaults(std::filesystem::path file, DeferLog) : file_(std::move(file)) { load(); }

void FileDefaults::load() {
    std::string problem;
    const Stamp stamp = stampOf(file_);
    try {
        values_ = decodeRoot(corvel::jsonutil::readFile(file_, maxFileBytes));
        seen_ = stamp;
        return;
    } catch (const FileError& e) {
        if (e.isNotFound()) {
            seen_ = {};
            return;
        }
        problem = e.what();
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // Keep the user's file for them and start empty; never write over something unread.
    if (!problem.empty() && problem.back() != '.') problem += '.';
    try {
        quarantined_ = moveAside(file_);
        seen_ = {};
        loadLog_ = "defaults: unreadable settings file moved aside to " + quarantined_->string() +
                   " (" + problem + ")";
        loadProblem_ = problem + " Velmarin starts again from its default settings, so the agreement and the setup "
                                 "are shown again. The old file is kept as \u201C" +
                       quarantined_->string() + "\u201D.";
    } catch (const std::exception& e) {
        savesChanges_ = false;
        loadLog_ = "defaults: unreadable settings file left in place, changes are not saved (" +
                   std::string(e.what()) + ")";
        loadProblem_ = problem + " It could not be set aside (" + e.what() +
                       "), so it was left as it is: Velmarin uses its default settings and keeps changes only "
                       "until it quits.";
    }
}

void FileDefaults::flushLoadLog() {
    if (loadLog_.empty()) return;
    clog(loadLog_);
    loadLog_.clear();
}

void FileDefaults::refresh() const {
    if (!savesChanges_) return; // the unreadable file stayed in place; memory is the store
    const Stamp stamp = stampOf(file_);
    if (stamp == seen_) return;
    seen_ = stamp;
    if (!stamp.exists) {
        values_.clear(); // removed from outside: every key is back to its default
        applyUnsaved();
        return;
    }
    try {
        values_ = decodeRoot(corvel::jsonutil::readFile(file_, maxFileBytes));
        applyUnsaved();
    } catch (const std::exception& e) {
        // Spoiled from outside while running: keep serving what was last read. The next write
        // moves the spoiled file aside before it saves.
        logAfterUnlock(std::string("defaults: the settings file changed and can't be read; keeping the values read "
                                   "before (") +
                       e.what() + ")");
    }
}

void FileDefaults::didChange(const std::string& key) {
    if (!savesChanges_) return;
    // Kept until a save has it on disk.
    if (auto it = values_.find(key); it != values_.end())
        unsaved_[key] = it->second;
    else
        unsaved_[key] = std::nullopt;
    Json root = Json::object();
    try {
        createDirectories(file_.parent_path(), 0700);
        // While the lock stays taken, each change still waits a little: a busy writer lets go of
        // it between its saves, and a change saved without it can lose that writer's key.
        FolderLock lock(file_.parent_path(), lockWasStuck_ ? stuckLockWait : lockWait);
        if (lock.outcome() == FolderLock::Outcome::timedOut && !lockWasStuck_) {
            lockWasStuck_ = true;
            logAfterUnlock("defaults: another process holds the lock on " + file_.parent_path().string() +
                           "; saving settings without it");
        } else if (lock.outcome() == FolderLock::Outcome::locked) {
            lockWasStuck_ = false;
        }
        // The file as it is now, with only this change applied: keys that another process or
        // an editor wrote since our last read stay as they are.
        std::optional<std::string> unreadable;
        try {
            root = corvel::jsonutil::readFile(file_, maxFileBytes);
            decodeRoot(root); // also the shape check
        } catch (const FileFormatError& e) {
            unreadable = e.what();
        } catch (const FileError& e) {
            // Missing: start a new file. Refused unread (a FIFO, a folder, too large): like a
            // corrupt file. Anything else (no access): not ours to replace, so not saved.
            if (e.isRefused() || e.isTooLarge())
                unreadable = e.what();
            else if (!e.isNotFound())
                throw;
        } catch (const std::exception& e) {
            unreadable = e.what();
        }
        if (unreadable) {
            const auto aside = moveAside(file_);
            logAfterUnlock("defaults: unreadable settings file moved aside to " + aside.string() + " (" + *unreadable +
                           ")");
            root = Json::object();
            for (const auto& [k, v] : values_) root[k] = encodeDefaultsValue(v);
        }
        // This change, and those that earlier saves could not keep.
        for (const auto& [k, v] : unsaved_) {
            if (v)
                root[k] = encodeDefaultsValue(*v);
            else
                root.erase(k);
        }
        corvel::jsonutil::writeFile(file_, root, 0600, 2, maxFileBytes);
        values_ = decodeRoot(root);
        seen_ = stampOf(file_);
        saveProblem_.reset();
        unsaved_.clear();
    } catch (const std::exception& e) {
        // A change that would make the file too large is never saved; the others go with the next
        // save. (A file system that takes no more bytes fails with the same code.)
        if (const auto* fileError = dynamic_cast<const FileError*>(&e);
            fileError && fileError->isTooLarge() &&
            root.dump(2, ' ', false, Json::error_handler_t::replace).size() >= maxFileBytes)
            unsaved_.erase(key);
        // Logged once per problem, not at every change while it lasts.
        if (saveProblem_ != e.what()) logAfterUnlock(std::string("defaults: couldn't save settings (") + e.what() + ")");
        saveProblem_ = e.what();
    }
}

void FileDefaults::applyUnsaved() const {
    for (const auto& [k, v] : unsaved_) {
        if (v)
            values_.insert_or_assign(k, *v);
        else
            values_.erase(k);
    }
}

std::optional<std::string> FileDefaults::saveProblem() const {
    std::lock_guard lock(mutex_);
    if (!savesChanges_) return std::string("the settings file can't be read and was left in place");
    return saveProblem_;
}

void FileDefaults::noteQuitRequested() { quitRequested.store(true); }

std::filesystem::path FileDefaults::standardFile() {
    return xdg::configHome() / "Velmarin" / "defaults.json";
}

// --- The process-wide store ----------------------------------------------------------------------

namespace {
std::mutex standardMutex;
std::shared_ptr<Defaults> standardStore;
std::vector<std::shared_ptr<Defaults>> retiredStores;
} // namespace

Defaults& standardDefaults() {
    std::shared_ptr<FileDefaults> created;
    {
        std::lock_guard lock(standardMutex);
        if (standardStore) return *standardStore;
        created.reset(new FileDefaults(FileDefaults::standardFile(), FileDefaults::DeferLog{}));
        standardStore = created;
    }
    // Logged outside the lock: the log itself reads the standard store.
    created->flushLoadLog();
    return *created;
}

void setStandardDefaults(std::shared_ptr<Defaults> defaults) {
    std::lock_guard lock(standardMutex);
    if (standardStore) retiredStores.push_back(std::move(standardStore));
    standardStore = std::move(defaults);
}

} // namespace corvel
