// One running copy per user and display: the lock in a private runtime folder, the hand-over of a
// second start over the socket beside it, and the folders it refuses to use.
#include "PlatformLinux/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;
using Claim = SingleInstance::Claim;

namespace {
struct RuntimeDir {
    fs::path path = fs::temp_directory_path() / ("single-instance-" + std::to_string(::getpid()));
    RuntimeDir() {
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
        bool relative = false;
    };
    const std::vector<Case> cases = {
        {"runtime folder readable by others", [](const fs::path& r) { ::chmod(r.c_str(), 0755); }},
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
        {"no runtime folder given", [](const fs::path&) {}, true},
    };
    for (const auto& c : cases) {
        RuntimeDir dir;
        c.prepare(dir.path);
        SingleInstance instance(c.relative ? fs::path() : dir.path, ":7");
        EXPECT_EQ(instance.claim(), Claim::unavailable) << c.name;
        EXPECT_FALSE(instance.problem().empty()) << c.name;
        EXPECT_LT(instance.listeningSocket(), 0) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "target")) << c.name << ": a link was followed";
    }
}
