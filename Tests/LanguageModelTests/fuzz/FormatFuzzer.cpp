// Fuzz entry for the readers of model-folder files: the first byte picks safetensors (even) or
// config.json (odd); the rest is the file. Every accepted safetensors tensor is read end to end so
// that an out-of-range view shows up under AddressSanitizer.
#include "ModelErrors/Errors.hpp"
#include "LanguageModel/ModelConfig.hpp"
#include "LanguageModel/SafeTensors.hpp"
#include "LanguageModel/Weights.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool config = data[0] & 1u;
    std::span<const std::byte> body(reinterpret_cast<const std::byte*>(data + 1), size - 1);
    try {
        if (config) {
            auto c = corvel::lm::ModelConfig::parse(
                std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
            (void)c.quantizationFor("model.layers.0.mlp.down_proj");
        } else {
            auto file = corvel::lm::SafeTensorsFile::fromBytes(body, "fuzz.safetensors");
            unsigned sum = 0;
            for (const auto& [name, t] : file->tensors())
                for (std::size_t i = 0; i < t.byteCount; ++i) sum += std::to_integer<unsigned>(t.data[i]);
            auto store = corvel::lm::WeightStore::fromFile(file);
            for (const auto& name : store.names()) {
                const auto& t = store.require(name);
                if (t.shape.size() == 1) (void)store.vector(name, t.elementCount());
            }
            volatile unsigned sink = sum;
            (void)sink;
        }
    } catch (const corvel::lm::ModelError&) {
        // Rejected input is the expected outcome for most cases.
    }
    return 0;
}
