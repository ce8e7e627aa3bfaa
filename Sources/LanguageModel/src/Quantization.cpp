// The project's own affine group quantizer, used by the tests and the random-model writer.
#include "LanguageModel/Quantization.hpp"

#include "ModelErrors/Errors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvel::lm {

float f16ToFloat(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            float f = std::ldexp(static_cast<float>(mantissa), -24);
            std::memcpy(&bits, &f, 4);
            bits |= sign;
        }
    } else if (exponent == 31) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::uint16_t floatToF16(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    float a = std::fabs(f);
    if (std::isnan(f)) return sign | 0x7e00u;
    if (a >= 65520.0f) return sign | 0x7c00u;
    if (a < 6.103515625e-05f) { // subnormal: multiples of 2^-24
        return sign | static_cast<std::uint16_t>(std::nearbyint(a * 16777216.0f));
    }
    std::uint32_t abits = bits & 0x7fffffffu;
    abits += 0xfffu + ((abits >> 13) & 1u);
    return sign | static_cast<std::uint16_t>(((abits >> 23) - 112) << 10 | ((abits >> 13) & 0x3ffu));
}

bool isSupported(const QuantizationScheme& scheme) {
    return (scheme.bits == 4 || scheme.bits == 6 || scheme.bits == 8) &&
           (scheme.groupSize == 32 || scheme.groupSize == 64 || scheme.groupSize == 128);
}

QuantizedMatrix quantizeAffine(std::span<const float> values, int rows, int cols, QuantizationScheme scheme) {
    if (!isSupported(scheme))
        throw ModelError("unsupported quantization: " + std::to_string(scheme.bits) + " bits, group size " +
                         std::to_string(scheme.groupSize));
    if (rows <= 0 || cols <= 0 || cols % scheme.groupSize != 0)
        throw ModelError("cannot quantize a " + std::to_string(rows) + "x" + std::to_string(cols) +
                         " matrix with group size " + std::to_string(scheme.groupSize));
    if (values.size() != static_cast<std::size_t>(rows) * cols) throw ModelError("quantize: wrong value count");
    QuantizedMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.scheme = scheme;
    const int groups = cols / scheme.groupSize;
    const int wordsPerRow = cols * scheme.bits / 32;
    const float levels = static_cast<float>((1 << scheme.bits) - 1);
    m.packed.assign(static_cast<std::size_t>(rows) * wordsPerRow, 0);
    m.scales.resize(static_cast<std::size_t>(rows) * groups);
    m.biases.resize(m.scales.size());
    for (int r = 0; r < rows; ++r) {
        auto* rowBytes = reinterpret_cast<std::uint8_t*>(m.packed.data() + static_cast<std::size_t>(r) * wordsPerRow);
        for (int g = 0; g < groups; ++g) {
            const float* w = values.data() + static_cast<std::size_t>(r) * cols + g * scheme.groupSize;
            auto [lo, hi] = std::minmax_element(w, w + scheme.groupSize);
            float bias = bf16ToFloat(floatToBf16(*lo));
            float scale = bf16ToFloat(floatToBf16((*hi - bias) / levels));
            if (!(scale > 0.0f)) scale = 0.0f;
            m.scales[static_cast<std::size_t>(r) * groups + g] = scale;
            m.biases[static_cast<std::size_t>(r) * groups + g] = bias;
            for (int i = 0; i < scheme.groupSize; ++i) {
                float q = scale > 0.0f ? std::nearbyint((w[i] - bias) / scale) : 0.0f;
                std::uint32_t code = static_cast<std::uint32_t>(std::clamp(q, 0.0f, levels));
                std::size_t bit = static_cast<std::size_t>(g * scheme.groupSize + i) * scheme.bits;
                for (int b = 0; b < scheme.bits; ++b, ++bit)
                    if (code & (1u << b)) rowBytes[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
            }
        }
    }
    return m;
}

void dequantizeAffine(const QuantizedMatrix& m, std::span<float> out) {
    if (out.size() != static_cast<std::size_t>(m.rows) * m.cols) throw ModelError("dequantize: wrong output size");
    const int groups = m.cols / m.scheme.groupSize;
    const int wordsPerRow = m.cols * m.scheme.bits / 32;
    for (int r = 0; r < m.rows; ++r) {
        auto* row = reinterpret_cast<const std::uint8_t*>(m.packed.data() + static_cast<std::size_t>(r) * wordsPerRow);
        for (int j = 0; j < m.cols; ++j) {
            std::size_t g = static_cast<std::size_t>(r) * groups + j / m.scheme.groupSize;
            out[static_cast<std::size_t>(r) * m.cols + j] =
                m.scales[g] * static_cast<float>(unpackCode(row, m.scheme.bits, j)) + m.biases[g];
        }
    }
}

} // namespace corvel::lm
