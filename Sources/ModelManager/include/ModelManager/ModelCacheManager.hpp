// What the models folder holds: one folder per repository ("owner/name" stored as
// "owner--name"), one sub-folder per revision. A model id comes from outside (settings, the
// network), so every path built from one goes through isValidRepositoryId first.
#pragma once

#include "Support/Errors.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// A model id that cannot name a folder safely.
class InvalidModelIdError : public Error {
  public:
    explicit InvalidModelIdError(std::string_view id);
};

class ModelCacheManager {
  public:
    explicit ModelCacheManager(std::filesystem::path cacheRoot) : cacheRoot_(std::move(cacheRoot)) {}

    const std::filesystem::path& cacheRoot() const { return cacheRoot_; }

    // Exactly "owner/name": two non-empty pieces of ASCII letters, digits, ".", "_" and "-",
    // neither piece "." or "..", and a folder name ("owner--name") that fits a file name.
    static bool isValidRepositoryId(std::string_view id);
    // "owner--name" for a valid id.
    static std::optional<std::string> folderName(std::string_view id);

    // The model's folder (it need not exist); nothing for an invalid id.
    std::optional<std::filesystem::path> directory(std::string_view id) const;
    // A weight file (".safetensors", case-sensitive) lies anywhere in the model's folder.
    bool isDownloaded(std::string_view id) const;
    // The revision folder that holds a complete copy of the model, ready to load without the
    // network: "main" first, then the other revisions in name order (see missingFiles).
    std::optional<std::filesystem::path> installedRevision(std::string_view id) const;
    // What a revision folder lacks to be a complete copy, one line a person can read per file;
    // empty when complete. Complete: config.json, tokenizer.json and the weights — every shard
    // that model.safetensors.index.json lists (each a plain file name inside the folder), or
    // without an index model.safetensors — all regular files, with no download still staged.
    static std::vector<std::string> missingFiles(const std::filesystem::path& revision);
    // What the model's copy lacks, by the same rule: empty when a revision is complete (or there
    // is no copy at all); otherwise what "main" lacks, or without "main" the first revision folder.
    std::vector<std::string> missingFromCopy(std::string_view id) const;
    // Where a copy of the model placed by hand is found: the "main" revision folder.
    std::optional<std::filesystem::path> placementFolder(std::string_view id) const;
    // Logical bytes of the regular files in the model's folder; 0 when absent or invalid.
    int64_t sizeOnDisk(std::string_view id) const;
    // Ids of the model folders holding weights, sorted.
    std::vector<std::string> downloadedModelIds() const;
    // Removes the model's folder with every revision; nothing to do when it is absent. Throws
    // InvalidModelIdError for an invalid id and FileError when the removal fails.
    void remove(std::string_view id) const;

    // Sum of the logical sizes of the regular files below `folder`; symbolic links add nothing.
    static int64_t directorySize(const std::filesystem::path& folder);

  private:
    std::filesystem::path cacheRoot_;
};

} // namespace corvel
