// safetensors: an 8-byte little-endian header length, a JSON header, then the tensor bytes.
#include "LanguageModel/SafeTensors.hpp"

#include "ModelErrors/Errors.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel::lm {

namespace {

struct DTypeName {
    DType type;
    std::string_view name;
    std::size_t size;
};

constexpr DTypeName kDTypes[] = {
    {DType::f64, "F64", 8}, {DType::f32, "F32", 4}, {DType::f16, "F16", 2},   {DType::bf16, "BF16", 2},
    {DType::i64, "I64", 8}, {DType::i32, "I32", 4}, {DType::i16, "I16", 2},   {DType::i8, "I8", 1},
    {DType::u64, "U64", 8}, {DType::u32, "U32", 4}, {DType::u16, "U16", 2},   {DType::u8, "U8", 1},
    {DType::boolean, "BOOL", 1},
};

// Headers of real checkpoints are well below this; anything larger is hostile or corrupt.
constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;

[[noreturn]] void fail(const std::string& file, const std::string& what) {
    throw FormatError(file + ": " + what);
}

} // namespace

std::string_view toString(DType type) {
    for (const auto& d : kDTypes)
        if (d.type == type) return d.name;
    return "?";
}

DType dtypeFromString(std::string_view text) {
    for (const auto& d : kDTypes)
        if (d.name == text) return d.type;
    throw FormatError("unknown tensor dtype \"" + std::string(text) + "\"");
}

std::size_t elementSize(DType type) {
    for (const auto& d : kDTypes)
        if (d.type == type) return d.size;
    return 0;
}

std::int64_t TensorInfo::elementCount() const {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

std::shared_ptr<SafeTensorsFile> SafeTensorsFile::open(const std::filesystem::path& path) {
    std::shared_ptr<SafeTensorsFile> file(new SafeTensorsFile());
    file->displayName_ = path.filename().string();
    // Opened without blocking and refused unless a regular file: a FIFO in a model folder must
    // not hold the loader up.
    std::optional<ReadableFile> opened;
    try {
        opened.emplace(ReadableFile::open(path));
    } catch (const FileError& e) {
        if (e.isRefused()) throw ModelError(file->displayName_ + ": not a regular file; the model folder is damaged, download the model again");
        throw ModelError(file->displayName_ + ": cannot open (" + e.code().message() + ")");
    }
    const struct stat& st = opened->status();
    file->device_ = st.st_dev;
    file->inode_ = st.st_ino;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    if (size < 8) fail(file->displayName_, "truncated file (" + std::to_string(size) + " bytes)");
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened->fd(), 0);
    if (map == MAP_FAILED) throw ModelError(file->displayName_ + ": cannot map (" + std::strerror(errno) + ")");
    file->mapping_ = map;
    file->mappingSize_ = size;
    file->parse({static_cast<const std::byte*>(map), size});
    return file;
}

std::shared_ptr<SafeTensorsFile> SafeTensorsFile::fromBytes(std::span<const std::byte> bytes,
                                                            std::string displayName) {
    std::shared_ptr<SafeTensorsFile> file(new SafeTensorsFile());
    file->displayName_ = std::move(displayName);
    file->parse(bytes);
    return file;
}

SafeTensorsFile::~SafeTensorsFile() {
    if (mapping_) ::munmap(mapping_, mappingSize_);
}

void SafeTensorsFile::dropResidentPages(const TensorInfo& tensor) const {
    if (!mapping_) return;
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
    const auto begin = reinterpret_cast<std::uintptr_t>(tensor.data);
    if (begin < base || begin - base > mappingSize_ || tensor.byteCount > mappingSize_ - (begin - base)) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + tensor.byteCount) & ~(page - 1);
    // The mapping is private and read-only, so none of its pages was ever written: dropping them
    // only unmaps them, and a later read faults the same bytes back in from the file. Nothing can
    // be lost; should the call fail, the pages merely stay.
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

const TensorInfo* SafeTensorsFile::find(std::string_view name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

void SafeTensorsFile::parse(std::span<const std::byte> bytes) {
    const std::string& file = displayName_;
    if (bytes.size() < 8) fail(file, "truncated file (" + std::to_string(bytes.size()) + " bytes)");
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    if (headerLength > bytes.size() - 8)
        fail(file, "header length " + std::to_string(headerLength) + " runs past the end of the file (" +
                       std::to_string(bytes.size()) + " bytes)");
    if (headerLength > kMaxHeaderBytes) fail(file, "header length " + std::to_string(headerLength) + " is too large");
    if (headerLength < 2) fail(file, "header too short");
    const std::byte* dataStart = bytes.data() + 8 + headerLength;
    const std::uint64_t dataSize = bytes.size() - 8 - headerLength;

    simdjson::padded_string header(reinterpret_cast<const char*>(bytes.data() + 8), headerLength);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto error = parser.parse(header).get(root)) fail(file, std::string("malformed header JSON (") +
                                                                 simdjson::error_message(error) + ")");
    simdjson::dom::object object;
    if (root.get_object().get(object)) fail(file, "header is not a JSON object");

    struct Range {
        std::uint64_t begin, end;
        const std::string* name;
    };
    std::vector<Range> ranges;
    for (auto field : object) {
        std::string key(field.key);
        if (key == "__metadata__") {
            simdjson::dom::object meta;
            if (field.value.get_object().get(meta)) fail(file, "__metadata__ is not an object");
            for (auto m : meta) {
                std::string_view value;
                if (m.value.get_string().get(value)) fail(file, "__metadata__ value is not a string");
                metadata_[std::string(m.key)] = std::string(value);
            }
            continue;
        }
        simdjson::dom::object entry;
        if (field.value.get_object().get(entry)) fail(file, "tensor \"" + key + "\" is not an object");
        TensorInfo info;
        info.name = key;
        bool haveDType = false, haveShape = false, haveOffsets = false;
        std::uint64_t begin = 0, end = 0;
        for (auto f : entry) {
            if (f.key == "dtype") {
                std::string_view dtype;
                if (f.value.get_string().get(dtype)) fail(file, "tensor \"" + key + "\": dtype is not a string");
                try {
                    info.dtype = dtypeFromString(dtype);
                } catch (const FormatError& e) {
                    fail(file, "tensor \"" + key + "\": " + e.what());
                }
                haveDType = true;
            } else if (f.key == "shape") {
                simdjson::dom::array shape;
                if (f.value.get_array().get(shape)) fail(file, "tensor \"" + key + "\": shape is not an array");
                for (auto d : shape) {
                    std::uint64_t dim = 0;
                    if (d.get_uint64().get(dim) || dim > (1ull << 40))
                        fail(file, "tensor \"" + key + "\": bad shape dimension");
                    info.shape.push_back(static_cast<std::int64_t>(dim));
                }
                if (info.shape.size() > 8) fail(file, "tensor \"" + key + "\": too many dimensions");
                haveShape = true;
            } else if (f.key == "data_offsets") {
                simdjson::dom::array offsets;
                if (f.value.get_array().get(offsets) || offsets.size() != 2)
                    fail(file, "tensor \"" + key + "\": data_offsets is not a pair");
                if (offsets.at(0).get_uint64().get(begin) || offsets.at(1).get_uint64().get(end))
                    fail(file, "tensor \"" + key + "\": data_offsets are not non-negative integers");
                haveOffsets = true;
            } else {
                fail(file, "tensor \"" + key + "\": unexpected field \"" + std::string(f.key) + "\"");
            }
        }
        if (!haveDType || !haveShape || !haveOffsets)
            fail(file, "tensor \"" + key + "\": missing dtype, shape or data_offsets");
        if (begin > end) fail(file, "tensor \"" + key + "\": data_offsets are reversed");
        if (end > dataSize)
            fail(file, "tensor \"" + key + "\": data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                           "] run past the end of the data (" + std::to_string(dataSize) + " bytes)");
        // Overflow-checked element count times element size must equal the byte range.
        unsigned __int128 expected = elementSize(info.dtype);
        for (auto d : info.shape) {
            expected *= static_cast<std::uint64_t>(d);
            if (expected > std::numeric_limits<std::uint64_t>::max()) break;
        }
        if (expected != static_cast<unsigned __int128>(end - begin))
            fail(file, "tensor \"" + key + "\": shape and dtype need a different byte count than data_offsets give");
        info.data = dataStart + begin;
        info.byteCount = static_cast<std::size_t>(end - begin);
        auto [it, inserted] = tensors_.emplace(key, std::move(info));
        if (!inserted) fail(file, "tensor \"" + key + "\" appears twice");
        ranges.push_back({begin, end, &it->first});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end)
            fail(file, "tensors \"" + *ranges[i - 1].name + "\" and \"" + *ranges[i].name + "\" overlap");
    }
}

void writeSafeTensors(const std::filesystem::path& path, const std::map<std::string, TensorData>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    std::string header = "{";
    bool first = true;
    auto quote = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    if (!metadata.empty()) {
        header += "\"__metadata__\":{";
        bool firstMeta = true;
        for (const auto& [k, v] : metadata) {
            if (!firstMeta) header += ",";
            firstMeta = false;
            header += quote(k) + ":" + quote(v);
        }
        header += "}";
        first = false;
    }
    std::uint64_t offset = 0;
    for (const auto& [name, t] : tensors) {
        std::uint64_t count = 1;
        for (auto d : t.shape) count *= static_cast<std::uint64_t>(d);
        if (count * elementSize(t.dtype) != t.bytes.size())
            throw ModelError("tensor \"" + name + "\": byte count does not match its shape");
        if (!first) header += ",";
        first = false;
        header += quote(name) + ":{\"dtype\":\"" + std::string(toString(t.dtype)) + "\",\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i)
            header += (i ? "," : "") + std::to_string(t.shape[i]);
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + t.bytes.size()) + "]}";
        offset += t.bytes.size();
    }
    header += "}";
    while ((header.size() + 8) % 8 != 0) header += ' ';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw ModelError(path.filename().string() + ": cannot write");
    std::uint64_t length = header.size();
    char lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out.write(lengthBytes, 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const auto& [name, t] : tensors)
        out.write(reinterpret_cast<const char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size()));
    if (!out) throw ModelError(path.filename().string() + ": write failed");
}

} // namespace corvel::lm
