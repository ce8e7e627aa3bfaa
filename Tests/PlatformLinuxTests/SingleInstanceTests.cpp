// One running copy per user and display: the lock in a private runtime folder, the hand-over of a
// second start over the socket beside it, and the folders it refuses to use.
#include "PlatformLinux/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;
using Claim = SingleInstance::Claim;

namespace {
struct RuntimeDir {
    fs::path path;
    explicit RuntimeDir(const std::string& name = "runtime")
        : path(fs::temp_directory_path() / ("single-instance-" + std::to_string(::getpid()) + "-" + name)) {
        fs::remove_all(path);
        fs::create_directories(path);
        ::chmod(path.c_str(), 0700);
    }
    ~RuntimeDir() { fs::remove_all(path); }
};

// Waits for one request on the running copy while `send` runs on another thread.
std::optional<std::string> serveOne(SingleInstance& running, std::future<bool>& sent) {
    std::optional<std::string> request;
    for (int i = 0; i < 300 && !request; ++i) {
        request = running.takeRequest();
        if (!request) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sent.wait_for(std::chrono::seconds(5));
    return request;
}
} // namespace

TEST(SingleInstance, ASecondStartOnTheSameDisplayFindsTheFirstAndHandsOver) {
    RuntimeDir dir;
    auto first = std::make_unique<SingleInstance>(dir.path, ":7");
    ASSERT_EQ(first->claim(), Claim::acquired) << first->problem();
    ASSERT_GE(first->listeningSocket(), 0) << first->problem();
    struct stat st {};
    ASSERT_EQ(::lstat(first->folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SingleInstance second(dir.path, ":7");
    EXPECT_EQ(second.claim(), Claim::heldByAnother);
    SingleInstance sameScreen(dir.path, ":7.0");
    EXPECT_EQ(sameScreen.claim(), Claim::heldByAnother) << "the same display named with its screen";
    SingleInstance otherDisplay(dir.path, ":8");
    EXPECT_EQ(otherDisplay.claim(), Claim::acquired) << "another display has a copy of its own";

    std::future<bool> sent = std::async(std::launch::async, [&] { return second.sendToRunningCopy("open-settings", 3); });
    EXPECT_EQ(serveOne(*first, sent), "open-settings");
    EXPECT_TRUE(sent.get()) << "the running copy's answer did not arrive";

    // The running copy answers with what it did (the window it brought forward), one line only.
    std::future<std::optional<std::string>> asked =
        std::async(std::launch::async, [&] { return second.askRunningCopy("open-settings", 3); });
    std::optional<std::string> request;
    for (int i = 0; i < 300 && !request; ++i) {
        request = first->takeRequest([](const std::string& r) { return r == "open-settings" ? "setup\nextra" : "?"; });
        if (!request) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(request, "open-settings");
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::optional<std::string>("setup"));

    // The first copy ends: the next start is the running copy, its socket made anew.
    first.reset();
    EXPECT_FALSE(fs::exists(dir.path / "velmarin" / "instance-_7.sock"));
    SingleInstance third(dir.path, ":7");
    EXPECT_EQ(third.claim(), Claim::acquired);
    // A copy that does not answer: the sender gives up after its time.
    SingleInstance fourth(dir.path, ":7");
    EXPECT_EQ(fourth.claim(), Claim::heldByAnother);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(fourth.sendToRunningCopy("open-settings", 0.3));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(SingleInstance, RefusesFoldersOthersCouldReachOrRedirect) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& runtime)> prepare;
    };
    const std::vector<Case> cases = {
        {"lock folder writable by the group",
         [](const fs::path& r) {
             fs::create_directory(r / "velmarin");
             ::chmod((r / "velmarin").c_str(), 0770);
         }},
        {"lock folder is a symbolic link",
         [](const fs::path& r) {
             fs::create_directory(r / "elsewhere");
             ::chmod((r / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(r / "elsewhere", r / "velmarin");
         }},
        {"lock file is a symbolic link",
         [](const fs::path& r) {
             fs::create_directory(r / "velmarin");
             ::chmod((r / "velmarin").c_str(), 0700);
             fs::create_symlink(r / "target", r / "velmarin" / "instance-_7.lock");
         }},
    };
    for (const auto& c : cases) {
        RuntimeDir dir;
        RuntimeDir fallback("fallback");
        c.prepare(dir.path);
        SingleInstance instance(dir.path, ":7", fallback.path);
        EXPECT_EQ(instance.claim(), Claim::unavailable) << c.name;
        EXPECT_FALSE(instance.problem().empty()) << c.name;
        EXPECT_LT(instance.listeningSocket(), 0) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "target")) << c.name << ": a link was followed";
        EXPECT_TRUE(fs::is_empty(fallback.path)) << c.name << ": a refused lock folder is not stepped around";
    }
}

// Without a runtime folder of the user's own, two starts still find each other: the lock goes
// into a private folder of the user's in the fallback folder, which is refused when it is a link,
// another user's or open to others.
TEST(SingleInstance, WithoutARuntimeFolderTheLockIsInAPrivateFolderOfTheUsers) {
    RuntimeDir fallback("fallback");
    RuntimeDir other("other");
    ::chmod(other.path.c_str(), 0755);
    const fs::path lockFolder = fallback.path / ("velmarin-" + std::to_string(::geteuid()));
    for (const fs::path& runtime : {fs::path(), fs::path("relative"), other.path}) {
        SingleInstance first(runtime, ":7", fallback.path);
        ASSERT_EQ(first.claim(), Claim::acquired) << runtime << ": " << first.problem();
        EXPECT_GE(first.listeningSocket(), 0) << first.problem();
        EXPECT_EQ(first.folder(), lockFolder);
        struct stat st {};
        ASSERT_EQ(::lstat(lockFolder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The second start is told of the first whatever runtime folder it was given.
        SingleInstance second(fs::path(), ":7", fallback.path);
        EXPECT_EQ(second.claim(), Claim::heldByAnother) << runtime;
        std::future<bool> sent =
            std::async(std::launch::async, [&] { return second.sendToRunningCopy("open-settings", 3); });
        EXPECT_EQ(serveOne(first, sent), "open-settings") << runtime;
        EXPECT_TRUE(sent.get());
    }
    EXPECT_EQ(fs::directory_iterator(lockFolder) == fs::directory_iterator(), false) << "the lock file stays";

    // A runtime folder that is named but missing is made, private, as the toolkit would make it
    // later: the next start finds the lock there too.
    {
        const fs::path missing = other.path / "missing" / "run";
        SingleInstance first(missing, ":9", fallback.path);
        ASSERT_EQ(first.claim(), Claim::acquired) << first.problem();
        EXPECT_EQ(first.folder(), missing / "velmarin");
        struct stat st {};
        ASSERT_EQ(::lstat(missing.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        SingleInstance second(missing, ":9", fallback.path);
        EXPECT_EQ(second.claim(), Claim::heldByAnother);
    }

    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"open to others", [&] { ::chmod(lockFolder.c_str(), 0755); }},
        {"writable by the group", [&] { ::chmod(lockFolder.c_str(), 0770); }},
        {"a symbolic link",
         [&] {
             fs::remove_all(lockFolder);
             fs::create_directory_symlink(other.path, lockFolder);
         }},
        {"a file", [&] {
             fs::remove_all(lockFolder);
             std::ofstream(lockFolder) << "x";
         }},
        // Another user's folder: only root can make one here, so a test run as root shows it.
        {"another user's", [&] {
             fs::remove_all(lockFolder);
             fs::create_directory(lockFolder);
             ::chmod(lockFolder.c_str(), 0700);
             if (::geteuid() == 0 && ::chown(lockFolder.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(lockFolder);
        fs::create_directory(lockFolder);
        ::chmod(lockFolder.c_str(), 0700);
        c.prepare();
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
        SingleInstance instance(fs::path(), ":7", fallback.path);
        EXPECT_EQ(instance.claim(), Claim::unavailable) << c.name;
        EXPECT_NE(instance.problem().find(lockFolder.string()), std::string::npos) << c.name << ": " << instance.problem();
        EXPECT_LT(instance.listeningSocket(), 0) << c.name;
        EXPECT_FALSE(fs::exists(other.path / "instance-_7.lock")) << c.name << ": a link was followed";
    }
    fs::remove_all(lockFolder);
}
