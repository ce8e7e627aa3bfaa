// Opening model folders' safetensors sets and building checked matrix views over them.
#include "LanguageModel/Weights.hpp"

#include "ModelErrors/Errors.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sys/stat.h>

namespace corvel::lm {

namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// A packed matrix's scales and biases in the compact form Linear reads: bf16 when every value is
// exactly one, else f32.
struct GroupScales {
    std::vector<std::uint16_t> narrow;
    std::vector<float> wide;

    GroupScales() = default;
    GroupScales(std::vector<float> scales, const std::vector<float>& biases) {
        const bool fits = std::all_of(scales.begin(), scales.end(), isBf16) && std::all_of(biases.begin(), biases.end(), isBf16);
        if (!fits) {
            wide = std::move(scales);
            wide.insert(wide.end(), biases.begin(), biases.end());
            return;
        }
        narrow.reserve(scales.size() * 2);
        for (float v : scales) narrow.push_back(floatToBf16(v));
        for (float v : biases) narrow.push_back(floatToBf16(v));
    }

    static bool isBf16(float v) { return bf16ToFloat(floatToBf16(v)) == v || std::isnan(v); }

    void bind(Linear& l) const {
        const std::size_t half = (narrow.empty() ? wide.size() : narrow.size()) / 2;
        l.bf16Scales = !narrow.empty();
        if (l.bf16Scales) {
            l.scales = narrow.data();
            l.biases = narrow.data() + half;
        } else {
            l.scales = wide.data();
            l.biases = wide.data() + half;
        }
    }
    std::size_t bytes() const { return narrow.size() * 2 + wide.size() * 4; }
};

// Keeps the mapped files of a view alive, plus the scales and biases read from them.
struct Keep {
    std::vector<std::shared_ptr<SafeTensorsFile>> files;
    GroupScales scales;
};

struct OwnedBuffers {
    std::vector<std::byte> bytes;
    GroupScales scales;
};

std::vector<float> toFloats(const TensorInfo& t) {
    std::vector<float> out(static_cast<std::size_t>(t.elementCount()));
    switch (t.dtype) {
    case DType::f32:
        std::memcpy(out.data(), t.data, out.size() * 4);
        break;
    case DType::bf16:
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint16_t v;
            std::memcpy(&v, t.data + 2 * i, 2);
            out[i] = bf16ToFloat(v);
        }
        break;
    case DType::f16:
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint16_t v;
            std::memcpy(&v, t.data + 2 * i, 2);
            out[i] = f16ToFloat(v);
        }
        break;
    default:
        throw FormatError("tensor \"" + t.name + "\" has dtype " + std::string(toString(t.dtype)) +
                          ", expected F32, F16 or BF16");
    }
    return out;
}

} // namespace

namespace {

// A plain (unquantized) matrix over bytes the Linear owns.
Linear ownedLinear(std::shared_ptr<OwnedBuffers> owned, WeightFormat format, int rows, int cols,
                   std::size_t bytesPerValue) {
    Linear l;
    l.format = format;
    l.rows = rows;
    l.cols = cols;
    l.data = owned->bytes.data();
    l.rowBytes = static_cast<std::size_t>(cols) * bytesPerValue;
    l.storedBytes = owned->bytes.size();
    l.owner = std::move(owned);
    return l;
}

} // namespace

Linear makeLinear(std::vector<float> values, int rows, int cols) {
    auto owned = std::make_shared<OwnedBuffers>();
    owned->bytes.resize(values.size() * 4);
    std::memcpy(owned->bytes.data(), values.data(), owned->bytes.size());
    return ownedLinear(std::move(owned), WeightFormat::f32, rows, cols, 4);
}

Linear makeBf16Linear(const std::vector<float>& values, int rows, int cols) {
    auto owned = std::make_shared<OwnedBuffers>();
    owned->bytes.resize(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t v = floatToBf16(values[i]);
        std::memcpy(owned->bytes.data() + 2 * i, &v, 2);
    }
    return ownedLinear(std::move(owned), WeightFormat::bf16, rows, cols, 2);
}

Linear makeLinear(QuantizedMatrix m) {
    auto owned = std::make_shared<OwnedBuffers>();
    owned->bytes.resize(m.packed.size() * 4);
    std::memcpy(owned->bytes.data(), m.packed.data(), owned->bytes.size());
    owned->scales = GroupScales(std::move(m.scales), m.biases);
    Linear l;
    l.format = WeightFormat::quantized;
    l.rows = m.rows;
    l.cols = m.cols;
    l.scheme = m.scheme;
    l.data = owned->bytes.data();
    l.rowBytes = static_cast<std::size_t>(m.cols) * m.scheme.bits / 8;
    owned->scales.bind(l);
    l.storedBytes = owned->bytes.size() + owned->scales.bytes();
    l.owner = owned;
    return l;
}

WeightStore WeightStore::fromFile(std::shared_ptr<SafeTensorsFile> file) {
    WeightStore store;
    store.files_.push_back(file);
    for (const auto& [name, info] : file->tensors()) store.index_[name] = {&info, 0};
    return store;
}

namespace {

// Bounds no real model comes near (the largest checkpoints have a few hundred shards and a few
// thousand tensors; the index file of such a model is well under a megabyte). They keep a hostile
// index from costing minutes and gigabytes before it fails.
constexpr std::size_t kMaxShards = 512;
constexpr std::size_t kMaxIndexEntries = 65536;
constexpr std::uint64_t kMaxIndexBytes = 32ull << 20;
constexpr const char* kIndexName = "model.safetensors.index.json";

// The whole index file in a simdjson buffer, read through the shared reader: a FIFO or a file of
// an absurd size is refused before anything is read.
simdjson::padded_string readIndex(const std::filesystem::path& path) {
    try {
        ReadableFile file = ReadableFile::open(path);
        if (file.size() > kMaxIndexBytes)
            throw FormatError(std::string(kIndexName) + ": larger than " + std::to_string(kMaxIndexBytes >> 20) +
                              " MiB, far more than any model's index");
        simdjson::padded_string json(static_cast<std::size_t>(file.size()));
        file.readExactly(json.data(), json.size());
        return json;
    } catch (const FileError& e) {
        if (e.isRefused()) throw ModelError(std::string(kIndexName) + ": not a regular file; the model folder is damaged, download the model again");
        throw ModelError(std::string(kIndexName) + ": cannot read (" + e.code().message() + ")");
    }
}

// Maps each weights file once: names that lead to the same file (hard or symbolic links, the
// same shard listed twice) share one mapping.
class ShardMapper {
public:
    std::size_t open(const std::filesystem::path& path, std::vector<std::shared_ptr<SafeTensorsFile>>& files) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            auto it = byIdentity_.find({st.st_dev, st.st_ino});
            if (it != byIdentity_.end()) return it->second;
        }
        auto file = SafeTensorsFile::open(path);
        const std::size_t index = files.size();
        files.push_back(file);
        byIdentity_.emplace(std::make_pair(file->device(), file->inode()), index);
        return index;
    }

private:
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byIdentity_;
};

} // namespace

WeightStore WeightStore::openFolder(const std::filesystem::path& folder) {
    WeightStore store;
    ShardMapper mapper;
    std::error_code ec;
    auto indexPath = folder / kIndexName;
    struct stat indexStatus {};
    if (::lstat(indexPath.c_str(), &indexStatus) == 0) {
        simdjson::padded_string json = readIndex(indexPath);
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        simdjson::dom::object map;
        if (parser.parse(json).get(root) || root["weight_map"].get_object().get(map))
            throw FormatError(std::string(kIndexName) + ": no weight_map object");
        if (map.size() > kMaxIndexEntries)
            throw FormatError(std::string(kIndexName) + ": " + std::to_string(map.size()) + " tensors, more than the " +
                              std::to_string(kMaxIndexEntries) + " any supported model has");
        std::map<std::string, std::vector<std::string>> byFile;
        std::set<std::string_view> listed;
        for (auto entry : map) {
            std::string_view shard;
            if (entry.value.get_string().get(shard))
                throw FormatError(std::string(kIndexName) + ": weight_map value is not a file name");
            std::string shardName(shard);
            if (shardName.empty() || shardName.find('/') != std::string::npos || shardName.find('\\') != std::string::npos ||
                shardName == "." || shardName == "..")
                throw FormatError(std::string(kIndexName) + ": shard name \"" + shardName + "\" is not a plain file name");
            if (!listed.insert(entry.key).second)
                throw FormatError(std::string(kIndexName) + ": tensor " + std::string(entry.key) + " is listed twice");
            byFile[shardName].push_back(std::string(entry.key));
            if (byFile.size() > kMaxShards)
                throw FormatError(std::string(kIndexName) + ": more than " + std::to_string(kMaxShards) +
                                  " weights files, more than any supported model has");
        }
        for (const auto& [shardName, names] : byFile) {
            const std::size_t fileIndex = mapper.open(folder / shardName, store.files_);
            const auto& file = store.files_[fileIndex];
            for (const auto& name : names) {
                const TensorInfo* info = file->find(name);
                if (!info) throw FormatError(shardName + ": missing tensor " + name + " listed in the index");
                store.index_[name] = {info, fileIndex};
            }
        }
    } else {
        std::vector<std::filesystem::path> paths;
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            if (it->path().extension() == ".safetensors") paths.push_back(it->path());
            if (paths.size() > kMaxShards)
                throw FormatError("more than " + std::to_string(kMaxShards) +
                                  " .safetensors files in the model folder, more than any supported model has");
        }
        if (ec) throw ModelError(folder.filename().string() + ": cannot list the model folder");
        std::sort(paths.begin(), paths.end());
        if (paths.empty()) throw ModelError("no .safetensors files in the model folder");
        for (const auto& p : paths) {
            const std::size_t before = store.files_.size();
            const std::size_t fileIndex = mapper.open(p, store.files_);
            if (fileIndex < before)
                throw FormatError(p.filename().string() + " is the same file as " +
                                  store.files_[fileIndex]->displayName() + "; every tensor would appear twice");
            for (const auto& [name, info] : store.files_[fileIndex]->tensors()) {
                if (!store.index_.emplace(name, std::make_pair(&info, fileIndex)).second)
                    throw FormatError("tensor " + name + " appears in more than one weights file");
            }
        }
    }
    return store;
}

const TensorInfo* WeightStore::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second.first;
}

const TensorInfo& WeightStore::require(std::string_view name) const {
    const TensorInfo* t = find(name);
    if (!t) throw FormatError("missing tensor " + std::string(name));
    return *t;
}

std::vector<std::string> WeightStore::names() const {
    std::vector<std::string> out;
    for (const auto& [name, v] : index_) out.push_back(name);
    return out;
}

std::vector<float> WeightStore::vector(std::string_view name, std::int64_t length) const {
    const TensorInfo& t = require(name);
    if (t.elementCount() != length || t.shape.size() != 1)
        throw FormatError("tensor " + std::string(name) + " has shape " + shapeText(t.shape) + ", expected [" +
                          std::to_string(length) + "]");
    return toFloats(t);
}

void WeightStore::doneWith(std::string_view module) const {
    auto it = index_.find(std::string(module) + ".weight");
    if (it != index_.end()) files_[it->second.second]->dropResidentPages(*it->second.first);
}

Linear WeightStore::linear(std::string_view module, int rows, int cols,
                           std::optional<QuantizationScheme> expected) const {
    const std::string base(module);
    const TensorInfo& w = require(base + ".weight");
    const std::string wantShape = "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
    if (w.shape.size() != 2 || w.shape[0] != rows)
        throw FormatError("tensor " + base + ".weight has shape " + shapeText(w.shape) + ", expected " + wantShape);
    Linear l;
    l.rows = rows;
    l.cols = cols;
    l.data = w.data;
    if (w.dtype == DType::u32) {
        const TensorInfo* s = find(base + ".scales");
        const TensorInfo* b = find(base + ".biases");
        if (!s || !b) throw FormatError("tensor " + base + ".weight is packed but its scales or biases are missing");
        if (s->shape.size() != 2 || s->shape[0] != rows || s->shape[1] <= 0 || cols % s->shape[1] != 0 ||
            b->shape != s->shape)
            throw FormatError("tensor " + base + ".scales/.biases have shape " + shapeText(s->shape) +
                              ", which does not fit a weight of " + std::to_string(cols) + " columns");
        QuantizationScheme scheme{static_cast<int>(w.shape[1] * 32 / cols), static_cast<int>(cols / s->shape[1])};
        if (w.shape[1] * 32 != static_cast<std::int64_t>(scheme.bits) * cols || !isSupported(scheme))
            throw FormatError("tensor " + base + ".weight has shape " + shapeText(w.shape) + ", which is no supported " +
                              "quantization of " + std::to_string(cols) + " columns");
        if (expected && *expected != scheme)
            throw FormatError("tensor " + base + ".weight is stored with " + std::to_string(scheme.bits) + " bits, group " +
                              std::to_string(scheme.groupSize) + ", but config.json gives " +
                              std::to_string(expected->bits) + " bits, group " + std::to_string(expected->groupSize));
        auto owned = std::make_shared<Keep>(Keep{files_, GroupScales(toFloats(*s), toFloats(*b))});
        l.format = WeightFormat::quantized;
        l.scheme = scheme;
        l.rowBytes = static_cast<std::size_t>(cols) * scheme.bits / 8;
        owned->scales.bind(l);
        l.storedBytes = w.byteCount + owned->scales.bytes();
        l.owner = owned;
        return l;
    }
    if (w.shape[1] != cols)
        throw FormatError("tensor " + base + ".weight has shape " + shapeText(w.shape) + ", expected " + wantShape);
    switch (w.dtype) {
    case DType::f32: l.format = WeightFormat::f32; l.rowBytes = static_cast<std::size_t>(cols) * 4; break;
    case DType::f16: l.format = WeightFormat::f16; l.rowBytes = static_cast<std::size_t>(cols) * 2; break;
    case DType::bf16: l.format = WeightFormat::bf16; l.rowBytes = static_cast<std::size_t>(cols) * 2; break;
    default:
        throw FormatError("tensor " + base + ".weight has dtype " + std::string(toString(w.dtype)) +
                          ", expected F32, F16, BF16 or packed U32");
    }
    l.storedBytes = w.byteCount;
    l.owner = std::make_shared<Keep>(Keep{files_, {}});
    return l;
}

} // namespace corvel::lm
