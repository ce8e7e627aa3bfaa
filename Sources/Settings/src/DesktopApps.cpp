// Reads the few keys of desktop entries that the app picker shows; nothing else of a file is used.
#include "Settings/DesktopApps.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

namespace corvel::DesktopApps {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool hasControlCharacters(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The value escapes of the desktop-entry format that matter for a name.
std::string unescape(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            switch (n) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += n;
                break;
            }
        } else {
            out += v[i];
        }
    }
    return out;
}

} // namespace

std::optional<DesktopApp> parse(std::string_view contents, std::string id) {
    if (contents.size() > maxFileBytes || id.empty()) return std::nullopt;
    bool inEntry = false, seenEntry = false;
    std::map<std::string, std::string, std::less<>> keys;
    size_t pos = 0;
    while (pos <= contents.size()) {
        size_t end = contents.find('\n', pos);
        if (end == std::string_view::npos) end = contents.size();
        std::string_view line = trim(contents.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (seenEntry && inEntry) break; // the group ends at the next header
            inEntry = line == "[Desktop Entry]";
            seenEntry = seenEntry || inEntry;
            continue;
        }
        if (!inEntry) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        if (key != "Type" && key != "Name" && key != "Icon" && key != "NoDisplay" && key != "Hidden")
            continue;
        if (!keys.count(key)) keys.emplace(std::string(key), std::string(trim(line.substr(eq + 1))));
    }
    if (!seenEntry) return std::nullopt;
    auto value = [&](std::string_view key) -> std::optional<std::string> {
        auto it = keys.find(key);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    };
    if (value("Type") != "Application") return std::nullopt;
    if (value("NoDisplay") == "true" || value("Hidden") == "true") return std::nullopt;
    auto rawName = value("Name");
    if (!rawName) return std::nullopt;
    std::string name = unescape(*rawName);
    if (name.empty() || name.size() > maxNameBytes || hasControlCharacters(name) || !text::isValidUtf8(name))
        return std::nullopt;
    DesktopApp app{std::move(id), std::move(name), std::nullopt};
    if (auto icon = value("Icon")) {
        std::string i = unescape(*icon);
        if (!i.empty() && i.size() <= 4096 && !hasControlCharacters(i) && text::isValidUtf8(i)) app.icon = i;
    }
    return app;
}

std::optional<DesktopApp> load(const std::filesystem::path& file, std::string id) {
    std::string contents;
    try {
        contents = readFile(file, maxFileBytes);
    } catch (const FileError&) {
        return std::nullopt; // missing, not a regular file, or larger than any entry
    }
    return parse(contents, std::move(id));
}

std::vector<std::filesystem::path> applicationDirectories() {
    std::vector<std::filesystem::path> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome == '/')
        dirs.emplace_back(std::filesystem::path(dataHome) / "applications");
    else if (home && *home == '/')
        dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    std::string dataDirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= dataDirs.size()) {
        size_t end = dataDirs.find(':', start);
        if (end == std::string::npos) end = dataDirs.size();
        std::string dir = dataDirs.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/')
            dirs.emplace_back(std::filesystem::path(dir) / "applications");
        start = end + 1;
    }
    return dirs;
}

std::vector<DesktopApp> installed(const std::vector<std::filesystem::path>& directories) {
    std::map<std::string, DesktopApp> byId;
    size_t seen = 0;
    for (const auto& dir : directories) {
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(
            dir, std::filesystem::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (auto end = std::filesystem::recursive_directory_iterator(); it != end && seen < maxEntries;
             it.increment(ec)) {
            if (ec) break;
            if (it.depth() > 3) {
                it.disable_recursion_pending();
                continue;
            }
            const auto& path = it->path();
            if (path.extension() != ".desktop") continue;
            ++seen;
            auto relative = path.lexically_relative(dir).string();
            relative.resize(relative.size() - std::string_view(".desktop").size());
            std::replace(relative.begin(), relative.end(), '/', '-');
            if (byId.count(relative)) continue;
            if (auto app = load(path, relative)) byId.emplace(relative, std::move(*app));
        }
    }
    std::vector<DesktopApp> apps;
    for (auto& [id, app] : byId)
        apps.push_back(std::move(app));
    // The order a person reads a list in: "gedit" among the g's, not after "Vim"; names that
    // differ only in case keep a fixed order.
    std::vector<std::pair<std::string, DesktopApp>> keyed;
    keyed.reserve(apps.size());
    for (auto& app : apps) keyed.emplace_back(text::folded(app.name, true, false), std::move(app));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
    });
    apps.clear();
    for (auto& [key, app] : keyed) apps.push_back(std::move(app));
    return apps;
}

} // namespace corvel::DesktopApps
