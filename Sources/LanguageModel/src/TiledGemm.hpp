// Row-tile products (see RowTiles.hpp) for every SIMD path, written once over a small set of
// vector operations that each path supplies (`Ops`). Included by a path's unit inside its target
// region, after its Ops are defined; every instantiation belongs to that unit.
//
// What an Ops provides:
//   I, F              integer and float vectors of kRows 32-bit lanes (one lane per row)
//   kRows             rows per vector: 16 (512-bit) or 8 (256-bit, a tile taken in two halves)
//   kTokens(precise)  tokens per pass over a tile, as many as the registers hold
//   kVnni             byte products take one instruction (dot: unsigned codes times signed bytes,
//                     summed by fours into the lanes); one or two tokens then sum the high
//                     nibbles (odd units) apart, so that consecutive products do not wait for
//                     each other's result. Without it a byte product is a pair sum (products16:
//                     two unsigned x signed bytes to int16) widened to 32 bits (widen16): a
//                     block's 4-bit products are summed in 16-bit lanes (add16) and widened once,
//                     and 8-bit codes multiply as code - 128 (prepare8 gives its magnitude,
//                     signedBy moves its sign to the activations), the kernel adding 128 times
//                     the block's rounded sum back
//   load, broadcast4, nibbles, highNibbles, prepare8, add, shiftLeft7, addInt, toFloat, set1,
//   mul, fmadd, zero, zeroF, loadScales, store, prefetch
#pragma once

#include "KernelsInternal.hpp"
#include "RowTiles.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace corvel::lm::detail {
namespace {
namespace tiled {

// acc + the byte products of 8-bit codes (as prepare8 gave them) and activations x, by fours.
template <class O, class Codes>
inline typename O::I dot8(typename O::I acc, const Codes& c, typename O::I x) {
    if constexpr (O::kVnni)
        return O::dot(acc, c, x);
    else
        return O::add(acc, O::widen16(O::products16(c.magnitude, O::signedBy(x, c))));
}

// One tile (16 rows) times tokens [t0, t0 + T). Per block of 32 columns every token sums its
// byte products in int32 lanes (one lane per row), which then meet the row scales and the
// token's block scale once; the group biases meet the exact sums of x. A 256-bit path takes the
// tile's two halves of eight rows one after the other (the second finds the tile in cache).
template <class O, int Bits, bool Precise, int T, typename Scale>
inline void tileTokens(const std::uint8_t* tile, const TileGeometry& geo, std::size_t groupSize,
                       const QuantizedBatch& x, std::size_t t0, float* y, std::size_t ldy, std::size_t row0,
                       std::size_t validRows, bool prefetch) {
    using I = typename O::I;
    using F = typename O::F;
    constexpr std::size_t kVectorBytes = O::kRows * 4;
    const std::size_t cols = x.cols;
    const std::size_t blocksPerRow = cols / 32;
    const std::size_t blocksPerGroup = groupSize / 32;
    const std::int8_t* xv[T];
    [[maybe_unused]] const std::int8_t* xr[T];
    [[maybe_unused]] const std::int32_t* units[T];
    const float* ds[T];
    const float* sums[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        xv[t] = x.values.data() + (t0 + t) * cols;
        if constexpr (Precise) xr[t] = x.residuals.data() + (t0 + t) * cols;
        if constexpr (!O::kVnni && Bits == 8) units[t] = x.blockUnits.data() + (t0 + t) * blocksPerRow;
        ds[t] = x.blockScales.data() + (t0 + t) * blocksPerRow;
        sums[t] = x.groupSums.data() + (t0 + t) * geo.groups;
    }
    for (std::size_t h = 0; h * O::kRows < validRows; ++h) {
        const std::size_t at = h * kVectorBytes; // this half's lanes in every unit
        F acc[T];
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) acc[t] = O::zeroF();
        for (std::size_t g = 0; g < geo.groups; ++g) {
            const std::uint8_t* p = tile + g * geo.groupBytes;
            if (prefetch && h == 0)
                for (std::size_t off = 0; off < geo.groupBytes; off += 64) O::prefetch(p + 4 * geo.groupBytes + off);
            const F ws = O::loadScales(p + geo.codeBytes + h * O::kRows * sizeof(Scale), Scale{});
            const F wb = O::loadScales(p + geo.codeBytes + (kTileRows + h * O::kRows) * sizeof(Scale), Scale{});
            for (std::size_t blk = 0; blk < blocksPerGroup; ++blk) {
                const std::size_t col = g * groupSize + blk * 32;
                constexpr bool kSplit = O::kVnni && T <= 2;
                I ia[T];
                [[maybe_unused]] I ir[T], ib[T], irb[T];
#pragma GCC unroll 8
                for (int t = 0; t < T; ++t) {
                    ia[t] = O::zero();
                    if constexpr (Precise) ir[t] = O::zero();
                    if constexpr (kSplit) {
                        ib[t] = O::zero();
                        if constexpr (Precise) irb[t] = O::zero();
                    }
                }
                if constexpr (Bits == 4) {
                    // Without VNNI the block's byte products sum in 16-bit lanes (eight products of
                    // at most 2 * 15 * 127 each stay below 2^15) and are widened once.
#pragma GCC unroll 4
                    for (int u = 0; u < 4; ++u) {
                        const I v = O::load(p + (blk * 4 + u) * 64 + at);
                        const I lo = O::nibbles(v);
                        const I hi = O::highNibbles(v);
#pragma GCC unroll 8
                        for (int t = 0; t < T; ++t) {
                            if constexpr (!O::kVnni) {
                                ia[t] = O::add16(ia[t], O::products16(lo, O::broadcast4(xv[t] + col + 8 * u)));
                                ia[t] = O::add16(ia[t], O::products16(hi, O::broadcast4(xv[t] + col + 8 * u + 4)));
                                if constexpr (Precise) {
                                    ir[t] = O::add16(ir[t], O::products16(lo, O::broadcast4(xr[t] + col + 8 * u)));
                                    ir[t] = O::add16(ir[t], O::products16(hi, O::broadcast4(xr[t] + col + 8 * u + 4)));
                                }
                            } else {
                                ia[t] = O::dot(ia[t], lo, O::broadcast4(xv[t] + col + 8 * u));
                                if constexpr (kSplit)
                                    ib[t] = O::dot(ib[t], hi, O::broadcast4(xv[t] + col + 8 * u + 4));
                                else
                                    ia[t] = O::dot(ia[t], hi, O::broadcast4(xv[t] + col + 8 * u + 4));
                                if constexpr (Precise) {
                                    ir[t] = O::dot(ir[t], lo, O::broadcast4(xr[t] + col + 8 * u));
                                    if constexpr (kSplit)
                                        irb[t] = O::dot(irb[t], hi, O::broadcast4(xr[t] + col + 8 * u + 4));
                                    else
                                        ir[t] = O::dot(ir[t], hi, O::broadcast4(xr[t] + col + 8 * u + 4));
                                }
                            }
                        }
                    }
                    if constexpr (!O::kVnni) {
#pragma GCC unroll 8
                        for (int t = 0; t < T; ++t) {
                            ia[t] = O::widen16(ia[t]);
                            if constexpr (Precise) ir[t] = O::widen16(ir[t]);
                        }
                    }
                } else {
#pragma GCC unroll 8
                    for (int u = 0; u < 8; ++u) {
                        const auto c = O::prepare8(O::load(p + (blk * 8 + u) * 64 + at));
#pragma GCC unroll 8
                        for (int t = 0; t < T; ++t) {
                            if (kSplit && (u & 1)) {
                                ib[t] = dot8<O>(ib[t], c, O::broadcast4(xv[t] + col + 4 * u));
                                if constexpr (Precise) irb[t] = dot8<O>(irb[t], c, O::broadcast4(xr[t] + col + 4 * u));
                            } else {
                                ia[t] = dot8<O>(ia[t], c, O::broadcast4(xv[t] + col + 4 * u));
                                if constexpr (Precise) ir[t] = dot8<O>(ir[t], c, O::broadcast4(xr[t] + col + 4 * u));
                            }
                        }
                    }
                }
#pragma GCC unroll 8
                for (int t = 0; t < T; ++t) {
                    if constexpr (kSplit) {
                        ia[t] = O::add(ia[t], ib[t]);
                        if constexpr (Precise) ir[t] = O::add(ir[t], irb[t]);
                    }
                    // Precise: 128 * (codes . values) + codes . residuals, in units of the finer step.
                    if constexpr (Precise) ia[t] = O::add(O::shiftLeft7(ia[t]), ir[t]);
                    // Codes taken as code - 128: 128 times the block's rounded sum (in the same units) back.
                    if constexpr (!O::kVnni && Bits == 8) ia[t] = O::addInt(ia[t], 128 * units[t][col / 32]);
                    acc[t] = O::fmadd(O::toFloat(ia[t]), O::mul(ws, O::set1(ds[t][col / 32])), acc[t]);
                }
            }
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t) acc[t] = O::fmadd(wb, O::set1(sums[t][g]), acc[t]);
        }
        const std::size_t valid = std::min(O::kRows, validRows - h * O::kRows);
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) O::store(y + (t0 + t) * ldy + row0 + h * O::kRows, acc[t], valid);
    }
}

template <class O, int Bits, bool Precise, typename Scale>
void gemm(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0, std::size_t tile1) {
    const TileGeometry geo(w);
    const std::size_t gs = static_cast<std::size_t>(w.scheme.groupSize);
    const auto* base = reinterpret_cast<const std::uint8_t*>(w.data);
    // Few tokens read the weights about once, bound by memory: prefetch ahead of the stream.
    const bool prefetch = x.n <= 4;
    constexpr int kTokens = O::kTokens(Precise);
    static_assert(kTokens >= 1 && kTokens <= 8);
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
                switch (count) {
#define CORVEL_TILE_CASE(N)                                                                                     \
    case N:                                                                                                     \
        if constexpr (N <= kTokens)                                                                             \
            tileTokens<O, Bits, Precise, N, Scale>(p, geo, gs, x, t, y, ldy, row0, valid, prefetch);          \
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

// Tiles [tile0, tile1) of w times every token of x, for the matrix's width, rounding and scales.
template <class O>
void gemmTiles(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
               std::size_t tile1) {
    const bool b8 = w.scheme.bits == 8;
    if (w.bf16Scales) {
        if (b8)
            x.precise ? gemm<O, 8, true, std::uint16_t>(w, x, y, ldy, tile0, tile1)
                      : gemm<O, 8, false, std::uint16_t>(w, x, y, ldy, tile0, tile1);
        else
            x.precise ? gemm<O, 4, true, std::uint16_t>(w, x, y, ldy, tile0, tile1)
                      : gemm<O, 4, false, std::uint16_t>(w, x, y, ldy, tile0, tile1);
    } else {
        if (b8)
            x.precise ? gemm<O, 8, true, float>(w, x, y, ldy, tile0, tile1)
                      : gemm<O, 8, false, float>(w, x, y, ldy, tile0, tile1);
        else
            x.precise ? gemm<O, 4, true, float>(w, x, y, ldy, tile0, tile1)
                      : gemm<O, 4, false, float>(w, x, y, ldy, tile0, tile1);
    }
}

} // namespace tiled
} // namespace
} // namespace corvel::lm::detail
