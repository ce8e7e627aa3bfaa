// The opt-in spike capture: once per app label, four log lines without on-screen text, one
// record to the spike file; the file's format, permissions, symlink refusal and size limit; and
// the process-wide switch staying off by default.
#include "AccessibilityKit/SurroundingContextSpike.hpp"
#include "IsolatedHome.hpp"
#include "Platform/SimulatedConversations.hpp"
#include "Support/CorvelPaths.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvel;
using namespace corvel::SimulatedConversations;
namespace fs = std::filesystem;

namespace {

// This test program never touches the real home, defaults or support folder.
[[maybe_unused]] ::testing::Environment* const isolatedHome =
    ::testing::AddGlobalTestEnvironment(new corvel::testsupport::IsolatedHome("velmarin-ak-home"));

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velmarin-spike-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

struct Spike : ::testing::Test {
    SimulatedDesktop desktop;
    AccessibilityContext reader{desktop};
    LogCapture logs;
    std::vector<std::string> records;
    bool enabled = true;
    std::set<std::string> loggedOnce;
    std::unique_ptr<SurroundingContextSpikeCapture> spike;

    void SetUp() override {
        AX::resetFocusState();
        spike = std::make_unique<SurroundingContextSpikeCapture>(
            desktop, reader,
            SurroundingContextSpikeCapture::Hooks{[this] { return enabled; },
                                                  [this](std::string_view r) { records.emplace_back(r); }});
    }
    void TearDown() override { AX::resetFocusState(); }
};

} // namespace

TEST_F(Spike, OffMeansNothingAtAll) {
    addChatWindow(desktop);
    enabled = false;
    const int64_t reads = desktop.totalReads();
    spike->capture("org.example.Chat", loggedOnce);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(loggedOnce.empty());
    EXPECT_EQ(desktop.totalReads(), reads) << "nothing is measured";
}

TEST_F(Spike, OnceEachAppLogsMeasurementsAndRecordsTheReport) {
    ChatWindow chat = addChatWindow(desktop);
    spike->capture("org.example.Chat", loggedOnce);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(
        startsWith(lines[0], "contextFingerprint: app=org.example.Chat ms(cold/warm/warm)=0.0/0.0/0.0"))
        << lines[0];
    EXPECT_TRUE(
        startsWith(lines[1], "contextSpike: app=org.example.Chat window=true focusedRole=AXTextArea"));
    EXPECT_TRUE(
        startsWith(lines[2], "contextAncestors: app=org.example.Chat ancestors (0=focused \u2192 up)"));
    const auto fp = AccessibilityContext::focusFingerprint(desktop);
    ASSERT_TRUE(fp);
    const std::string hash = SurroundingContextSpikeCapture::fingerprintHash(*fp);
    EXPECT_EQ(hash.size(), 9u);
    const auto context = AccessibilityContext::collectCurrentContext(desktop, 1500);
    ASSERT_TRUE(context);
    EXPECT_EQ(lines[3], "contextM1: app=org.example.Chat container=AXGroup isFocused=false nodes=30 chars=" +
                            std::to_string(text::graphemeCount(*context)) + " elapsed=0.0ms fp=" + hash);
    // The log carries no on-screen text: neither the messages nor the fingerprint's text.
    for (const auto& line : lines)
        for (const auto& message : chat.messageTexts)
            EXPECT_EQ(line.find(message), std::string::npos) << line;
    EXPECT_EQ(loggedOnce, (std::set<std::string>{"contextSpike:org.example.Chat"}));

    ASSERT_EQ(records.size(), 1u);
    const std::string& r = records[0];
    const std::string ancestors = reader.ancestorContainerReport().summary();
    const std::string m1 =
        "container=AXGroup isFocused=false nodes=30 chars=" + std::to_string(text::graphemeCount(*context)) +
        " elapsed=0.0ms fp=\u201C" + text::prefixGraphemes(*fp, 60) + "\u2026\u201D";
    auto raw = reader.surroundingContextRawBlocks(1500);
    const std::string expected =
        "=== app=org.example.Chat ===\n" + ancestors + "\n\n--- M1 collect (" + m1 + ") ---\n" + *context +
        "\n\n--- container raw blocks (" + std::to_string(raw.size()) + ", [F]=inside compose) ---\n" +
        text::join(raw, "\n") + "\n\n--- M0 raw blocks ---\n" + reader.surroundingContextReport().textDump();
    EXPECT_EQ(r, expected);

    // Again in the same app: nothing. Another app, and a field without an identifier: captured.
    spike->capture("org.example.Chat", loggedOnce);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(logs.lines().size(), 4u);
    addMailReply(desktop);
    spike->capture("org.example.Mail", loggedOnce);
    spike->capture("?", loggedOnce);
    spike->capture("?", loggedOnce);
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(logs.lines().size(), 12u);
    EXPECT_TRUE(loggedOnce.count("contextSpike:?"));
}

TEST_F(Spike, AWalkWithoutContextWritesMinusOneAndNil) {
    auto app = desktop.addApp(7, "org.example.Empty");
    auto window = desktop.addWindow(app, {0, 0, 400, 300});
    desktop.focus(desktop.addTextField(window, {}));
    spike->capture("org.example.Empty", loggedOnce);
    ASSERT_EQ(records.size(), 1u);
    // A fingerprint shorter than 60 characters is shown whole, still followed by the ellipsis.
    EXPECT_NE(
        records[0].find(" chars=-1 elapsed=0.0ms fp=\u201C7|100,100,400x40|\u2026\u201D) ---\n<nil>\n\n"),
        std::string::npos)
        << records[0];
    EXPECT_NE(logs.lines().back().find(" chars=-1 "), std::string::npos);
}

TEST_F(Spike, ControlCharactersInTheAppLabelStayOutOfTheLog) {
    addChatWindow(desktop);
    spike->capture("evil\napp", loggedOnce);
    for (const auto& line : logs.lines())
        EXPECT_TRUE(startsWith(text::split(line, '\n')[0], "context")) << line;
    EXPECT_NE(logs.lines()[0].find("app=evil?app"), std::string::npos);
}

TEST(SpikeFile, RecordsAreTimestampedAndTheFileIsOwnerOnly) {
    TempDir dir;
    const fs::path file = dir.path / "nested" / "surrounding-context-spike.log";
    ManualClock clock(0, std::chrono::system_clock::from_time_t(1736936430)); // 2025-01-15T10:20:30Z
    {
        SpikeFile spike(file, clock);
        ASSERT_TRUE(spike.hasHandle());
        spike.append("=== app=a ===\nbody");
        clock.advance(61);
        spike.append("second");
    }
    EXPECT_EQ(readAll(file),
              "[2025-01-15T10:20:30Z]\n=== app=a ===\nbody\n\n[2025-01-15T10:21:31Z]\nsecond\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file left with wider permissions is narrowed when opened.
    ::chmod(file.c_str(), 0644);
    SpikeFile again(file, clock);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SpikeFile, NothingIsWrittenThroughALinkOrIntoAFifo) {
    TempDir dir;
    const fs::path target = dir.path / "target.txt";
    { std::ofstream(target) << "keep"; }
    const fs::path link = dir.path / "surrounding-context-spike.log";
    fs::create_symlink(target, link);
    SpikeFile linked(link);
    EXPECT_FALSE(linked.hasHandle());
    linked.append("leak");
    EXPECT_EQ(readAll(target), "keep");

    const fs::path fifo = dir.path / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SpikeFile piped(fifo); // must not block without a reader
    EXPECT_FALSE(piped.hasHandle());

    // A second name of another file: conversation text must not land in it, nor its mode change.
    const fs::path shared = dir.path / "shared-notes.txt";
    { std::ofstream(shared) << "keep"; }
    fs::permissions(shared, fs::perms(0644));
    const fs::path hardLink = dir.path / "spike-hard.log";
    fs::create_hard_link(shared, hardLink);
    SpikeFile linkedHard(hardLink);
    EXPECT_FALSE(linkedHard.hasHandle());
    linkedHard.append("leak");
    EXPECT_EQ(readAll(shared), "keep");
    EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms(0644));
}

TEST(SpikeFile, PastTheLimitTheFileStartsOver) {
    TempDir dir;
    const fs::path file = dir.path / "spike.log";
    SpikeFile spike(file);
    spike.append(std::string(SpikeFile::sizeLimitBytes / 2, 'x'));
    EXPECT_GT(fs::file_size(file), SpikeFile::sizeLimitBytes / 2);
    spike.append(std::string(SpikeFile::sizeLimitBytes / 2, 'y')); // crosses the limit: lost with the rest
    EXPECT_EQ(fs::file_size(file), 0u);
    spike.append("next");
    const std::string after = readAll(file);
    EXPECT_EQ(after.front(), '[');
    EXPECT_TRUE(after.ends_with("]\nnext\n\n"));
}

TEST(SurroundingContextSpikeSwitch, OffByDefaultAndFixedForTheProcess) {
    TempDir dir;
    CorvelPaths::overrideSupportDirectory(dir.path);
    auto defaults = std::make_shared<MemoryDefaults>();
    setStandardDefaults(defaults);
    EXPECT_FALSE(SurroundingContextSpike::isEnabled());
    SurroundingContextSpike::record("text");
    EXPECT_FALSE(fs::exists(CorvelPaths::surroundingContextSpikeFile()));

    // Switching it on while running takes effect only at the next launch.
    defaults->set(std::string(SurroundingContextSpike::defaultsKey), true);
    EXPECT_FALSE(SurroundingContextSpike::isEnabled());
    SurroundingContextSpike::record("text");
    EXPECT_FALSE(fs::exists(CorvelPaths::surroundingContextSpikeFile()));
    EXPECT_TRUE(fs::is_empty(dir.path));

    // The capture with the process-wide hooks does nothing either.
    SimulatedDesktop desktop;
    AccessibilityContext reader(desktop);
    addChatWindow(desktop);
    LogCapture logs;
    std::set<std::string> once;
    SurroundingContextSpikeCapture(desktop, reader).capture("org.example.Chat", once);
    EXPECT_TRUE(once.empty());
    EXPECT_TRUE(logs.lines().empty());
    CorvelPaths::overrideSupportDirectory(std::nullopt);
    setStandardDefaults(std::make_shared<MemoryDefaults>());
}
