// Reading and writing safetensors files. Reading maps the file and validates every header field
// before any tensor is handed out, because model folders come from the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm {

enum class DType { f64, f32, f16, bf16, i64, i32, i16, i8, u64, u32, u16, u8, boolean };

// The header spelling ("F32", "BF16", ...); fromString throws FormatError for anything else.
std::string_view toString(DType type);
DType dtypeFromString(std::string_view text);
std::size_t elementSize(DType type);

struct TensorInfo {
    std::string name;
    DType dtype = DType::f32;
    std::vector<std::int64_t> shape;
    const std::byte* data = nullptr; // inside the mapping, valid while the file lives
    std::size_t byteCount = 0;

    std::int64_t elementCount() const;
};

// A read-only, validated view of one safetensors file. Throws FormatError naming the file and the
// problem for truncated files, bad header lengths, malformed JSON, unknown dtypes, offsets that
// overlap or leave the data area, and shapes that disagree with their byte ranges.
class SafeTensorsFile {
public:
    static std::shared_ptr<SafeTensorsFile> open(const std::filesystem::path& path);
    // Validates an in-memory image (the bytes must outlive the result); used by the fuzz target.
    static std::shared_ptr<SafeTensorsFile> fromBytes(std::span<const std::byte> bytes,
                                                      std::string displayName);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const TensorInfo* find(std::string_view name) const;
    const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }
    const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }
    const std::string& displayName() const { return displayName_; }
    // The mapped file's identity (st_dev, st_ino); zero for an in-memory image.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    // Gives back the mapped pages that lie wholly inside `tensor`'s bytes, once nothing reads them
    // any more; a page it shares with a neighbouring tensor stays. Does nothing for an in-memory
    // image, whose bytes belong to the caller.
    void dropResidentPages(const TensorInfo& tensor) const;

private:
    SafeTensorsFile() = default;
    void parse(std::span<const std::byte> bytes);

    std::string displayName_;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::map<std::string, TensorInfo, std::less<>> tensors_;
    std::map<std::string, std::string, std::less<>> metadata_;
};

// A tensor to be written: raw little-endian bytes of the given dtype and shape.
struct TensorData {
    DType dtype = DType::f32;
    std::vector<std::int64_t> shape;
    std::vector<std::byte> bytes;
};

// Writes tensors in name order with an 8-byte aligned header. Throws ModelError when the file
// cannot be written or a tensor's byte count disagrees with its shape.
void writeSafeTensors(const std::filesystem::path& path, const std::map<std::string, TensorData>& tensors,
                      const std::map<std::string, std::string>& metadata = {});

} // namespace corvel::lm
