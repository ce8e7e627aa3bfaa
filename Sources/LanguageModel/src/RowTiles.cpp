// Rearranging packed matrices into row tiles, and reading single entries back from them.
#include "RowTiles.hpp"

#include "LanguageModel/Kernels.hpp"
#include "LanguageModel/ThreadPool.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace corvel::lm {

namespace {

// 64-byte aligned storage: every unit of codes is one aligned vector load.
struct TileBuffer {
    std::byte* bytes = nullptr;
    explicit TileBuffer(std::size_t size) {
        bytes = static_cast<std::byte*>(std::aligned_alloc(64, (size + 63) / 64 * 64));
        if (!bytes) throw std::bad_alloc();
        std::memset(bytes, 0, size);
    }
    ~TileBuffer() { std::free(bytes); }
    TileBuffer(const TileBuffer&) = delete;
    TileBuffer& operator=(const TileBuffer&) = delete;
};

template <typename Scale>
void fillTile(const Linear& w, const detail::TileGeometry& geo, std::size_t tile, std::byte* out) {
    const int bits = w.scheme.bits;
    const std::size_t gs = static_cast<std::size_t>(w.scheme.groupSize);
    const std::size_t cols = static_cast<std::size_t>(w.cols);
    auto* dst = reinterpret_cast<std::uint8_t*>(out);
    for (std::size_t lane = 0; lane < detail::kTileRows; ++lane) {
        const std::size_t r = tile * detail::kTileRows + lane;
        if (r >= static_cast<std::size_t>(w.rows)) break;
        const auto* row = reinterpret_cast<const std::uint8_t*>(w.data + r * w.rowBytes);
        // A lane's bytes of one unit, unit by unit (see RowTiles.hpp): four 8-bit codes as they lie
        // in the packed row, or the four low and four high nibbles of eight 4-bit columns.
        const std::size_t perUnit = bits == 8 ? 4 : 8;
        for (std::size_t j = 0; j < cols; j += perUnit) {
            int shift = 0;
            std::uint8_t* lanes = dst + geo.codeOffset(r, j, bits, gs, shift) - tile * geo.tileBytes;
            if (bits == 8) {
                std::memcpy(lanes, row + j, 4);
                continue;
            }
            for (std::size_t k = 0; k < 4; ++k)
                lanes[k] = static_cast<std::uint8_t>(unpackCode(row, 4, static_cast<int>(j + k)) |
                                                     unpackCode(row, 4, static_cast<int>(j + 4 + k)) << 4);
        }
        for (std::size_t g = 0; g < geo.groups; ++g) {
            const Scale s = static_cast<const Scale*>(w.scales)[r * geo.groups + g];
            const Scale b = static_cast<const Scale*>(w.biases)[r * geo.groups + g];
            std::memcpy(dst + geo.scaleOffset(r, g, false) - tile * geo.tileBytes, &s, sizeof s);
            std::memcpy(dst + geo.scaleOffset(r, g, true) - tile * geo.tileBytes, &b, sizeof b);
        }
    }
}

} // namespace

float Linear::tiledScale(std::size_t i, bool bias) const {
    const detail::TileGeometry geo(*this);
    const std::size_t row = i / geo.groups, g = i % geo.groups;
    const std::byte* p = data + geo.scaleOffset(row, g, bias);
    if (bf16Scales) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return bf16ToFloat(v);
    }
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

bool canTileRows(const Linear& w) {
    return w.format == WeightFormat::quantized && !w.rowTiles && w.data && (w.scheme.bits == 4 || w.scheme.bits == 8) &&
           w.scheme.groupSize % 32 == 0 && w.cols % w.scheme.groupSize == 0;
}

Linear withRowTiles(const Linear& w, ThreadPool* pool) {
    if (!canTileRows(w)) return w;
    const detail::TileGeometry geo(w);
    auto buffer = std::make_shared<TileBuffer>(geo.tiles * geo.tileBytes);
    auto body = [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) {
            std::byte* out = buffer->bytes + t * geo.tileBytes;
            if (w.bf16Scales)
                fillTile<std::uint16_t>(w, geo, t, out);
            else
                fillTile<float>(w, geo, t, out);
        }
    };
    if (pool)
        pool->parallelFor(geo.tiles, 16, body);
    else
        body(0, geo.tiles);
    Linear tiled = w;
    tiled.rowTiles = true;
    tiled.data = buffer->bytes;
    tiled.rowBytes = 0;
    tiled.scales = nullptr;
    tiled.biases = nullptr;
    tiled.storedBytes = geo.tiles * geo.tileBytes;
    tiled.owner = std::move(buffer);
    return tiled;
}

namespace detail {

void tiledDequantRows(const Linear& w, std::size_t r0, std::size_t count, float* out) {
    const TileGeometry geo(w);
    const int bits = w.scheme.bits;
    const std::size_t gs = static_cast<std::size_t>(w.scheme.groupSize);
    const std::size_t cols = static_cast<std::size_t>(w.cols);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.data);
    for (std::size_t r = r0; r < r0 + count; ++r)
        for (std::size_t g = 0; g < geo.groups; ++g) {
            const float s = w.scaleAt(r * geo.groups + g), b = w.biasAt(r * geo.groups + g);
            for (std::size_t j = g * gs; j < (g + 1) * gs; ++j) {
                int shift = 0;
                const std::size_t at = geo.codeOffset(r, j, bits, gs, shift);
                const unsigned code = (bytes[at] >> shift) & ((1u << bits) - 1u);
                // Fused, as the SIMD paths dequantize: the same float for the same entry.
                out[(r - r0) * cols + j] = std::fma(static_cast<float>(code), s, b);
            }
        }
}

} // namespace detail

} // namespace corvel::lm
