// The transform passes built with -mavx2: the drivers of fft_passes.h with the vector loops of
// fft_vector_passes.h on 256-bit vectors (8 floats or 4 doubles per operation), and the lane
// shuffles those loops need. Contraction into fused multiply-adds stays off, so the results
// are those of every other level, bit for bit.
#include "fft/fft_kernels.h"

#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

#include "fft/fft_vector_passes.h"

namespace vorl {

namespace {

// Plain vector types for the butterfly template (the intrinsics' own types carry an aliasing
// attribute that template arguments drop); they convert to and from those types freely.
typedef float f32x8 __attribute__((vector_size(32)));
typedef double f64x4 __attribute__((vector_size(32)));

// Stores [a.lane0, b.lane0, c.lane0, d.lane0, a.lane1, b.lane1, c.lane1, d.lane1] (128-bit
// lanes) from p on.
inline void store_lanes(float *p, __m256 a, __m256 b, __m256 c, __m256 d) {
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(a, b, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(c, d, 0x20));
    _mm256_storeu_ps(p + 16, _mm256_permute2f128_ps(a, b, 0x31));
    _mm256_storeu_ps(p + 24, _mm256_permute2f128_ps(c, d, 0x31));
}

// p[4i + k] = yk[i] for the W lanes i of y0..y3.
inline void interleave_8(float *p, __m256 y0, __m256 y1, __m256 y2, __m256 y3) {
    const __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(y0, y1)), t1 = _mm256_castps_pd(_mm256_unpackhi_ps(y0, y1));
    const __m256d t2 = _mm256_castps_pd(_mm256_unpacklo_ps(y2, y3)), t3 = _mm256_castps_pd(_mm256_unpackhi_ps(y2, y3));
    store_lanes(p, _mm256_castpd_ps(_mm256_unpacklo_pd(t0, t2)), _mm256_castpd_ps(_mm256_unpackhi_pd(t0, t2)),
                _mm256_castpd_ps(_mm256_unpacklo_pd(t1, t3)), _mm256_castpd_ps(_mm256_unpackhi_pd(t1, t3)));
}
inline void interleave_4(double *p, __m256d y0, __m256d y1, __m256d y2, __m256d y3) {
    const __m256d t0 = _mm256_unpacklo_pd(y0, y1), t1 = _mm256_unpackhi_pd(y0, y1);
    const __m256d t2 = _mm256_unpacklo_pd(y2, y3), t3 = _mm256_unpackhi_pd(y2, y3);
    store_lanes(reinterpret_cast<float *>(p), _mm256_castpd_ps(t0), _mm256_castpd_ps(t2), _mm256_castpd_ps(t1),
                _mm256_castpd_ps(t3));
}

// Runs of four: lanes 4j..4j+3 hold run j. p[16j + 4k + t] = yk[4j + t].
inline void runs_of_4_8(float *p, __m256 y0, __m256 y1, __m256 y2, __m256 y3) { store_lanes(p, y0, y1, y2, y3); }
inline void runs_of_4_4(double *p, __m256d y0, __m256d y1, __m256d y2, __m256d y3) {
    _mm256_storeu_pd(p, y0);
    _mm256_storeu_pd(p + 4, y1);
    _mm256_storeu_pd(p + 8, y2);
    _mm256_storeu_pd(p + 12, y3);
}

// The twiddle groups of W/4 consecutive runs of four (six values per group at w), each factor
// repeated over its run's four lanes.
inline radix4_twiddles<f32x8> run_twiddles_8(const float *w) {
    f32x8 f[6];
    for (int j = 0; j < 6; ++j) f[j] = _mm256_setr_m128(_mm_set1_ps(w[j]), _mm_set1_ps(w[6 + j]));
    return {f[0], f[1], f[2], f[3], f[4], f[5]};
}
inline radix4_twiddles<f64x4> run_twiddles_4(const double *w) {
    return {_mm256_set1_pd(w[0]), _mm256_set1_pd(w[1]), _mm256_set1_pd(w[2]),
            _mm256_set1_pd(w[3]), _mm256_set1_pd(w[4]), _mm256_set1_pd(w[5])};
}

// The 256-bit vectors of each element type for the shared pass loops.
template <typename T> struct ymm;
template <> struct ymm<float> {
    using V = f32x8;
    static constexpr size_t W = 8;
    static V load(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(float x) { return _mm256_set1_ps(x); }
    static void store_interleaved(float *p, V y0, V y1, V y2, V y3) { interleave_8(p, y0, y1, y2, y3); }
    static void store_runs_of_4(float *p, V y0, V y1, V y2, V y3) { runs_of_4_8(p, y0, y1, y2, y3); }
    static radix4_twiddles<V> run_twiddles(const float *w) { return run_twiddles_8(w); }
    static constexpr bool masked_window_stores = false;
};
template <> struct ymm<double> {
    using V = f64x4;
    static constexpr size_t W = 4;
    static V load(const double *p) { return _mm256_loadu_pd(p); }
    static V load(const float *p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); } // widened, exactly
    static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    static V set1(double x) { return _mm256_set1_pd(x); }
    static void store_interleaved(double *p, V y0, V y1, V y2, V y3) { interleave_4(p, y0, y1, y2, y3); }
    static void store_runs_of_4(double *p, V y0, V y1, V y2, V y3) { runs_of_4_4(p, y0, y1, y2, y3); }
    static radix4_twiddles<V> run_twiddles(const double *w) { return run_twiddles_4(w); }
};

constexpr fft_kernels kKernels = passes_of_this_build<vector_passes<ymm>>("avx2");

} // namespace

const fft_kernels *fft_kernels_avx2() { return simd_level_supported(simd_level::avx2) ? &kKernels : nullptr; }

} // namespace vorl

#else

namespace vorl {
const fft_kernels *fft_kernels_avx2() { return nullptr; }
} // namespace vorl

#endif
