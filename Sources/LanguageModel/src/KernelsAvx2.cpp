// AVX2 + FMA + F16C kernels, for CPUs without AVX-512; compiled for that target function by function.
#include "KernelsInternal.hpp"
#include "RowTiles.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12 reports its own _mm*_undefined_* helpers as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,bmi2")
#endif

#include "TiledGemm.hpp"

namespace corvel::lm::detail {
namespace {

inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

inline __m256 loadBf16(const std::byte* p) {
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

inline __m256 loadF16(const std::byte* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Eight codes from Bits bytes at p: codes 0..3 come from the low 4*Bits bits, 4..7 from the next.
template <int Bits>
inline __m256 unpack8(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, Bits);
    constexpr std::uint64_t lowMask = (1ull << (4 * Bits)) - 1ull;
    __m256i both = _mm256_set_m128i(_mm_set1_epi32(static_cast<int>((v >> (4 * Bits)) & lowMask)),
                                    _mm_set1_epi32(static_cast<int>(v & lowMask)));
    const __m256i shifts = _mm256_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 0, Bits, 2 * Bits, 3 * Bits);
    __m256i codes = _mm256_and_si256(_mm256_srlv_epi32(both, shifts), _mm256_set1_epi32((1 << Bits) - 1));
    return _mm256_cvtepi32_ps(codes);
}

// 16 codes from one block of 2*Bits bytes as two vectors of 8. For 4 bits they are the even and
// odd codes, matching the split x that matvec passes for that width.
template <int Bits>
inline void codes16(const std::uint8_t* p, __m256& c0, __m256& c1) {
    if constexpr (Bits == 4) {
        __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        c0 = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xf)));
        c1 = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 4));
    } else {
        c0 = unpack8<Bits>(p);
        c1 = unpack8<Bits>(p + Bits);
    }
}

// Row r's scales and biases as floats, as Linear::rowScales gives them, bf16 widened 8 at a time
// (a scalar loop would cost a decode step as much as the bytes it saves).
inline void rowScales256(const Linear& w, std::size_t r, float* buffer, const float*& s, const float*& b) {
    if (!w.bf16Scales) return w.rowScales(r, buffer, s, b);
    const std::size_t groups = static_cast<std::size_t>(w.groupsPerRow());
    auto widen = [groups](const void* from, float* to) {
        const auto* in = static_cast<const std::uint16_t*>(from);
        std::size_t i = 0;
        for (; i + 8 <= groups; i += 8)
            _mm256_storeu_ps(to + i, _mm256_castsi256_ps(_mm256_slli_epi32(
                                         _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))), 16)));
        for (; i < groups; ++i) to[i] = bf16ToFloat(in[i]);
    };
    widen(static_cast<const std::uint16_t*>(w.scales) + r * groups, buffer);
    widen(static_cast<const std::uint16_t*>(w.biases) + r * groups, buffer + groups);
    s = buffer;
    b = buffer + groups;
}

// The scales and biases of up to four rows, widened once for every token tile of the rows.
struct RowScales {
    const float* scales[4];
    const float* biases[4];
};

inline float widenScale(float v) { return v; }
inline float widenScale(std::uint16_t v) { return bf16ToFloat(v); }

// Scale is the matrix's scale and bias type (float, or bf16 bits), read in place once per group.
template <int Bits, int Group, typename Scale>
void quantMatvecRows(const Linear& w, const float* x, const float* groupSums, float* y, std::size_t r0,
                     std::size_t r1) {
    const std::size_t groups = w.cols / Group;
    for (std::size_t r = r0; r < r1; ++r) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(w.data + r * w.rowBytes);
        const Scale* scales = static_cast<const Scale*>(w.scales) + r * groups;
        const Scale* biases = static_cast<const Scale*>(w.biases) + r * groups;
        __m256 acc = _mm256_setzero_ps();
        float biasPart = 0;
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint8_t* p = row + g * (Group * Bits / 8);
            const float* xg = x + g * Group;
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
            for (int b = 0; b < Group / 32; ++b) {
                // A 32-code block is two 16-code halves; with 4 bits x is split per 32 as
                // [even codes 0..30, odd codes 1..31].
                for (int h = 0; h < 2; ++h) {
                    __m256 c0, c1;
                    codes16<Bits>(p + (b * 2 + h) * 2 * Bits, c0, c1);
                    const float* xb = xg + b * 32;
                    if constexpr (Bits == 4) {
                        a0 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(xb + h * 8), a0);
                        a1 = _mm256_fmadd_ps(c1, _mm256_loadu_ps(xb + 16 + h * 8), a1);
                    } else {
                        a0 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(xb + h * 16), a0);
                        a1 = _mm256_fmadd_ps(c1, _mm256_loadu_ps(xb + h * 16 + 8), a1);
                    }
                }
            }
            acc = _mm256_fmadd_ps(_mm256_set1_ps(widenScale(scales[g])), _mm256_add_ps(a0, a1), acc);
            biasPart += widenScale(biases[g]) * groupSums[g];
        }
        y[r] = hsum(acc) + biasPart;
    }
}

float dot256(const float* a, const float* b, std::size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), a1);
    }
    for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
    float sum = hsum(_mm256_add_ps(a0, a1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

template <bool IsBf16>
inline __m256 loadHalf(const std::byte* p) {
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
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        std::size_t j = 0;
        for (; j + 16 <= cols; j += 16) {
            a0 = _mm256_fmadd_ps(loadHalf<IsBf16>(row + 2 * j), _mm256_loadu_ps(x + j), a0);
            a1 = _mm256_fmadd_ps(loadHalf<IsBf16>(row + 2 * j + 16), _mm256_loadu_ps(x + j + 8), a1);
        }
        float sum = hsum(_mm256_add_ps(a0, a1));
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

void matvecRows256(const Linear& w, const float* x, const float* groupSums, float* y, std::size_t r0, std::size_t r1) {
    switch (w.format) {
    case WeightFormat::f32:
        for (std::size_t r = r0; r < r1; ++r) y[r] = dot256(reinterpret_cast<const float*>(w.data + r * w.rowBytes), x, w.cols);
        return;
    case WeightFormat::bf16: return halfMatvecRows<true>(w, x, y, r0, r1);
    case WeightFormat::f16: return halfMatvecRows<false>(w, x, y, r0, r1);
    case WeightFormat::quantized: break;
    }
#define CORVEL_QCASE(B, G)                                                                                            \
    if (w.scheme.bits == B && w.scheme.groupSize == G)                                                              \
        return w.bf16Scales ? quantMatvecRows<B, G, std::uint16_t>(w, x, groupSums, y, r0, r1)                      \
                            : quantMatvecRows<B, G, float>(w, x, groupSums, y, r0, r1);
    CORVEL_QCASE(4, 32) CORVEL_QCASE(4, 64) CORVEL_QCASE(4, 128)
    CORVEL_QCASE(6, 32) CORVEL_QCASE(6, 64) CORVEL_QCASE(6, 128)
    CORVEL_QCASE(8, 32) CORVEL_QCASE(8, 64) CORVEL_QCASE(8, 128)
#undef CORVEL_QCASE
    referenceKernels.matvecRows(w, x, groupSums, y, r0, r1);
}

template <int Bits>
void quantDequantRows(const Linear& w, std::size_t r0, std::size_t count, float* out) {
    const std::size_t cols = w.cols;
    const std::size_t groupSize = w.scheme.groupSize;
    const std::size_t groups = cols / groupSize;
    for (std::size_t r = 0; r < count; ++r) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(w.data + (r0 + r) * w.rowBytes);
        for (std::size_t g = 0; g < groups; ++g) {
            __m256 s = _mm256_set1_ps(w.scaleAt((r0 + r) * groups + g));
            __m256 b = _mm256_set1_ps(w.biasAt((r0 + r) * groups + g));
            for (std::size_t i = 0; i < groupSize; i += 8) {
                std::size_t j = g * groupSize + i;
                _mm256_storeu_ps(out + r * cols + j, _mm256_fmadd_ps(unpack8<Bits>(row + j * Bits / 8), s, b));
            }
        }
    }
}

void dequantRows256(const Linear& w, std::size_t r0, std::size_t count, float* out) {
    const std::size_t cols = w.cols;
    switch (w.format) {
    case WeightFormat::f32:
        std::memcpy(out, w.data + r0 * w.rowBytes, count * cols * 4);
        return;
    case WeightFormat::bf16:
    case WeightFormat::f16:
        if (cols % 8 != 0) return referenceKernels.dequantRows(w, r0, count, out);
        for (std::size_t r = 0; r < count; ++r) {
            const std::byte* row = w.data + (r0 + r) * w.rowBytes;
            for (std::size_t j = 0; j < cols; j += 8)
                _mm256_storeu_ps(out + r * cols + j, w.format == WeightFormat::bf16 ? loadBf16(row + 2 * j)
                                                                                     : loadF16(row + 2 * j));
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

void gemmTile256(const float* w, std::size_t rows, const float* x, std::size_t n, std::size_t cols, float* y,
                 std::size_t ldy) {
    if (rows != 4 || cols % 8 != 0) {
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t r = 0; r < rows; ++r) y[t * ldy + r] = dot256(w + r * cols, x + t * cols, cols);
        return;
    }
    std::size_t t = 0;
    for (; t + 3 <= n; t += 3) {
        __m256 c[4][3];
        for (auto& row : c)
            for (auto& v : row) v = _mm256_setzero_ps();
        for (std::size_t j = 0; j < cols; j += 8) {
            __m256 xv[3] = {_mm256_loadu_ps(x + t * cols + j), _mm256_loadu_ps(x + (t + 1) * cols + j),
                            _mm256_loadu_ps(x + (t + 2) * cols + j)};
            for (int a = 0; a < 4; ++a) {
                __m256 wv = _mm256_loadu_ps(w + a * cols + j);
                for (int b = 0; b < 3; ++b) c[a][b] = _mm256_fmadd_ps(wv, xv[b], c[a][b]);
            }
        }
        for (int b = 0; b < 3; ++b)
            for (int a = 0; a < 4; ++a) y[(t + b) * ldy + a] = hsum(c[a][b]);
    }
    for (; t < n; ++t)
        for (std::size_t r = 0; r < 4; ++r) y[t * ldy + r] = dot256(w + r * cols, x + t * cols, cols);
}

void axpy256(float a, const float* x, float* y, std::size_t n) {
    __m256 av = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}


// ---- Packed matrix times int8 activations ------------------------------------------------------
// Codes of a tile of rows are unpacked to bytes once, then each token of the batch is multiplied
// against them one block of 32 at a time with maddubs + madd.

// 32 codes of one block as bytes, in the order QuantizedBatch stores x.
template <int Bits>
inline __m256i unpack32(const std::uint8_t* p) {
    if constexpr (Bits == 8) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    } else if constexpr (Bits == 4) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i low = _mm_set1_epi8(0x0f);
        return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), low), _mm_and_si128(b, low));
    } else {
        static_assert(Bits == 6);
        // 24 bytes; lane L takes the 12 bytes of codes 16L..16L+15 and each dword gathers bytes
        // a,b,b,c of its three, so its words hold codes 0,1 and (after >> 4) codes 2,3.
        __m256i raw = _mm256_maskload_epi32(reinterpret_cast<const int*>(p), _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0));
        __m256i lanes = _mm256_permutevar8x32_epi32(raw, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
        const __m256i shuffle = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1, 1, 2, 3, 4, 4,
                                                 5, 6, 7, 7, 8, 9, 10, 10, 11);
        __m256i spread = _mm256_shuffle_epi8(lanes, shuffle);
        __m256i words = _mm256_blend_epi16(spread, _mm256_srli_epi16(spread, 4), 0xaa);
        return _mm256_or_si256(_mm256_and_si256(words, _mm256_set1_epi16(0x003f)),
                               _mm256_and_si256(_mm256_slli_epi16(words, 2), _mm256_set1_epi16(0x3f00)));
    }
}

template <int Bits, bool Precise, int R, int T>
inline void intTile(const RowScales& scales, const std::uint8_t* codes, std::size_t stride, std::size_t r0,
                    const QuantizedBatch& x, std::size_t t0, float* y, std::size_t ldy) {
    // maddubs would saturate on 8-bit codes (255 * 127 * 2 > 32767): they are shifted to q - 128,
    // whose magnitude is the unsigned operand and whose sign moves to x; the bias takes the shift
    // back (b + 128 s, with s meeting the sum of the rounded x).
    constexpr bool kShift = Bits == 8;
    const std::size_t cols = x.cols;
    const std::size_t groups = cols / x.groupSize;
    const std::size_t blocks = cols / 32;
    const std::size_t blocksPerGroup = x.groupSize / 32;
    __m256 acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t) acc[r][t] = _mm256_setzero_ps();
    const float* const* s = scales.scales;
    const float* const* bias = scales.biases;
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::size_t b = 0; b < blocks; ++b) {
        __m256i wc[R];
        [[maybe_unused]] __m256i shifted[R];
        for (int r = 0; r < R; ++r) {
            wc[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + r * stride + 32 * b));
            if constexpr (kShift) {
                shifted[r] = _mm256_xor_si256(wc[r], _mm256_set1_epi8(static_cast<char>(0x80)));
                wc[r] = _mm256_abs_epi8(shifted[r]);
            }
        }
        for (int t = 0; t < T; ++t) {
            __m256i xq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.values.data() + (t0 + t) * cols + 32 * b));
            [[maybe_unused]] __m256i xr;
            if constexpr (Precise)
                xr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.residuals.data() + (t0 + t) * cols + 32 * b));
            __m256 dx = _mm256_set1_ps(x.blockScales[(t0 + t) * blocks + b]);
            for (int r = 0; r < R; ++r) {
                auto dot = [&](__m256i v) {
                    if constexpr (kShift)
                        return _mm256_madd_epi16(_mm256_maddubs_epi16(wc[r], _mm256_sign_epi8(v, shifted[r])), ones);
                    else
                        return _mm256_madd_epi16(_mm256_maddubs_epi16(wc[r], v), ones);
                };
                // Precise: 128 * (codes . values) + codes . residuals, below 2^24 and so exact in float.
                __m256i dots = dot(xq);
                if constexpr (Precise) dots = _mm256_add_epi32(_mm256_slli_epi32(dots, 7), dot(xr));
                __m256 ws = _mm256_set1_ps(s[r][b / blocksPerGroup]);
                acc[r][t] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dots), dx), ws, acc[r][t]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int t = 0; t < T; ++t) {
            float part = dot256(bias[r], x.groupSums.data() + (t0 + t) * groups, groups);
            if constexpr (kShift) part += 128.0f * dot256(s[r], x.roundedGroupSums.data() + (t0 + t) * groups, groups);
            y[(t0 + t) * ldy + r0 + r] = hsum(acc[r][t]) + part;
        }
    }
}

template <int Bits, bool Precise, int R>
void intTokens(const RowScales& scales, const std::uint8_t* codes, std::size_t stride, std::size_t r0, const QuantizedBatch& x,
               float* y, std::size_t ldy) {
    std::size_t t = 0;
    for (; t + 2 <= x.n; t += 2) intTile<Bits, Precise, R, 2>(scales, codes, stride, r0, x, t, y, ldy);
    if (t < x.n) intTile<Bits, Precise, R, 1>(scales, codes, stride, r0, x, t, y, ldy);
}

template <int Bits, int R>
void intRowTile(const RowScales& scales, const std::uint8_t* codes, std::size_t stride, std::size_t r0, const QuantizedBatch& x,
                float* y, std::size_t ldy) {
    if (x.precise)
        intTokens<Bits, true, R>(scales, codes, stride, r0, x, y, ldy);
    else
        intTokens<Bits, false, R>(scales, codes, stride, r0, x, y, ldy);
}

template <int Bits>
void intGemmRows(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0, std::size_t r1) {
    constexpr std::size_t kRows = 4;
    const std::size_t cols = x.cols;
    const std::size_t blocks = cols / 32;
    const std::size_t groups = static_cast<std::size_t>(w.groupsPerRow());
    thread_local std::vector<std::uint8_t> buffer;
    thread_local std::vector<float> widened;
    buffer.resize(kRows * cols);
    widened.resize(kRows * 2 * groups);
    for (std::size_t r = r0; r < r1; r += kRows) {
        const std::size_t rows = std::min(kRows, r1 - r);
        RowScales scales{};
        for (std::size_t k = 0; k < rows; ++k) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(w.data + (r + k) * w.rowBytes);
            for (std::size_t b = 0; b < blocks; ++b)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(buffer.data() + k * cols + 32 * b),
                                    unpack32<Bits>(row + b * 4 * Bits));
            rowScales256(w, r + k, widened.data() + 2 * k * groups, scales.scales[k], scales.biases[k]);
        }
        switch (rows) {
        case 4: intRowTile<Bits, 4>(scales, buffer.data(), cols, r, x, y, ldy); break;
        case 3: intRowTile<Bits, 3>(scales, buffer.data(), cols, r, x, y, ldy); break;
        case 2: intRowTile<Bits, 2>(scales, buffer.data(), cols, r, x, y, ldy); break;
        default: intRowTile<Bits, 1>(scales, buffer.data(), cols, r, x, y, ldy); break;
        }
    }
}

void quantGemmRows256(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
                      std::size_t r1) {
    switch (w.scheme.bits) {
    case 4: return intGemmRows<4>(w, x, y, ldy, r0, r1);
    case 6: return intGemmRows<6>(w, x, y, ldy, r0, r1);
    default: return intGemmRows<8>(w, x, y, ldy, r0, r1);
    }
}

void scores256(const float* q, const float* keys, std::size_t stride, std::size_t count, std::size_t hd, float* out);
void weightedSum256(const float* p, const float* values, std::size_t stride, std::size_t count, std::size_t hd,
                    float* out);

// Row tiles in two halves of eight rows. A byte product is `maddubs` (pairs of unsigned x signed
// bytes to int16, saturating) and `madd` with ones; codes below 16 cannot saturate (2 * 15 * 127),
// and 8-bit codes multiply as code - 128, its magnitude unsigned and its sign moved to the
// activations with `sign` (2 * 128 * 127 fits).
struct Avx2Ops {
    using I = __m256i;
    using F = __m256;
    static constexpr std::size_t kRows = 8;
    // Sixteen registers: the accumulators of two precise tokens, or four plain ones.
    static constexpr int kTokens(bool precise) { return precise ? 2 : 4; }
    static constexpr bool kVnni = false;
    struct Codes8 {
        I magnitude, shifted;
    };

    static I load(const std::uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static I broadcast4(const std::int8_t* p) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return _mm256_set1_epi32(v);
    }
    static I nibbles(I v) { return _mm256_and_si256(v, _mm256_set1_epi8(0x0f)); }
    static I highNibbles(I v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f)); }
    static I products16(I codes, I x) { return _mm256_maddubs_epi16(codes, x); }
    static I add16(I a, I b) { return _mm256_add_epi16(a, b); }
    static I widen16(I pairs) { return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)); }
    static Codes8 prepare8(I v) {
        const I shifted = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
        return {_mm256_abs_epi8(shifted), shifted};
    }
    static I signedBy(I x, const Codes8& c) { return _mm256_sign_epi8(x, c.shifted); }
    static I add(I a, I b) { return _mm256_add_epi32(a, b); }
    static I addInt(I a, std::int32_t b) { return _mm256_add_epi32(a, _mm256_set1_epi32(b)); }
    static I shiftLeft7(I a) { return _mm256_slli_epi32(a, 7); }
    static I zero() { return _mm256_setzero_si256(); }
    static F zeroF() { return _mm256_setzero_ps(); }
    static F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F loadScales(const std::uint8_t* p, std::uint16_t) {
        return _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p))), 16));
    }
    static F loadScales(const std::uint8_t* p, float) { return _mm256_load_ps(reinterpret_cast<const float*>(p)); }
    static void store(float* y, F v, std::size_t valid) {
        if (valid == kRows) return _mm256_storeu_ps(y, v);
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        _mm256_maskstore_ps(y, _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(valid)), lanes), v);
    }
    static void prefetch(const std::uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
};

// round half away from zero, as the scalar rounding does
inline __m256i roundAway(__m256 r) {
    const __m256 half = _mm256_blendv_ps(_mm256_set1_ps(0.5f), _mm256_set1_ps(-0.5f),
                                         _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_LT_OQ));
    return _mm256_cvttps_epi32(_mm256_add_ps(r, half));
}

// Four vectors of eight int32 (each within int8) as 32 bytes in their order.
inline __m256i packBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

inline std::int32_t sumInts(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
    __m128i v = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
    return _mm_cvtsi128_si32(v);
}

// The rounding of the 512-bit paths (per block of 32: int8 at max |x| / 127, the residual at
// 1/128 of that step when precise, the blocks' rounded sums), eight values at a time.
void roundTiles256(const float* x, std::size_t t0, std::size_t t1, QuantizedBatch& out) {
    const std::size_t cols = out.cols, gs = out.groupSize;
    const std::size_t blocks = cols / 32, groups = cols / gs;
    const __m256 signless = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (std::size_t t = t0; t < t1; ++t) {
        const float* row = x + t * cols;
        std::int8_t* q = out.values.data() + t * cols;
        std::int8_t* res = out.precise ? out.residuals.data() + t * cols : nullptr;
        for (std::size_t g = 0; g < groups; ++g) {
            __m256 sum = _mm256_setzero_ps();
            for (std::size_t b = g * gs / 32; b < (g + 1) * gs / 32; ++b) {
                __m256 v[4];
                __m256 amax = _mm256_setzero_ps();
                for (int i = 0; i < 4; ++i) {
                    v[i] = _mm256_loadu_ps(row + 32 * b + 8 * i);
                    sum = _mm256_add_ps(sum, v[i]);
                    amax = _mm256_max_ps(amax, _mm256_and_ps(v[i], signless));
                }
                __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
                m = _mm_max_ps(m, _mm_movehl_ps(m, m));
                m = _mm_max_ss(m, _mm_movehdup_ps(m));
                const float d = _mm_cvtss_f32(m) / 127.0f;
                const __m256 inv = _mm256_set1_ps(d > 0 ? 1.0f / d : 0.0f);
                __m256i qi[4];
                for (int i = 0; i < 4; ++i) qi[i] = roundAway(_mm256_mul_ps(v[i], inv));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32 * b), packBytes(qi[0], qi[1], qi[2], qi[3]));
                float step = d;
                std::int32_t units = sumInts(qi[0], qi[1], qi[2], qi[3]);
                if (res) {
                    // What is left lies within half a step: at 1/128 of the step it fits in int8.
                    step = d / 128.0f;
                    const __m256 fine = _mm256_set1_ps(d > 0 ? 128.0f / d : 0.0f), dv = _mm256_set1_ps(d);
                    const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
                    __m256i ri[4];
                    for (int i = 0; i < 4; ++i) {
                        const __m256 left = _mm256_sub_ps(v[i], _mm256_mul_ps(_mm256_cvtepi32_ps(qi[i]), dv));
                        ri[i] = _mm256_min_epi32(hi, _mm256_max_epi32(lo, roundAway(_mm256_mul_ps(left, fine))));
                    }
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(res + 32 * b), packBytes(ri[0], ri[1], ri[2], ri[3]));
                    units = 128 * units + sumInts(ri[0], ri[1], ri[2], ri[3]);
                }
                out.blockScales[t * blocks + b] = step;
                out.blockUnits[t * blocks + b] = units;
            }
            __m128 s = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
            s = _mm_add_ps(s, _mm_movehl_ps(s, s));
            out.groupSums[t * groups + g] = _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
        }
    }
}

void tiledGemm256(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
                  std::size_t tile1) {
    tiled::gemmTiles<Avx2Ops>(w, x, y, ldy, tile0, tile1);
}

} // namespace

const PathKernels avx2Kernels{matvecRows256, dequantRows256,   gemmTile256,    dot256,      axpy256,
                              quantGemmRows256, scores256,     weightedSum256, tiledGemm256, roundTiles256};

namespace {
void scores256(const float* q, const float* keys, std::size_t stride, std::size_t count, std::size_t hd, float* out) {
    genericScores(avx2Kernels, q, keys, stride, count, hd, out);
}
void weightedSum256(const float* p, const float* values, std::size_t stride, std::size_t count, std::size_t hd,
                    float* out) {
    genericWeightedSum(avx2Kernels, p, values, stride, count, hd, out);
}
} // namespace

} // namespace corvel::lm::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else
namespace corvel::lm::detail {
const PathKernels avx2Kernels = referenceKernels;
}
#endif
