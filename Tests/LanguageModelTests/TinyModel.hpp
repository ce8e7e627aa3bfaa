// Test fixture helpers: a temporary folder, and a tiny random model written into one.
#pragma once

#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/TestModelWriter.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace corvel::lm::testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TinyModel {
public:
    explicit TinyModel(TinyModelOptions options);
    const std::filesystem::path& folder() const { return temp_.path(); }
    const TinyModelOptions& options() const { return options_; }
    std::unique_ptr<LanguageModel> load(std::size_t threads = 4) const;

private:
    TempFolder temp_;
    TinyModelOptions options_;
};

// The resident size (the Rss of /proc/self/smaps, in KiB) of this process's mapping that holds
// `address`, or of the one that maps `file`; -1 when there is no such mapping.
long residentKilobytes(const void* address);
long residentKilobytes(const std::filesystem::path& file);

// The supported architectures, for table-driven tests.
inline const char* const kArchitectures[] = {"llama", "qwen3", "gemma3_text", "gemma4_text"};

} // namespace corvel::lm::testing
