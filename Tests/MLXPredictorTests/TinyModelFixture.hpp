// One tiny random-weight model, written to a temporary folder and loaded once per test binary.
#pragma once

#include "LanguageModel/LanguageModel.hpp"

#include <filesystem>
#include <memory>

namespace corvel::testing {

struct TinyModel {
    std::filesystem::path folder;
    std::shared_ptr<lm::LanguageModel> model;
};

// Built on first use; shared by every test in the binary (the model is only read, and each test
// makes its own caches).
TinyModel& tinyModel();

} // namespace corvel::testing
