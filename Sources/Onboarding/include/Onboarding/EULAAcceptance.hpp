// The agreement record: which agreement version the user accepted, and when. A new version
// string in a build makes every earlier acceptance stale.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvel {

class Defaults;

struct EULAAcceptance {
    using Date = std::chrono::system_clock::time_point;
    static constexpr const char* currentVersion = "2026-08-18";
    static constexpr const char* versionKey = "acceptedEULAVersion";
    static constexpr const char* dateKey = "acceptedEULADate";

    Defaults* defaults = nullptr;
    std::string version = currentVersion;
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };

    std::optional<std::string> acceptedVersion() const;
    std::optional<Date> acceptedDate() const;
    bool isAccepted() const;
    void accept() const;
    void reset() const;
};

} // namespace corvel
