// The settings window's tabs in sidebar order, and where the window opens.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

enum class SettingsTab { general, apps, contextAwareness, performance, model, snippets, advanced };

inline constexpr std::array<SettingsTab, 7> allSettingsTabs{
    SettingsTab::general, SettingsTab::apps,     SettingsTab::contextAwareness, SettingsTab::performance,
    SettingsTab::model,   SettingsTab::snippets, SettingsTab::advanced};

std::string_view title(SettingsTab tab);
// The freedesktop icon-theme name shown beside the title in the sidebar.
std::string_view iconName(SettingsTab tab);
// The tab whose title equals `name` ignoring letter case; nothing otherwise.
std::optional<SettingsTab> settingsTabNamed(std::string_view name);

struct SettingsFocus {
    enum class Kind { none, app, languages };
    Kind kind = Kind::none;
    std::optional<std::string> bundleID; // app only
    std::optional<std::string> name;     // app only

    static SettingsFocus none() { return {}; }
    static SettingsFocus languages() { return {Kind::languages, std::nullopt, std::nullopt}; }
    static SettingsFocus app(std::optional<std::string> bundleID, std::optional<std::string> name) {
        return {Kind::app, std::move(bundleID), std::move(name)};
    }
};

} // namespace corvel
