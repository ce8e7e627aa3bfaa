// Where things lie in a matrix of row tiles (Linear::rowTiles).
//
// Rows are taken 16 at a time (the last tile is padded with zero rows). A tile is one stream of
// its quantization groups in column order; a group holds its codes and then the 16 rows' scales
// and biases (bf16 or f32, as the matrix had them). The codes come in units of 64 bytes, one
// 32-bit lane per row: 8-bit codes give a unit four columns (lane byte k = column 4u + k), 4-bit
// codes eight (low nibble of lane byte k = column 8u + k, high nibble = column 8u + 4 + k). A
// unit times four int8 activations broadcast to every lane is one VNNI instruction per 16 rows
// (two byte products and a pair sum without VNNI; a 256-bit path takes the unit in two halves).
#pragma once

#include "LanguageModel/Weights.hpp"

#include <cstddef>
#include <cstdint>

namespace corvel::lm::detail {

inline constexpr std::size_t kTileRows = 16;

struct TileGeometry {
    std::size_t groups = 0;     // quantization groups per row
    std::size_t codeBytes = 0;  // a group's codes for the 16 rows
    std::size_t scaleBytes = 0; // one scale (2: bf16, 4: f32)
    std::size_t groupBytes = 0; // codes, 16 scales, 16 biases
    std::size_t tileBytes = 0;
    std::size_t tiles = 0;

    explicit TileGeometry(const Linear& w)
        : groups(static_cast<std::size_t>(w.groupsPerRow())),
          codeBytes(kTileRows * static_cast<std::size_t>(w.scheme.groupSize) * w.scheme.bits / 8),
          scaleBytes(w.bf16Scales ? 2 : 4), groupBytes(codeBytes + 2 * kTileRows * scaleBytes),
          tileBytes(groups * groupBytes), tiles((static_cast<std::size_t>(w.rows) + kTileRows - 1) / kTileRows) {}

    // The byte holding code (row, column) and the shift of its bits.
    std::size_t codeOffset(std::size_t row, std::size_t column, int bits, std::size_t groupSize, int& shift) const {
        const std::size_t lane = row % kTileRows, g = column / groupSize, j = column % groupSize;
        const std::size_t base = (row / kTileRows) * tileBytes + g * groupBytes;
        if (bits == 8) {
            shift = 0;
            return base + (j / 4) * 64 + lane * 4 + j % 4;
        }
        shift = (j % 8) >= 4 ? 4 : 0;
        return base + (j / 8) * 64 + lane * 4 + j % 4;
    }
    std::size_t scaleOffset(std::size_t row, std::size_t group, bool bias) const {
        return (row / kTileRows) * tileBytes + group * groupBytes + codeBytes +
               (bias ? kTileRows * scaleBytes : 0) + (row % kTileRows) * scaleBytes;
    }
};

// Rows [r0, r0 + count) of a tiled matrix as floats, back to back.
void tiledDequantRows(const Linear& w, std::size_t r0, std::size_t count, float* out);

} // namespace corvel::lm::detail
