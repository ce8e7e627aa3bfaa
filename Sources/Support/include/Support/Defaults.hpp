// Typed user-defaults store: the settings of every store in the program live here. Values are
// bool, integer, double, string, data (bytes), date, array and dictionary; an absent key is
// distinct from false, zero or empty. The file-backed store keeps one JSON file, written
// atomically with mode 0600; an unreadable file is moved aside, never silently overwritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace corvel {

struct DefaultsValue;
using DefaultsArray = std::vector<DefaultsValue>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;
using DefaultsData = std::vector<uint8_t>;
using DefaultsDate = std::chrono::system_clock::time_point;

struct DefaultsValue {
    std::variant<bool, int64_t, double, std::string, DefaultsData, DefaultsDate, DefaultsArray,
                 DefaultsDictionary>
        value;

    DefaultsValue(bool v) : value(v) {}
    DefaultsValue(int v) : value(static_cast<int64_t>(v)) {}
    DefaultsValue(int64_t v) : value(v) {}
    DefaultsValue(double v) : value(v) {}
    DefaultsValue(const char* v) : value(std::string(v)) {}
    DefaultsValue(std::string v) : value(std::move(v)) {}
    DefaultsValue(DefaultsData v) : value(std::move(v)) {}
    DefaultsValue(DefaultsDate v) : value(v) {}
    DefaultsValue(DefaultsArray v) : value(std::move(v)) {}
    DefaultsValue(DefaultsDictionary v) : value(std::move(v)) {}

    bool operator==(const DefaultsValue&) const = default;
};

// The store interface. All members are thread-safe.
class Defaults {
public:
    virtual ~Defaults() = default;

    std::optional<DefaultsValue> object(const std::string& key) const;
    void set(const std::string& key, DefaultsValue value);
    void remove(const std::string& key);
    bool contains(const std::string& key) const { return object(key).has_value(); }
    std::vector<std::string> keys() const;

    // Typed reads: nothing when the key is absent or holds another type. Integers and doubles
    // convert into each other (a stored 2 reads as 2.0, a stored 2.7 as the integer 2; a
    // non-finite or out-of-range double is no integer); bool does not convert.
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<DefaultsData> data(const std::string& key) const;
    std::optional<DefaultsDate> date(const std::string& key) const;
    std::optional<DefaultsArray> array(const std::string& key) const;
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
    std::optional<DefaultsDictionary> dictionary(const std::string& key) const;

    // Why the last change could not be kept on disk (the disk is full, the folder read-only);
    // nothing while changes are saved, or for a store that keeps none.
    virtual std::optional<std::string> saveProblem() const { return std::nullopt; }
    // The stored settings could not be read when the store was opened, so it started from the
    // defaults: what the user is told (why, and where the old file is). Nothing otherwise.
    virtual std::optional<std::string> loadProblem() const { return std::nullopt; }

protected:
    // Storage hooks; called with mutex_ held. refresh runs before every read and change (a
    // backing file may have changed from outside); didChange after `key` was set or removed.
    // They never log directly: the log reads a setting, possibly from this very store, so their
    // lines go through logAfterUnlock and are written once mutex_ is released.
    virtual void refresh() const {}
    virtual void didChange(const std::string& key) { (void)key; }
    void logAfterUnlock(std::string line) const { pendingLog_.push_back(std::move(line)); }
    mutable std::mutex mutex_;
    mutable DefaultsDictionary values_;

private:
    class Locked;
    mutable std::vector<std::string> pendingLog_;
};

// In-memory store for tests and the developer modes.
class MemoryDefaults final : public Defaults {};

// JSON file store. Reads see the file as it is now: it is read again whenever its inode, size
// or modification time changed (an editor or another process wrote it). Each change is written
// through atomically on top of the file's current content, so keys written from outside since
// the last read are kept; writers in several processes take turns through a lock on the folder.
// The file is a JSON object, one member per key. Booleans, integers (written without a point),
// finite doubles (always written with a point or exponent), strings and arrays are plain JSON;
// data is {"$data": base64}, a date is {"$date": "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"}, a NaN or
// infinity is {"$double": "nan" | "inf" | "-inf"}, and a dictionary with a key starting with
// "$" is wrapped as {"$dict": {...}} so it never reads back as one of these.
class FileDefaults final : public Defaults {
public:
    // Loads the file (a missing file is an empty store). An unreadable file is moved aside and
    // logged; when even that fails, changes stay in memory so the file is never overwritten.
    explicit FileDefaults(std::filesystem::path file);
    const std::filesystem::path& file() const { return file_; }
    // Where an unreadable file was moved on load, if that happened.
    std::optional<std::filesystem::path> quarantinedFile() const { return quarantined_; }
    // False when changes are kept in memory only (see above).
    bool savesChanges() const { return savesChanges_; }
    std::optional<std::string> saveProblem() const override;
    std::optional<std::string> loadProblem() const override { return loadProblem_; }

    // How long a change waits for another process that holds the folder's lock. After that it
    // is saved without the lock (logged once); while the lock stays taken, each later change
    // waits stuckLockWait for it. A quit request (SIGTERM) stops the wait at once.
    static constexpr std::chrono::milliseconds lockWait{3000};
    static constexpr std::chrono::milliseconds stuckLockWait{250};
    // Set from a signal handler when the process is asked to quit: a wait for the lock ends.
    static void noteQuitRequested();

    // The largest settings file read or written. Real ones hold a few kilobytes; a larger file is
    // refused unread and handled like a corrupt one, and a change that would pass it is not saved.
    static constexpr std::uint64_t maxFileBytes = 4ull << 20;

    // $XDG_CONFIG_HOME/Velmarin/defaults.json (or ~/.config/...).
    static std::filesystem::path standardFile();

    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modifiedSeconds = 0;
        int64_t modifiedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

protected:
    void refresh() const override;
    void didChange(const std::string& key) override;

private:
    friend Defaults& standardDefaults();
    struct DeferLog {};
    FileDefaults(std::filesystem::path file, DeferLog);
    void load();
    void flushLoadLog();

    std::filesystem::path file_;
    std::optional<std::filesystem::path> quarantined_;
    std::optional<std::string> loadProblem_;
    bool savesChanges_ = true;
    std::string loadLog_;
    mutable Stamp seen_; // the version of the file values_ reflects
    std::optional<std::string> saveProblem_; // guarded by mutex_
    // Changes that could not be saved (nothing: the key was removed). They stay in effect over
    // what is read from the file and go to it with the next change that is saved.
    std::map<std::string, std::optional<DefaultsValue>> unsaved_; // guarded by mutex_
    void applyUnsaved() const;
    bool lockWasStuck_ = false;              // guarded by mutex_
};

// The JSON form of a value and back, as FileDefaults writes it. decode throws FileFormatError.
nlohmann::json encodeDefaultsValue(const DefaultsValue& value);
DefaultsValue decodeDefaultsValue(const nlohmann::json& json);

// The process-wide standard store (a FileDefaults on standardFile(), created at first use).
// Tests and developer modes may install another one; stores that were replaced stay alive, so
// references handed out earlier remain valid. Installing null brings back the file store.
Defaults& standardDefaults();
void setStandardDefaults(std::shared_ptr<Defaults> defaults);

} // namespace corvel
