#include "PlatformLinux/ProcessInfo.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include "Support/Text.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

namespace corvel::processinfo {
namespace {

constexpr size_t maxEntryBytes = 64 * 1024;
constexpr size_t maxEntryFiles = 4000;
constexpr size_t maxProcBytes = 4096;

std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit) {
    try {
        return readFile(path, limit);
    } catch (const FileError&) {
        return std::nullopt; // gone, not a regular file, or larger than such a file is
    }
}

std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string procPath(int32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

} // namespace

std::string programOfExec(std::string_view exec) {
    // Split into words, honouring double quotes and backslash escapes inside them.
    std::vector<std::string> words;
    std::string current;
    bool inQuotes = false, any = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (inQuotes) {
            if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == '"') {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == '"') {
            inQuotes = true;
            any = true;
        } else if (c == ' ' || c == '\t') {
            if (any || !current.empty()) words.push_back(std::move(current));
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.empty()) words.push_back(std::move(current));
    size_t i = 0;
    if (i < words.size() && baseName(words[i]) == "env") {
        ++i;
        while (i < words.size() &&
               (words[i].find('=') != std::string::npos || text::startsWith(words[i], "-")))
            ++i;
    }
    if (i >= words.size()) return {};
    return baseName(words[i]);
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view content, std::string id) {
    DesktopEntry entry;
    entry.id = std::move(id);
    bool inGroup = false, isApplication = false, hidden = false;
    std::string exec;
    for (const std::string& rawLine : text::split(content, '\n')) {
        std::string_view line = text::trimmedView(rawLine);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = text::trimmedView(line.substr(0, eq));
        std::string_view value = text::trimmedView(line.substr(eq + 1));
        if (key == "Type")
            isApplication = value == "Application";
        else if (key == "Name")
            entry.name = std::string(value);
        else if (key == "Exec")
            exec = std::string(value);
        else if (key == "StartupWMClass")
            entry.startupWMClass = std::string(value);
        else if (key == "Hidden")
            hidden = value == "true";
    }
    if (!isApplication || hidden || entry.name.empty() || !text::isValidUtf8(entry.name)) return std::nullopt;
    entry.program = programOfExec(exec);
    return entry;
}

std::vector<std::filesystem::path> xdgDataDirs() {
    std::vector<std::filesystem::path> dirs;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home == '/') {
        dirs.emplace_back(home);
    } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
        dirs.emplace_back(std::filesystem::path(h) / ".local/share");
    }
    const char* shared = std::getenv("XDG_DATA_DIRS");
    std::string list = shared && *shared ? shared : "/usr/local/share:/usr/share";
    for (const std::string& d : text::split(list, ':'))
        if (!d.empty() && d.front() == '/') dirs.emplace_back(d);
    return dirs;
}

std::vector<DesktopEntry> loadDesktopEntries(const std::vector<std::filesystem::path>& dataDirs) {
    std::vector<DesktopEntry> out;
    std::set<std::string> seen;
    size_t files = 0;
    for (const auto& dir : dataDirs) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir / "applications", ec), end;
        for (; !ec && it != end && files < maxEntryFiles; it.increment(ec)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop") continue;
            std::error_code sizeError;
            if (!it->is_regular_file(sizeError) || it->file_size(sizeError) > maxEntryBytes) continue;
            ++files;
            std::string id = path.stem().string();
            if (seen.count(id)) continue;
            auto content = readSmallFile(path, maxEntryBytes);
            if (!content) continue;
            if (auto entry = parseDesktopEntry(*content, id)) {
                seen.insert(id);
                out.push_back(std::move(*entry));
            }
        }
    }
    return out;
}

std::optional<DesktopEntry> entryForProgram(const std::vector<DesktopEntry>& entries,
                                            std::string_view program) {
    if (program.empty()) return std::nullopt;
    for (const auto& e : entries)
        if (e.program == program) return e;
    for (const auto& e : entries)
        if (!e.startupWMClass.empty() && text::lowercased(e.startupWMClass) == text::lowercased(program))
            return e;
    for (const auto& e : entries)
        if (e.id == program || text::endsWith(e.id, "." + std::string(program))) return e;
    return std::nullopt;
}

std::optional<std::string> commandName(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto s = readSmallFile(procPath(pid, "comm"), 256);
    if (!s) return std::nullopt;
    std::string name = text::trimmed(*s);
    if (name.empty() || !text::isValidUtf8(name)) return std::nullopt;
    return name;
}

std::optional<std::string> executableName(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(procPath(pid, "exe"), ec);
    if (ec) return std::nullopt;
    std::string name = baseName(target.string());
    const std::string deleted = " (deleted)";
    if (text::endsWith(name, deleted)) name.resize(name.size() - deleted.size());
    if (name.empty() || !text::isValidUtf8(name)) return std::nullopt;
    return name;
}

std::optional<int32_t> parentProcess(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto s = readSmallFile(procPath(pid, "stat"), maxProcBytes);
    if (!s) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses: read after the last ')'.
    size_t close = s->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(s->substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
    return static_cast<int32_t>(ppid);
}

std::vector<int32_t> childProcesses(int32_t pid) {
    std::vector<int32_t> out;
    if (pid <= 0) return out;
    DIR* dir = opendir("/proc");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long candidate = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || candidate <= 0) continue;
        if (parentProcess(static_cast<int32_t>(candidate)) == pid)
            out.push_back(static_cast<int32_t>(candidate));
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool isRunning(int32_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

bool isStopped(int32_t pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // "PID (COMMAND) STATE ...": the command may hold spaces and parentheses, so the state is the
    // first field after the last closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'T' || state == 't';
}

} // namespace corvel::processinfo
