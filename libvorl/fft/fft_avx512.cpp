// The transform passes built with -mavx512f: the drivers of fft_passes.h with the vector loops
// of fft_vector_passes.h on 512-bit vectors (16 floats or 8 doubles per operation), and the
// lane shuffles those loops need. Contraction into fused multiply-adds stays off, so the
// results are those of every other level, bit for bit.
#include "fft/fft_kernels.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include <immintrin.h>

#include <cstdint>

#include "fft/fft_vector_passes.h"

// GCC 12's AVX-512 intrinsics fill the unused operand of their masked builtins with a
// deliberately undefined vector, which -Wmaybe-uninitialized reports where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vorl {

namespace {

// Plain vector types for the butterfly template (the intrinsics' own types carry an aliasing
// attribute that template arguments drop); they convert to and from those types freely.
typedef float f32x16 __attribute__((vector_size(64)));
typedef double f64x8 __attribute__((vector_size(64)));

// out[r] = 128-bit lane r of a, b, c and d in turn (a 4 x 4 transpose of 128-bit lanes).
inline void transpose_lanes(__m512 a, __m512 b, __m512 c, __m512 d, __m512 out[4]) {
    const __m512 v0 = _mm512_shuffle_f32x4(a, b, 0x44), v1 = _mm512_shuffle_f32x4(c, d, 0x44);
    const __m512 v2 = _mm512_shuffle_f32x4(a, b, 0xEE), v3 = _mm512_shuffle_f32x4(c, d, 0xEE);
    out[0] = _mm512_shuffle_f32x4(v0, v1, 0x88);
    out[1] = _mm512_shuffle_f32x4(v0, v1, 0xDD);
    out[2] = _mm512_shuffle_f32x4(v2, v3, 0x88);
    out[3] = _mm512_shuffle_f32x4(v2, v3, 0xDD);
}

// p[4i + k] = yk[i] for the W lanes i of y0..y3: y0, y1 and y2, y3 interleaved in pairs,
// then the pairs of both interleaved, eight two-source permutes in all.
inline void interleave_16(float *p, __m512 y0, __m512 y1, __m512 y2, __m512 y3) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512d a0 = _mm512_castps_pd(_mm512_permutex2var_ps(y0, lo, y1));
    const __m512d a1 = _mm512_castps_pd(_mm512_permutex2var_ps(y0, hi, y1));
    const __m512d b0 = _mm512_castps_pd(_mm512_permutex2var_ps(y2, lo, y3));
    const __m512d b1 = _mm512_castps_pd(_mm512_permutex2var_ps(y2, hi, y3));
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    _mm512_storeu_pd(reinterpret_cast<double *>(p), _mm512_permutex2var_pd(a0, first, b0));
    _mm512_storeu_pd(reinterpret_cast<double *>(p + 16), _mm512_permutex2var_pd(a0, second, b0));
    _mm512_storeu_pd(reinterpret_cast<double *>(p + 32), _mm512_permutex2var_pd(a1, first, b1));
    _mm512_storeu_pd(reinterpret_cast<double *>(p + 48), _mm512_permutex2var_pd(a1, second, b1));
}
inline void interleave_8(double *p, __m512d y0, __m512d y1, __m512d y2, __m512d y3) {
    const __m512d t0 = _mm512_unpacklo_pd(y0, y1), t1 = _mm512_unpackhi_pd(y0, y1);
    const __m512d t2 = _mm512_unpacklo_pd(y2, y3), t3 = _mm512_unpackhi_pd(y2, y3);
    __m512 out[4];
    transpose_lanes(_mm512_castpd_ps(t0), _mm512_castpd_ps(t2), _mm512_castpd_ps(t1), _mm512_castpd_ps(t3), out);
    for (int r = 0; r < 4; ++r) _mm512_storeu_pd(p + 8 * r, _mm512_castps_pd(out[r]));
}

// Runs of four: lanes 4j..4j+3 hold run j. p[16j + 4k + t] = yk[4j + t].
inline void runs_of_4_16(float *p, __m512 y0, __m512 y1, __m512 y2, __m512 y3) {
    __m512 out[4];
    transpose_lanes(y0, y1, y2, y3, out);
    for (int r = 0; r < 4; ++r) _mm512_storeu_ps(p + 16 * r, out[r]);
}
inline void runs_of_4_8(double *p, __m512d y0, __m512d y1, __m512d y2, __m512d y3) {
    _mm512_storeu_pd(p, _mm512_shuffle_f64x2(y0, y1, 0x44));
    _mm512_storeu_pd(p + 8, _mm512_shuffle_f64x2(y2, y3, 0x44));
    _mm512_storeu_pd(p + 16, _mm512_shuffle_f64x2(y0, y1, 0xEE));
    _mm512_storeu_pd(p + 24, _mm512_shuffle_f64x2(y2, y3, 0xEE));
}

// The twiddle groups of W/4 consecutive runs of four (six values per group at w), each factor
// repeated over its run's four lanes. Reads exactly the 6W/4 values of those groups.
inline radix4_twiddles<f32x16> run_twiddles_16(const float *w) {
    const __m512 lo = _mm512_loadu_ps(w), hi = _mm512_maskz_loadu_ps(0x00FF, w + 16);
    f32x16 f[6];
    for (int j = 0; j < 6; ++j) {
        const __m512i idx = _mm512_setr_epi32(j, j, j, j, 6 + j, 6 + j, 6 + j, 6 + j, 12 + j, 12 + j, 12 + j, 12 + j,
                                              18 + j, 18 + j, 18 + j, 18 + j);
        f[j] = _mm512_permutex2var_ps(lo, idx, hi);
    }
    return {f[0], f[1], f[2], f[3], f[4], f[5]};
}
inline radix4_twiddles<f64x8> run_twiddles_8(const double *w) {
    const __m512d lo = _mm512_loadu_pd(w), hi = _mm512_maskz_loadu_pd(0x0F, w + 8);
    f64x8 f[6];
    for (int j = 0; j < 6; ++j) {
        const __m512i idx = _mm512_setr_epi64(j, j, j, j, 6 + j, 6 + j, 6 + j, 6 + j);
        f[j] = _mm512_permutex2var_pd(lo, idx, hi);
    }
    return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

// The 512-bit vectors of each element type for the shared pass loops.
template <typename T> struct zmm;
template <> struct zmm<float> {
    using V = f32x16;
    static constexpr size_t W = 16;
    static V load(const float *p) { return _mm512_loadu_ps(p); }
    static void store(float *p, V v) { _mm512_storeu_ps(p, v); }
    static V set1(float x) { return _mm512_set1_ps(x); }
    static void store_interleaved(float *p, V y0, V y1, V y2, V y3) { interleave_16(p, y0, y1, y2, y3); }
    static void store_runs_of_4(float *p, V y0, V y1, V y2, V y3) { runs_of_4_16(p, y0, y1, y2, y3); }
    static radix4_twiddles<V> run_twiddles(const float *w) { return run_twiddles_16(w); }
    static constexpr bool masked_window_stores = true;
    // One masked store: lanes outside the window are neither written nor read. The address is
    // formed as an integer, since for a vector that starts before the window it lies before d.
    static void store_window(float *d, size_t j, size_t first, size_t end, V v) {
        const size_t lo = first > j ? (first - j < W ? first - j : W) : 0;
        const size_t hi = end > j ? (end - j < W ? end - j : W) : 0;
        const unsigned below_hi = (1u << hi) - 1, below_lo = (1u << lo) - 1;
        const __mmask16 keep = static_cast<__mmask16>(below_hi & ~below_lo);
        const uintptr_t at = reinterpret_cast<uintptr_t>(d) + (j - first) * sizeof(float);
        _mm512_mask_storeu_ps(reinterpret_cast<void *>(at), keep, v);
    }
};
template <> struct zmm<double> {
    using V = f64x8;
    static constexpr size_t W = 8;
    static V load(const double *p) { return _mm512_loadu_pd(p); }
    static V load(const float *p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); } // widened, exactly
    static void store(double *p, V v) { _mm512_storeu_pd(p, v); }
    static V set1(double x) { return _mm512_set1_pd(x); }
    static void store_interleaved(double *p, V y0, V y1, V y2, V y3) { interleave_8(p, y0, y1, y2, y3); }
    static void store_runs_of_4(double *p, V y0, V y1, V y2, V y3) { runs_of_4_8(p, y0, y1, y2, y3); }
    static radix4_twiddles<V> run_twiddles(const double *w) { return run_twiddles_8(w); }
};

constexpr fft_kernels kKernels = passes_of_this_build<vector_passes<zmm>>("avx512");

} // namespace

const fft_kernels *fft_kernels_avx512() { return simd_level_supported(simd_level::avx512) ? &kKernels : nullptr; }

} // namespace vorl

#else

namespace vorl {
const fft_kernels *fft_kernels_avx512() { return nullptr; }
} // namespace vorl

#endif
