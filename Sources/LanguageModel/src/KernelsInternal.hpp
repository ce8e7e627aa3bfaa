// The per-path entry points behind Kernels.hpp.
#pragma once

#include "LanguageModel/Weights.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvel::lm::detail {

// Activations of a batch rounded to int8 for the integer products. Every block of 32 values has
// its own scale (max |x| / 127), and its values are stored in the order the kernels unpack codes
// of the matrix's width: 4-bit blocks hold the even entries and then the odd ones (low and high
// nibbles), wider codes keep their order. The exact float sum of every quantization group goes
// with them, since the group biases multiply the sum of the unrounded x.
//
// A precise batch also rounds what the first rounding left over, at 1/128 of its step; a block is
// then 128 * values + residuals, and its scale (stored) is the finer step.
struct QuantizedBatch {
    std::size_t n = 0;
    std::size_t cols = 0;
    std::size_t groupSize = 0;
    int bits = 0;
    bool precise = false;
    std::vector<std::int8_t> values;    // n x cols
    std::vector<std::int8_t> residuals; // n x cols when precise
    std::vector<float> blockScales;  // n x cols / 32
    // The same per 64 values as 16 lanes (8 of each block), ready for one 512-bit multiply.
    std::vector<float> laneScales; // n x ceil(cols / 64) x 16
    std::vector<float> groupSums;    // n x cols / groupSize
    // The same sums of the rounded x, for kernels that shift codes and must take the shift back
    // exactly as the rounded x saw it.
    std::vector<float> roundedGroupSums;
    // Per block of 32 the rounded values' sum in units of the block's (finest) step, for the tile
    // kernels that multiply 8-bit codes shifted by -128 (n x cols / 32; rounded for tiles only).
    std::vector<std::int32_t> blockUnits;
    // A wide precise batch (4- and 8-bit codes on the AVX-512 BW kernel, which has no
    // one-instruction byte product) rounds x once to 16-bit integers at max |x| / 16383 per block of 32 instead of in two int8
    // passes: as fine a step, and half the products. Values and residuals then stay empty; the
    // block scales are the 16-bit steps. Per 64 values (two blocks, the second zero past the
    // row) `wideValues` holds the first 16 of each block, then the last 16 of each, in the order
    // above, so that a 16-bit product's lanes 0-7 belong to the first block as in `laneScales`.
    bool wide = false;
    std::vector<std::int16_t> wideValues; // n x 64 * ceil(cols / 64)
};

// The largest |x| of a block in a wide batch: four products of a 16-bit code (at most 255) and
// such a value sum below 2^24, exact in float.
inline constexpr int kWideRange = 16383;

struct PathKernels {
    // y[r0..r1) for W x; groupSums holds sum(x) per quantization group (quantized only).
    void (*matvecRows)(const Linear& w, const float* x, const float* groupSums, float* y, std::size_t r0,
                       std::size_t r1);
    // count rows from r0 as floats, rows packed back to back.
    void (*dequantRows)(const Linear& w, std::size_t r0, std::size_t count, float* out);
    // y[t * ldy + r] = dot(w[r], x[t]) for r < rows (<= 4), t < n; rows are `cols` floats.
    void (*gemmTile)(const float* w, std::size_t rows, const float* x, std::size_t n, std::size_t cols, float* y,
                     std::size_t ldy);
    float (*dot)(const float* a, const float* b, std::size_t n);
    void (*axpy)(float a, const float* x, float* y, std::size_t n);
    // y[t * ldy + r] for r in [r0, r1) and every token of x: a packed matrix times a quantized
    // batch, codes unpacked once per row and multiplied in integers. Null where the path has none
    // (the reference path keeps the exact float product).
    void (*quantGemmRows)(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
                          std::size_t r1);
    // out[j] = dot(q, keys + j * stride) over hd floats, for j < count (attention scores).
    void (*scores)(const float* q, const float* keys, std::size_t stride, std::size_t count, std::size_t hd,
                   float* out);
    // out += sum over j < count of p[j] * (values + j * stride), hd floats (attention output),
    // taken in order of j: a sum split over consecutive ranges of j rounds as one call over all.
    void (*weightedSum)(const float* p, const float* values, std::size_t stride, std::size_t count, std::size_t hd,
                        float* out);
    // Tiles [tile0, tile1) of a tiled matrix (Linear::rowTiles) times every token of x, rounded in
    // column order (bits 8 in QuantizedBatch's terms, with blockUnits); rows past w.rows are not
    // written. Null where the path has none: tiled matrices then go through the reference path.
    void (*tiledGemm)(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
                      std::size_t tile1);
    // Rounds tokens [t0, t1) of x (rows of out.cols floats) for tiledGemm into `out`, whose n,
    // cols, groupSize and precise are set and whose values, residuals, blockScales, blockUnits
    // and groupSums are sized. Null with tiledGemm.
    void (*roundTiles)(const float* x, std::size_t t0, std::size_t t1, QuantizedBatch& out);
};

// scores and weightedSum through dot and axpy, for paths without their own.
void genericScores(const PathKernels& k, const float* q, const float* keys, std::size_t stride, std::size_t count,
                   std::size_t hd, float* out);
void genericWeightedSum(const PathKernels& k, const float* p, const float* values, std::size_t stride,
                        std::size_t count, std::size_t hd, float* out);

extern const PathKernels referenceKernels;
extern const PathKernels avx2Kernels;
extern const PathKernels avx512Kernels;
extern const PathKernels avx512VnniKernels;

#if defined(__x86_64__)
// In its own unit, compiled for VNNI.
void quantGemmRowsVnni(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
                       std::size_t r1);
// The VNNI path's tiled products (PathKernels::tiledGemm), in its own unit; they need no blockUnits.
void tiledGemmVnni(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
                   std::size_t tile1);
#endif

} // namespace corvel::lm::detail
