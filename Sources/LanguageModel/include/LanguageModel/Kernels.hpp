// Numerical kernels of the runtime: matrix-vector (decode) and matrix-matrix (prefill) products
// that widen bf16/f16 and dequantize packed weights in registers, or (batches on a SIMD path)
// multiply packed codes with int8-rounded activations in integers, plus norms, RoPE, attention and
// activations. The SIMD path is chosen at run time from the CPU; the reference path is plain C++
// and serves as the yardstick in tests.
#pragma once

#include "LanguageModel/Weights.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace corvel::lm {

class ThreadPool;

// In order of capability: avx512vnni is the AVX-512 path whose integer products use VNNI.
enum class KernelPath { reference, avx2, avx512, avx512vnni };

std::string_view toString(KernelPath path);
bool isAvailable(KernelPath path);
// The best path this CPU runs (AVX-512 F/BW/VL with VNNI, without, else AVX2+FMA+F16C, else
// reference).
KernelPath detectedKernelPath();
// The path used by the overloads without an explicit path; starts as detectedKernelPath().
KernelPath activeKernelPath();
// Throws ModelError when the CPU cannot run `path`.
void setActiveKernelPath(KernelPath path);

// y[rows] = W x
void matvec(const Linear& w, const float* x, float* y, ThreadPool* pool, KernelPath path);
inline void matvec(const Linear& w, const float* x, float* y, ThreadPool* pool) {
    matvec(w, x, y, pool, activeKernelPath());
}
// Several independent matrix-vector products in one parallel region (one synchronisation instead
// of one per product), e.g. the q/k/v or gate/up projections of a decode step.
struct ProductJob {
    const Linear* w;
    const float* x;
    float* y;
};
void matvecMany(std::span<const ProductJob> jobs, ThreadPool* pool, KernelPath path);
inline void matvecMany(std::span<const ProductJob> jobs, ThreadPool* pool) {
    matvecMany(jobs, pool, activeKernelPath());
}
// How batches multiply packed matrices on the SIMD paths: in integers (x rounded to int8 per block
// of 32, each term off by at most 1/254 of its block's largest |x|; up to kPreciseBatchTokens tokens
// a second int8 pass takes the residual, 1/32512) or, for checks of exactness, in float like the
// reference path. Row-tiled matrices take single tokens the same way, rounded as finely as short
// batches; untiled ones multiply single tokens in float, and on the AVX-512 BW path round a precise
// 4- or 8-bit batch to 16 bits at once (1/32766). Plain formats always multiply in float.
enum class BatchArithmetic { integer, exactFloat };
// The keystroke's batches: the weights' memory traffic bounds them, so the second pass is free.
inline constexpr std::size_t kPreciseBatchTokens = 16;
BatchArithmetic batchArithmetic();
void setBatchArithmetic(BatchArithmetic mode);

// Y[n x rows] = X[n x cols] W^T; n = 1 falls through to matvec. See BatchArithmetic.
void matmul(const Linear& w, const float* x, std::size_t n, float* y, ThreadPool* pool, KernelPath path);
inline void matmul(const Linear& w, const float* x, std::size_t n, float* y, ThreadPool* pool) {
    matmul(w, x, n, y, pool, activeKernelPath());
}
// out[rows] = act(gate x) * (up x) for one token in one parallel region: each chunk of rows
// multiplies both matrices and applies the activation while its rows are still in cache, which
// saves the decode step a synchronisation per layer. gate and up have the same shape.
using InPlaceActivation = void (*)(float* x, std::size_t n);
void matvecGated(const Linear& gate, const Linear& up, const float* x, float* out, InPlaceActivation act,
                 ThreadPool* pool, KernelPath path);
inline void matvecGated(const Linear& gate, const Linear& up, const float* x, float* out, InPlaceActivation act,
                        ThreadPool* pool) {
    matvecGated(gate, up, x, out, act, pool, activeKernelPath());
}
// The same for n tokens (x: n x cols; out and upOut: n x rows, upOut scratch for up x): where
// the path multiplies both matrices in integers, each chunk of rows multiplies both and applies
// the activation in one parallel region; otherwise the two products, then the activation.
void matmulGated(const Linear& gate, const Linear& up, const float* x, std::size_t n, float* out, float* upOut,
                 InPlaceActivation act, ThreadPool* pool, KernelPath path);
inline void matmulGated(const Linear& gate, const Linear& up, const float* x, std::size_t n, float* out, float* upOut,
                        InPlaceActivation act, ThreadPool* pool) {
    matmulGated(gate, up, x, n, out, upOut, act, pool, activeKernelPath());
}
// Several products of n tokens each (x: n x cols, y: n x rows) in one parallel region; jobs that
// share x share its rounding too (the q/k/v or gate/up projections of a batch).
void matmulMany(std::span<const ProductJob> jobs, std::size_t n, ThreadPool* pool, KernelPath path);
inline void matmulMany(std::span<const ProductJob> jobs, std::size_t n, ThreadPool* pool) {
    matmulMany(jobs, n, pool, activeKernelPath());
}
// Row tiles (Linear::rowTiles): 4- and 8-bit packed matrices rearranged at load so that the
// AVX-512 VNNI kernels multiply 16 rows at a time by broadcast int8 activations, every product
// (single tokens too) in integers; x is rounded per block of 32 as for batches, with the second
// pass up to kPreciseBatchTokens tokens. The rearranged matrix replaces the packed one: it holds
// the same bytes plus the padding of the last tile. Other paths (and exactFloat) multiply tiled
// matrices through the reference path.
bool canTileRows(const Linear& w);
// The matrix rearranged into row tiles, or w itself when canTileRows(w) is false.
Linear withRowTiles(const Linear& w, ThreadPool* pool);
// Whether the active path multiplies tiled matrices with its own kernels (AVX-512 VNNI).
bool prefersRowTiles();

// One row of W as floats (embedding lookup).
void dequantizeRow(const Linear& w, int row, float* out);
float dot(const float* a, const float* b, std::size_t n);

// x * rsqrt(mean(x^2) + eps) * weight; weight may be null (no scaling).
void rmsNorm(const float* x, const float* weight, float* out, std::size_t n, float eps);

// Rotary position embedding, half-split form: pair (i, i + pairOffset) for i < rotatedPairs turns
// by position * invFreq[i]; dims outside the rotated pairs are left as they are.
struct RopeFrequencies {
    int pairOffset = 0;
    std::vector<float> invFreq; // one per rotated pair

    // All head dims rotate with base^(-2i/headDim), positions divided by `positionDivisor`.
    static RopeFrequencies standard(int headDim, float base, float positionDivisor = 1.0f);
    // The first rotatedDims dims form a small rotating head (exponent over rotatedDims).
    static RopeFrequencies partial(int headDim, int rotatedDims, float base);
    // Pairs (i, i + headDim/2), i < rotatedDims/2, rotate with base^(-2i/headDim); the rest stay.
    static RopeFrequencies proportional(int headDim, int rotatedDims, float base);
};
void applyRope(float* head, int position, const RopeFrequencies& scheme);

// cos/sin of every rotated pair for n consecutive positions, computed once per forward pass and
// shared by every head and every layer with the same scheme.
struct RopeAngles {
    std::size_t pairs = 0;
    int pairOffset = 0;
    std::vector<float> cos, sin; // n x pairs
};
RopeAngles ropeAngles(const RopeFrequencies& scheme, std::size_t firstPosition, std::size_t n);
// Rotates one head of the t-th position.
void applyRope(float* head, const RopeAngles& angles, std::size_t t);

void siluInPlace(float* x, std::size_t n);
void geluTanhInPlace(float* x, std::size_t n);
// cap * tanh(x / cap)
void softCapInPlace(float* x, std::size_t n, float cap);

struct AttentionShape {
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    float scale = 1.0f;
    int window = 0;        // > 0: a query sees only the last `window` positions, itself included
    float logitCap = 0.0f; // > 0: soft-cap the scores
    // 0: keys and values are rows of kvHeads*headDim floats, one per position. Otherwise they lie
    // head by head (as KVCache keeps them): head h's rows of headDim floats start at h * kvHeadStride.
    std::size_t kvHeadStride = 0;
};
// queries: n x heads*headDim for positions firstPosition ..; keys/values: positions 0 ..
// firstPosition + n - 1, laid out as scheme.kvHeadStride says; out: n x heads*headDim. Causal.
void attention(const float* queries, const float* keys, const float* values, std::size_t n,
               std::size_t firstPosition, const AttentionShape& scheme, float* out, ThreadPool* pool);

} // namespace corvel::lm
