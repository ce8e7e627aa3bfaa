// Titles and icons of the settings tabs.
#include "Settings/SettingsTab.hpp"

namespace corvel {

std::string_view title(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return "General";
    case SettingsTab::apps:
        return "Apps";
    case SettingsTab::contextAwareness:
        return "Context awareness";
    case SettingsTab::performance:
        return "Performance";
    case SettingsTab::model:
        return "Model";
    case SettingsTab::snippets:
        return "Snippets";
    case SettingsTab::advanced:
        return "Advanced";
    }
    return "";
}

std::string_view iconName(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return "preferences-system";
    case SettingsTab::apps:
        return "applications-other";
    case SettingsTab::contextAwareness:
        return "dialog-information";
    case SettingsTab::performance:
        return "utilities-system-monitor";
    case SettingsTab::model:
        return "computer";
    case SettingsTab::snippets:
        return "accessories-text-editor";
    case SettingsTab::advanced:
        return "applications-engineering";
    }
    return "";
}

std::optional<SettingsTab> settingsTabNamed(std::string_view name) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    std::string wanted = lower(name);
    for (SettingsTab tab : allSettingsTabs)
        if (lower(title(tab)) == wanted) return tab;
    return std::nullopt;
}

} // namespace corvel
