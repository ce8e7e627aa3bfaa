// The XDG autostart entry behind launch at login.
#include "Support/LoginItem.hpp"

#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Log.hpp"
#include "Xdg.hpp"

#include <mutex>
#include <sstream>
#include <string_view>

namespace corvel {
namespace fs = std::filesystem;

AutostartEntry AutostartEntry::standard() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return AutostartEntry(xdg::configHome() / "autostart" / "velmarin.desktop", ec ? fs::path() : exe);
}

std::optional<std::string> AutostartEntry::execArgument(const std::string& path) {
    // Exec-level quoting first (", `, $ and \ escaped inside double quotes, % doubled), then the
    // string-value escape of backslashes, since readers undo them in the opposite order.
    std::string quoted = "\"";
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> AutostartEntry::execProgram(const std::string& exec) {
    // The string-value escapes first, then the Exec quoting: the reverse of execArgument.
    std::string value;
    for (size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '\\' || i + 1 == exec.size()) {
            value.push_back(exec[i]);
            continue;
        }
        const char next = exec[++i];
        constexpr std::string_view escaped = "sntr\\", meaning = " \n\t\r\\";
        if (size_t at = escaped.find(next); at != std::string_view::npos) {
            value.push_back(meaning[at]);
        } else {
            value.push_back('\\');
            value.push_back(next);
        }
    }
    size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos) return std::nullopt;
    std::string program;
    if (value[i] == '"') {
        bool closed = false;
        for (++i; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\' && i + 1 < value.size() &&
                std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos)
                ++i;
            program.push_back(value[i]);
        }
        if (!closed) return std::nullopt;
    } else {
        program = value.substr(i, value.find_first_of(" \t", i) - i);
    }
    // A literal % is written doubled.
    std::string out;
    for (size_t k = 0; k < program.size(); ++k) {
        out.push_back(program[k]);
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string AutostartEntry::contents() const {
    if (executable_.empty())
        throw FileError("Couldn't find the program's own path for the login item", file_);
    auto exec = execArgument(executable_.string());
    if (!exec)
        throw FileError("The program's path can't be used in a login item", file_,
                        std::make_error_code(std::errc::invalid_argument));
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmarin\n"
           "Comment=Writing suggestions from a language model on this computer\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

namespace {
// Value of `key` in the [Desktop Entry] group, trimmed of the spaces around '='.
std::optional<std::string> entryValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    bool inMainGroup = false;
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || trim(line.substr(0, eq)) != key) continue;
        return trim(line.substr(eq + 1));
    }
    return std::nullopt;
}
} // namespace

bool AutostartEntry::isEnabled() const {
    std::string text;
    try {
        text = readFile(file_);
    } catch (const FileError&) {
        return false;
    }
    if (entryValue(text, "Hidden") == "true") return false;
    if (entryValue(text, "X-GNOME-Autostart-enabled") == "false") return false;
    // Only an entry that starts Velmarin is Velmarin's, wherever the binary lived when it was
    // written: a file under this name that starts another program (or none) is not.
    const auto exec = entryValue(text, "Exec");
    const auto program = exec ? execProgram(*exec) : std::nullopt;
    if (!program) return false;
    const fs::path ownName = executable_.empty() ? fs::path("velmarin") : executable_.filename();
    return fs::path(*program).filename() == ownName;
}

void AutostartEntry::setEnabledOrThrow(bool enabled) const {
    if (enabled) {
        std::string wanted = contents();
        // Already enabled for this binary: nothing to register again.
        if (isEnabled()) {
            try {
                if (readFile(file_) == wanted) return;
            } catch (const FileError&) {
            }
        }
        createDirectories(file_.parent_path(), 0700);
        atomicWrite(file_, wanted, 0644);
        return;
    }
    if (!isEnabled()) return;
    std::error_code ec;
    if (!fs::remove(file_, ec) && ec)
        throw FileError("Couldn't remove “" + file_.string() + "”: " + ec.message(), file_, ec);
}

namespace LoginItem {
namespace {
std::mutex overrideMutex;
std::optional<AutostartEntry> overridden;

AutostartEntry current() {
    std::lock_guard lock(overrideMutex);
    return overridden ? *overridden : AutostartEntry::standard();
}
} // namespace

bool setEnabled(bool enabled) {
    try {
        current().setEnabledOrThrow(enabled);
        return true;
    } catch (const std::exception& e) {
        // The description names the entry's path, which lies in the user's home folder: only
        // the cause is logged.
        std::string cause = e.what();
        if (const auto* file = dynamic_cast<const FileError*>(&e);
            file && (file->path().empty() || cause.find(file->path().string()) != std::string::npos))
            cause = file->code() ? file->code().message() : std::string("the entry could not be written");
        clog(std::string("loginItem: failed to set enabled=") + (enabled ? "true" : "false") + ": " + cause);
        return false;
    }
}

bool isEnabled() { return current().isEnabled(); }

void openSettings() {
    clog("loginItem: no system settings pane for autostart entries; the entry is " +
         current().file().filename().string() + " in the autostart folder");
}

void overrideEntry(std::optional<AutostartEntry> entry) {
    std::lock_guard lock(overrideMutex);
    overridden = std::move(entry);
}

} // namespace LoginItem
} // namespace corvel
