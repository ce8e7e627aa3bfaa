// Float folder -> packed folder, tensor by tensor.
#include "LanguageModel/QuantizationConverter.hpp"

#include "LanguageModel/ModelConfig.hpp"

#include "ModelErrors/Errors.hpp"
#include "LanguageModel/SafeTensors.hpp"
#include "LanguageModel/Weights.hpp"

#include <fstream>
#include <sstream>

namespace corvel::lm {

namespace {

std::vector<float> floatsOf(const TensorInfo& t) {
    std::vector<float> out(static_cast<std::size_t>(t.elementCount()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (t.dtype == DType::f32) {
            std::memcpy(&out[i], t.data + 4 * i, 4);
        } else {
            std::uint16_t v;
            std::memcpy(&v, t.data + 2 * i, 2);
            out[i] = t.dtype == DType::bf16 ? bf16ToFloat(v) : f16ToFloat(v);
        }
    }
    return out;
}

TensorData bf16Tensor(const std::vector<float>& values, std::vector<std::int64_t> shape) {
    TensorData t{DType::bf16, std::move(shape), std::vector<std::byte>(values.size() * 2)};
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t v = floatToBf16(values[i]);
        std::memcpy(t.bytes.data() + 2 * i, &v, 2);
    }
    return t;
}

} // namespace

void quantizeModelFolder(const std::filesystem::path& source, const std::filesystem::path& destination,
                         QuantizationScheme scheme) {
    if (!isSupported(scheme)) throw ModelError("unsupported quantization");
    std::string config = readModelFile(source / "config.json", maxConfigBytes);
    if (config.find("\"quantization\"") != std::string::npos) throw ModelError("the model is already quantized");
    auto close = config.find_last_of('}');
    if (close == std::string::npos) throw FormatError("config.json: not a JSON object");

    WeightStore store = WeightStore::openFolder(source);
    std::map<std::string, TensorData> out;
    for (const auto& name : store.names()) {
        const TensorInfo& t = store.require(name);
        const bool isFloat = t.dtype == DType::f32 || t.dtype == DType::f16 || t.dtype == DType::bf16;
        const bool packable = isFloat && t.shape.size() == 2 && name.size() > 7 &&
                              name.compare(name.size() - 7, 7, ".weight") == 0 && t.shape[1] % scheme.groupSize == 0;
        if (!packable) {
            out[name] = TensorData{t.dtype, t.shape, std::vector<std::byte>(t.data, t.data + t.byteCount)};
            continue;
        }
        const std::string module = name.substr(0, name.size() - 7);
        const int rows = static_cast<int>(t.shape[0]), cols = static_cast<int>(t.shape[1]);
        QuantizedMatrix m = quantizeAffine(floatsOf(t), rows, cols, scheme);
        TensorData w{DType::u32, {rows, static_cast<std::int64_t>(cols) * scheme.bits / 32},
                     std::vector<std::byte>(m.packed.size() * 4)};
        std::memcpy(w.bytes.data(), m.packed.data(), w.bytes.size());
        out[name] = std::move(w);
        out[module + ".scales"] = bf16Tensor(m.scales, {rows, cols / scheme.groupSize});
        out[module + ".biases"] = bf16Tensor(m.biases, {rows, cols / scheme.groupSize});
    }
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) throw ModelError("cannot create the destination folder");
    writeSafeTensors(destination / "model.safetensors", out, {{"format", "mlx"}});
    config.insert(close, ",\"quantization\":{\"group_size\":" + std::to_string(scheme.groupSize) +
                             ",\"bits\":" + std::to_string(scheme.bits) + "}");
    std::ofstream(destination / "config.json", std::ios::binary | std::ios::trunc) << config;
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
        auto fileName = entry.path().filename().string();
        if (entry.is_regular_file() && fileName != "config.json" && entry.path().extension() != ".safetensors" &&
            fileName != "model.safetensors.index.json")
            std::filesystem::copy_file(entry.path(), destination / fileName,
                                       std::filesystem::copy_options::overwrite_existing);
    }
}

} // namespace corvel::lm
