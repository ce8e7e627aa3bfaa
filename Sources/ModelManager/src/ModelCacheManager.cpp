#include "ModelManager/ModelCacheManager.hpp"

#include "Support/Json.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace corvel {
namespace {

// Longest file name most Linux file systems accept.
constexpr size_t maxFolderNameBytes = 255;
constexpr std::string_view folderSeparator = "--";

bool isSafePiece(std::string_view piece) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    return std::all_of(piece.begin(), piece.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// The index of a sharded model is read with the loader's bounds: no real model lists more than a
// few hundred shards.
constexpr size_t maxShards = 512;
constexpr size_t maxIndexEntries = 65536;
constexpr uint64_t maxIndexBytes = 32ull << 20;
constexpr std::string_view indexName = "model.safetensors.index.json";

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string shown(std::string_view name) {
    return name.size() > 80 ? std::string(name.substr(0, 80)) + "\u2026" : std::string(name);
}

// The weight files an index lists, each once; `problem` says why the index cannot be used.
std::vector<std::string> listedShards(const fs::path& index, std::string& problem) {
    jsonutil::Json json;
    try {
        json = jsonutil::readFile(index, maxIndexBytes);
    } catch (const std::exception&) {
        problem = std::string(indexName) + " (unreadable)";
        return {};
    }
    const jsonutil::Json* map = jsonutil::getObject(json, "weight_map");
    if (!map) {
        problem = std::string(indexName) + " (has no weight_map)";
        return {};
    }
    if (map->size() > maxIndexEntries) {
        problem = std::string(indexName) + " (lists more tensors than any supported model has)";
        return {};
    }
    std::set<std::string> shards;
    for (const auto& file : *map) {
        if (!file.is_string()) {
            problem = std::string(indexName) + " (a weight_map entry is not a file name)";
            return {};
        }
        if (!isPlainFileName(file.get_ref<const std::string&>())) {
            problem = std::string(indexName) + " (names a file outside the model folder: " +
                      shown(file.get_ref<const std::string&>()) + ")";
            return {};
        }
        shards.insert(file.get<std::string>());
        if (shards.size() > maxShards) {
            problem = std::string(indexName) + " (lists more weight files than any supported model has)";
            return {};
        }
    }
    if (shards.empty()) problem = std::string(indexName) + " (lists no weight files)";
    return {shards.begin(), shards.end()};
}

} // namespace

std::vector<std::string> ModelCacheManager::missingFiles(const fs::path& folder) {
    std::vector<std::string> missing;
    std::error_code ec;
    auto need = [&](const std::string& name) {
        std::error_code statError;
        if (!fs::is_regular_file(folder / name, statError)) missing.push_back(shown(name));
    };
    need("config.json");
    need("tokenizer.json");
    if (fs::exists(fs::symlink_status(folder / indexName, ec))) {
        std::string problem;
        for (const auto& shard : listedShards(folder / indexName, problem)) need(shard);
        if (!problem.empty()) missing.push_back(problem);
    } else {
        need("model.safetensors");
    }
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".partial") || name.ends_with(".download"))
            missing.push_back(shown(name) + " (a download that did not finish)");
    }
    return missing;
}

InvalidModelIdError::InvalidModelIdError(std::string_view id)
    : Error("“" + std::string(id.substr(0, 200)) +
            "” is not a valid model id. A model id looks like owner/name.") {}

bool ModelCacheManager::isValidRepositoryId(std::string_view id) {
    size_t slash = id.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view owner = id.substr(0, slash), name = id.substr(slash + 1);
    if (!isSafePiece(owner) || !isSafePiece(name)) return false;
    return owner.size() + folderSeparator.size() + name.size() <= maxFolderNameBytes;
}

std::optional<std::string> ModelCacheManager::folderName(std::string_view id) {
    if (!isValidRepositoryId(id)) return std::nullopt;
    size_t slash = id.find('/');
    return std::string(id.substr(0, slash)) + std::string(folderSeparator) +
           std::string(id.substr(slash + 1));
}

std::optional<fs::path> ModelCacheManager::directory(std::string_view id) const {
    // Without a root the folder would be relative to wherever the process happens to run.
    if (cacheRoot_.empty()) return std::nullopt;
    auto name = folderName(id);
    if (!name) return std::nullopt;
    return cacheRoot_ / *name;
}

bool ModelCacheManager::isDownloaded(std::string_view id) const {
    auto dir = directory(id);
    if (!dir) return false;
    std::error_code ec;
    fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        if (it->path().extension() == ".safetensors") return true;
    }
    return false;
}

std::optional<fs::path> ModelCacheManager::installedRevision(std::string_view id) const {
    const auto root = directory(id);
    if (!root) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*root, ec)) return std::nullopt;
    if (missingFiles(*root / "main").empty()) return *root / "main";
    std::vector<fs::path> revisions;
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) revisions.push_back(it->path());
    std::sort(revisions.begin(), revisions.end());
    for (const auto& r : revisions)
        if (missingFiles(r).empty()) return r;
    return std::nullopt;
}

std::vector<std::string> ModelCacheManager::missingFromCopy(std::string_view id) const {
    const auto root = directory(id);
    std::error_code ec;
    if (!root || !fs::is_directory(*root, ec) || installedRevision(id)) return {};
    if (fs::is_directory(*root / "main", ec)) return missingFiles(*root / "main");
    std::vector<fs::path> revisions;
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) revisions.push_back(it->path());
    if (revisions.empty()) return {};
    return missingFiles(*std::min_element(revisions.begin(), revisions.end()));
}

std::optional<fs::path> ModelCacheManager::placementFolder(std::string_view id) const {
    const auto root = directory(id);
    if (!root) return std::nullopt;
    return *root / "main";
}

int64_t ModelCacheManager::directorySize(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    int64_t total = 0;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code statError;
        fs::file_status status = it->symlink_status(statError);
        if (statError || fs::is_symlink(status) || !fs::is_regular_file(status)) continue;
        uintmax_t size = it->file_size(statError);
        if (statError) continue;
        total += static_cast<int64_t>(size);
    }
    return total;
}

int64_t ModelCacheManager::sizeOnDisk(std::string_view id) const {
    auto dir = directory(id);
    return dir ? directorySize(*dir) : 0;
}

std::vector<std::string> ModelCacheManager::downloadedModelIds() const {
    std::vector<std::string> ids;
    if (cacheRoot_.empty()) return ids;
    std::error_code ec;
    fs::directory_iterator it(cacheRoot_, ec);
    if (ec) return ids;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code statError;
        fs::file_status status = it->symlink_status(statError);
        if (statError || !fs::is_directory(status)) continue;
        size_t sep = name.find(folderSeparator);
        if (sep == std::string::npos) continue;
        std::string id = name.substr(0, sep) + "/" + name.substr(sep + folderSeparator.size());
        if (!isValidRepositoryId(id)) continue;
        if (isDownloaded(id)) ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void ModelCacheManager::remove(std::string_view id) const {
    auto dir = directory(id);
    if (!dir) throw InvalidModelIdError(id);
    std::error_code ec;
    fs::file_status status = fs::symlink_status(*dir, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) return;
    if (ec) throw FileError("The model folder could not be examined.", *dir, ec);
    // remove_all deletes a symbolic link itself, never what it points to.
    fs::remove_all(*dir, ec);
    if (ec) throw FileError("The model could not be removed: " + ec.message() + ".", *dir, ec);
}

} // namespace corvel
