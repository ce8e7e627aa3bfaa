// Temporary folders under the system temp directory, removed with everything in them; the
// resident size of a mapping.
#include "TinyModel.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace corvel::lm::testing {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lmtest-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TinyModel::TinyModel(TinyModelOptions options) : options_(std::move(options)) { writeTinyModel(temp_.path(), options_); }

std::unique_ptr<LanguageModel> TinyModel::load(std::size_t threads) const {
    LoadOptions options;
    options.threadCount = threads;
    return loadModel(temp_.path(), options);
}

namespace {

// The Rss of the first mapping in /proc/self/smaps for which `matches(start, end, pathname)` holds.
long residentKilobytesWhere(const std::function<bool(std::uintptr_t, std::uintptr_t, const std::string&)>& matches) {
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        // A mapping's first line: "start-end perms offset dev inode [pathname]"; the lines of its
        // fields start with a name and a colon.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 && line.find(':') > line.find(' ')) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode >> std::ws;
            std::getline(fields, path);
            inside = matches(start, end, path);
            continue;
        }
        long kilobytes = 0;
        if (inside && std::sscanf(line.c_str(), "Rss: %ld kB", &kilobytes) == 1) return kilobytes;
    }
    return -1;
}

} // namespace

long residentKilobytes(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return residentKilobytesWhere([&](std::uintptr_t start, std::uintptr_t end, const std::string&) {
        return start <= at && at < end;
    });
}

long residentKilobytes(const std::filesystem::path& file) {
    const std::string wanted = std::filesystem::canonical(file).string();
    return residentKilobytesWhere([&](std::uintptr_t, std::uintptr_t, const std::string& path) { return path == wanted; });
}

} // namespace corvel::lm::testing
