// The transform passes built with -mavx512f: the drivers of fft_passes.h with inner loops
// written for 512-bit vectors (16 floats or 8 doubles per operation). Each vector lane runs the
// very butterfly of the plain loops (the same template, instantiated for vectors), and
// contraction into fused multiply-adds stays off, so every level gives the same bits. Short
// runs and the first pass, whose outputs interleave the four streams, are regrouped by lane
// shuffles instead of being cut into 128-bit pieces. Lengths the vector loops do not cover
// are finished by the plain loops.
#include "fft/fft_kernels.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include <immintrin.h>

#include "fft/fft_passes.h"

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

template <typename T> struct zmm;
template <> struct zmm<float> {
    using V = f32x16;
    static constexpr size_t W = 16;
    static V load(const float *p) { return _mm512_loadu_ps(p); }
    static void store(float *p, V v) { _mm512_storeu_ps(p, v); }
    static V set1(float x) { return _mm512_set1_ps(x); }
};
template <> struct zmm<double> {
    using V = f64x8;
    static constexpr size_t W = 8;
    static V load(const double *p) { return _mm512_loadu_pd(p); }
    static void store(double *p, V v) { _mm512_storeu_pd(p, v); }
    static V set1(double x) { return _mm512_set1_pd(x); }
};

// out[r] = 128-bit lane r of a, b, c and d in turn (a 4 x 4 transpose of 128-bit lanes).
inline void transpose_lanes(__m512 a, __m512 b, __m512 c, __m512 d, __m512 out[4]) {
    const __m512 v0 = _mm512_shuffle_f32x4(a, b, 0x44), v1 = _mm512_shuffle_f32x4(c, d, 0x44);
    const __m512 v2 = _mm512_shuffle_f32x4(a, b, 0xEE), v3 = _mm512_shuffle_f32x4(c, d, 0xEE);
    out[0] = _mm512_shuffle_f32x4(v0, v1, 0x88);
    out[1] = _mm512_shuffle_f32x4(v0, v1, 0xDD);
    out[2] = _mm512_shuffle_f32x4(v2, v3, 0x88);
    out[3] = _mm512_shuffle_f32x4(v2, v3, 0xDD);
}

// p[4i + k] = yk[i] for the W lanes i of y0..y3.
inline void store_interleaved(float *p, __m512 y0, __m512 y1, __m512 y2, __m512 y3) {
    const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(y0, y1)), t1 = _mm512_castps_pd(_mm512_unpackhi_ps(y0, y1));
    const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(y2, y3)), t3 = _mm512_castps_pd(_mm512_unpackhi_ps(y2, y3));
    __m512 out[4];
    transpose_lanes(_mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2)), _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2)),
                    _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3)), _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3)), out);
    for (int r = 0; r < 4; ++r) _mm512_storeu_ps(p + 16 * r, out[r]);
}
inline void store_interleaved(double *p, __m512d y0, __m512d y1, __m512d y2, __m512d y3) {
    const __m512d t0 = _mm512_unpacklo_pd(y0, y1), t1 = _mm512_unpackhi_pd(y0, y1);
    const __m512d t2 = _mm512_unpacklo_pd(y2, y3), t3 = _mm512_unpackhi_pd(y2, y3);
    __m512 out[4];
    transpose_lanes(_mm512_castpd_ps(t0), _mm512_castpd_ps(t2), _mm512_castpd_ps(t1), _mm512_castpd_ps(t3), out);
    for (int r = 0; r < 4; ++r) _mm512_storeu_pd(p + 8 * r, _mm512_castps_pd(out[r]));
}

// Runs of four: lanes 4j..4j+3 hold run j. p[16j + 4k + t] = yk[4j + t].
inline void store_runs_of_4(float *p, __m512 y0, __m512 y1, __m512 y2, __m512 y3) {
    __m512 out[4];
    transpose_lanes(y0, y1, y2, y3, out);
    for (int r = 0; r < 4; ++r) _mm512_storeu_ps(p + 16 * r, out[r]);
}
inline void store_runs_of_4(double *p, __m512d y0, __m512d y1, __m512d y2, __m512d y3) {
    _mm512_storeu_pd(p, _mm512_shuffle_f64x2(y0, y1, 0x44));
    _mm512_storeu_pd(p + 8, _mm512_shuffle_f64x2(y2, y3, 0x44));
    _mm512_storeu_pd(p + 16, _mm512_shuffle_f64x2(y0, y1, 0xEE));
    _mm512_storeu_pd(p + 24, _mm512_shuffle_f64x2(y2, y3, 0xEE));
}

// The twiddle groups of W/4 consecutive runs of four (six values per group at w), each factor
// repeated over its run's four lanes. Reads exactly the 6W/4 values of those groups.
inline radix4_twiddles<f32x16> run_twiddles(const float *w) {
    const __m512 lo = _mm512_loadu_ps(w), hi = _mm512_maskz_loadu_ps(0x00FF, w + 16);
    f32x16 f[6];
    for (int j = 0; j < 6; ++j) {
        const __m512i idx = _mm512_setr_epi32(j, j, j, j, 6 + j, 6 + j, 6 + j, 6 + j, 12 + j, 12 + j, 12 + j, 12 + j,
                                              18 + j, 18 + j, 18 + j, 18 + j);
        f[j] = _mm512_permutex2var_ps(lo, idx, hi);
    }
    return {f[0], f[1], f[2], f[3], f[4], f[5]};
}
inline radix4_twiddles<f64x8> run_twiddles(const double *w) {
    const __m512d lo = _mm512_loadu_pd(w), hi = _mm512_maskz_loadu_pd(0x0F, w + 8);
    f64x8 f[6];
    for (int j = 0; j < 6; ++j) {
        const __m512i idx = _mm512_setr_epi64(j, j, j, j, 6 + j, 6 + j, 6 + j, 6 + j);
        f[j] = _mm512_permutex2var_pd(lo, idx, hi);
    }
    return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

struct avx512_passes {
    template <typename T>
    static void first_groups(const T *x0r, const T *x0i, const T *x1r, const T *x1i, const T *x2r, const T *x2i,
                             const T *x3r, const T *x3i, T *yr, T *yi, size_t groups, const T *w, size_t stride) {
        using Z = zmm<T>;
        size_t g = 0;
        for (; g + Z::W <= groups; g += Z::W) {
            const radix4_twiddles<typename Z::V> tw = {Z::load(w + g),          Z::load(w + stride + g),
                                                       Z::load(w + 2 * stride + g), Z::load(w + 3 * stride + g),
                                                       Z::load(w + 4 * stride + g), Z::load(w + 5 * stride + g)};
            const auto y = radix4_butterfly(Z::load(x0r + g), Z::load(x0i + g), Z::load(x1r + g), Z::load(x1i + g),
                                            Z::load(x2r + g), Z::load(x2i + g), Z::load(x3r + g), Z::load(x3i + g),
                                            tw);
            store_interleaved(yr + 4 * g, y.y0r, y.y1r, y.y2r, y.y3r);
            store_interleaved(yi + 4 * g, y.y0i, y.y1i, y.y2i, y.y3i);
        }
        if (g < groups)
            first_pass_groups(x0r + g, x0i + g, x1r + g, x1i + g, x2r + g, x2i + g, x3r + g, x3i + g, yr + 4 * g,
                              yi + 4 * g, groups - g, w + g, stride);
    }

    template <typename T>
    static void runs_of_4(const T *xr, const T *xi, size_t q, T *yr, T *yi, size_t groups, const T *w) {
        using Z = zmm<T>;
        constexpr size_t G = Z::W / 4; // runs per vector
        size_t g = 0;
        for (; g + G <= groups; g += G) {
            const T *ar = xr + 4 * g, *ai = xi + 4 * g;
            const auto y = radix4_butterfly(Z::load(ar), Z::load(ai), Z::load(ar + q), Z::load(ai + q),
                                            Z::load(ar + 2 * q), Z::load(ai + 2 * q), Z::load(ar + 3 * q),
                                            Z::load(ai + 3 * q), run_twiddles(w + 6 * g));
            store_runs_of_4(yr + 16 * g, y.y0r, y.y1r, y.y2r, y.y3r);
            store_runs_of_4(yi + 16 * g, y.y0i, y.y1i, y.y2i, y.y3i);
        }
        if (g < groups) radix4_short_runs<T, 4>(xr + 4 * g, xi + 4 * g, q, yr + 16 * g, yi + 16 * g, groups - g, w + 6 * g);
    }

    template <typename T>
    static void run(const T *xr, const T *xi, size_t q, T *yr, T *yi, size_t os, size_t count, const T *w) {
        using Z = zmm<T>;
        const radix4_twiddles<typename Z::V> tw = {Z::set1(w[0]), Z::set1(w[1]), Z::set1(w[2]),
                                                   Z::set1(w[3]), Z::set1(w[4]), Z::set1(w[5])};
        size_t t = 0;
        for (; t + Z::W <= count; t += Z::W) {
            const auto y = radix4_butterfly(Z::load(xr + t), Z::load(xi + t), Z::load(xr + q + t),
                                            Z::load(xi + q + t), Z::load(xr + 2 * q + t), Z::load(xi + 2 * q + t),
                                            Z::load(xr + 3 * q + t), Z::load(xi + 3 * q + t), tw);
            Z::store(yr + t, y.y0r);
            Z::store(yi + t, y.y0i);
            Z::store(yr + os + t, y.y1r);
            Z::store(yi + os + t, y.y1i);
            Z::store(yr + 2 * os + t, y.y2r);
            Z::store(yi + 2 * os + t, y.y2i);
            Z::store(yr + 3 * os + t, y.y3r);
            Z::store(yi + 3 * os + t, y.y3i);
        }
        if (t < count) fft_radix4_run(xr + t, xi + t, q, yr + t, yi + t, os, count - t, w);
    }

    template <typename T>
    static void radix2(const T *x0r, const T *x0i, const T *x1r, const T *x1i, T *y0r, T *y0i, T *y1r, T *y1i,
                       size_t count) {
        using Z = zmm<T>;
        size_t t = 0;
        for (; t + Z::W <= count; t += Z::W) {
            const typename Z::V ar = Z::load(x0r + t), ai = Z::load(x0i + t);
            const typename Z::V br = Z::load(x1r + t), bi = Z::load(x1i + t);
            Z::store(y0r + t, ar + br);
            Z::store(y0i + t, ai + bi);
            Z::store(y1r + t, ar - br);
            Z::store(y1i + t, ai - bi);
        }
        if (t < count)
            radix2_streams(x0r + t, x0i + t, x1r + t, x1i + t, y0r + t, y0i + t, y1r + t, y1i + t, count - t);
    }
};

const fft_kernels kKernels = passes_of_this_build<avx512_passes>("avx512");

} // namespace

const fft_kernels *fft_kernels_avx512() { return simd_level_supported(simd_level::avx512) ? &kKernels : nullptr; }

} // namespace vorl

#else

namespace vorl {
const fft_kernels *fft_kernels_avx512() { return nullptr; }
} // namespace vorl

#endif
