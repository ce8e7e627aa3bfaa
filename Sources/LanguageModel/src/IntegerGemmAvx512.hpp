// Packed matrix times int8 activations with AVX-512: included by the AVX-512 translation units
// inside their target region, once with VNNI's one-instruction byte dot product and once with the
// BW pair (maddubs + madd). Codes are unpacked to bytes once per tile of rows into a buffer that
// stays in L1, then every token of the batch is multiplied against them 64 codes at a time.
#pragma once

#include "KernelsInternal.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

// Internal linkage on purpose: each including unit compiles these for its own target.
namespace corvel::lm::detail::intgemm {
namespace {

// 64 codes (two blocks of 32) as bytes, each block in the order QuantizedBatch stores x. `half`:
// only the first block is inside the row; nothing past it is read and the second block is zero.
template <int Bits> inline __m512i unpack64(const std::uint8_t* p, bool half) {
    if constexpr (Bits == 8) {
        return half ? _mm512_maskz_loadu_epi8(0xffffffffull, p) : _mm512_loadu_si512(p);
    } else if constexpr (Bits == 4) {
        // [b0-15, b0-15, b16-31, b16-31], high nibbles taken from the odd 128-bit lanes.
        __m256i raw = half ? _mm256_maskz_loadu_epi8(0xffffu, p)
                           : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m512i z =
            _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3), _mm512_castsi256_si512(raw));
        z = _mm512_mask_mov_epi64(z, 0xcc, _mm512_srli_epi16(z, 4));
        return _mm512_and_si512(z, _mm512_set1_epi8(0x0f));
    } else {
        static_assert(Bits == 6);
        // Lane L takes the 12 bytes of codes 16L..16L+15; each dword gathers bytes a,b,b,c of its
        // three so that its words hold codes 0,1 and (after >> 4) codes 2,3 at bits 0 and 6.
        __m512i raw = _mm512_maskz_loadu_epi32(half ? 0x003f : 0x0fff, p);
        __m512i lanes = _mm512_permutexvar_epi32(
            _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12), raw);
        const __m512i shuffle =
            _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11));
        __m512i words = _mm512_srlv_epi16(_mm512_shuffle_epi8(lanes, shuffle), _mm512_set1_epi32(4 << 16));
        // bytes: (words & 0x003f) | ((words << 2) & 0x3f00)
        return _mm512_ternarylogic_epi32(_mm512_and_si512(words, _mm512_set1_epi16(0x003f)),
                                         _mm512_slli_epi16(words, 2), _mm512_set1_epi16(0x3f00), 0xf8);
    }
}

// Row r's scales and biases as floats, as Linear::rowScales gives them, bf16 widened 16 at a time:
// a decode step widens every row's, so a scalar loop here would cost as much as the bytes it saves.
// `groups` is w.groupsPerRow(), which the caller has: a division per row showed in profiles.
inline void rowScales(const Linear& w, std::size_t r, std::size_t groups, float* buffer, const float*& s,
                      const float*& b) {
    if (!w.bf16Scales) {
        s = static_cast<const float*>(w.scales) + r * groups;
        b = static_cast<const float*>(w.biases) + r * groups;
        return;
    }
    auto widen = [groups](const void* from, float* to) {
        const auto* in = static_cast<const std::uint16_t*>(from);
        std::size_t i = 0;
        for (; i + 16 <= groups; i += 16)
            _mm512_storeu_ps(to + i, _mm512_castsi512_ps(_mm512_slli_epi32(
                                         _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i))), 16)));
        if (i < groups) {
            const __mmask16 m = static_cast<__mmask16>((1u << (groups - i)) - 1u);
            _mm512_mask_storeu_ps(to + i, m, _mm512_castsi512_ps(_mm512_slli_epi32(
                                                 _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, in + i)), 16)));
        }
    };
    widen(static_cast<const std::uint16_t*>(w.scales) + r * groups, buffer);
    widen(static_cast<const std::uint16_t*>(w.biases) + r * groups, buffer + groups);
    s = buffer;
    b = buffer + groups;
}

// Scale vector of one chunk: lanes 0-7 belong to the first block of 32, lanes 8-15 to the second.
inline __m512 twoScales(float a, float b) {
    return _mm512_mask_blend_ps(0xff00, _mm512_set1_ps(a), _mm512_set1_ps(b));
}

// log2 of the blocks of 32 in a group: group sizes are 32, 64 or 128 (isSupported), and a
// division per chunk would cost more than the chunk's products.
inline unsigned groupShift(std::size_t groupSize) { return static_cast<unsigned>(std::countr_zero(groupSize / 32)); }

// The scales of one row for the 64 codes of chunk `c`: one group's scale, or the two blocks'.
inline __m512 chunkScales(const float* s, std::size_t c, std::size_t blocks, unsigned shift) {
    const std::size_t b0 = 2 * c;
    const std::size_t g0 = b0 >> shift;
    const std::size_t g1 = b0 + 1 >= blocks ? g0 : (b0 + 1) >> shift;
    return g0 == g1 ? _mm512_set1_ps(s[g0]) : twoScales(s[g0], s[g1]);
}

inline float dotFloats(const float* a, const float* b, std::size_t n) {
    __m512 acc = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
    if (i < n) {
        __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

// Up to four rows from r0 made ready for the tiles: codes unpacked to bytes (`stride` apart), and
// scales and biases as floats.
struct Rows {
    const std::uint8_t* codes;
    std::size_t stride;
    std::size_t r0;
    const float* scales[4];
    const float* biases[4];
    // 4-bit rows as the matrix packs them, for a wide batch that widens them in registers, and
    // the rows to fetch meanwhile (a later tile's; null for none).
    const std::uint8_t* packed[4];
    const char* ahead[4];
};

// R rows times T tokens from t0.
template <int Bits, bool Vnni, bool Precise, int R, int T>
inline void tile(const Rows& rows, const QuantizedBatch& x, std::size_t t0, float* y, std::size_t ldy) {
    const std::uint8_t* codes = rows.codes;
    const std::size_t stride = rows.stride;
    const std::size_t r0 = rows.r0;
    // Without VNNI, maddubs would saturate on 8-bit codes (255 * 127 * 2 > 32767): the codes are
    // shifted to q - 128, whose magnitude goes in the unsigned operand and whose sign moves to x;
    // the shift comes back through the sum of the rounded x (128 s per group).
    constexpr bool kShift = !Vnni && Bits == 8;
    const std::size_t cols = x.cols;
    const std::size_t blocks = cols / 32;
    const std::size_t chunks = (cols + 63) / 64;
    const unsigned shift = groupShift(x.groupSize);
    const std::size_t groups = blocks >> shift; // no division per tile
    __m512 acc[R][T];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            acc[r][t] = _mm512_setzero_ps();
    const __m512i ones = _mm512_set1_epi16(1);
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t b0 = 2 * c;
        const bool half = b0 + 1 >= blocks;
        __m512i wc[R];
        __m512 ws[R];
        [[maybe_unused]] __mmask64 negative[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            wc[r] = _mm512_loadu_si512(codes + r * stride + 64 * c);
            ws[r] = chunkScales(rows.scales[r], c, blocks, shift);
            if constexpr (kShift) {
                __m512i shifted = _mm512_xor_si512(wc[r], _mm512_set1_epi8(static_cast<char>(0x80)));
                negative[r] = _mm512_movepi8_mask(shifted);
                wc[r] = _mm512_abs_epi8(shifted);
            }
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
            const std::int8_t* xv = x.values.data() + (t0 + t) * cols + 64 * c;
            __m512i xq = half ? _mm512_maskz_loadu_epi8(0xffffffffull, xv) : _mm512_loadu_si512(xv);
            [[maybe_unused]] __m512i xr;
            if constexpr (Precise) {
                const std::int8_t* rv = x.residuals.data() + (t0 + t) * cols + 64 * c;
                xr = half ? _mm512_maskz_loadu_epi8(0xffffffffull, rv) : _mm512_loadu_si512(rv);
            }
            const __m512 dx = _mm512_loadu_ps(x.laneScales.data() + ((t0 + t) * chunks + c) * 16);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                auto dot = [&](__m512i acc32, __m512i v) {
                    if constexpr (Vnni) {
                        return _mm512_dpbusd_epi32(acc32, wc[r], v);
                    } else if constexpr (kShift) {
                        __m512i signedV = _mm512_mask_sub_epi8(v, negative[r], _mm512_setzero_si512(), v);
                        return _mm512_add_epi32(
                            acc32, _mm512_madd_epi16(_mm512_maddubs_epi16(wc[r], signedV), ones));
                    } else {
                        return _mm512_add_epi32(acc32,
                                                _mm512_madd_epi16(_mm512_maddubs_epi16(wc[r], v), ones));
                    }
                };
                // Precise: 128 * (codes . values) + codes . residuals, below 2^24 and so exact in float.
                __m512i dots = dot(_mm512_setzero_si512(), xq);
                if constexpr (Precise) dots = dot(_mm512_slli_epi32(dots, 7), xr);
                acc[r][t] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dots), dx), ws[r], acc[r][t]);
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        const float* s = rows.scales[r];
        const float* b = rows.biases[r];
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
            float bias = dotFloats(b, x.groupSums.data() + (t0 + t) * groups, groups);
            if constexpr (kShift)
                bias += 128.0f * dotFloats(s, x.roundedGroupSums.data() + (t0 + t) * groups, groups);
            y[(t0 + t) * ldy + r0 + r] = _mm512_reduce_add_ps(acc[r][t]) + bias;
        }
    }
}

// R rows times T tokens from t0 of a wide batch: 16-bit codes (`stride` bytes apart, 128 per 64
// codes: the first halves of both blocks, then the second halves) times 16-bit x, two vpmaddwd
// per 64 codes. The lanes of their sum are exact (below 2^24) and lanes 0-7 are the first block's.
//
// Packed: the codes are 4-bit rows as the matrix packs them (rows.packed), widened in registers:
// a block's 16 bytes hold its even codes in the low nibbles and its odd ones in the high, so the
// low nibbles of a chunk's 32 bytes are the first halves of both blocks and the high nibbles the
// second halves. A batch of one tile of tokens has no reuse to pay for writing them out first.
template <int R, int T, bool Packed = false>
inline void wideTile(const Rows& rows, const QuantizedBatch& x, std::size_t t0, float* y, std::size_t ldy) {
    const std::size_t stride = rows.stride;
    const std::size_t cols = x.cols;
    const std::size_t blocks = cols / 32;
    const std::size_t chunks = (cols + 63) / 64;
    const unsigned shift = groupShift(x.groupSize);
    const std::size_t groups = blocks >> shift; // no division per tile
    __m512 acc[R][T];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            acc[r][t] = _mm512_setzero_ps();
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint8_t* wc = rows.codes + 128 * c;
        __m512 ws[R];
        [[maybe_unused]] __m512i low[R], high[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            ws[r] = chunkScales(rows.scales[r], c, blocks, shift);
            if constexpr (Packed) {
                // A line of a later tile's row every other chunk: spread over the products, the
                // fetches never fill the core's line buffers all at once.
                if (rows.ahead[r] && c % 2 == 0) _mm_prefetch(rows.ahead[r] + 32 * c, _MM_HINT_T0);
                const std::uint8_t* p = rows.packed[r] + 32 * c;
                const __m256i raw = 2 * c + 1 >= blocks ? _mm256_maskz_loadu_epi8(0xffffu, p)
                                                        : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                const __m512i words = _mm512_cvtepu8_epi16(raw);
                low[r] = _mm512_and_si512(words, _mm512_set1_epi16(0x0f));
                high[r] = _mm512_srli_epi16(words, 4);
            }
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
            const std::int16_t* xv = x.wideValues.data() + ((t0 + t) * chunks + c) * 64;
            const __m512i x0 = _mm512_loadu_si512(xv), x1 = _mm512_loadu_si512(xv + 32);
            const __m512 dx = _mm512_loadu_ps(x.laneScales.data() + ((t0 + t) * chunks + c) * 16);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                __m512i first, second;
                if constexpr (Packed) {
                    first = low[r];
                    second = high[r];
                } else {
                    first = _mm512_loadu_si512(wc + r * stride);
                    second = _mm512_loadu_si512(wc + r * stride + 64);
                }
                const __m512i dots = _mm512_add_epi32(_mm512_madd_epi16(first, x0), _mm512_madd_epi16(second, x1));
                acc[r][t] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dots), dx), ws[r], acc[r][t]);
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            y[(t0 + t) * ldy + rows.r0 + r] = _mm512_reduce_add_ps(acc[r][t]) +
                                              dotFloats(rows.biases[r], x.groupSums.data() + (t0 + t) * groups, groups);
}

// Calls `tileAt(std::integral_constant<int, T>{}, t0)` over the batch: tiles of 4 tokens, then
// one of the 1 to 3 left.
template <typename TileAt> inline void overTokenTiles(std::size_t n, TileAt&& tileAt) {
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4)
        tileAt(std::integral_constant<int, 4>{}, t);
    switch (n - t) {
    case 3:
        tileAt(std::integral_constant<int, 3>{}, t);
        break;
    case 2:
        tileAt(std::integral_constant<int, 2>{}, t);
        break;
    case 1:
        tileAt(std::integral_constant<int, 1>{}, t);
        break;
    default:
        break;
    }
}

template <int Bits, bool Vnni, int R>
inline void rowTile(const Rows& rows, const QuantizedBatch& x, float* y, std::size_t ldy) {
    if constexpr (!Vnni) {
        if (x.wide && rows.packed[0])
            return overTokenTiles(x.n, [&](auto t, std::size_t t0) { wideTile<R, t, true>(rows, x, t0, y, ldy); });
        if (x.wide)
            return overTokenTiles(x.n, [&](auto t, std::size_t t0) { wideTile<R, t>(rows, x, t0, y, ldy); });
    }
    if (x.precise)
        overTokenTiles(x.n, [&](auto t, std::size_t t0) { tile<Bits, Vnni, true, R, t>(rows, x, t0, y, ldy); });
    else
        overTokenTiles(x.n, [&](auto t, std::size_t t0) { tile<Bits, Vnni, false, R, t>(rows, x, t0, y, ldy); });
}

// How many tiles of rows ahead gemmRows fetches codes and scales.
inline constexpr std::size_t kPrefetchTiles = 2;

template <int Bits, bool Vnni>
void gemmRows(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
              std::size_t r1) {
    constexpr std::size_t kRows = 4;
    const std::size_t cols = x.cols;
    const std::size_t chunks = (cols + 63) / 64;
    const std::size_t stride = 64 * chunks;
    const std::size_t chunkBytes = 64 * Bits / 8;
    const std::size_t groups = static_cast<std::size_t>(w.groupsPerRow());
    // A wide batch meets 16-bit codes, laid out per 64 as its values are (see QuantizedBatch).
    const bool wide = !Vnni && x.wide;
    const std::size_t rowStride = wide ? 2 * stride : stride;
    // A wide batch of at most one tile of tokens meets 4-bit rows where they lie.
    const bool packedWide = wide && Bits == 4 && x.n <= 4;
    thread_local std::vector<std::uint8_t> buffer;
    thread_local std::vector<float> widened;
    buffer.resize(kRows * rowStride);
    widened.resize(kRows * 2 * groups);
    const std::size_t scaleBytes = w.bf16Scales ? 2 : 4;
    for (std::size_t r = r0; r < r1; r += kRows) {
        const std::size_t count = std::min(kRows, r1 - r);
        Rows rows{buffer.data(), rowStride, r, {}, {}, {}, {}};
        // The rows come from memory once: the next tile's are fetched while this one is multiplied
        // (a short batch otherwise waits for every line of codes as it unpacks them).
        const std::size_t ahead = std::min(r1, r + (1 + kPrefetchTiles) * kRows);
        const bool prefetch = r + kPrefetchTiles * kRows < ahead;
        const std::size_t aheadRow = r + kPrefetchTiles * kRows;
        if (prefetch) {
            const std::size_t first = aheadRow * groups * scaleBytes, last = ahead * groups * scaleBytes;
            for (std::size_t at = first; at < last; at += 64) {
                _mm_prefetch(static_cast<const char*>(w.scales) + at, _MM_HINT_T0);
                _mm_prefetch(static_cast<const char*>(w.biases) + at, _MM_HINT_T0);
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(w.data + (r + k) * w.rowBytes);
            std::uint8_t* out = buffer.data() + k * rowStride;
            const char* next =
                prefetch && aheadRow + k < ahead ? reinterpret_cast<const char*>(w.data + (aheadRow + k) * w.rowBytes) : nullptr;
            rowScales(w, r + k, groups, widened.data() + 2 * k * groups, rows.scales[k], rows.biases[k]);
            if (packedWide) {
                rows.packed[k] = row;
                rows.ahead[k] = next;
                continue;
            }
            if (next)
                for (std::size_t at = 0; at < w.rowBytes; at += 64) _mm_prefetch(next + at, _MM_HINT_T0);
            for (std::size_t c = 0; c < chunks; ++c) {
                if (wide && Bits == 4) {
                    // Widened as wideTile widens packed rows (see there).
                    const __m256i raw = 64 * c + 64 > cols
                                            ? _mm256_maskz_loadu_epi8(0xffffu, row + c * chunkBytes)
                                            : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c * chunkBytes));
                    const __m512i words = _mm512_cvtepu8_epi16(raw);
                    _mm512_storeu_si512(out + 128 * c, _mm512_and_si512(words, _mm512_set1_epi16(0x0f)));
                    _mm512_storeu_si512(out + 128 * c + 64, _mm512_srli_epi16(words, 4));
                    continue;
                }
                const __m512i bytes = unpack64<Bits>(row + c * chunkBytes, 64 * c + 64 > cols);
                if (wide) {
                    const __m512i first = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(bytes));
                    const __m512i second = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(bytes, 1));
                    _mm512_storeu_si512(out + 128 * c, _mm512_shuffle_i64x2(first, second, 0x44));
                    _mm512_storeu_si512(out + 128 * c + 64, _mm512_shuffle_i64x2(first, second, 0xee));
                } else {
                    _mm512_storeu_si512(out + 64 * c, bytes);
                }
            }
        }
        switch (count) {
        case 4:
            rowTile<Bits, Vnni, 4>(rows, x, y, ldy);
            break;
        case 3:
            rowTile<Bits, Vnni, 3>(rows, x, y, ldy);
            break;
        case 2:
            rowTile<Bits, Vnni, 2>(rows, x, y, ldy);
            break;
        default:
            rowTile<Bits, Vnni, 1>(rows, x, y, ldy);
            break;
        }
    }
}

template <bool Vnni>
void quantGemmRows(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
                   std::size_t r1) {
    switch (w.scheme.bits) {
    case 4:
        return gemmRows<4, Vnni>(w, x, y, ldy, r0, r1);
    case 6:
        return gemmRows<6, Vnni>(w, x, y, ldy, r0, r1);
    default:
        return gemmRows<8, Vnni>(w, x, y, ldy, r0, r1);
    }
}

} // namespace
} // namespace corvel::lm::detail::intgemm
