// Launch at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/velmarin.desktop)
// that starts the running binary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvel {

// One autostart entry file and the program it starts; the LoginItem functions use the standard
// one, tests make their own.
class AutostartEntry {
public:
    AutostartEntry(std::filesystem::path file, std::filesystem::path executable)
        : file_(std::move(file)), executable_(std::move(executable)) {}
    // $XDG_CONFIG_HOME/autostart/velmarin.desktop starting /proc/self/exe's target.
    static AutostartEntry standard();

    const std::filesystem::path& file() const { return file_; }
    const std::filesystem::path& executable() const { return executable_; }

    // The entry exists, starts a program of this executable's name and is not switched off
    // (Hidden=true or X-GNOME-Autostart-enabled=false).
    bool isEnabled() const;
    // Writes or removes the entry; see LoginItem::setEnabled. Throws FileError.
    void setEnabledOrThrow(bool enabled) const;
    // The file's text for this executable. Throws FileError when the path can't be written in
    // an Exec line (control characters).
    std::string contents() const;

    // The path as one Exec argument: quoted, with the desktop-entry escapes applied.
    static std::optional<std::string> execArgument(const std::string& path);
    // The program an Exec value starts (its first argument, escapes undone); nothing when the
    // value is empty or a quote does not close.
    static std::optional<std::string> execProgram(const std::string& exec);

private:
    std::filesystem::path file_;
    std::filesystem::path executable_;
};

namespace LoginItem {

// Enabling while enabled (for this binary) and disabling while not enabled do nothing and
// return true. A failure logs "loginItem: failed to set enabled=<true|false>: <reason>" and
// returns false. Never throws.
bool setEnabled(bool enabled);
bool isEnabled();
// Autostart entries need no approval.
inline bool requiresApproval() { return false; }
// There is no desktop-independent settings pane for autostart entries; logs where the entry is.
void openSettings();

// Tests and developer modes: use this entry instead of the standard one (nullopt restores it).
void overrideEntry(std::optional<AutostartEntry> entry);

} // namespace LoginItem
} // namespace corvel
