// Weight storage: the tensors of a model folder (one safetensors file or a sharded set) and the
// matrix views the kernels multiply with.
#pragma once

#include "LanguageModel/Quantization.hpp"
#include "LanguageModel/SafeTensors.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm {

enum class WeightFormat { f32, f16, bf16, quantized };

// A rows x cols matrix (rows = output features) in one of the supported formats. Plain formats
// point at row-major elements; quantized ones at packed rows with a scale and a bias per group. `owner` keeps whatever holds the bytes (a mapped file, converted scales) alive.
struct Linear {
    WeightFormat format = WeightFormat::f32;
    int rows = 0;
    int cols = 0;
    const std::byte* data = nullptr;
    std::size_t rowBytes = 0;
    QuantizationScheme scheme;
    // Group scales and biases, rows x (cols / groupSize) each: bf16 when every value is exactly a
    // bf16 (as packed models store them; half the bytes a product streams), else f32.
    bool bf16Scales = false;
    const void* scales = nullptr;
    const void* biases = nullptr;
    std::shared_ptr<const void> owner;
    // Bytes a full product reads from memory: the weights, plus for packed matrices the scale and
    // bias of every group.
    std::size_t storedBytes = 0;
    // Codes, scales and biases of 16 rows at a time interleaved into one stream per tile (see
    // withRowTiles in Kernels.hpp), the layout the integer kernels read without shuffles. `data`
    // then points at the tiles, which hold the scales and biases too; rowBytes, scales and biases
    // are unused.
    bool rowTiles = false;

    bool empty() const { return rows == 0; }
    int groupsPerRow() const { return format == WeightFormat::quantized ? cols / scheme.groupSize : 0; }

    // Entry i of the scales or biases (row * groupsPerRow() + group).
    float scaleAt(std::size_t i) const { return rowTiles ? tiledScale(i, false) : widen(scales, i); }
    float biasAt(std::size_t i) const { return rowTiles ? tiledScale(i, true) : widen(biases, i); }
    // Row r's scales and biases as floats: the matrix's own when it holds f32, else widened into
    // `buffer` (2 * groupsPerRow() floats).
    void rowScales(std::size_t r, float* buffer, const float*& s, const float*& b) const {
        const std::size_t groups = static_cast<std::size_t>(groupsPerRow());
        if (!bf16Scales) {
            s = static_cast<const float*>(scales) + r * groups;
            b = static_cast<const float*>(biases) + r * groups;
            return;
        }
        const auto* s16 = static_cast<const std::uint16_t*>(scales) + r * groups;
        const auto* b16 = static_cast<const std::uint16_t*>(biases) + r * groups;
        for (std::size_t g = 0; g < groups; ++g) {
            buffer[g] = bf16ToFloat(s16[g]);
            buffer[groups + g] = bf16ToFloat(b16[g]);
        }
        s = buffer;
        b = buffer + groups;
    }

private:
    // Entry i of the scales (or biases) of a tiled matrix.
    float tiledScale(std::size_t i, bool bias) const;
    float widen(const void* values, std::size_t i) const {
        return bf16Scales ? bf16ToFloat(static_cast<const std::uint16_t*>(values)[i]) : static_cast<const float*>(values)[i];
    }
};

// Matrices owned in memory, for tests, the benchmark and converted weights.
Linear makeLinear(std::vector<float> values, int rows, int cols);
Linear makeBf16Linear(const std::vector<float>& values, int rows, int cols);
Linear makeLinear(QuantizedMatrix matrix);

// Where a model takes its tensors from: a folder's safetensors set, or weights made in memory.
class WeightSource {
public:
    virtual ~WeightSource() = default;
    virtual bool has(std::string_view tensorName) const = 0;
    // A vector of `length` floats from a 1-D f32/f16/bf16 tensor (shape checked).
    virtual std::vector<float> vector(std::string_view name, std::int64_t length) const = 0;
    // The matrix `<module>.weight` (plus `.scales`/`.biases` when it is packed), checked to be
    // rows x cols. The quantization is taken from the shapes and must agree with `expected`
    // when one is given.
    virtual Linear linear(std::string_view module, int rows, int cols,
                          std::optional<QuantizationScheme> expected = std::nullopt) const = 0;
    // The matrix `module` will not be read again (the model made a copy of its own): a source may
    // give back the memory its codes occupy. Weights made in memory keep theirs.
    virtual void doneWith(std::string_view /*module*/) const {}
};

// All tensors of a model folder: model.safetensors.index.json when present (every shard it names
// is opened and every mapping checked), otherwise every *.safetensors file in the folder.
class WeightStore : public WeightSource {
public:
    static WeightStore openFolder(const std::filesystem::path& folder);
    // A single in-memory file, used by the fuzz target and tests.
    static WeightStore fromFile(std::shared_ptr<SafeTensorsFile> file);

    const TensorInfo* find(std::string_view name) const;
    // Throws FormatError "missing tensor <name>" when absent.
    const TensorInfo& require(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t tensorCount() const { return index_.size(); }
    // How many weights files are mapped (each file once, however many names lead to it).
    std::size_t mappedFileCount() const { return files_.size(); }

    bool has(std::string_view tensorName) const override { return find(tensorName) != nullptr; }
    std::vector<float> vector(std::string_view name, std::int64_t length) const override;
    Linear linear(std::string_view module, int rows, int cols,
                  std::optional<QuantizationScheme> expected = std::nullopt) const override;
    // Gives back the resident pages of `<module>.weight` in a mapped file (see
    // SafeTensorsFile::dropResidentPages); its scales and biases were copied out by linear().
    void doneWith(std::string_view module) const override;

private:
    std::vector<std::shared_ptr<SafeTensorsFile>> files_;
    std::map<std::string, std::pair<const TensorInfo*, std::size_t>, std::less<>> index_;
};

} // namespace corvel::lm
