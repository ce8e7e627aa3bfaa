// The shortcut recorder's accept and refuse table, and the desktop-entry reader behind the app
// picker.
#include "Settings/DesktopApps.hpp"
#include "Settings/ShortcutRecorderRules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;
using Outcome = ShortcutRecorderRules::Outcome;

TEST(ShortcutRecorderRulesTest, AcceptAndRefuseTable) {
    constexpr uint64_t capsLock = 0x10000, function = 0x800000;
    const KeyBinding other(5, KeyBinding::control | KeyBinding::shift);
    struct Case {
        const char* what;
        uint16_t key;
        uint64_t flags;
        Outcome outcome;
        std::optional<KeyBinding> binding;
    };
    const Case cases[] = {
        {"Escape cancels", 53, 0, Outcome::cancel, std::nullopt},
        {"Command-Escape cancels", 53, KeyBinding::command, Outcome::cancel, std::nullopt},
        {"plain A", 0, 0, Outcome::refuse, std::nullopt},
        {"Shift alone", 0, KeyBinding::shift, Outcome::refuse, std::nullopt},
        {"Control-A with Caps Lock", 0, KeyBinding::control | capsLock, Outcome::accept,
         KeyBinding(0, KeyBinding::control)},
        {"Alt-Space", 49, KeyBinding::option, Outcome::accept, KeyBinding(49, KeyBinding::option)},
        {"Super-Shift-Return", 36, KeyBinding::command | KeyBinding::shift, Outcome::accept,
         KeyBinding(36, KeyBinding::command | KeyBinding::shift)},
        {"Control-F5", 96, KeyBinding::control | function, Outcome::refuse, std::nullopt},
        {"Control-Left", 123, KeyBinding::control, Outcome::refuse, std::nullopt},
        {"the other action's shortcut", 5, KeyBinding::control | KeyBinding::shift, Outcome::refuse,
         std::nullopt},
        {"Control-G (differs from the other)", 5, KeyBinding::control, Outcome::accept,
         KeyBinding(5, KeyBinding::control)},
        {"unnamed key", 0xFFFF, KeyBinding::control, Outcome::refuse, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = ShortcutRecorderRules::keyDown(c.key, c.flags, other);
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(result.binding, c.binding) << c.what;
    }
    EXPECT_EQ(ShortcutRecorderRules::title(KeyBinding(5, KeyBinding::control), true), "Press keys\u2026");
    EXPECT_EQ(ShortcutRecorderRules::title(KeyBinding(5, KeyBinding::control | KeyBinding::shift), false),
              "Ctrl+Shift+G");
    EXPECT_EQ(ShortcutRecorderRules::virtualKeyForX11Keycode(38), 0);             // A
    EXPECT_EQ(ShortcutRecorderRules::virtualKeyForX11Keycode(9), 53);             // Escape
    EXPECT_EQ(ShortcutRecorderRules::virtualKeyForX11Keycode(113), std::nullopt); // Left
}

TEST(DesktopAppsTest, ReadsOnlyTheNeededKeysOfTheEntryGroup) {
    auto app = DesktopApps::parse(
        "# comment\n[Desktop Entry]\nType=Application\nName=Text Editor\nName[de]=Texteditor\n"
        "Icon=org.gnome.TextEditor\nExec=rm -rf ~\n[Desktop Action new]\nName=New Window\n",
        "org.gnome.TextEditor");
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (DesktopApp{"org.gnome.TextEditor", "Text Editor", std::string("org.gnome.TextEditor")}));

    const std::pair<const char*, const char*> refused[] = {
        {"no group", "Type=Application\nName=X\n"},
        {"a link entry", "[Desktop Entry]\nType=Link\nName=X\n"},
        {"hidden", "[Desktop Entry]\nType=Application\nName=X\nNoDisplay=true\n"},
        {"deleted", "[Desktop Entry]\nType=Application\nName=X\nHidden=true\n"},
        {"no name", "[Desktop Entry]\nType=Application\n"},
        {"control characters", "[Desktop Entry]\nType=Application\nName=A\\nB\n"},
        {"invalid UTF-8", "[Desktop Entry]\nType=Application\nName=\xff\xfe\n"},
    };
    for (auto [what, text] : refused)
        EXPECT_FALSE(DesktopApps::parse(text, "id")) << what;
    std::string huge =
        "[Desktop Entry]\nType=Application\nName=X\n" + std::string(DesktopApps::maxFileBytes, '#');
    EXPECT_FALSE(DesktopApps::parse(huge, "id"));
    auto markup = DesktopApps::parse("[Desktop Entry]\nType=Application\nName=<b>Bold</b>\\sApp\n", "x");
    ASSERT_TRUE(markup);
    EXPECT_EQ(markup->name, "<b>Bold</b> App") << "kept as text; the views show it as plain text";
}

TEST(DesktopAppsTest, InstalledAppsFromSeveralFolders) {
    fs::path root = fs::temp_directory_path() / ("desktop-apps-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "user" / "kde");
    fs::create_directories(root / "system");
    auto write = [](const fs::path& file, const std::string& name) {
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << name << "\n";
    };
    write(root / "user" / "org.example.Writer.desktop", "User Writer");
    write(root / "system" / "org.example.Writer.desktop", "System Writer");
    write(root / "user" / "kde" / "kate.desktop", "Kate");
    write(root / "system" / "zed.desktop", "Alpha");
    write(root / "system" / "gedit.desktop", "gedit");
    write(root / "system" / "vim.desktop", "Vim");
    std::ofstream(root / "system" / "big.desktop") << "[Desktop Entry]\nType=Application\nName=Big\n"
                                                   << std::string(DesktopApps::maxFileBytes, '#');
    std::ofstream(root / "system" / "notes.txt") << "[Desktop Entry]\nType=Application\nName=Not an entry\n";
    auto apps = DesktopApps::installed({root / "user", root / "system", root / "missing"});
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& a : apps)
        seen.emplace_back(a.id, a.name);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"zed", "Alpha"},
                        {"gedit", "gedit"},
                        {"kde-kate", "Kate"},
                        {"org.example.Writer", "User Writer"},
                        {"vim", "Vim"}}))
        << "in the order a person reads, whatever the case";
    fs::remove_all(root);
}
