#include "PlatformLinux/ProcessInfo.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace corvel;
using namespace corvel::processinfo;

namespace {

TEST(ProcessInfo, ProgramOfExecLines) {
    struct Case {
        const char* exec;
        const char* program;
    };
    for (Case c :
         {Case{"mousepad %U", "mousepad"}, Case{"/usr/bin/featherpad %U", "featherpad"},
          Case{"\"/opt/My App/bin/app\" --new-window", "app"},
          Case{"env GDK_BACKEND=x11 LANG=C /usr/bin/editor %F", "editor"}, Case{"env", ""}, Case{"", ""}}) {
        EXPECT_EQ(programOfExec(c.exec), c.program) << c.exec;
    }
}

TEST(ProcessInfo, ParsesOnlyTheApplicationGroup) {
    const std::string entry = "# comment\n"
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Mousepad\n"
                              "Name[de]=Mausblock\n"
                              "Exec=mousepad %U\n"
                              "StartupWMClass=Mousepad\n"
                              "[Desktop Action window]\n"
                              "Name=New Window\n"
                              "Exec=other --new\n";
    auto parsed = parseDesktopEntry(entry, "org.xfce.mousepad");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (DesktopEntry{"org.xfce.mousepad", "Mousepad", "mousepad", "Mousepad"}));

    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Link\nName=Site\n", "x"));
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n", "x"));
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Application\nExec=noname\n", "x"));
    EXPECT_FALSE(parseDesktopEntry(std::string("[Desktop Entry]\nType=Application\nName=\xff\xfe\n"), "x"));
}

TEST(ProcessInfo, FindsTheEntryOfAProgramFromDataFolders) {
    char pattern[] = "/tmp/velmarin-entries.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::filesystem::path first = std::filesystem::path(pattern) / "first";
    const std::filesystem::path second = std::filesystem::path(pattern) / "second";
    std::filesystem::create_directories(first / "applications");
    std::filesystem::create_directories(second / "applications");
    std::ofstream(first / "applications/org.example.Editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor (local)\nExec=editor\n";
    std::ofstream(second / "applications/org.example.Editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor\n";
    std::ofstream(second / "applications/viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=launcher\nStartupWMClass=PictureViewer\n";
    std::ofstream(second / "applications/notes.txt")
        << "[Desktop Entry]\nType=Application\nName=No\nExec=editor\n";

    auto entries = loadDesktopEntries({first, second});
    ASSERT_EQ(entries.size(), 2u);
    auto editor = entryForProgram(entries, "editor");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->name, "Editor (local)"); // the earlier folder wins
    auto viewer = entryForProgram(entries, "pictureviewer");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->id, "viewer");
    EXPECT_FALSE(entryForProgram(entries, "unknown"));
    EXPECT_FALSE(entryForProgram(entries, ""));
    std::filesystem::remove_all(pattern);
}

TEST(ProcessInfo, ReadsThisProcessFromProc) {
    const int32_t self = static_cast<int32_t>(getpid());
    EXPECT_TRUE(commandName(self));
    EXPECT_EQ(executableName(self), "PlatformLinuxTests");
    EXPECT_EQ(parentProcess(self), static_cast<int32_t>(getppid()));
    auto siblings = childProcesses(static_cast<int32_t>(getppid()));
    EXPECT_NE(std::find(siblings.begin(), siblings.end(), self), siblings.end());
    EXPECT_TRUE(isRunning(self));
    EXPECT_FALSE(isRunning(0));
    EXPECT_FALSE(commandName(-4));
}

// A process stopped by a signal is told from a running or sleeping one, whatever its name holds
// (the state follows the last parenthesis of the stat line).
TEST(ProcessInfo, TellsAStoppedProcess) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, "a) b (c");
        for (;;) pause();
    }
    auto stateIs = [&](bool stopped) {
        for (int i = 0; i < 200; ++i) {
            if (isStopped(child) == stopped) return true;
            usleep(10000);
        }
        return false;
    };
    EXPECT_TRUE(stateIs(false)) << "a sleeping process read as stopped";
    kill(child, SIGSTOP);
    EXPECT_TRUE(stateIs(true)) << "a stopped process read as running";
    kill(child, SIGCONT);
    EXPECT_TRUE(stateIs(false)) << "a continued process read as stopped";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(isStopped(child));
    EXPECT_FALSE(isStopped(0));
}

} // namespace
