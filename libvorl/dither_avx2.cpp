// The arithmetic of plain TPDF dither built with -mavx2: eight samples at a time, every value
// by the operations of the SSE2 and plain loops in the same order (no fused multiply-add is
// written, and contraction is off), so every level dithers identically.
#include "dither.h"

#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

namespace vorl {

namespace {

// float(u) of eight unsigned words, each rounded once as the scalar conversion rounds: the
// high and low halves convert exactly, and their sum is the one rounding.
inline __m256 u32_to_float8(__m256i u) {
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(u, 16));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(u, _mm256_set1_epi32(0xFFFF)));
    return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(65536.0f)), lo);
}

// The generator's step on eight words.
inline __m256i xorshift32x8(__m256i s) {
    s = _mm256_xor_si256(s, _mm256_slli_epi32(s, 13));
    s = _mm256_xor_si256(s, _mm256_srli_epi32(s, 17));
    return _mm256_xor_si256(s, _mm256_slli_epi32(s, 5));
}

// std::floor of eight values, as the SSE2 loop takes it: whole values, infinities and NaN
// (magnitude 2^23 or more, or not comparable) stay as they are; the rest are truncated,
// stepped down where truncation went up, and keep the sign of the value (so -0 stays -0).
inline __m256 floor8(__m256 v) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 small = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), _mm256_set1_ps(8388608.0f), _CMP_LT_OS);
    const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(t, v, _CMP_GT_OS), _mm256_set1_ps(1.0f));
    const __m256 f = _mm256_or_ps(_mm256_sub_ps(t, up), _mm256_and_ps(v, sign));
    return _mm256_or_ps(_mm256_and_ps(small, f), _mm256_andnot_ps(small, v));
}

void tpdf_values_avx(float *x, const uint32_t *s, uint64_t n, float q, float inv_q) {
    const __m256 k = _mm256_set1_ps(kTwoToMinus32), vq = _mm256_set1_ps(q), vinv = _mm256_set1_ps(inv_q);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i golden = _mm256_set1_epi32(static_cast<int>(kGoldenRatio32));
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i vs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + j));
        const __m256 fs = u32_to_float8(vs);
        const __m256 ft = u32_to_float8(xorshift32x8(_mm256_add_epi32(vs, golden)));
        const __m256 d = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(fs, k), _mm256_mul_ps(ft, k)), vq);
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(x + j), d), vinv), half);
        _mm256_storeu_ps(x + j, _mm256_mul_ps(floor8(v), vq));
    }
    tpdf_values_plain(x + j, s + j, n - j, q, inv_q);
}

} // namespace

tpdf_values_fn tpdf_values_avx2() { return simd_level_supported(simd_level::avx2) ? tpdf_values_avx : nullptr; }

} // namespace vorl

#else

namespace vorl {
tpdf_values_fn tpdf_values_avx2() { return nullptr; }
} // namespace vorl

#endif
