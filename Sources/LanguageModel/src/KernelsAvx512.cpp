// AVX-512 (F/BW/VL) kernels: bf16/f16 widened and packed codes unpacked in registers. Compiled for
// that target function by function, so the library itself still runs on any x86-64 CPU.
#include "KernelsInternal.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12 reports its own _mm*_undefined_* helpers as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c,bmi2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2,fma,f16c,bmi2")
#endif

#include "IntegerGemmAvx512.hpp"
#include "TiledGemm.hpp"
#include "TiledOps512.hpp"

namespace corvel::lm::detail {
namespace {

inline __m512 loadBf16(const std::byte* p) {
    __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

inline __m512 loadF16(const std::byte* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <int Bits>
struct Unpack16 {
    // Lane L of the 512-bit register holds codes 4L..4L+3; each dword gathers the four bytes that
    // start at byte L*Bits/2 of the chunk and is shifted right by k*Bits.
    __m512i shuffle;
    __m512i shifts;
    __m512i mask;
    __mmask16 loadMask;

    Unpack16() {
        alignas(64) std::uint8_t shuf[64];
        alignas(64) std::uint32_t sh[16];
        for (int lane = 0; lane < 4; ++lane)
            for (int k = 0; k < 4; ++k) {
                for (int b = 0; b < 4; ++b) shuf[lane * 16 + k * 4 + b] = static_cast<std::uint8_t>(lane * Bits / 2 + b);
                sh[lane * 4 + k] = static_cast<std::uint32_t>(k * Bits);
            }
        shuffle = _mm512_load_si512(shuf);
        shifts = _mm512_load_si512(sh);
        mask = _mm512_set1_epi32((1 << Bits) - 1);
        loadMask = static_cast<__mmask16>((1u << (2 * Bits)) - 1u);
    }

    // 16 codes from 2*Bits bytes at p, as floats. The masked load never touches bytes past the chunk.
    inline __m512 operator()(const std::uint8_t* p) const {
        __m128i raw = _mm_maskz_loadu_epi8(loadMask, p);
        __m512i all = _mm512_broadcast_i32x4(raw);
        __m512i gathered = _mm512_shuffle_epi8(all, shuffle);
        __m512i codes = _mm512_and_si512(_mm512_srlv_epi32(gathered, shifts), mask);
        return _mm512_cvtepi32_ps(codes);
    }
};

// 32 codes from one block of 32*Bits/8 bytes, as two vectors of 16. For 4 bits the two vectors
// hold the even and the odd codes (low and high nibbles): the caller passes x split the same way
// (see matvec), which saves a shuffle per 16 codes on the widest-spread format.
template <int Bits>
inline void codes32(const std::uint8_t* p, __m512& c0, __m512& c1) {
    if constexpr (Bits == 4) {
        __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        c0 = _mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32(0xf)));
        c1 = _mm512_cvtepi32_ps(_mm512_srli_epi32(v, 4));
    } else if constexpr (Bits == 8) {
        c0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        c1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))));
    } else {
        static const Unpack16<Bits> unpack;
        c0 = unpack(p);
        c1 = unpack(p + 2 * Bits);
    }
}

// R rows at once: their dependency chains interleave, and each x block is loaded from L1 once
// per row instead of waiting on one long chain.
constexpr int kPrefetchBytes = 4096;

// 6-bit codes, 64 at a time from 48 bytes: a dword permute gives lane L the 12 bytes of codes
// 16L..16L+15, and one shuffle per output register then picks codes 16L + 4r + k (r = register,
// k = dword in the lane). matvec passes x in that order for 6 bits with groups of 64 or more.
struct Unpack6x64 {
    __m512i perm, shifts, mask;
    __m512i shuffle[4];

    Unpack6x64() {
        alignas(64) std::int32_t idx[16] = {0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12};
        alignas(64) std::int32_t sh[16];
        for (int i = 0; i < 16; ++i) sh[i] = (i % 4) * 6;
        perm = _mm512_load_si512(idx);
        shifts = _mm512_load_si512(sh);
        mask = _mm512_set1_epi32(0x3f);
        for (int r = 0; r < 4; ++r) {
            alignas(64) std::int8_t b[64];
            for (int lane = 0; lane < 4; ++lane)
                for (int k = 0; k < 4; ++k) {
                    b[lane * 16 + k * 4 + 0] = static_cast<std::int8_t>(3 * r);
                    b[lane * 16 + k * 4 + 1] = static_cast<std::int8_t>(3 * r + 1);
                    b[lane * 16 + k * 4 + 2] = static_cast<std::int8_t>(3 * r + 2);
                    b[lane * 16 + k * 4 + 3] = static_cast<std::int8_t>(0x80);
                }
            shuffle[r] = _mm512_load_si512(b);
        }
    }

    inline void operator()(const std::uint8_t* p, __m512 (&c)[4]) const {
        __m512i raw = _mm512_maskz_loadu_epi32(0x0fff, p); // the block's 48 bytes; lane 3 never reads dword 12
        __m512i lanes = _mm512_permutexvar_epi32(perm, raw);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r)
            c[r] = _mm512_cvtepi32_ps(
                _mm512_and_si512(_mm512_srlv_epi32(_mm512_shuffle_epi8(lanes, shuffle[r]), shifts), mask));
    }
};

inline float widenScale(float v) { return v; }
inline float widenScale(std::uint16_t v) { return bf16ToFloat(v); }

// Scale is the matrix's scale and bias type (float, or bf16 bits): each is read once per group
// and row, straight from the matrix.
template <int Bits, int Group, int R, typename Scale>
inline void quantRows(const Linear& w, const float* x, const float* groupSums, float* y, std::size_t r) {
    constexpr int blockBytes = 32 * Bits / 8;
    constexpr int blocks = Group / 32;
    constexpr int groupBytes = Group * Bits / 8;
    const std::size_t groups = w.cols / Group;
    const std::uint8_t* rows[R];
    const Scale* scales[R];
    const Scale* biases[R];
    __m512 acc[R];
    float biasPart[R];
#pragma GCC unroll 4
    for (int k = 0; k < R; ++k) {
        rows[k] = reinterpret_cast<const std::uint8_t*>(w.data + (r + k) * w.rowBytes);
        scales[k] = static_cast<const Scale*>(w.scales) + (r + k) * groups;
        biases[k] = static_cast<const Scale*>(w.biases) + (r + k) * groups;
        acc[k] = _mm512_setzero_ps();
        biasPart[k] = 0.0f;
    }
    for (std::size_t g = 0; g < groups; ++g) {
        const float* xg = x + g * Group;
#pragma GCC unroll 4
        for (int k = 0; k < R; ++k) {
            const std::uint8_t* p = rows[k] + g * groupBytes;
            // Streams of packed rows run ahead of the hardware prefetcher otherwise.
            _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchBytes), _MM_HINT_T0);
            __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
            if constexpr (Bits == 6 && Group >= 64) {
                static const Unpack6x64 unpack;
#pragma GCC unroll 2
                for (int b = 0; b < Group / 64; ++b) {
                    __m512 c[4];
                    unpack(p + b * 48, c);
                    a0 = _mm512_fmadd_ps(c[0], _mm512_loadu_ps(xg + b * 64), a0);
                    a1 = _mm512_fmadd_ps(c[1], _mm512_loadu_ps(xg + b * 64 + 16), a1);
                    a0 = _mm512_fmadd_ps(c[2], _mm512_loadu_ps(xg + b * 64 + 32), a0);
                    a1 = _mm512_fmadd_ps(c[3], _mm512_loadu_ps(xg + b * 64 + 48), a1);
                }
            } else {
#pragma GCC unroll 4
                for (int b = 0; b < blocks; ++b) {
                    __m512 c0, c1;
                    codes32<Bits>(p + b * blockBytes, c0, c1);
                    a0 = _mm512_fmadd_ps(c0, _mm512_loadu_ps(xg + b * 32), a0);
                    a1 = _mm512_fmadd_ps(c1, _mm512_loadu_ps(xg + b * 32 + 16), a1);
                }
            }
            acc[k] = _mm512_fmadd_ps(_mm512_set1_ps(widenScale(scales[k][g])), _mm512_add_ps(a0, a1), acc[k]);
            biasPart[k] += widenScale(biases[k][g]) * groupSums[g];
        }
    }
#pragma GCC unroll 4
    for (int k = 0; k < R; ++k) y[r + k] = _mm512_reduce_add_ps(acc[k]) + biasPart[k];
}

template <int Bits, int Group>
void quantMatvecRows(const Linear& w, const float* x, const float* groupSums, float* y, std::size_t r0,
                     std::size_t r1) {
    auto run = [&](auto scale) {
        using Scale = decltype(scale);
        std::size_t r = r0;
        for (; r + 4 <= r1; r += 4) quantRows<Bits, Group, 4, Scale>(w, x, groupSums, y, r);
        for (; r < r1; ++r) quantRows<Bits, Group, 1, Scale>(w, x, groupSums, y, r);
    };
    if (w.bf16Scales)
        run(std::uint16_t{});
    else
        run(float{});
}

template <bool IsBf16>
inline __m512 loadHalf(const std::byte* p) {
    if constexpr (IsBf16)
        return loadBf16(p);
    else
        return loadF16(p);
}

template <bool IsBf16>
void halfMatvecRows(const Linear& w, const float* x, float* y, std::size_t r0, std::size_t r1) {
    const std::size_t cols = w.cols;
    for (std::size_t r = r0; r < r1; ++r) {
        const std::byte* row = w.data + r * w.rowBytes;
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
        std::size_t j = 0;
        for (; j + 64 <= cols; j += 64) {
            a0 = _mm512_fmadd_ps(loadHalf<IsBf16>(row + 2 * j), _mm512_loadu_ps(x + j), a0);
            a1 = _mm512_fmadd_ps(loadHalf<IsBf16>(row + 2 * j + 32), _mm512_loadu_ps(x + j + 16), a1);
            a2 = _mm512_fmadd_ps(loadHalf<IsBf16>(row + 2 * j + 64), _mm512_loadu_ps(x + j + 32), a2);
            a3 = _mm512_fmadd_ps(loadHalf<IsBf16>(row + 2 * j + 96), _mm512_loadu_ps(x + j + 48), a3);
        }
        for (; j + 16 <= cols; j += 16) a0 = _mm512_fmadd_ps(loadHalf<IsBf16>(row + 2 * j), _mm512_loadu_ps(x + j), a0);
        float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
        for (; j < cols; ++j) {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * j, 2);
            float f;
            if constexpr (IsBf16) {
                std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
                std::memcpy(&f, &bits, 4);
            } else {
                f = _cvtsh_ss(v);
            }
            sum += f * x[j];
        }
        y[r] = sum;
    }
}

float dot512(const float* a, const float* b, std::size_t n) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), a0);
        a1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), a1);
    }
    for (; i + 16 <= n; i += 16) a0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), a0);
    if (i < n) {
        __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        a1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), a1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

void f32MatvecRows(const Linear& w, const float* x, float* y, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
        y[r] = dot512(reinterpret_cast<const float*>(w.data + r * w.rowBytes), x, w.cols);
}

void matvecRows512(const Linear& w, const float* x, const float* groupSums, float* y, std::size_t r0, std::size_t r1) {
    switch (w.format) {
    case WeightFormat::f32: return f32MatvecRows(w, x, y, r0, r1);
    case WeightFormat::bf16: return halfMatvecRows<true>(w, x, y, r0, r1);
    case WeightFormat::f16: return halfMatvecRows<false>(w, x, y, r0, r1);
    case WeightFormat::quantized: break;
    }
#define CORVEL_QCASE(B, G)                                                                                            \
    if (w.scheme.bits == B && w.scheme.groupSize == G) return quantMatvecRows<B, G>(w, x, groupSums, y, r0, r1);
    CORVEL_QCASE(4, 32) CORVEL_QCASE(4, 64) CORVEL_QCASE(4, 128)
    CORVEL_QCASE(6, 32) CORVEL_QCASE(6, 64) CORVEL_QCASE(6, 128)
    CORVEL_QCASE(8, 32) CORVEL_QCASE(8, 64) CORVEL_QCASE(8, 128)
#undef CORVEL_QCASE
    referenceKernels.matvecRows(w, x, groupSums, y, r0, r1);
}

template <int Bits>
void quantDequantRows(const Linear& w, std::size_t r0, std::size_t count, float* out) {
    static const Unpack16<Bits> unpack;
    const std::size_t cols = w.cols;
    const std::size_t groupSize = w.scheme.groupSize;
    const std::size_t groups = cols / groupSize;
    for (std::size_t r = 0; r < count; ++r) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(w.data + (r0 + r) * w.rowBytes);
        for (std::size_t g = 0; g < groups; ++g) {
            __m512 s = _mm512_set1_ps(w.scaleAt((r0 + r) * groups + g));
            __m512 b = _mm512_set1_ps(w.biasAt((r0 + r) * groups + g));
            for (std::size_t i = 0; i < groupSize; i += 16) {
                std::size_t j = g * groupSize + i;
                _mm512_storeu_ps(out + r * cols + j, _mm512_fmadd_ps(unpack(row + j * Bits / 8), s, b));
            }
        }
    }
}

void dequantRows512(const Linear& w, std::size_t r0, std::size_t count, float* out) {
    const std::size_t cols = w.cols;
    switch (w.format) {
    case WeightFormat::f32:
        std::memcpy(out, w.data + r0 * w.rowBytes, count * cols * 4);
        return;
    case WeightFormat::bf16:
    case WeightFormat::f16:
        for (std::size_t r = 0; r < count; ++r) {
            const std::byte* row = w.data + (r0 + r) * w.rowBytes;
            std::size_t j = 0;
            for (; j + 16 <= cols; j += 16)
                _mm512_storeu_ps(out + r * cols + j, w.format == WeightFormat::bf16 ? loadBf16(row + 2 * j)
                                                                                     : loadF16(row + 2 * j));
            if (j < cols) referenceKernels.dequantRows(w, r0 + r, 1, out + r * cols), j = cols;
        }
        return;
    case WeightFormat::quantized: break;
    }
    switch (w.scheme.bits) {
    case 4: return quantDequantRows<4>(w, r0, count, out);
    case 6: return quantDequantRows<6>(w, r0, count, out);
    case 8: return quantDequantRows<8>(w, r0, count, out);
    default: return referenceKernels.dequantRows(w, r0, count, out);
    }
}

void gemmTile512(const float* w, std::size_t rows, const float* x, std::size_t n, std::size_t cols, float* y,
                 std::size_t ldy) {
    if (rows != 4 || cols % 16 != 0) {
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t r = 0; r < rows; ++r) y[t * ldy + r] = dot512(w + r * cols, x + t * cols, cols);
        return;
    }
    const float* w0 = w;
    const float* w1 = w + cols;
    const float* w2 = w + 2 * cols;
    const float* w3 = w + 3 * cols;
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const float* x0 = x + t * cols;
        const float* x1 = x0 + cols;
        const float* x2 = x1 + cols;
        const float* x3 = x2 + cols;
        __m512 c[4][4];
        for (auto& row : c)
            for (auto& v : row) v = _mm512_setzero_ps();
        for (std::size_t j = 0; j < cols; j += 16) {
            __m512 wv[4] = {_mm512_loadu_ps(w0 + j), _mm512_loadu_ps(w1 + j), _mm512_loadu_ps(w2 + j),
                            _mm512_loadu_ps(w3 + j)};
            __m512 xv[4] = {_mm512_loadu_ps(x0 + j), _mm512_loadu_ps(x1 + j), _mm512_loadu_ps(x2 + j),
                            _mm512_loadu_ps(x3 + j)};
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) c[a][b] = _mm512_fmadd_ps(wv[a], xv[b], c[a][b]);
        }
        for (int b = 0; b < 4; ++b)
            for (int a = 0; a < 4; ++a) y[(t + b) * ldy + a] = _mm512_reduce_add_ps(c[a][b]);
    }
    for (; t < n; ++t)
        for (std::size_t r = 0; r < 4; ++r) y[t * ldy + r] = dot512(w + r * cols, x + t * cols, cols);
}

void axpy512(float a, const float* x, float* y, std::size_t n) {
    __m512 av = _mm512_set1_ps(a);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_fmadd_ps(av, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

inline __m256 halves(__m512 v) {
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// Four keys at a time share the loads of q and one combined horizontal reduction.
void scores512(const float* q, const float* keys, std::size_t stride, std::size_t count, std::size_t hd, float* out) {
    std::size_t j = 0;
    if (hd % 16 == 0) {
        for (; j + 4 <= count; j += 4) {
            const float* k0 = keys + j * stride;
            const float* k1 = k0 + stride;
            const float* k2 = k1 + stride;
            const float* k3 = k2 + stride;
            __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
            for (std::size_t d = 0; d < hd; d += 16) {
                __m512 qv = _mm512_loadu_ps(q + d);
                a0 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k0 + d), a0);
                a1 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k1 + d), a1);
                a2 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k2 + d), a2);
                a3 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k3 + d), a3);
            }
            __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(halves(a0), halves(a1)), _mm256_hadd_ps(halves(a2), halves(a3)));
            _mm_storeu_ps(out + j, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
        }
    }
    for (; j < count; ++j) out[j] = dot512(q, keys + j * stride, hd);
}

// The output stays in registers, 128 dims at a time, while every value row passes.
template <int Regs>
void weightedSumBlock(const float* p, const float* values, std::size_t stride, std::size_t count, float* out) {
    __m512 acc[Regs];
#pragma GCC unroll 8
    for (int r = 0; r < Regs; ++r) acc[r] = _mm512_loadu_ps(out + 16 * r);
    for (std::size_t j = 0; j < count; ++j) {
        const __m512 pj = _mm512_set1_ps(p[j]);
        const float* v = values + j * stride;
#pragma GCC unroll 8
        for (int r = 0; r < Regs; ++r) acc[r] = _mm512_fmadd_ps(pj, _mm512_loadu_ps(v + 16 * r), acc[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < Regs; ++r) _mm512_storeu_ps(out + 16 * r, acc[r]);
}

void weightedSum512(const float* p, const float* values, std::size_t stride, std::size_t count, std::size_t hd,
                    float* out) {
    if (hd % 16 != 0) {
        for (std::size_t j = 0; j < count; ++j) axpy512(p[j], values + j * stride, out, hd);
        return;
    }
    for (std::size_t d = 0; d < hd; d += 128) {
        switch (std::min<std::size_t>(128, hd - d) / 16) {
        case 8: weightedSumBlock<8>(p, values + d, stride, count, out + d); break;
        case 7: weightedSumBlock<7>(p, values + d, stride, count, out + d); break;
        case 6: weightedSumBlock<6>(p, values + d, stride, count, out + d); break;
        case 5: weightedSumBlock<5>(p, values + d, stride, count, out + d); break;
        case 4: weightedSumBlock<4>(p, values + d, stride, count, out + d); break;
        case 3: weightedSumBlock<3>(p, values + d, stride, count, out + d); break;
        case 2: weightedSumBlock<2>(p, values + d, stride, count, out + d); break;
        default: weightedSumBlock<1>(p, values + d, stride, count, out + d); break;
        }
    }
}

} // namespace

namespace {

// Without VNNI a byte product is `maddubs` (pairs of unsigned x signed bytes to int16, saturating)
// and `madd` with ones (pairs of those to int32). Codes below 16 cannot saturate (2 * 15 * 127);
// 8-bit codes multiply as code - 128, whose magnitude is the unsigned operand and whose sign moves
// to the activations (2 * 128 * 127 fits).
struct BwOps : TiledOps512 {
    static constexpr bool kVnni = false;
    struct Codes8 {
        I magnitude;
        __mmask64 negative;
    };
    static I products16(I codes, I x) { return _mm512_maddubs_epi16(codes, x); }
    static I add16(I a, I b) { return _mm512_add_epi16(a, b); }
    static I widen16(I pairs) { return _mm512_madd_epi16(pairs, _mm512_set1_epi16(1)); }
    static Codes8 prepare8(I v) {
        const I shifted = _mm512_xor_si512(v, _mm512_set1_epi8(static_cast<char>(0x80)));
        return {_mm512_abs_epi8(shifted), _mm512_movepi8_mask(shifted)};
    }
    static I signedBy(I x, const Codes8& c) { return _mm512_mask_sub_epi8(x, c.negative, _mm512_setzero_si512(), x); }
};

// round half away from zero, as the scalar rounding does
inline __m512i roundAway(__m512 r) {
    const __m512 half = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(r, _mm512_setzero_ps(), _CMP_GE_OQ),
                                             _mm512_set1_ps(-0.5f), _mm512_set1_ps(0.5f));
    return _mm512_cvttps_epi32(_mm512_add_ps(r, half));
}

// Units: also the blocks' rounded sums, which only the BW kernels' shifted 8-bit codes need.
template <bool Units>
void roundTiles512(const float* x, std::size_t t0, std::size_t t1, QuantizedBatch& out) {
    const std::size_t cols = out.cols, gs = out.groupSize;
    const std::size_t blocks = cols / 32, groups = cols / gs;
    for (std::size_t t = t0; t < t1; ++t) {
        const float* row = x + t * cols;
        std::int8_t* q = out.values.data() + t * cols;
        std::int8_t* res = out.precise ? out.residuals.data() + t * cols : nullptr;
        for (std::size_t g = 0; g < groups; ++g) {
            __m512 sum = _mm512_setzero_ps();
            for (std::size_t b = g * gs / 32; b < (g + 1) * gs / 32; ++b) {
                const __m512 v0 = _mm512_loadu_ps(row + 32 * b), v1 = _mm512_loadu_ps(row + 32 * b + 16);
                sum = _mm512_add_ps(sum, _mm512_add_ps(v0, v1));
                const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
                const float d = amax / 127.0f;
                const __m512 inv = _mm512_set1_ps(d > 0 ? 1.0f / d : 0.0f);
                const __m512i q0 = roundAway(_mm512_mul_ps(v0, inv)), q1 = roundAway(_mm512_mul_ps(v1, inv));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32 * b), _mm512_cvtepi32_epi8(q0));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32 * b + 16), _mm512_cvtepi32_epi8(q1));
                float step = d;
                [[maybe_unused]] std::int32_t units = Units ? _mm512_reduce_add_epi32(_mm512_add_epi32(q0, q1)) : 0;
                if (res) {
                    // What is left lies within half a step: at 1/128 of the step it fits in int8.
                    step = d / 128.0f;
                    const __m512 fine = _mm512_set1_ps(d > 0 ? 128.0f / d : 0.0f), dv = _mm512_set1_ps(d);
                    const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
                    auto residual = [&](__m512 v, __m512i qi) {
                        const __m512 left = _mm512_sub_ps(v, _mm512_mul_ps(_mm512_cvtepi32_ps(qi), dv));
                        return _mm512_min_epi32(hi, _mm512_max_epi32(lo, roundAway(_mm512_mul_ps(left, fine))));
                    };
                    const __m512i r0 = residual(v0, q0), r1 = residual(v1, q1);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(res + 32 * b), _mm512_cvtepi32_epi8(r0));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(res + 32 * b + 16), _mm512_cvtepi32_epi8(r1));
                    if constexpr (Units) units = 128 * units + _mm512_reduce_add_epi32(_mm512_add_epi32(r0, r1));
                }
                out.blockScales[t * blocks + b] = step;
                if constexpr (Units) out.blockUnits[t * blocks + b] = units;
            }
            out.groupSums[t * groups + g] = _mm512_reduce_add_ps(sum);
        }
    }
}

void tiledGemm512(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
                  std::size_t tile1) {
    tiled::gemmTiles<BwOps>(w, x, y, ldy, tile0, tile1);
}

} // namespace

const PathKernels avx512Kernels{matvecRows512, dequantRows512, gemmTile512, dot512,        axpy512,
                                intgemm::quantGemmRows<false>, scores512,   weightedSum512, tiledGemm512, roundTiles512<true>};
const PathKernels avx512VnniKernels{matvecRows512,     dequantRows512, gemmTile512,    dot512,       axpy512,
                                    quantGemmRowsVnni, scores512,      weightedSum512, tiledGemmVnni, roundTiles512<false>};

} // namespace corvel::lm::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else
namespace corvel::lm::detail {
const PathKernels avx512Kernels = referenceKernels;
const PathKernels avx512VnniKernels = referenceKernels;
}
#endif
