// Shared pieces of the personalization tests: a private temporary folder, a fixed feedback key,
// a clock that starts at a round date, and file helpers.
#pragma once

#include "Personalization/Personalizer.hpp"
#include "Support/Files.hpp"
#include "Support/MainQueue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace corvel::testsupport {

namespace fs = std::filesystem;

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "velmarin-pers-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// 2001-01-01 plus 800,000,000 s: dates in the file come out as whole numbers.
inline constexpr int64_t wallStartSince2001 = 800'000'000;
inline std::chrono::system_clock::time_point wallStart() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(978'307'200 + wallStartSince2001));
}

// Key bytes 0x00, 0x01, ..., 0x1f.
inline std::string fixedKey() {
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i);
    return key;
}

inline std::string readBytes(const fs::path& path) { return readFile(path); }
inline nlohmann::json readJson(const fs::path& path) { return nlohmann::json::parse(readFile(path)); }
inline void writeBytes(const fs::path& path, const std::string& bytes) { atomicWrite(path, bytes, 0600); }

inline mode_t modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A personalizer with the app's limits, the fixed key, a manual clock and, optionally, a manual
// timer for its debounced saves.
struct Harness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0, wallStart());
    ManualMainQueue timer{clock};

    std::unique_ptr<Personalizer> make(std::optional<fs::path> file,
                                       Personalizer::Config config = Personalizer::Config::standard(),
                                       Personalizer::LanguageDetector detect = {}) {
        return std::make_unique<Personalizer>(std::move(file), config, std::move(detect), fixedKey(), clock.get(),
                                              &timer);
    }
};

} // namespace corvel::testsupport
