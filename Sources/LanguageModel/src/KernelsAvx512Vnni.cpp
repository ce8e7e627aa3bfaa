// AVX-512 with VNNI: integer products of packed matrices with quantized batches whose byte dot
// products take one instruction (the float kernels are those of the AVX-512 path).
#include "KernelsInternal.hpp"
#include "RowTiles.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
// The standard and intrinsic headers come before the target region: clang refuses to give
// functions they already defined a target of the region's own.
#include <immintrin.h>

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(                                                                                \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c,bmi2")
#endif

#include "IntegerGemmAvx512.hpp"

namespace corvel::lm::detail {

void quantGemmRowsVnni(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
                       std::size_t r1) {
    intgemm::quantGemmRows<true>(w, x, y, ldy, r0, r1);
}

namespace {

inline __m512 loadScales(const std::uint8_t* p, std::uint16_t) {
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(p))), 16));
}
inline __m512 loadScales(const std::uint8_t* p, float) { return _mm512_load_ps(reinterpret_cast<const float*>(p)); }

inline __m512i broadcast4(const std::int8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// One tile (16 rows) times tokens [t0, t0 + T). Per block of 32 columns every token sums its
// byte products in int32 lanes (one lane per row), which then meet the row scales and the
// token's block scale once; the group biases meet the exact sums of x.
template <int Bits, bool Precise, int T, typename Scale>
inline void tileTokens(const std::uint8_t* tile, const TileGeometry& geo, std::size_t groupSize,
                       const QuantizedBatch& x, std::size_t t0, float* y, std::size_t ldy, std::size_t row0,
                       __mmask16 rows, bool prefetch) {
    const std::size_t cols = x.cols;
    const std::size_t blocksPerRow = cols / 32;
    const std::size_t blocksPerGroup = groupSize / 32;
    const std::int8_t* xv[T];
    [[maybe_unused]] const std::int8_t* xr[T];
    const float* ds[T];
    const float* sums[T];
    __m512 acc[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        xv[t] = x.values.data() + (t0 + t) * cols;
        if constexpr (Precise) xr[t] = x.residuals.data() + (t0 + t) * cols;
        ds[t] = x.blockScales.data() + (t0 + t) * blocksPerRow;
        sums[t] = x.groupSums.data() + (t0 + t) * geo.groups;
        acc[t] = _mm512_setzero_ps();
    }
    const __m512i low = _mm512_set1_epi8(0x0f);
    for (std::size_t g = 0; g < geo.groups; ++g) {
        const std::uint8_t* p = tile + g * geo.groupBytes;
        if (prefetch)
            for (std::size_t off = 0; off < geo.groupBytes; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(p + 4 * geo.groupBytes + off), _MM_HINT_T0);
        const __m512 ws = loadScales(p + geo.codeBytes, Scale{});
        const __m512 wb = loadScales(p + geo.codeBytes + kTileRows * sizeof(Scale), Scale{});
        for (std::size_t blk = 0; blk < blocksPerGroup; ++blk) {
            const std::size_t col = g * groupSize + blk * 32;
            // One or two tokens: the high nibbles (odd units) sum apart, so that consecutive VNNI
            // products do not wait for each other's result.
            constexpr bool kSplit = T <= 2;
            __m512i ia[T];
            [[maybe_unused]] __m512i ir[T], ib[T], irb[T];
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                ia[t] = _mm512_setzero_si512();
                if constexpr (Precise) ir[t] = _mm512_setzero_si512();
                if constexpr (kSplit) {
                    ib[t] = _mm512_setzero_si512();
                    if constexpr (Precise) irb[t] = _mm512_setzero_si512();
                }
            }
            if constexpr (Bits == 4) {
#pragma GCC unroll 4
                for (int u = 0; u < 4; ++u) {
                    const __m512i v = _mm512_load_si512(p + (blk * 4 + u) * 64);
                    const __m512i lo = _mm512_and_si512(v, low);
                    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
#pragma GCC unroll 8
                    for (int t = 0; t < T; ++t) {
                        ia[t] = _mm512_dpbusd_epi32(ia[t], lo, broadcast4(xv[t] + col + 8 * u));
                        if constexpr (kSplit)
                            ib[t] = _mm512_dpbusd_epi32(ib[t], hi, broadcast4(xv[t] + col + 8 * u + 4));
                        else
                            ia[t] = _mm512_dpbusd_epi32(ia[t], hi, broadcast4(xv[t] + col + 8 * u + 4));
                        if constexpr (Precise) {
                            ir[t] = _mm512_dpbusd_epi32(ir[t], lo, broadcast4(xr[t] + col + 8 * u));
                            if constexpr (kSplit)
                                irb[t] = _mm512_dpbusd_epi32(irb[t], hi, broadcast4(xr[t] + col + 8 * u + 4));
                            else
                                ir[t] = _mm512_dpbusd_epi32(ir[t], hi, broadcast4(xr[t] + col + 8 * u + 4));
                        }
                    }
                }
            } else {
#pragma GCC unroll 8
                for (int u = 0; u < 8; ++u) {
                    const __m512i v = _mm512_load_si512(p + (blk * 8 + u) * 64);
#pragma GCC unroll 8
                    for (int t = 0; t < T; ++t) {
                        if (kSplit && (u & 1)) {
                            ib[t] = _mm512_dpbusd_epi32(ib[t], v, broadcast4(xv[t] + col + 4 * u));
                            if constexpr (Precise) irb[t] = _mm512_dpbusd_epi32(irb[t], v, broadcast4(xr[t] + col + 4 * u));
                        } else {
                            ia[t] = _mm512_dpbusd_epi32(ia[t], v, broadcast4(xv[t] + col + 4 * u));
                            if constexpr (Precise) ir[t] = _mm512_dpbusd_epi32(ir[t], v, broadcast4(xr[t] + col + 4 * u));
                        }
                    }
                }
            }
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                if constexpr (kSplit) {
                    ia[t] = _mm512_add_epi32(ia[t], ib[t]);
                    if constexpr (Precise) ir[t] = _mm512_add_epi32(ir[t], irb[t]);
                }
                // Precise: 128 * (codes . values) + codes . residuals, in units of the finer step.
                if constexpr (Precise) ia[t] = _mm512_add_epi32(_mm512_slli_epi32(ia[t], 7), ir[t]);
                acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ia[t]), _mm512_mul_ps(ws, _mm512_set1_ps(ds[t][col / 32])),
                                         acc[t]);
            }
        }
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) acc[t] = _mm512_fmadd_ps(wb, _mm512_set1_ps(sums[t][g]), acc[t]);
    }
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) _mm512_mask_storeu_ps(y + (t0 + t) * ldy + row0, rows, acc[t]);
}

template <int Bits, bool Precise, typename Scale>
void tiledGemm(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
               std::size_t tile1) {
    const TileGeometry geo(w);
    const std::size_t gs = static_cast<std::size_t>(w.scheme.groupSize);
    const auto* base = reinterpret_cast<const std::uint8_t*>(w.data);
    // Few tokens read the weights about once, bound by memory: prefetch ahead of the stream.
    const bool prefetch = x.n <= 4;
    constexpr int kTokens = Precise ? 4 : 8;
    // Long batches take the tiles in runs of at most ~128 KiB that stay in the core's L2 cache
    // while every block of tokens passes over them.
    const std::size_t run = std::max<std::size_t>(1, (128u << 10) / geo.tileBytes);
    for (std::size_t r0 = tile0; r0 < tile1; r0 += run) {
        const std::size_t r1 = std::min(tile1, r0 + run);
        for (std::size_t t = 0; t < x.n; t += kTokens) {
            const std::size_t count = std::min<std::size_t>(kTokens, x.n - t);
            for (std::size_t tile = r0; tile < r1; ++tile) {
                const std::uint8_t* p = base + tile * geo.tileBytes;
                const std::size_t row0 = tile * kTileRows;
                const std::size_t valid = std::min<std::size_t>(kTileRows, static_cast<std::size_t>(w.rows) - row0);
                const __mmask16 rows = static_cast<__mmask16>((1u << valid) - 1u);
                switch (count) {
#define CORVEL_TILE_CASE(N)                                                                                            \
    case N:                                                                                                            \
        if constexpr (N <= kTokens) tileTokens<Bits, Precise, N, Scale>(p, geo, gs, x, t, y, ldy, row0, rows, prefetch); \
        break;
                    CORVEL_TILE_CASE(1)
                    CORVEL_TILE_CASE(2)
                    CORVEL_TILE_CASE(3)
                    CORVEL_TILE_CASE(4)
                    CORVEL_TILE_CASE(5)
                    CORVEL_TILE_CASE(6)
                    CORVEL_TILE_CASE(7)
                    CORVEL_TILE_CASE(8)
#undef CORVEL_TILE_CASE
                default:
                    break;
                }
            }
        }
    }
}

// round half away from zero, as the scalar rounding does
inline __m512i roundAway(__m512 r) {
    const __m512 half = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(r, _mm512_setzero_ps(), _CMP_GE_OQ),
                                             _mm512_set1_ps(-0.5f), _mm512_set1_ps(0.5f));
    return _mm512_cvttps_epi32(_mm512_add_ps(r, half));
}

} // namespace

void tiledGemmVnni(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
                   std::size_t tile1) {
    const bool b8 = w.scheme.bits == 8;
    if (w.bf16Scales) {
        if (b8)
            x.precise ? tiledGemm<8, true, std::uint16_t>(w, x, y, ldy, tile0, tile1)
                      : tiledGemm<8, false, std::uint16_t>(w, x, y, ldy, tile0, tile1);
        else
            x.precise ? tiledGemm<4, true, std::uint16_t>(w, x, y, ldy, tile0, tile1)
                      : tiledGemm<4, false, std::uint16_t>(w, x, y, ldy, tile0, tile1);
    } else {
        if (b8)
            x.precise ? tiledGemm<8, true, float>(w, x, y, ldy, tile0, tile1)
                      : tiledGemm<8, false, float>(w, x, y, ldy, tile0, tile1);
        else
            x.precise ? tiledGemm<4, true, float>(w, x, y, ldy, tile0, tile1)
                      : tiledGemm<4, false, float>(w, x, y, ldy, tile0, tile1);
    }
}

void quantizeTokensVnni(const float* x, std::size_t t0, std::size_t t1, QuantizedBatch& out) {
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
                if (res) {
                    // What is left lies within half a step: at 1/128 of the step it fits in int8.
                    step = d / 128.0f;
                    const __m512 fine = _mm512_set1_ps(d > 0 ? 128.0f / d : 0.0f), dv = _mm512_set1_ps(d);
                    const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
                    auto residual = [&](__m512 v, __m512i qi) {
                        const __m512 left = _mm512_sub_ps(v, _mm512_mul_ps(_mm512_cvtepi32_ps(qi), dv));
                        return _mm512_cvtepi32_epi8(
                            _mm512_min_epi32(hi, _mm512_max_epi32(lo, roundAway(_mm512_mul_ps(left, fine)))));
                    };
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(res + 32 * b), residual(v0, q0));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(res + 32 * b + 16), residual(v1, q1));
                }
                out.blockScales[t * blocks + b] = step;
            }
            out.groupSums[t * groups + g] = _mm512_reduce_add_ps(sum);
        }
    }
}

} // namespace corvel::lm::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
