// The keyring store against a private session bus: no bus, a bus without a Secret Service, and
// a bus with a small Secret Service (mock_secret_service.py) that keeps items in memory, or that
// is locked, has no default keyring or never answers.
#include "Keyring/LibsecretStore.hpp"

#include "Personalization/Personalizer.hpp"
#include "Support/Log.hpp"
#include "RunProgram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvel {
namespace {

namespace fs = std::filesystem;

// The bus has no service folders, so nothing on it can be activated.
constexpr const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class Keyring : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("velmarin-keyring-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        std::ofstream(folder_ / "bus.conf") << busConfig;
        const auto out = testsupport::runProgram({"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(),
                                                  "--fork", "--print-address=1", "--print-pid=1"});
        ASSERT_TRUE(out.has_value()) << "dbus-daemon did not start";
        std::istringstream lines(*out);
        std::string pid;
        std::getline(lines, address_);
        std::getline(lines, pid);
        busPid_ = static_cast<pid_t>(std::stol(pid));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (busPid_ > 0) ::kill(busPid_, SIGTERM);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Starts the Python Secret Service with `options` and waits for its "ready" line. The pid, or -1.
    static pid_t startMockService(const std::vector<std::string>& options = {}) {
        int out[2];
        if (::pipe(out) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(VELMARIN_SOURCE_DIR) + "/Tests/KeyringTests/mock_secret_service.py";
        std::vector<std::string> args{"/usr/bin/python3", script};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (rc != 0 || line != "ready") return -1;
        return pid;
    }
    static void stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    static inline fs::path folder_;
    static inline std::string address_;
    static inline pid_t busPid_ = -1;
};

TEST_F(Keyring, NoBusConfiguredIsNoKeyring) {
    const std::string runtime = (folder_ / "runtime").string();
    fs::create_directories(runtime);
    const char* previousRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = previousRuntime ? previousRuntime : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); // no "bus" socket in it
    EXPECT_FALSE(LibsecretStore::serviceAvailable());
    EXPECT_EQ(makeSystemSecretStore(), nullptr);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (previousRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Keyring, ABusWithoutASecretServiceIsNoKeyring) {
    EXPECT_FALSE(LibsecretStore::serviceAvailable());
    // The store is asked from a worker all the same (starting a service can take long); it
    // finds none and the key lasts for the run.
    auto store = makeSystemSecretStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->read(Personalizer::secretService, Personalizer::secretAccount), std::nullopt);
    EXPECT_FALSE(store->store(Personalizer::secretService, Personalizer::secretAccount, "x", std::string(32, 'k')));
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(store.get()), Personalizer::fallbackFeedbackSecret());
}

// The key as the app settles it, on a thread of its own: nothing when it takes longer than
// `seconds` (that thread is then left behind, blocked in the keyring).
std::optional<std::string> keyWithin(std::shared_ptr<SecretStore> store, double seconds) {
    struct Result {
        std::mutex lock;
        std::condition_variable done;
        std::optional<std::string> key;
    };
    auto result = std::make_shared<Result>();
    std::thread([result, store] {
        std::string key = Personalizer::loadOrCreateFeedbackSecret(store.get());
        std::lock_guard guard(result->lock);
        result->key = std::move(key);
        result->done.notify_all();
    }).detach();
    std::unique_lock wait(result->lock);
    result->done.wait_for(wait, std::chrono::duration<double>(seconds), [&] { return result->key.has_value(); });
    return result->key;
}

// A keyring that would have to ask the user (to unlock it, or to make a first keyring) cannot be
// used now: it is never asked to unlock, to make a keyring or to show a prompt, and the app goes
// on with a key for the run.
TEST_F(Keyring, AKeyringThatWouldAskTheUserIsNeverMadeToAsk) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"locked, without the item", {"--locked"}},
        {"locked, with the item in it", {"--locked", "--seed"}},
        {"no default keyring yet", {"--no-default"}},
    };
    for (const auto& c : cases) {
        const fs::path calls = folder_ / "calls.txt";
        fs::remove(calls);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--log", calls.string()});
        const pid_t service = startMockService(options);
        ASSERT_GT(service, 0) << c.name << ": the mock Secret Service did not start";
        const auto key = keyWithin(makeSystemSecretStore(), 20);
        std::ifstream in(calls);
        std::vector<std::string> asked;
        for (std::string line; std::getline(in, line);) asked.push_back(line);
        stop(service);
        EXPECT_TRUE(key.has_value()) << c.name << ": still waiting for the keyring";
        EXPECT_EQ(key, Personalizer::fallbackFeedbackSecret()) << c.name;
        for (const char* never : {"Prompt", "Unlock", "CreateCollection"})
            EXPECT_EQ(std::count(asked.begin(), asked.end(), never), 0)
                << c.name << ": " << never << " was called\n" << ::testing::PrintToString(asked);
    }
}

// A keyring that never answers holds the caller no longer than the store's budget.
TEST_F(Keyring, AKeyringThatNeverAnswersIsWaitedForOnlyBriefly) {
    const pid_t service = startMockService({"--hang"});
    ASSERT_GT(service, 0) << "the mock Secret Service did not start";
    const auto started = std::chrono::steady_clock::now();
    const auto key = keyWithin(makeSystemSecretStore(), 20);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stop(service);
    ASSERT_TRUE(key.has_value()) << "still waiting for the keyring";
    EXPECT_EQ(*key, Personalizer::fallbackFeedbackSecret());
    // The budget (2 s) and a generous margin for a loaded machine; libsecret's own call timeout
    // is 25 s.
    EXPECT_LT(waited, 10.0);
}

TEST_F(Keyring, KeyKeptInTheKeyringAndReplacedWhenDamaged) {
    LogCapture log;
    const pid_t service = startMockService();
    ASSERT_GT(service, 0) << "the mock Secret Service did not start";
    ASSERT_TRUE(LibsecretStore::serviceAvailable());
    auto store = makeSystemSecretStore();
    ASSERT_NE(store, nullptr);

    EXPECT_EQ(store->read(Personalizer::secretService, Personalizer::secretAccount), std::nullopt);
    // Bytes that are no valid text survive the trip.
    const std::string binary("\x00\xff\x10 binary\x00", 10);
    ASSERT_TRUE(store->store("com.example.other", "someone", "Other", binary)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(store->read("com.example.other", "someone"), binary);

    // A damaged item (16 bytes) is replaced by a good key, which later runs read back.
    ASSERT_TRUE(store->store(Personalizer::secretService, Personalizer::secretAccount, "damaged", std::string(16, 'x')));
    const std::string key = Personalizer::loadOrCreateFeedbackSecret(store.get());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, Personalizer::fallbackFeedbackSecret());
    EXPECT_EQ(store->read(Personalizer::secretService, Personalizer::secretAccount), key);
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(store.get()), key);
    EXPECT_EQ(store->read("com.example.other", "someone"), binary) << "other items are left alone";

    // When the service goes away, the store fails cleanly and the process key takes over.
    stop(service);
    EXPECT_FALSE(LibsecretStore::serviceAvailable());
    EXPECT_EQ(store->read(Personalizer::secretService, Personalizer::secretAccount), std::nullopt);
    EXPECT_FALSE(store->store(Personalizer::secretService, Personalizer::secretAccount, "x", key));
    EXPECT_EQ(Personalizer::loadOrCreateFeedbackSecret(store.get()), Personalizer::fallbackFeedbackSecret());
}

} // namespace
} // namespace corvel
