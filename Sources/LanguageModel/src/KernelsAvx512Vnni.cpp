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
#include "TiledGemm.hpp"
#include "TiledOps512.hpp"

namespace corvel::lm::detail {

void quantGemmRowsVnni(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
                       std::size_t r1) {
    intgemm::quantGemmRows<true>(w, x, y, ldy, r0, r1);
}

namespace {

// Byte products in one instruction: 16 rows' lanes, unsigned codes times signed activations.
struct VnniOps : TiledOps512 {
    static constexpr bool kVnni = true;
    static I dot(I acc, I codes, I x) { return _mm512_dpbusd_epi32(acc, codes, x); }
    static I prepare8(I v) { return v; }
};

} // namespace

void tiledGemmVnni(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t tile0,
                   std::size_t tile1) {
    tiled::gemmTiles<VnniOps>(w, x, y, ldy, tile0, tile1);
}

} // namespace corvel::lm::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
