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

namespace corvel::lm::detail {

void quantGemmRowsVnni(const Linear& w, const QuantizedBatch& x, float* y, std::size_t ldy, std::size_t r0,
                       std::size_t r1) {
    intgemm::quantGemmRows<true>(w, x, y, ldy, r0, r1);
}

namespace {

// Byte products in one instruction: 16 rows' lanes, unsigned codes times signed activations.
struct VnniOps {
    using I = __m512i;
    using F = __m512;
    static constexpr std::size_t kRows = 16;
    static constexpr int kTokens(bool precise) { return precise ? 4 : 8; }
    static constexpr bool kSplitChains = true;
    static constexpr bool kShiftsEightBit = false;

    static I load(const std::uint8_t* p) { return _mm512_load_si512(p); }
    static I broadcast4(const std::int8_t* p) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return _mm512_set1_epi32(v);
    }
    static I nibbles(I v) { return _mm512_and_si512(v, _mm512_set1_epi8(0x0f)); }
    static I highNibbles(I v) { return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0f)); }
    static I dot(I acc, I codes, I x) { return _mm512_dpbusd_epi32(acc, codes, x); }
    static I prepare8(I v) { return v; }
    static I dot8(I acc, I codes, I x) { return _mm512_dpbusd_epi32(acc, codes, x); }
    static I add(I a, I b) { return _mm512_add_epi32(a, b); }
    static I addInt(I a, std::int32_t b) { return _mm512_add_epi32(a, _mm512_set1_epi32(b)); }
    static I shiftLeft7(I a) { return _mm512_slli_epi32(a, 7); }
    static I zero() { return _mm512_setzero_si512(); }
    static F zeroF() { return _mm512_setzero_ps(); }
    static F toFloat(I a) { return _mm512_cvtepi32_ps(a); }
    static F set1(float v) { return _mm512_set1_ps(v); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static F loadScales(const std::uint8_t* p, std::uint16_t) {
        return _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(p))), 16));
    }
    static F loadScales(const std::uint8_t* p, float) { return _mm512_load_ps(reinterpret_cast<const float*>(p)); }
    static void store(float* y, F v, std::size_t valid) {
        _mm512_mask_storeu_ps(y, static_cast<__mmask16>((1u << valid) - 1u), v);
    }
    static void prefetch(const std::uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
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
