// Points HOME and the XDG folders of a test program at a private temporary folder and installs an
// in-memory standard defaults store, so no test can touch the real home or turn on the debug log.
// Register it once per test program:
//   ::testing::AddGlobalTestEnvironment(new corvel::testsupport::IsolatedHome("velmarin-home"));
#pragma once

#include "Support/Defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace corvel::testsupport {

class IsolatedHome : public ::testing::Environment {
  public:
    // `prefix` names the temporary folder, which ends in a unique suffix.
    explicit IsolatedHome(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::unsetenv("CORVEL_DEBUG");
        setStandardDefaults(std::make_shared<MemoryDefaults>());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

  private:
    std::string prefix_;
    std::filesystem::path home_;
};

} // namespace corvel::testsupport
