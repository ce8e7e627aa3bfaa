// The 512-bit vector operations of the row-tile products (see TiledGemm.hpp) that the VNNI and
// the AVX-512 BW paths share; each path's Ops adds its byte products. Included by those units
// inside their target regions.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvel::lm::detail {
namespace {

struct TiledOps512 {
    using I = __m512i;
    using F = __m512;
    static constexpr std::size_t kRows = 16;
    static constexpr int kTokens(bool precise) { return precise ? 4 : 8; }

    static I load(const std::uint8_t* p) { return _mm512_load_si512(p); }
    static I broadcast4(const std::int8_t* p) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return _mm512_set1_epi32(v);
    }
    static I nibbles(I v) { return _mm512_and_si512(v, _mm512_set1_epi8(0x0f)); }
    static I highNibbles(I v) { return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0f)); }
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
} // namespace corvel::lm::detail
