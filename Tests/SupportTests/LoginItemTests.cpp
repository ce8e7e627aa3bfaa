#include "Support/Log.hpp"
#include "Support/LoginItem.hpp"
#include "TestSupport.hpp"

using namespace corvel;
using namespace corvel::testing;

TEST(AutostartEntry, ExecArgumentIsQuotedAndEscaped) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/usr/bin/velmarin", R"("/usr/bin/velmarin")"},
        {"/opt/my apps/velmarin", R"("/opt/my apps/velmarin")"},
        // Exec quoting escapes " ` $ \ with a backslash, then the string escape doubles every
        // backslash: a literal backslash ends up as four.
        {R"(/a"b)", R"("/a\\"b")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/a$b`c", R"("/a\\$b\\`c")"},
        {"/100%/v", R"("/100%%/v")"},
        {"/a\nb", std::nullopt},
        {"/a\tb", std::nullopt},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(AutostartEntry::execArgument(path), expected) << path;
}

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoginItem::overrideEntry(
            AutostartEntry(dir / "autostart" / "velmarin.desktop", "/opt/Velmarin/velmarin"));
    }
    void TearDown() override { LoginItem::overrideEntry(std::nullopt); }
    std::filesystem::path file() const { return dir / "autostart" / "velmarin.desktop"; }
    TempDir dir;
};

TEST_F(LoginItemTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_FALSE(LoginItem::requiresApproval());
    ASSERT_TRUE(LoginItem::setEnabled(true));
    EXPECT_TRUE(LoginItem::isEnabled());
    const std::string text = readText(file());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/Velmarin/velmarin\"\n"), std::string::npos) << text;

    ASSERT_TRUE(LoginItem::setEnabled(false));
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LoginItemTest, EnablingTwiceDoesNotWriteAgain) {
    ASSERT_TRUE(LoginItem::setEnabled(true));
    auto inode = inodeOf(file());
    ASSERT_TRUE(LoginItem::setEnabled(true));
    EXPECT_EQ(inodeOf(file()), inode);
}

TEST_F(LoginItemTest, AnEntryForAnotherBinaryIsRewritten) {
    std::filesystem::create_directories(file().parent_path());
    writeText(file(), "[Desktop Entry]\nType=Application\nExec=\"/old/place/velmarin\"\n");
    EXPECT_TRUE(LoginItem::isEnabled());
    ASSERT_TRUE(LoginItem::setEnabled(true));
    EXPECT_NE(readText(file()).find("Exec=\"/opt/Velmarin/velmarin\""), std::string::npos);
}

// The switch shows on only for an entry that starts Velmarin (from here or from an earlier place);
// an entry under Velmarin's file name that starts something else, or nothing, counts as off, and
// turning the switch off leaves such a file as it is.
TEST_F(LoginItemTest, OnlyAnEntryThatStartsVelmarinCountsAsEnabled) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Exec=\"/opt/Velmarin/velmarin\"\n", true},
        {"Exec=/old/place/velmarin\n", true},
        {"Exec = \"/old place/velmarin\" --flag\n", true},
        {"Exec=velmarin\n", true},
        {"Exec=/usr/bin/firefox\n", false},
        {"Exec=\"/opt/Velmarin/velmarin-helper\"\n", false},
        {"Exec=\"/opt/Velmarin/velmarin\n", false}, // the quote never closes
        {"Exec=\n", false},
        {"Type=Application\n", false},
        {"Name=Velmarin\n[Desktop Action x]\nExec=/opt/Velmarin/velmarin\n", false},
    };
    std::filesystem::create_directories(file().parent_path());
    for (const auto& [lines, velmarins] : cases) {
        const std::string text = "[Desktop Entry]\nType=Application\n" + lines;
        writeText(file(), text);
        EXPECT_EQ(LoginItem::isEnabled(), velmarins) << lines;
        ASSERT_TRUE(LoginItem::setEnabled(false)) << lines;
        if (velmarins)
            EXPECT_FALSE(std::filesystem::exists(file())) << lines;
        else
            EXPECT_EQ(readText(file()), text) << "not Velmarin's entry: left alone\n" << lines;
    }
    writeText(file(), "");
    EXPECT_FALSE(LoginItem::isEnabled()) << "an empty file";
}

// Every path the entry can be written for reads back as the program the entry starts.
TEST(AutostartEntry, TheProgramReadsBackFromTheExecLine) {
    for (const std::string path : {"/usr/bin/velmarin", "/opt/my apps/velmarin", R"(/a"b/velmarin)",
                                   R"(/a\b/velmarin)", "/a$b`c/velmarin", "/100%/velmarin"}) {
        const auto exec = AutostartEntry::execArgument(path);
        ASSERT_TRUE(exec) << path;
        EXPECT_EQ(AutostartEntry::execProgram(*exec), path) << *exec;
        EXPECT_EQ(AutostartEntry::execProgram(*exec + " --flag %U"), path) << *exec;
    }
}

TEST_F(LoginItemTest, SwitchedOffEntriesCountAsDisabledAndAreLeftAlone) {
    std::filesystem::create_directories(file().parent_path());
    for (std::string text :
         {"[Desktop Entry]\nHidden=true\n", "[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n"}) {
        writeText(file(), text);
        EXPECT_FALSE(LoginItem::isEnabled()) << text;
        EXPECT_TRUE(LoginItem::setEnabled(false));
        EXPECT_EQ(readText(file()), text) << "disabling a disabled entry does nothing";
    }
    // A key outside the main group does not switch it off.
    writeText(file(), "[Desktop Entry]\nType=Application\nExec=velmarin\n[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(LoginItem::isEnabled());
}

TEST_F(LoginItemTest, AFailureReturnsFalseWithOneLogLine) {
    writeText(dir / "autostart", "a file where the folder should be");
    LogCapture log;
    EXPECT_FALSE(LoginItem::setEnabled(true));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("loginItem: failed to set enabled=true: ", 0), 0u) << log.lines()[0];
    EXPECT_GT(log.lines()[0].size(), std::string("loginItem: failed to set enabled=true: ").size());
}

TEST(LoginItem, APathThatCannotBeWrittenInAnExecLineFails) {
    TempDir dir;
    LoginItem::overrideEntry(AutostartEntry(dir / "velmarin.desktop", "/tmp/odd\nname"));
    LogCapture log;
    EXPECT_FALSE(LoginItem::setEnabled(true));
    EXPECT_FALSE(std::filesystem::exists(dir / "velmarin.desktop"));
    EXPECT_EQ(log.lines().size(), 1u);
    LoginItem::overrideEntry(std::nullopt);
}

TEST(LoginItem, StandardEntryFollowsXdgConfigHomeAndTheRunningBinary) {
    auto entry = AutostartEntry::standard();
    EXPECT_EQ(entry.file(),
              std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "velmarin.desktop");
    EXPECT_EQ(entry.executable(), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(LoginItem, LogLinesNameNoPathUnderTheHomeFolder) {
    // The entry lives under the (test's) home folder; neither a failure nor the settings hint
    // may write that path to the log.
    const std::filesystem::path home = std::getenv("HOME");
    const auto folder = home / "login-item-test";
    std::filesystem::create_directories(folder);
    writeText(folder / "autostart", "a file where the folder should be");
    LoginItem::overrideEntry(AutostartEntry(folder / "autostart" / "velmarin.desktop", "/opt/Velmarin/velmarin"));
    LogCapture log;
    EXPECT_FALSE(LoginItem::setEnabled(true));
    LoginItem::openSettings();
    LoginItem::overrideEntry(std::nullopt);
    ASSERT_EQ(log.lines().size(), 2u);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(home.string()), std::string::npos) << line;
        EXPECT_EQ(line.find("login-item-test"), std::string::npos) << line;
    }
    // The cause is still there.
    EXPECT_NE(log.lines()[0].find("Not a directory"), std::string::npos) << log.lines()[0];
    std::filesystem::remove_all(folder);
}
