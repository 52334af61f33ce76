// The transform passes of fft_passes.h (with the spectrum product and the half-band sums of the
// convolution units) built once per instruction set: for baseline x86-64 in
// fft.cpp, and in fft_avx2.cpp and fft_avx512.cpp with those files' own flags. The passes are
// plain loops without reductions, so wider vectors compute every value by the same operations
// in the same order: every level gives identical bits. A plan picks its level when it is built.
#pragma once

#include <cstddef>

#include "simd_choice.h"

namespace vorl {

struct fft_kernels {
    const char *name;
    // Transform below the small-path limit (ping-pong between buf and other) and at or above
    // it (in the padded scratch) of the input xr (real parts) and xi (imaginary parts), which
    // may be buf and buf + n; each returns where the result lies. The last two take float
    // input into a double transform, widened as the first pass reads it.
    float *(*small_f32)(const float *xr, const float *xi, float *buf, float *other, size_t n, int log2n,
                        const float *tw);
    float *(*large_f32)(const float *xr, const float *xi, float *buf, float *scratch, size_t n, const float *tw);
    double *(*small_f64)(const double *xr, const double *xi, double *buf, double *other, size_t n, int log2n,
                         const double *tw);
    double *(*large_f64)(const double *xr, const double *xi, double *buf, double *scratch, size_t n,
                         const double *tw);
    double *(*small_f64_from_f32)(const float *xr, const float *xi, double *buf, double *other, size_t n,
                                  int log2n, const double *tw);
    double *(*large_f64_from_f32)(const float *xr, const float *xi, double *buf, double *scratch, size_t n,
                                  const double *tw);
    // large_f32 and large_f64_from_f32 multiplied by a filter spectrum as their values come
    // out: instead of the result X, Y (yr, yi: reps * n values each) receives at j + r n, for every
    // value j of X and r < reps, what product_first writes for X[j] and H[j + r n] (hr, hi).
    void (*large_product_f32)(const float *xr, const float *xi, float *scratch, size_t n, const float *tw,
                              const float *hr, const float *hi, float *yr, float *yi, size_t reps);
    void (*large_product_f64_from_f32)(const float *xr, const float *xi, double *scratch, size_t n,
                                       const double *tw, const double *hr, const double *hi, double *yr,
                                       double *yi, size_t reps);
    // The large transforms of x (xr, xi), only the values [first, first + count) kept as the
    // output copies below write them: real parts rounded to float into dr, imaginary parts
    // negated and rounded into di (none when di is null).
    void (*large_window_f32)(const float *xr, const float *xi, float *scratch, size_t n, const float *tw,
                             float *dr, float *di, size_t first, size_t count);
    void (*large_window_f64)(const double *xr, const double *xi, double *scratch, size_t n, const double *tw,
                             float *dr, float *di, size_t first, size_t count);
    // The same below the small-path limit (single precision), buf and other as for small_f32
    // and both destroyed.
    void (*small_window_f32)(const float *xr, const float *xi, float *buf, float *other, size_t n, int log2n,
                             const float *tw, float *dr, float *di, size_t first, size_t count);
    // The spectrum product of the convolution units (Y = conj(X H), see fftconv_unit.cpp): the
    // first term of a fold and each further term, over count (a multiple of 4) bins.
    void (*product_first_f32)(float *yr, float *yi, const float *xr, const float *xi, const float *hr,
                              const float *hi, size_t count);
    void (*product_add_f32)(float *yr, float *yi, const float *xr, const float *xi, const float *hr,
                            const float *hi, size_t count);
    void (*product_first_f64)(double *yr, double *yi, const double *xr, const double *xi, const double *hr,
                              const double *hi, size_t count);
    void (*product_add_f64)(double *yr, double *yi, const double *xr, const double *xi, const double *hr,
                            const double *hi, size_t count);
    // The first two terms of a fold in one sweep: the same values as product_first with
    // (xr0, xi0, hr0, hi0) followed by product_add with (xr1, xi1, hr1, hi1).
    void (*product_pair_f32)(float *yr, float *yi, const float *xr0, const float *xi0, const float *hr0,
                             const float *hi0, const float *xr1, const float *xi1, const float *hr1,
                             const float *hi1, size_t count);
    void (*product_pair_f64)(double *yr, double *yi, const double *xr0, const double *xi0, const double *hr0,
                             const double *hi0, const double *xr1, const double *xi1, const double *hr1,
                             const double *hi1, size_t count);
    // The 128 outputs of a half-band block of the convolution units, in single precision and
    // accumulated in double (acc: 128 doubles of work space).
    void (*halfband_f32)(float *out, const float *odd, const float *centre, const float *coef, size_t q);
    void (*halfband_f64)(float *out, double *acc, const float *odd, const float *centre, const double *coef,
                         size_t q);
    // The output copies of the convolution units over count (a multiple of 4) values:
    // dst[i] = -src[i], and src[i] or -src[i] rounded to float. (A plain float copy is memcpy.)
    void (*negate_f32)(float *dst, const float *src, size_t count);
    void (*narrow_f64)(float *dst, const double *src, size_t count);
    void (*narrow_negated_f64)(float *dst, const double *src, size_t count);
};

// The passes of a level, or nullptr when this build or this processor lacks it. The scalar and
// SSE2 levels share the baseline build (the compiler's SSE2 code of the plain loops).
const fft_kernels *fft_kernels_for(simd_level level);
const fft_kernels *fft_kernels_avx2();
const fft_kernels *fft_kernels_avx512();

// The passes new plans get: those of simd_level_wanted(), or of the widest level below it that
// this build has.
const fft_kernels *fft_default_kernels();

} // namespace vorl
