#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "TestSupport.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <limits>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono;

namespace {

DefaultsDate dateFromNanos(int64_t nanos) {
    return DefaultsDate(duration_cast<DefaultsDate::duration>(nanoseconds(nanos)));
}

DefaultsData allBytes() {
    DefaultsData d;
    for (int i = 0; i < 256; ++i) d.push_back(static_cast<uint8_t>(i));
    return d;
}

} // namespace

// Every type, and the values most likely to come back as another type or another value,
// written by one store and read by a fresh one from the file.
TEST(FileDefaults, EveryTypeSurvivesTheFileUnchanged) {
    TempDir dir;
    const std::vector<std::pair<std::string, DefaultsValue>> cases = {
        {"true", true},
        {"false", false},
        {"int", 2},
        {"double", 2.0},
        {"intMax", std::numeric_limits<int64_t>::max()},
        {"intMin", std::numeric_limits<int64_t>::min()},
        {"fraction", 0.1},
        {"huge", 1e300},
        {"tiny", 5e-324},
        {"negZero", -0.0},
        {"inf", std::numeric_limits<double>::infinity()},
        {"negInf", -std::numeric_limits<double>::infinity()},
        {"string", "quote \" backslash \\ newline \n ünïcödé 😀"},
        {"emptyString", ""},
        {"data", allBytes()},
        {"data1", DefaultsData{0xff}},
        {"data2", DefaultsData{0x00, 0x10}},
        {"emptyData", DefaultsData{}},
        {"date", dateFromNanos(1'781'234'567'123'456'789)},
        {"dateBefore1970", dateFromNanos(-86'400'000'000'001)},
        {"epoch", DefaultsDate{}},
        {"emptyArray", DefaultsArray{}},
        {"array", DefaultsArray{1, 1.0, "1", true, DefaultsData{1}, DefaultsArray{DefaultsArray{}}}},
        {"emptyDictionary", DefaultsDictionary{}},
        {"dictionary", DefaultsDictionary{{"n", 1}, {"nested", DefaultsDictionary{{"d", 0.5}}}}},
        // Dictionaries that look like the tagged forms must stay dictionaries.
        {"looksLikeData", DefaultsDictionary{{"$data", "AAAA"}}},
        {"looksLikeDate", DefaultsDictionary{{"$date", "2020-01-01T00:00:00Z"}}},
        {"looksLikeWrapper", DefaultsDictionary{{"$dict", DefaultsDictionary{}}}},
        {"", "empty key"},
    };
    {
        FileDefaults writer(dir / "defaults.json");
        for (const auto& [key, value] : cases) writer.set(key, value);
    }
    FileDefaults reader(dir / "defaults.json");
    EXPECT_FALSE(reader.quarantinedFile().has_value());
    EXPECT_EQ(reader.keys().size(), cases.size());
    for (const auto& [key, value] : cases) {
        auto loaded = reader.object(key);
        ASSERT_TRUE(loaded.has_value()) << key;
        EXPECT_EQ(loaded->value.index(), value.value.index()) << key << " changed type";
        EXPECT_TRUE(*loaded == value) << key << " changed value";
    }
    EXPECT_TRUE(std::signbit(*reader.doubleValue("negZero")));
}

TEST(FileDefaults, NaNSurvivesTheFile) {
    TempDir dir;
    FileDefaults(dir / "d.json").set("nan", std::numeric_limits<double>::quiet_NaN());
    auto v = FileDefaults(dir / "d.json").object("nan");
    ASSERT_TRUE(v && std::holds_alternative<double>(v->value));
    EXPECT_TRUE(std::isnan(std::get<double>(v->value)));
}

TEST(FileDefaults, AbsentIsNotFalseNorEmptyAcrossAReload) {
    TempDir dir;
    {
        FileDefaults d(dir / "d.json");
        d.set("off", false);
        d.set("zero", 0);
        d.set("empty", "");
        d.set("gone", true);
        d.remove("gone");
    }
    FileDefaults d(dir / "d.json");
    EXPECT_EQ(d.boolValue("off"), false);
    EXPECT_EQ(d.integer("zero"), 0);
    EXPECT_EQ(d.string("empty"), "");
    EXPECT_FALSE(d.contains("gone"));
    EXPECT_EQ(d.boolValue("gone"), std::nullopt);
    EXPECT_EQ(d.boolValue("never"), std::nullopt);
}

TEST(FileDefaults, FileAndFolderArePrivate) {
    TempDir dir;
    ScopedUmask umask(0);
    FileDefaults d(dir / "Velmarin" / "defaults.json");
    EXPECT_FALSE(std::filesystem::exists(dir / "Velmarin")) << "reading creates nothing";
    d.set("k", 1);
    EXPECT_EQ(modeOf(dir / "Velmarin"), 0700u);
    EXPECT_EQ(modeOf(dir / "Velmarin" / "defaults.json"), 0600u);
}

// Contents that cannot be read as a store: each must be moved aside intact, logged, and the
// store must start empty and save new values to a fresh file.
TEST(FileDefaults, UnreadableFileIsKeptAsideAndNotOverwritten) {
    const std::vector<std::string> corrupt = {
        "{\"a\": 1",                          // truncated
        "[1, 2]",                             // not an object
        "",                                   // empty file
        "{\"a\": null}",                      // no such type
        "{\"a\": {\"$data\": \"abc\"}}",      // base64 of a bad length
        "{\"a\": {\"$data\": \"ab!d\"}}",     // outside the alphabet
        "{\"a\": {\"$date\": \"yesterday\"}}",
        "{\"a\": {\"$date\": \"2020-13-01T00:00:00Z\"}}",
        "{\"a\": {\"$double\": \"lots\"}}",
        "{\"a\": {\"$dict\": [1]}}",
    };
    for (const auto& text : corrupt) {
        TempDir dir;
        auto file = dir / "defaults.json";
        writeText(file, text);
        LogCapture log;
        FileDefaults d(file);
        EXPECT_TRUE(d.keys().empty()) << text;
        ASSERT_TRUE(d.quarantinedFile().has_value()) << text;
        EXPECT_EQ(readText(*d.quarantinedFile()), text);
        ASSERT_EQ(log.lines().size(), 1u) << text;
        EXPECT_EQ(log.lines()[0].rfind("defaults: ", 0), 0u) << log.lines()[0];

        d.set("fresh", true);
        EXPECT_EQ(readText(*d.quarantinedFile()), text) << "the kept copy is never written";
        EXPECT_EQ(FileDefaults(file).boolValue("fresh"), true);
    }
}

// A FIFO at the path (which would hold a blocking open forever), a file far larger than any
// settings file, or valid settings followed by NUL bytes: the store starts at once with the
// defaults, and what was there is kept aside as it was.
TEST(FileDefaults, SpecialOversizedOrTrailedFileIsKeptAsideAndDefaultsUsed) {
    const std::string valid = "{\"a\": 1}";
    enum class Kind { fifo, sparse, trailingNuls };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"fifo", Kind::fifo}, {"64 MiB sparse", Kind::sparse}, {"NULs after the value", Kind::trailingNuls}};
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir / "defaults.json";
        off_t size = 0;
        if (c.kind == Kind::fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            writeText(file, valid);
            size = c.kind == Kind::sparse ? off_t{64} << 20 : static_cast<off_t>(valid.size() + 64);
            ASSERT_EQ(::truncate(file.c_str(), size), 0);
        }
        LogCapture log;
        FileDefaults d(file);
        EXPECT_TRUE(d.keys().empty()) << c.name;
        ASSERT_TRUE(d.quarantinedFile().has_value()) << c.name;
        if (c.kind == Kind::fifo) {
            EXPECT_TRUE(std::filesystem::is_fifo(*d.quarantinedFile())) << c.name;
        } else {
            EXPECT_EQ(std::filesystem::file_size(*d.quarantinedFile()), static_cast<uintmax_t>(size)) << c.name;
        }
        d.set("fresh", true);
        EXPECT_EQ(FileDefaults(file).boolValue("fresh"), true) << c.name;
    }
}

// The same file put in place while the program runs: the next change keeps it aside and saves.
TEST(FileDefaults, AFifoPutInPlaceWhileRunningIsKeptAsideByTheNextChange) {
    TempDir dir;
    auto file = dir / "defaults.json";
    FileDefaults d(file);
    d.set("first", 1);
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    LogCapture log;
    d.set("second", 2);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    FileDefaults reread(file);
    EXPECT_EQ(reread.integer("first"), 1);
    EXPECT_EQ(reread.integer("second"), 2);
    bool keptAside = false;
    for (const auto& name : entries(dir.path()))
        if (name.rfind("defaults.json.corrupt-", 0) == 0)
            keptAside = std::filesystem::is_fifo(dir / name);
    EXPECT_TRUE(keptAside);
}

TEST(FileDefaults, ReadsAHandWrittenFile) {
    TempDir dir;
    writeText(dir / "d.json", R"({"n": 3, "x": 3.0, "on": true, "names": ["a", "b"],
        "when": {"$date": "2001-02-03T04:05:06.5Z"}, "plain": {"$other": 1}})");
    FileDefaults d(dir / "d.json");
    EXPECT_FALSE(d.quarantinedFile().has_value());
    EXPECT_TRUE(std::holds_alternative<int64_t>(d.object("n")->value));
    EXPECT_TRUE(std::holds_alternative<double>(d.object("x")->value));
    EXPECT_EQ(d.stringArray("names"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.date("when"), DefaultsDate(duration_cast<DefaultsDate::duration>(
                                  seconds(981173106) + milliseconds(500))));
    EXPECT_EQ(d.dictionary("plain"), (DefaultsDictionary{{"$other", 1}}));
}

TEST(Defaults, TypedReadsOfAnotherTypeGiveNothing) {
    MemoryDefaults d;
    d.set("bool", true);
    d.set("int", 2);
    d.set("double", 2.7);
    d.set("nan", std::numeric_limits<double>::quiet_NaN());
    d.set("big", 1e30);
    d.set("string", "1");
    d.set("data", DefaultsData{1});
    d.set("date", DefaultsDate{});
    d.set("mixed", DefaultsArray{"a", 1});
    d.set("dict", DefaultsDictionary{});

    EXPECT_EQ(d.boolValue("int"), std::nullopt);
    EXPECT_EQ(d.boolValue("string"), std::nullopt);
    EXPECT_EQ(d.integer("bool"), std::nullopt);
    EXPECT_EQ(d.integer("string"), std::nullopt);
    EXPECT_EQ(d.integer("nan"), std::nullopt);
    EXPECT_EQ(d.integer("big"), std::nullopt);
    EXPECT_EQ(d.doubleValue("bool"), std::nullopt);
    EXPECT_EQ(d.string("int"), std::nullopt);
    EXPECT_EQ(d.string("data"), std::nullopt);
    EXPECT_EQ(d.data("string"), std::nullopt);
    EXPECT_EQ(d.date("double"), std::nullopt);
    EXPECT_EQ(d.array("dict"), std::nullopt);
    EXPECT_EQ(d.dictionary("mixed"), std::nullopt);
    EXPECT_EQ(d.stringArray("mixed"), std::nullopt);

    // Numbers convert into each other.
    EXPECT_EQ(d.doubleValue("int"), 2.0);
    EXPECT_EQ(d.integer("double"), 2);
}

TEST(StandardDefaults, ReplaceableAndFileBackedByDefault) {
    auto memory = std::make_shared<MemoryDefaults>();
    setStandardDefaults(memory);
    standardDefaults().set("k", 1);
    EXPECT_EQ(memory->integer("k"), 1);

    // Without a replacement it is the file under XDG_CONFIG_HOME (a temporary home in tests).
    setStandardDefaults(nullptr);
    Defaults& file = standardDefaults();
    file.set("k", 2);
    EXPECT_EQ(FileDefaults(FileDefaults::standardFile()).integer("k"), 2);
    EXPECT_EQ(FileDefaults::standardFile(),
              std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "Velmarin" / "defaults.json");
    setStandardDefaults(std::make_shared<MemoryDefaults>());
    EXPECT_EQ(file.integer("k"), 2) << "a replaced store stays usable";
}

// Deep nesting must not take the process down before the file can be moved aside: at start-up
// that would repeat at every launch.
TEST(FileDefaults, DeeplyNestedFileIsUnreadableNotACrash) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
        TempDir dir;
        std::string text = "{\"a\": ";
        for (int i = 0; i < 25000; ++i) text += open;
        text += "1";
        for (int i = 0; i < 25000; ++i) text += close;
        text += "}";
        writeText(dir / "defaults.json", text);
        FileDefaults d(dir / "defaults.json");
        EXPECT_TRUE(d.keys().empty());
        ASSERT_TRUE(d.quarantinedFile().has_value());
        EXPECT_EQ(readText(*d.quarantinedFile()), text);
    }
    // Nesting a person would write still reads.
    TempDir dir;
    writeText(dir / "defaults.json", R"({"a": [[[{"b": [[1]]}]]]})");
    FileDefaults d(dir / "defaults.json");
    EXPECT_FALSE(d.quarantinedFile().has_value());
    EXPECT_TRUE(d.array("a").has_value());
}

// A key written into the file from outside while the store runs is seen at the next read and
// kept by the store's own writes.
TEST(FileDefaults, SeesOutsideEditsAndKeepsThemWhenWriting) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    FileDefaults d(file);
    d.set("mine", 1);
    writeText(file, R"({"mine": 1, "outside": "hand-written"})");
    EXPECT_EQ(d.string("outside"), "hand-written");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"mine", "outside"}));

    d.set("mine", 2);
    FileDefaults fresh(file);
    EXPECT_EQ(fresh.string("outside"), "hand-written");
    EXPECT_EQ(fresh.integer("mine"), 2);

    // A key removed from outside is gone, and is not brought back by a write of another key.
    writeText(file, R"({"mine": 2})");
    EXPECT_FALSE(d.contains("outside"));
    d.set("other", true);
    EXPECT_FALSE(FileDefaults(file).contains("outside"));
    // Setting the value the file already holds writes nothing.
    auto inode = inodeOf(file);
    d.set("other", true);
    EXPECT_EQ(inodeOf(file), inode);
}

TEST(FileDefaults, TwoStoresOnOneFileLoseNeithersKeys) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    FileDefaults app(file), developer(file);
    app.set("a", 1);
    developer.set("b", 2);
    app.set("c", 3);
    developer.remove("a");
    EXPECT_EQ(app.keys(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(FileDefaults(file).keys(), (std::vector<std::string>{"b", "c"}));
}

TEST(FileDefaults, TwoProcessesWritingDifferentKeysLoseNeither) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    constexpr int rounds = 200;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileDefaults store(file);
        for (int i = 0; i < rounds; ++i) store.set("child" + std::to_string(i % 7), i);
        ::_exit(0);
    }
    FileDefaults store(file);
    for (int i = 0; i < rounds; ++i) store.set("parent" + std::to_string(i % 5), i);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    FileDefaults after(file);
    EXPECT_EQ(after.keys().size(), 12u);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(after.integer("child" + std::to_string(k)), ((rounds - 1 - k) / 7) * 7 + k) << k;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(after.integer("parent" + std::to_string(k)), ((rounds - 1 - k) / 5) * 5 + k) << k;
}

TEST(FileDefaults, ASaveRemovesStaleTemporaryFilesOfEarlierRuns) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    // Left by interrupted saves: one of a process that no longer exists, one in the older
    // naming without a process id; one of a live process (this one) that may still be writing;
    // and a file of someone else that only looks similar.
    const auto gone = dir / ".defaults.json.tmp-999999999-abcdefghij";
    const auto legacy = dir / ".defaults.json.tmp-abcdefghij";
    const auto live = dir / (".defaults.json.tmp-" + std::to_string(::getpid()) + "-abcdefghij");
    const auto unrelated = dir / ".other.json.tmp-999999999-abcdefghij";
    for (const auto& p : {gone, legacy, live, unrelated}) writeText(p, "partial");
    // The old-style name counts as stale only once it is old.
    std::filesystem::last_write_time(legacy, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

    FileDefaults d(file);
    d.set("k", 1);
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
    EXPECT_EQ(entries(dir.path()).size(), 3u); // defaults.json, the live one, the unrelated one
}

namespace {

// Another process that takes the lock on `folder` and keeps it until it is killed.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& folder) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            [[maybe_unused]] auto n = ::write(ready[1], "1", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        held_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    bool held_ = false;
};

double secondsSince(steady_clock::time_point start) {
    return duration<double>(steady_clock::now() - start).count();
}

} // namespace

// A copy of the program that is stopped or hung, or a user's `flock`, keeps the folder locked:
// a change waits a bounded time, is saved without the lock and says so once; later changes do
// not wait again.
TEST(FileDefaults, AFolderLockedByAnotherProcessDelaysAChangeOnlyBoundedly) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    LockHolder holder(dir.path());
    ASSERT_TRUE(holder.held());
    // Were the wait unbounded, the holder is ended after a while so the test fails, not hangs.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        const auto start = steady_clock::now();
        while (!done && secondsSince(start) < 30) std::this_thread::sleep_for(milliseconds(50));
        if (!done) holder.release();
    });
    LogCapture log;
    FileDefaults store(file);
    auto start = steady_clock::now();
    store.set("first", 1);
    const double firstWait = secondsSince(start);
    start = steady_clock::now();
    store.set("second", 2);
    const double secondWait = secondsSince(start);
    done = true;
    watchdog.join();

    EXPECT_LT(firstWait, 15.0);
    EXPECT_GE(firstWait, 1.0) << "a lock held briefly by another writer is still waited for";
    EXPECT_LT(secondWait, 1.0);
    EXPECT_EQ(FileDefaults(file).integer("first"), 1);
    EXPECT_EQ(FileDefaults(file).integer("second"), 2);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("another process holds the lock") != std::string::npos; }),
              1);
    EXPECT_FALSE(store.saveProblem());
}

// The app's SIGTERM handler ends a wait for the lock at once, so the program quits while
// another process holds it. Run in a child: the request is for the whole process.
TEST(FileDefaults, AQuitRequestEndsTheWaitForTheLock) {
    TempDir dir;
    LockHolder holder(dir.path());
    ASSERT_TRUE(holder.held());
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        struct sigaction action {};
        action.sa_handler = [](int) { FileDefaults::noteQuitRequested(); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        LogCapture quiet;
        FileDefaults store(dir / "defaults.json");
        [[maybe_unused]] auto n = ::write(started[1], "1", 1);
        const auto start = steady_clock::now();
        store.set("k", 1);
        // Ended by the request, well before the wait's own bound.
        ::_exit(secondsSince(start) < duration<double>(FileDefaults::lockWait).count() * 0.8 ? 0 : 1);
    }
    ::close(started[1]);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    std::this_thread::sleep_for(milliseconds(200));
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A full disk: a change that could not be saved stays in effect and goes to the file with the
// next change that can be saved, also when another store wrote the file meanwhile. Run in a
// child: the file size limit is the whole process's.
TEST(FileDefaults, AChangeThatCouldNotBeSavedIsSavedWithTheNextOne) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        LogCapture quiet;
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limits{};
        if (::getrlimit(RLIMIT_FSIZE, &limits) != 0) ::_exit(100);
        int failed = 0;
        FileDefaults store(file);
        store.set("kept", 1);
        store.set("removed", 1);
        const rlimit full{0, limits.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &full) != 0) ::_exit(101);
        store.set("unsaved", 2);
        store.remove("removed");
        if (!store.saveProblem()) failed |= 1;
        if (::setrlimit(RLIMIT_FSIZE, &limits) != 0) ::_exit(102);
        FileDefaults(file).set("other", 5); // another store writes the file meanwhile
        if (store.integer("unsaved") != 2 || store.contains("removed")) failed |= 2;
        store.set("next", 3);
        if (store.integer("unsaved") != 2 || store.saveProblem()) failed |= 4;
        FileDefaults after(file);
        if (after.integer("unsaved") != 2 || after.contains("removed")) failed |= 8;
        if (after.integer("next") != 3 || after.integer("kept") != 1 || after.integer("other") != 5) failed |= 16;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed (bit mask)";
}

// A change that would make the file larger than it may be is not saved, and does not keep the
// changes after it from being saved.
TEST(FileDefaults, AChangeTooLargeToSaveDoesNotHoldUpLaterChanges) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    LogCapture quiet;
    FileDefaults store(file);
    store.set("huge", std::string(FileDefaults::maxFileBytes, 'x'));
    EXPECT_TRUE(store.saveProblem());
    store.set("small", 1);
    EXPECT_FALSE(store.saveProblem());
    FileDefaults after(file);
    EXPECT_EQ(after.integer("small"), 1);
    EXPECT_FALSE(after.contains("huge"));
}
