#include "Support/CorvelPaths.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "TestSupport.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace corvel;
using namespace corvel::testing;

namespace {
constexpr long long limit = DebugLogFile::sizeLimitBytes;
}

TEST(DebugLogFile, EachEntryIsPrefixMessageAndOneLineFeed) {
    TempDir dir;
    DebugLogFile file(dir / "velmarin.log");
    ASSERT_TRUE(file.hasHandle());
    const std::vector<std::string> messages = {"grammar: spans=3", "", "two\nlines", "ünï \t end"};
    std::string expected;
    for (const auto& m : messages) {
        file.append(m);
        expected += "[Velmarin] " + m + "\n";
    }
    EXPECT_EQ(readText(dir / "velmarin.log"), expected);
}

TEST(DebugLogFile, AppendsToAnExistingFileAndCreatesItsFolder) {
    TempDir dir;
    writeText(dir / "existing.log", "earlier\n");
    DebugLogFile(dir / "existing.log").append("m");
    EXPECT_EQ(readText(dir / "existing.log"), "earlier\n[Velmarin] m\n");

    DebugLogFile nested(dir / "a" / "b" / "velmarin.log");
    nested.append("x");
    EXPECT_EQ(readText(dir / "a" / "b" / "velmarin.log"), "[Velmarin] x\n");
}

TEST(DebugLogFile, ExactlyTheLimitStaysAndPassingItEmptiesTheFile) {
    TempDir dir;
    auto path = dir / "velmarin.log";
    const std::string entry = "[Velmarin] m\n";
    writeText(path, "");
    std::filesystem::resize_file(path, static_cast<uintmax_t>(limit) - entry.size());

    DebugLogFile file(path);
    file.append("m");
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(limit));
    file.append("m");
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "the entry that passed the limit goes too";
    file.append("next");
    EXPECT_EQ(readText(path), "[Velmarin] next\n");
}

TEST(DebugLogFile, AFileAlreadyOverTheLimitIsEmptiedByTheFirstEntry) {
    TempDir dir;
    auto path = dir / "velmarin.log";
    writeText(path, "");
    std::filesystem::resize_file(path, static_cast<uintmax_t>(limit) + 100);
    DebugLogFile file(path);
    file.append("first");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(DebugLogFile, DoesNotFollowASymbolicLink) {
    TempDir dir;
    writeText(dir / "target", "untouched");
    std::filesystem::create_symlink(dir / "target", dir / "velmarin.log");
    DebugLogFile file(dir / "velmarin.log");
    EXPECT_FALSE(file.hasHandle());
    file.append("secret-free line");
    EXPECT_EQ(readText(dir / "target"), "untouched");
}

// Emptying the file at the size limit must only ever empty the log: a second name of another
// file (a hard link) or a FIFO at the path is not a log.
TEST(DebugLogFile, RefusesAHardLinkedFileAndAFifo) {
    TempDir dir;
    writeText(dir / "thesis.txt", "");
    std::filesystem::resize_file(dir / "thesis.txt", static_cast<uintmax_t>(DebugLogFile::sizeLimitBytes) + 10);
    std::filesystem::create_hard_link(dir / "thesis.txt", dir / "velmarin.log");
    {
        DebugLogFile file(dir / "velmarin.log");
        EXPECT_FALSE(file.hasHandle());
        file.append("line");
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "thesis.txt"), static_cast<uintmax_t>(DebugLogFile::sizeLimitBytes) + 10);

    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    const int reader = ::open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(DebugLogFile(dir / "fifo.log").hasHandle());
    ::close(reader);
}

TEST(DebugLogFile, NewFileIsOwnerOnlyAndExistingModeIsKept) {
    TempDir dir;
    ScopedUmask umask(0);
    DebugLogFile(dir / "new.log").append("x");
    EXPECT_EQ(modeOf(dir / "new.log"), 0600u);

    writeText(dir / "old.log", "");
    std::filesystem::permissions(dir / "old.log", std::filesystem::perms(0644));
    DebugLogFile(dir / "old.log").append("x");
    EXPECT_EQ(modeOf(dir / "old.log"), 0644u);
}

TEST(DebugLogFile, EntriesFromManyThreadsNeverInterleave) {
    TempDir dir;
    DebugLogFile file(dir / "velmarin.log");
    const std::string message = "area: " + std::string(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) file.append(message);
        });
    for (auto& t : threads) t.join();
    std::istringstream in(readText(dir / "velmarin.log"));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line, "[Velmarin] " + message);
        ++count;
    }
    EXPECT_EQ(count, 8 * 200);
}

TEST(DebugLogSwitch, EnvironmentPresenceOrTheDefaultTurnsItOn) {
    struct Case {
        const char* environment;
        std::optional<DefaultsValue> debugLogging;
        bool on;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, false},
        {"", std::nullopt, true},
        {"0", std::nullopt, true},
        {nullptr, true, true},
        {nullptr, false, false},
        {"1", false, true},
        {nullptr, "true", false}, // only a Boolean counts
        {nullptr, 1, false},
    };
    for (const auto& c : cases) {
        MemoryDefaults d;
        if (c.debugLogging) d.set("debugLogging", *c.debugLogging);
        EXPECT_EQ(DebugLogFile::isSwitchedOn(c.environment, d), c.on)
            << (c.environment ? c.environment : "(unset)");
    }
}

// This test process runs with the switch off: lines reach the sink only, and no file appears.
TEST(Clog, WithTheSwitchOffLinesGoToTheSinkOnly) {
    CorvelPaths::overrideSupportDirectory(std::nullopt);
    LogCapture capture;
    clog("test: count=1");
    clog("test: count=2");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"test: count=1", "test: count=2"}));
    EXPECT_EQ(DebugLogFile::shared(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(CorvelPaths::debugLogFile()));
}

TEST(Clog, CaptureRestoresThePreviousSink) {
    LogCapture outer;
    {
        LogCapture inner;
        clog("inner: n=1");
        EXPECT_EQ(inner.lines().size(), 1u);
    }
    clog("outer: n=2");
    EXPECT_EQ(outer.lines(), std::vector<std::string>{"outer: n=2"});
}

// The switch is decided once per process, so the switched-on paths run in a fresh copy of this
// test binary, told what to do through the environment.
namespace {

int runChild(const std::string& mode, const std::filesystem::path& supportDir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("VELMARIN_LOG_CHILD", mode.c_str(), 1);
        ::setenv("VELMARIN_LOG_CHILD_DIR", supportDir.c_str(), 1);
        std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the child, this runs before main() and exits: 0 when every line was logged as expected.
int runAsChild(const std::string& mode) {
    ::alarm(30); // a deadlocked child dies and fails the test instead of hanging it
    CorvelPaths::overrideSupportDirectory(std::filesystem::path(std::getenv("VELMARIN_LOG_CHILD_DIR")));
    ::unsetenv("CORVEL_DEBUG");
    LogCapture capture; // keeps the test's lines out of the system log
    if (mode == "corruptDefaults") {
        // The first line makes the log read the standard store, whose loading logs a line of
        // its own: that must neither deadlock nor be lost.
        const std::filesystem::path config = std::getenv("VELMARIN_LOG_CHILD_DIR");
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        std::filesystem::create_directories(config / "Velmarin");
        std::ofstream(config / "Velmarin" / "defaults.json") << "{not json";
        setStandardDefaults(nullptr);
        clog("child: n=1");
        auto lines = capture.lines();
        // The line itself is logged before the switch is decided, so it comes first.
        return lines.size() == 2 && lines[0] == "child: n=1" && lines[1].rfind("defaults: ", 0) == 0 ? 0 : 1;
    }
    if (mode == "failedSave") {
        // A disk that takes no more bytes: the settings file reads, but no change can be saved.
        // The first log line of the process then comes from inside the store's change, and the
        // log reads its switch from that same store.
        const std::filesystem::path config = std::getenv("VELMARIN_LOG_CHILD_DIR");
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        std::filesystem::create_directories(config / "Velmarin");
        std::ofstream(config / "Velmarin" / "defaults.json") << R"({"eulaAcceptedVersion":"1"})";
        setStandardDefaults(nullptr);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit full{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
        Defaults& store = standardDefaults();
        store.remove("eulaAcceptedVersion");
        store.set("other", 1);
        const auto lines = capture.lines();
        const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("defaults: couldn't save settings (", 0) == 0;
        });
        // Told once, and the store says why its changes are not kept.
        return failures == 1 && store.saveProblem() && !store.contains("eulaAcceptedVersion") ? 0 : 1;
    }
    auto defaults = std::make_shared<MemoryDefaults>();
    if (mode == "env") ::setenv("CORVEL_DEBUG", "", 1);
    if (mode == "defaults") defaults->set("debugLogging", true);
    setStandardDefaults(defaults);
    clog("child: n=1");
    // Switching on later changes nothing for this process.
    defaults->set("debugLogging", true);
    ::setenv("CORVEL_DEBUG", "1", 1);
    clog("child: n=2");
    return capture.lines().size() == 2 ? 0 : 1;
}

[[maybe_unused]] const bool childDone = [] {
    if (const char* mode = std::getenv("VELMARIN_LOG_CHILD")) ::_exit(runAsChild(mode));
    return false;
}();

} // namespace

TEST(Clog, SwitchedOnByEitherSwitchWritesTheSupportFolderFile) {
    for (std::string mode : {"env", "defaults"}) {
        TempDir dir;
        ASSERT_EQ(runChild(mode, dir / "support"), 0) << mode;
        EXPECT_EQ(readText(dir / "support" / "velmarin.log"),
                  "[Velmarin] child: n=1\n[Velmarin] child: n=2\n")
            << mode;
        EXPECT_EQ(modeOf(dir / "support"), 0700u) << mode;
    }
    TempDir dir;
    ASSERT_EQ(runChild("off", dir / "support"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "support"))
        << "off for the whole process, even after switching on";
}

TEST(Clog, AStandardStoreThatLogsWhileLoadingDoesNotBlockTheFirstLine) {
    TempDir dir;
    EXPECT_EQ(runChild("corruptDefaults", dir.path()), 0);
}

// A failed save logs while the change is under way; that line must not wait for the store's
// own lock (the child is ended by its alarm if it does).
TEST(Clog, AStandardStoreThatCannotSaveDoesNotDeadlockItsFirstLine) {
    TempDir dir;
    EXPECT_EQ(runChild("failedSave", dir.path()), 0);
}
