// The passes of the radix-4 Stockham transform, written once over the element type, and the
// spectrum product of the convolution units. Private to the files of the transform's kernel
// levels (fft.cpp and the files of the vector levels). The kernels are plain loops that the
// compiler turns into vector code of the file's instruction set; vectorising changes no
// result, since every value is still computed by the same operations in the same order.
//
// A radix-4 pass with sub-length l (l = 1, 4, 16, ... while 4l <= N) and m = N/(4l) groups maps
// source x to destination y, L = N/4 being the distance between the four inputs:
//
//     a_k = x[g*l + t + k*L]            g < m, t < l, k = 0..3
//     y[g*4l + k*l + t] = y_k           y_k = radix-4 butterfly of a_0..a_3, twiddled by w_k(g)
//
// When log2 N is odd a radix-2 pass without twiddles follows: y[t] = x[t] + x[t + N/2],
// y[t + N/2] = x[t] - x[t + N/2].
//
// Padded arrays (large sizes, scratch buffers A and B): an array padded with period c stores
// element x at x + S*floor(x/c), S spare values behind every c elements:
//
//     [ c values ][ S spare ][ c values ][ S spare ] ...
//
// The first pass writes period 256. A pass with l < 256 reads and writes period 256. A pass
// with l >= 256 reads period c (256 if l < 1024, else l/4) in blocks of c elements and writes
// period l, so each of its output runs is one block. The radix-2 pass reads period N/8.
//
// The vector levels run two consecutive passes of a large transform as one: the first pass
// with pass 4 (fft_first_pair), passes l and 4l where fft_fuse_pair allows (fft_radix16_run),
// and for odd log2 N the last radix-4 pass with the radix-2 pass (fft_last_radix8). A fused
// pair reads as its first pass reads and writes as its second pass writes; the values between
// go through a small buffer in the first-level cache instead of the scratch array. Every
// butterfly is still computed by the same loops on the same values, so the bits do not change.
//
// The last pass of a large transform writes through an output object (array_output,
// product_output, window_output): into the caller's buffer, or run by run through a small
// buffer into the convolution unit's spectrum product or its block outputs, so that the
// transform itself need not be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fft/fft_kernels.h"
#include "fft/fft_layout.h"

namespace vorl {
namespace {

// Run lengths are always multiples of 4; saying so lets the compiler vectorise the loops
// without a scalar tail. The loops sit in functions of their own so that the compiler sees
// their restrict-qualified streams as such wherever they are called from.
inline void assume_multiple_of_4(size_t n) {
    if (n % 4 != 0) __builtin_unreachable();
}

// One radix-4 butterfly. Fixed order of operations (results are reproducible bit for bit,
// so keep it):
//   y0 = (a0 + a2) + (a1 + a3)            y2 = ((a0 + a2) - (a1 + a3)) * w2
//   y1 = ((a0 - a2) - i(a1 - a3)) * w1    y3 = ((a0 - a2) + i(a1 - a3)) * w3
// with (p + iq)(c + is) = (pc - qs) + i(ps + qc), c and s as stored in the twiddle table.
template <typename T> struct radix4_twiddles {
    T c1, s1, c2, s2, c3, s3;
};
template <typename T> struct radix4_result {
    T y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
};
template <typename T>
inline radix4_result<T> radix4_butterfly(T a0r, T a0i, T a1r, T a1i, T a2r, T a2i, T a3r, T a3i,
                                         const radix4_twiddles<T> &w) {
    const T s02r = a0r + a2r, s02i = a0i + a2i;
    const T d02r = a0r - a2r, d02i = a0i - a2i;
    const T s13r = a1r + a3r, s13i = a1i + a3i;
    const T d13r = a1r - a3r, d13i = a1i - a3i;
    const T p1r = d02r + d13i, p1i = d02i - d13r;
    const T p2r = s02r - s13r, p2i = s02i - s13i;
    const T p3r = d02r - d13i, p3i = d02i + d13r;
    return {s02r + s13r,           s02i + s13i,           p1r * w.c1 - p1i * w.s1, p1r * w.s1 + p1i * w.c1,
            p2r * w.c2 - p2i * w.s2, p2r * w.s2 + p2i * w.c2, p3r * w.c3 - p3i * w.s3, p3r * w.s3 + p3i * w.c3};
}

template <typename T> inline radix4_twiddles<T> interleaved_group(const T *w) {
    return {w[0], w[1], w[2], w[3], w[4], w[5]};
}

// Radix-4 butterflies over `count` positions of four input and four output streams, all
// sharing the twiddle group w.
template <typename T>
[[gnu::noinline]] void radix4_streams(const T *__restrict x0r, const T *__restrict x0i, const T *__restrict x1r,
                                      const T *__restrict x1i, const T *__restrict x2r, const T *__restrict x2i,
                                      const T *__restrict x3r, const T *__restrict x3i, T *__restrict y0r,
                                      T *__restrict y0i, T *__restrict y1r, T *__restrict y1i, T *__restrict y2r,
                                      T *__restrict y2i, T *__restrict y3r, T *__restrict y3i, size_t count,
                                      const T *__restrict w) {
    assume_multiple_of_4(count);
    const radix4_twiddles<T> tw = interleaved_group(w);
    for (size_t t = 0; t < count; ++t) {
        const radix4_result<T> y =
            radix4_butterfly(x0r[t], x0i[t], x1r[t], x1i[t], x2r[t], x2i[t], x3r[t], x3i[t], tw);
        y0r[t] = y.y0r;
        y0i[t] = y.y0i;
        y1r[t] = y.y1r;
        y1i[t] = y.y1i;
        y2r[t] = y.y2r;
        y2i[t] = y.y2i;
        y3r[t] = y.y3r;
        y3i[t] = y.y3i;
    }
}

// A radix-4 pass piece for short runs: `groups` consecutive groups whose runs are RUN long,
// group g reading x + g*RUN + k*q and writing y + g*4*RUN + k*RUN with twiddles w + 6g. With
// the run length known at compile time, each run becomes straight-line vector code and one
// call covers many groups.
template <typename T, size_t RUN>
[[gnu::noinline]] void radix4_short_runs(const T *__restrict xr, const T *__restrict xi, size_t q,
                                         T *__restrict yr, T *__restrict yi, size_t groups,
                                         const T *__restrict w) {
    for (size_t g = 0; g < groups; ++g) {
        const radix4_twiddles<T> tw = interleaved_group(w + 6 * g);
        const T *ar = xr + g * RUN, *ai = xi + g * RUN;
        T *br = yr + g * 4 * RUN, *bi = yi + g * 4 * RUN;
        for (size_t t = 0; t < RUN; ++t) {
            const radix4_result<T> y = radix4_butterfly(ar[t], ai[t], ar[t + q], ai[t + q], ar[t + 2 * q],
                                                        ai[t + 2 * q], ar[t + 3 * q], ai[t + 3 * q], tw);
            br[t] = y.y0r;
            bi[t] = y.y0i;
            br[t + RUN] = y.y1r;
            bi[t + RUN] = y.y1i;
            br[t + 2 * RUN] = y.y2r;
            bi[t + 2 * RUN] = y.y2i;
            br[t + 3 * RUN] = y.y3r;
            bi[t + 3 * RUN] = y.y3i;
        }
    }
}

// One run of `count` consecutive positions sharing the twiddle group w (six values). Inputs
// k = 0..3 start at xr/xi + k*q, outputs k at yr/yi + k*os.
template <typename T>
inline void fft_radix4_run(const T *xr, const T *xi, size_t q, T *yr, T *yi, size_t os, size_t count,
                           const T *w) {
    radix4_streams(xr, xi, xr + q, xi + q, xr + 2 * q, xi + 2 * q, xr + 3 * q, xi + 3 * q, yr, yi, yr + os,
                   yi + os, yr + 2 * os, yi + 2 * os, yr + 3 * os, yi + 3 * os, count, w);
}

// First pass (l = 1) over `groups` consecutive groups: inputs at x_k, outputs 4g..4g+3
// contiguous from y. Twiddle factors come as six arrays (c1 s1 c2 s2 c3 s3) `stride` apart,
// factor j of group g at w[j*stride + g], so that they are read with unit stride. The inputs
// may be of a narrower type U (float into a double transform): they are widened as they are
// read, which is exact, so the butterflies see the values a widened copy would hold.
template <typename T, typename U>
[[gnu::noinline]] void first_pass_groups(const U *__restrict x0r, const U *__restrict x0i, const U *__restrict x1r,
                                         const U *__restrict x1i, const U *__restrict x2r, const U *__restrict x2i,
                                         const U *__restrict x3r, const U *__restrict x3i, T *__restrict yr,
                                         T *__restrict yi, size_t groups, const T *__restrict w, size_t stride) {
    assume_multiple_of_4(groups);
    for (size_t g = 0; g < groups; ++g) {
        const radix4_twiddles<T> tw = {w[g],          w[stride + g],     w[2 * stride + g],
                                       w[3 * stride + g], w[4 * stride + g], w[5 * stride + g]};
        const radix4_result<T> y = radix4_butterfly(
            static_cast<T>(x0r[g]), static_cast<T>(x0i[g]), static_cast<T>(x1r[g]), static_cast<T>(x1i[g]),
            static_cast<T>(x2r[g]), static_cast<T>(x2i[g]), static_cast<T>(x3r[g]), static_cast<T>(x3i[g]), tw);
        yr[4 * g] = y.y0r;
        yi[4 * g] = y.y0i;
        yr[4 * g + 1] = y.y1r;
        yi[4 * g + 1] = y.y1i;
        yr[4 * g + 2] = y.y2r;
        yi[4 * g + 2] = y.y2i;
        yr[4 * g + 3] = y.y3r;
        yi[4 * g + 3] = y.y3i;
    }
}

// Radix-2 butterflies without twiddles: y0 = x0 + x1, y1 = x0 - x1.
template <typename T>
[[gnu::noinline]] void radix2_streams(const T *__restrict x0r, const T *__restrict x0i, const T *__restrict x1r,
                           const T *__restrict x1i, T *__restrict y0r, T *__restrict y0i, T *__restrict y1r,
                           T *__restrict y1i, size_t count) {
    assume_multiple_of_4(count);
    for (size_t t = 0; t < count; ++t) {
        y0r[t] = x0r[t] + x1r[t];
        y0i[t] = x0i[t] + x1i[t];
        y1r[t] = x0r[t] - x1r[t];
        y1i[t] = x0i[t] - x1i[t];
    }
}

// The spectrum product, term i = 0 and the later terms of the fold. Fixed order of operations
// (results are reproducible bit for bit, so keep it):
//   i = 0:    Re Y  = Hr Xr - Xi Hi        Im Y  = -(Xi Hr + Xr Hi)
//   i > 0:    Re Y += Hr Xr - Xi Hi        Im Y -= Xi Hr + Xr Hi
template <typename T>
[[gnu::noinline]] void product_first(T *__restrict yr, T *__restrict yi, const T *__restrict xr,
                                     const T *__restrict xi, const T *__restrict hr, const T *__restrict hi,
                                     size_t count) {
    assume_multiple_of_4(count);
    for (size_t k = 0; k < count; ++k) {
        yr[k] = hr[k] * xr[k] - xi[k] * hi[k];
        yi[k] = -(xi[k] * hr[k] + xr[k] * hi[k]);
    }
}

template <typename T>
[[gnu::noinline]] void product_add(T *__restrict yr, T *__restrict yi, const T *__restrict xr,
                                   const T *__restrict xi, const T *__restrict hr, const T *__restrict hi,
                                   size_t count) {
    assume_multiple_of_4(count);
    for (size_t k = 0; k < count; ++k) {
        yr[k] += hr[k] * xr[k] - xi[k] * hi[k];
        yi[k] -= xi[k] * hr[k] + xr[k] * hi[k];
    }
}

// Terms 0 and 1 of the fold together, each bin's sum kept in registers between them: every
// value is rounded as by product_first and then product_add.
template <typename T>
[[gnu::noinline]] void product_pair(T *__restrict yr, T *__restrict yi, const T *__restrict xr0,
                                    const T *__restrict xi0, const T *__restrict hr0, const T *__restrict hi0,
                                    const T *__restrict xr1, const T *__restrict xi1, const T *__restrict hr1,
                                    const T *__restrict hi1, size_t count) {
    assume_multiple_of_4(count);
    for (size_t k = 0; k < count; ++k) {
        const T re = hr0[k] * xr0[k] - xi0[k] * hi0[k];
        const T im = -(xi0[k] * hr0[k] + xr0[k] * hi0[k]);
        yr[k] = re + (hr1[k] * xr1[k] - xi1[k] * hi1[k]);
        yi[k] = im - (xi1[k] * hr1[k] + xr1[k] * hi1[k]);
    }
}

// The output copies of the convolution units over count (a multiple of 4) values:
// dst[i] = src[i] rounded to float, and the same of -src[i].
template <typename T>
[[gnu::noinline]] void narrow_values(float *__restrict dst, const T *__restrict src, size_t count) {
    assume_multiple_of_4(count);
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]);
}
template <typename T>
[[gnu::noinline]] void narrow_negated_values(float *__restrict dst, const T *__restrict src, size_t count) {
    assume_multiple_of_4(count);
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(-src[i]);
}

// The 128 outputs of one half-band block of the convolution units from the split work line
// (see the top of fftconv_unit.cpp).
// Fixed order: start from the centre term, add p = 0, 1, ... in turn, each pair of samples
// summed before it is multiplied. The double version widens every sample before the pair sum
// and rounds once at the end.

inline constexpr size_t kHalfbandOutputs = 128;

[[gnu::noinline]] void halfband_outputs(float *__restrict out, const float *__restrict odd,
                                        const float *__restrict centre, const float *__restrict coef, size_t q) {
    const float cc = coef[q];
    for (size_t j = 0; j < kHalfbandOutputs; ++j) out[j] = cc * centre[j];
    for (size_t p = 0; p < q; ++p) {
        const float c = coef[p];
        const float *a = odd + (2 * q - p - 1), *b = odd + p;
        for (size_t j = 0; j < kHalfbandOutputs; ++j) out[j] += c * (a[j] + b[j]);
    }
}

[[gnu::noinline]] void halfband_outputs(float *__restrict out, double *__restrict acc, const float *__restrict odd,
                                        const float *__restrict centre, const double *__restrict coef, size_t q) {
    const double cc = coef[q];
    for (size_t j = 0; j < kHalfbandOutputs; ++j) acc[j] = cc * static_cast<double>(centre[j]);
    for (size_t p = 0; p < q; ++p) {
        const double c = coef[p];
        const float *a = odd + (2 * q - p - 1), *b = odd + p;
        for (size_t j = 0; j < kHalfbandOutputs; ++j)
            acc[j] += c * (static_cast<double>(a[j]) + static_cast<double>(b[j]));
    }
    for (size_t j = 0; j < kHalfbandOutputs; ++j) out[j] = static_cast<float>(acc[j]);
}

// Outputs [lo, hi) of the radix-2 pass of n = 2h points (output t < h is x0 + x1 at t, output
// h + t is x0 - x1 at t) into the window that starts at output `first`, as window_output writes
// them: real parts to dr, imaginary parts negated to di (none without di).
inline void radix2_window_values(const float *x0r, const float *x0i, const float *x1r, const float *x1i, size_t h,
                                 float *dr, float *di, size_t lo, size_t hi, size_t first) {
    for (size_t t = lo; t < hi; ++t) {
        const size_t u = t < h ? t : t - h;
        const float re = t < h ? x0r[u] + x1r[u] : x0r[u] - x1r[u];
        const float im = t < h ? x0i[u] + x1i[u] : x0i[u] - x1i[u];
        dr[t - first] = re;
        if (di) di[t - first] = -im;
    }
}

// Positions [t0, t1) of the last radix-4 pass of n = 4l points (one group, twiddles w; output
// k*l + t of position t) into the window [first, end), as radix2_window_values writes them.
inline void radix4_window_values(const float *xr, const float *xi, size_t l, const float *w, float *dr, float *di,
                                 size_t t0, size_t t1, size_t first, size_t end) {
    const radix4_twiddles<float> tw = interleaved_group(w);
    for (size_t t = t0; t < t1; ++t) {
        const radix4_result<float> y = radix4_butterfly(xr[t], xi[t], xr[t + l], xi[t + l], xr[t + 2 * l],
                                                        xi[t + 2 * l], xr[t + 3 * l], xi[t + 3 * l], tw);
        const float re[4] = {y.y0r, y.y1r, y.y2r, y.y3r}, im[4] = {y.y0i, y.y1i, y.y2i, y.y3i};
        for (size_t k = 0; k < 4; ++k) {
            const size_t j = k * l + t;
            if (j < first || j >= end) continue;
            dr[j - first] = re[k];
            if (di) di[j - first] = -im[k];
        }
    }
}

// The inner loops the pass drivers below call, as a policy type: a file of a vector level may
// hand the drivers its own loops (which must compute every value by the same operations in the
// same order) instead of these plain ones.
struct plain_passes {
    // Whether the drivers of large transforms run pairs of passes fused (see the top of this
    // file). The plain loops keep them apart: without wide vectors the passes are bound by
    // arithmetic rather than by memory, and the baseline stays the separate passes that the
    // vector levels are checked against.
    static constexpr bool fuses = false;
    // The first pass over `groups` groups whose four input streams k start at xr + k q and
    // xi + k q, outputs contiguous from yr and yi (see first_pass_groups). The twiddles come in
    // sweeps of `stride` groups, each sweep's six arrays of `stride` factors one after another:
    // factor j of group g at w + 6 stride (g / stride) + j stride + g % stride.
    template <typename T, typename U>
    static void first_groups(const U *xr, const U *xi, size_t q, T *yr, T *yi, size_t groups, const T *w,
                             size_t stride) {
        for (size_t g = 0; g < groups; g += stride) {
            const size_t count = groups - g < stride ? groups - g : stride;
            first_pass_groups(xr + g, xi + g, xr + q + g, xi + q + g, xr + 2 * q + g, xi + 2 * q + g, xr + 3 * q + g,
                              xi + 3 * q + g, yr + 4 * g, yi + 4 * g, count, w + 6 * g, stride);
        }
    }
    template <typename T>
    static void runs_of_4(const T *xr, const T *xi, size_t q, T *yr, T *yi, size_t groups, const T *w) {
        radix4_short_runs<T, 4>(xr, xi, q, yr, yi, groups, w);
    }
    template <typename T>
    static void run(const T *xr, const T *xi, size_t q, T *yr, T *yi, size_t os, size_t count, const T *w) {
        fft_radix4_run(xr, xi, q, yr, yi, os, count, w);
    }
    template <typename T>
    static void radix2(const T *x0r, const T *x0i, const T *x1r, const T *x1i, T *y0r, T *y0i, T *y1r, T *y1i,
                       size_t count) {
        radix2_streams(x0r, x0i, x1r, x1i, y0r, y0i, y1r, y1i, count);
    }
};

// The first pass from the unpadded caller's input, real parts x and imaginary parts xi, in
// sweeps of up to 64 groups. 64 groups write 256 outputs, one block of the period-256 padded
// layout, so with padded output each sweep starts S values after the previous one's end. Level 0
// of the twiddles holds each sweep's factors as six arrays of `sweep` values, one sweep after
// another.
template <typename K, typename T, typename U>
void fft_first_pass(const U *x, const U *xi, size_t n, T *yr, T *yi, bool padded, const T *tw) {
    const size_t L = n / 4;
    const size_t sweep = fft_first_sweep(L);
    const size_t out_step = padded ? 256 + fft_layout<T>::spare : 4 * sweep;
    if (!padded) {
        // One call for all sweeps: their outputs follow one another.
        K::first_groups(x, xi, L, yr, yi, L, tw, sweep);
        return;
    }
    for (size_t g0 = 0, o = 0; g0 < L; g0 += sweep, o += out_step)
        K::first_groups(x + g0, xi + g0, L, yr + o, yi + o, sweep, tw + 6 * g0, sweep);
}

// Transform for N below the small-path limit: no padding; the first pass reads the input
// (xr, xi: N values each, which may be buf and buf + N) into other, and the later passes
// ping-pong between buf and other. The radix-4 passes alone (all of them for even log2 N, or
// with but_last all but the last, whose twiddles *last_tw then gets): returns the array they
// wrote last, *rest the array it is not.
template <typename K, typename T, typename U = T>
T *forward_small_radix4(const U *xr, const U *xi, T *buf, T *other, size_t n, const T *tw, T **rest,
                        bool but_last = false, const T **last_tw = nullptr) {
    const size_t L = n / 4;
    fft_first_pass<K>(xr, xi, n, other, other + n, false, tw);
    tw += 6 * L;
    T *src = other, *dst = buf;
    for (size_t l = 4; 4 * l <= n && !(but_last && 4 * l == n); l *= 4) {
        const size_t m = L / l;
        if (l == 4) {
            K::runs_of_4(src, src + n, L, dst, dst + n, m, tw);
        } else {
            for (size_t g = 0; g < m; ++g)
                K::run(src + g * l, src + n + g * l, L, dst + g * 4 * l, dst + n + g * 4 * l, l, l,
                               tw + 6 * g);
        }
        tw += 6 * m;
        T *t = src;
        src = dst;
        dst = t;
    }
    *rest = dst;
    if (last_tw) *last_tw = tw;
    return src;
}

// The whole transform below the small-path limit. Returns the array written last.
template <typename K, typename T, typename U = T>
T *forward_small(const U *xr, const U *xi, T *buf, T *other, size_t n, int log2n, const T *tw) {
    T *dst = nullptr;
    T *src = forward_small_radix4<K>(xr, xi, buf, other, n, tw, &dst);
    if (log2n % 2 != 0) {
        const size_t h = n / 2;
        K::radix2(src, src + n, src + h, src + n + h, dst, dst + n, dst + h, dst + n + h, h);
        return dst;
    }
    return src;
}

// The values [first, first + count) of a transform below the small-path limit, as
// forward_large_window gives them above it (buf and other as for forward_small, both
// destroyed). With the vector loops the radix-2 last pass of odd log2 N writes them straight
// from its sums, and so does the radix-4 last pass of a single group at levels that store a
// vector's lanes inside the window with one masked store; otherwise they are copied from the
// stored transform (the plain loops keep the passes apart, see plain_passes, and lane-by-lane
// edges at every vector cost more than the copy).
template <typename K>
void forward_small_window(const float *xr, const float *xi, float *buf, float *other, size_t n, int log2n,
                          const float *tw, float *dr, float *di, size_t first, size_t count) {
    if constexpr (K::fuses) {
        float *rest = nullptr;
        if (log2n % 2 != 0) {
            const float *src = forward_small_radix4<K>(xr, xi, buf, other, n, tw, &rest);
            const size_t h = n / 2;
            K::radix2_window(src, src + n, src + h, src + n + h, h, dr, di, first, count);
            return;
        }
        if constexpr (K::masked_window_stores) {
            const float *last_tw = nullptr;
            const float *src = forward_small_radix4<K>(xr, xi, buf, other, n, tw, &rest, true, &last_tw);
            K::radix4_window(src, src + n, n / 4, last_tw, dr, di, first, count);
            return;
        }
    }
    const float *r = forward_small<K>(xr, xi, buf, other, n, log2n, tw);
    std::memcpy(dr, r + first, count * sizeof(float));
    if (di)
        for (size_t j = 0; j < count; ++j) di[j] = -r[n + first + j];
}

// Padded stage, l < 256: source and destination padded with period 256; a group's run of l
// elements never crosses a block.
template <typename K, typename T>
void fft_stage_padded(const T *xr, const T *xi, T *yr, T *yi, size_t n, size_t l, const T *tw) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t L = n / 4, m = L / l;
    const size_t q = L + S * (L / 256);
    if (l == 4) {
        // 16 groups fill one destination block of 256 and read 64 elements of one source block.
        for (size_t g = 0; g < m; g += 16) {
            const size_t src = g * 4 + S * (g * 4 / 256);
            const size_t dst = g * 16 + S * (g * 16 / 256);
            K::runs_of_4(xr + src, xi + src, q, yr + dst, yi + dst, 16, tw + 6 * g);
        }
        return;
    }
    for (size_t g = 0; g < m; ++g) {
        const size_t src = g * l + S * (g * l / 256);
        const size_t dst = g * 4 * l + S * (g * 4 * l / 256);
        K::run(xr + src, xi + src, q, yr + dst, yi + dst, l, l, tw + 6 * g);
    }
}

// Where the passes of a large transform write. A pass puts output run k of an inner-loop call
// (`count` values) at re(at, k) and im(at, k) with the runs stride(os) apart, `at` being where
// the run lies in the pass's output, and then calls done(at, k, count) for it. Calls cover at
// most max_run values.
//
// Into arrays: real parts at yr, imaginary parts at yi, the runs os apart.
template <typename T> struct array_output {
    T *yr, *yi;
    static constexpr size_t max_run = SIZE_MAX;
    T *re(size_t at, size_t) const { return yr + at; }
    T *im(size_t at, size_t) const { return yi + at; }
    static size_t stride(size_t os) { return os; }
    static void done(size_t, size_t, size_t) {}
    array_output from(size_t at) const { return {yr + at, yi + at}; }
};

// Runs of at most this many values pass through the buffer of a product_output.
template <typename T> inline constexpr size_t kProductRun = 512 / sizeof(T);

// The part common to outputs that take the values run by run through a buffer of four runs in
// the first-level cache (br, bi: 4 * kProductRun values each); origin is where the pass's
// output starts in the whole transform.
template <typename T> struct run_buffer {
    T *br, *bi;
    size_t origin;
    static constexpr size_t max_run = kProductRun<T>;
    T *re(size_t, size_t k) const { return br + k * max_run; }
    T *im(size_t, size_t k) const { return bi + k * max_run; }
    static size_t stride(size_t) { return max_run; }
};

// The first term of a convolution unit's spectrum product instead of the transform X itself:
// value j of X gives Y[j + r N] for every r < reps, what product_first writes for X[j] and
// H[j + r N] (Y and H of reps * N points: yr, hr real parts, yi, hi imaginary parts). Each run
// is formed in the run buffer and multiplied from there, so X is never stored.
template <typename T> struct product_output : run_buffer<T> {
    const T *hr, *hi;
    T *yr, *yi;
    size_t n, reps;
    void done(size_t at, size_t k, size_t count) const {
        const T *xr = this->re(at, k), *xi = this->im(at, k);
        for (size_t r = 0, j = this->origin + at; r < reps; ++r, j += n)
            product_first(yr + j, yi + j, xr, xi, hr + j, hi + j, count);
    }
    product_output from(size_t at) const {
        product_output o = *this;
        o.origin += at;
        return o;
    }
};

// A window of the transform instead of the whole: values [first, first + count) go to dr (real
// parts, rounded to float) and di (imaginary parts, negated and rounded; none without di), as
// the output copies of the convolution units write them; the others are dropped. The values
// pass through the run buffer, so the transform is never stored.
template <typename T> struct window_output : run_buffer<T> {
    float *dr, *di;
    size_t first, count;
    void done(size_t at, size_t k, size_t run) const {
        const size_t start = this->origin + at;
        const size_t lo = start > first ? start : first;
        const size_t hi = start + run < first + count ? start + run : first + count;
        if (lo >= hi) return;
        const size_t body = (hi - lo) & ~size_t{3};
        const T *r = this->re(at, k) + (lo - start), *i = this->im(at, k) + (lo - start);
        float *to_r = dr + (lo - first), *to_i = di ? di + (lo - first) : nullptr;
        narrow_values(to_r, r, body);
        if (to_i) narrow_negated_values(to_i, i, body);
        for (size_t j = body; j < hi - lo; ++j) {
            to_r[j] = static_cast<float>(r[j]);
            if (to_i) to_i[j] = static_cast<float>(-i[j]);
        }
    }
    window_output from(size_t at) const {
        window_output o = *this;
        o.origin += at;
        return o;
    }
};

// Blocked stage, l >= 256: each group's run is cut into blocks of c elements (c = 256 below
// l = 1024, else l/4), read from a source padded with period c. Output k of group g is one
// block of l elements: at (4g + k)(l + S) padded with period l, or at (4g + k)l in the unpadded
// caller's buffer when this is the last pass.
template <typename K, typename T, typename Output>
void fft_stage_blocked(const T *xr, const T *xi, const Output &out, size_t n, size_t l, bool to_unpadded,
                       const T *tw) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t L = n / 4, m = L / l;
    const size_t c = l < 1024 ? 256 : l / 4;
    const size_t q = L + S * (L / c);
    const size_t out_run = to_unpadded ? l : l + S;
    const size_t run = c < Output::max_run ? c : Output::max_run;
    for (size_t g = 0; g < m; ++g) {
        for (size_t j = 0; j < l / c; ++j) {
            const size_t x = g * l + j * c;
            const size_t src = x + S * (x / c);
            const size_t dst = 4 * g * out_run + j * c;
            for (size_t t = 0; t < c; t += run) {
                K::run(xr + src + t, xi + src + t, q, out.re(dst + t, 0), out.im(dst + t, 0), out.stride(out_run),
                       run, tw + 6 * g);
                for (size_t k = 0; k < 4; ++k) out.done(dst + t + k * out_run, k, run);
            }
        }
    }
}

// Passes l and 4l fused over one run of `count` positions, through a small buffer that stays
// in the first-level cache: input (k, j) at x + k*qa + j*qb, output (kB, kA) at
// y + kB*osb + kA*osa, pass-A twiddles of group k at wa + k*wa_step, pass-B twiddles at wb.
// In chunks of up to C positions, the four pass-A runs write their outputs kA to the buffer,
// output kA of pass-A group k at kA*C + k*4C, and the four pass-B runs read them back from
// there, exactly as they would read them from the whole array.
template <typename K, typename T, typename Output>
void fft_radix16_run(const T *xr, const T *xi, size_t qa, size_t qb, const Output &out, size_t osa, size_t osb,
                     size_t count, const T *wa, size_t wa_step, const T *wb) {
    static_assert(Output::max_run >= 512 / sizeof(T));
    constexpr size_t C = 512 / sizeof(T);
    alignas(64) T zr[16 * C], zi[16 * C];
    for (size_t t = 0; t < count; t += C) {
        const size_t cc = count - t < C ? count - t : C;
        for (size_t k = 0; k < 4; ++k)
            K::run(xr + t + k * qa, xi + t + k * qa, qb, zr + 4 * k * C, zi + 4 * k * C, C, cc, wa + k * wa_step);
        for (size_t a = 0; a < 4; ++a) {
            const size_t at = t + a * osa;
            K::run(zr + a * C, zi + a * C, 4 * C, out.re(at, 0), out.im(at, 0), out.stride(osb), cc, wb);
            for (size_t b = 0; b < 4; ++b) out.done(at + b * osb, b, cc);
        }
    }
}

// The first pass and pass 4 of a large transform fused (N >= 1024), the intermediate values
// going through a buffer in the first-level cache. In chunks of 64 groups g of pass 4
// (g0 <= g < g0 + 64): the first pass computes its groups g + k*N/16 (k = 0..3; whole sweeps of
// its twiddles) into the buffer, group g + k*N/16 at 4(g - g0) + k*256 as it would put them at
// 4(g + k*N/16) in the array, and pass 4 reads them from there and writes period 256 as
// fft_stage_padded does.
template <typename K, typename T, typename U>
void fft_first_pair(const U *x, const U *xi, size_t n, T *yr, T *yi, const T *tw) {
    constexpr size_t S = fft_layout<T>::spare;
    constexpr size_t G = 64;
    const size_t L = n / 4, Q = L / 4;
    const T *tw4 = tw + 6 * L;
    alignas(64) T zr[16 * G], zi[16 * G];
    for (size_t g0 = 0; g0 < Q; g0 += G) {
        for (size_t k = 0; k < 4; ++k) {
            const size_t a = g0 + k * Q;
            K::first_groups(x + a, xi + a, L, zr + 4 * G * k, zi + 4 * G * k, G, tw + 6 * a, G);
        }
        // 16 groups of pass 4 fill one destination block of 256.
        for (size_t i = 0; i < G; i += 16) {
            const size_t d = 16 * (g0 + i);
            K::runs_of_4(zr + 4 * i, zi + 4 * i, 4 * G, yr + d + S * (d / 256), yi + d + S * (d / 256), 16,
                         tw4 + 6 * (g0 + i));
        }
    }
}

// Whether passes l and 4l of a large transform of n points run fused as one (fft_radix16_run):
// the padded pair 16 and 64, whose source streams k*N/16 are then whole blocks apart
// (N >= 4096), and every blocked pair. Both passes must exist (16l <= N).
constexpr bool fft_fuse_pair(size_t n, size_t l) {
    return 16 * l <= n && (l >= 256 || (l == 16 && n >= 4096));
}

// Padded passes 16 and 64 fused: period 256 in and out. Group g of pass 64 reads a run of 16
// at g*16 + k*N/16 + j*N/4 (one block each) and writes the block of 256 at g*(256 + S).
template <typename K, typename T>
void fft_stage_padded_pair(const T *xr, const T *xi, T *yr, T *yi, size_t n, size_t l, const T *tw) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t L = n / 4, m = L / l;
    const size_t qa = L / 4 + S * (L / 4 / 256), qb = L + S * (L / 256);
    for (size_t g = 0; g < m / 4; ++g) {
        const size_t src = g * l + S * (g * l / 256);
        const size_t dst = g * 16 * l + S * (g * 16 * l / 256);
        fft_radix16_run<K>(xr + src, xi + src, qa, qb, array_output<T>{yr + dst, yi + dst}, l, 4 * l, l, tw + 6 * g,
                           6 * (m / 4), tw + 6 * m + 6 * g);
    }
}

// Blocked passes l and 4l fused (l >= 256): reads period c as pass l does (c = 256 below
// l = 1024, else l/4), and writes as pass 4l does: output kB of group g is one block of 4l
// elements at (4g + kB)(4l + S) padded with period 4l, or at (4g + kB)4l unpadded.
template <typename K, typename T, typename Output>
void fft_stage_blocked_pair(const T *xr, const T *xi, const Output &out, size_t n, size_t l, bool to_unpadded,
                            const T *tw) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t L = n / 4, m = L / l;
    const size_t c = l < 1024 ? 256 : l / 4;
    const size_t qa = L / 4 + S * (L / 4 / c), qb = L + S * (L / c);
    const size_t out_run = to_unpadded ? 4 * l : 4 * l + S;
    for (size_t g = 0; g < m / 4; ++g) {
        for (size_t j = 0; j < l / c; ++j) {
            const size_t x = g * l + j * c;
            const size_t src = x + S * (x / c);
            const size_t dst = 4 * g * out_run + j * c;
            fft_radix16_run<K>(xr + src, xi + src, qa, qb, out.from(dst), l, out_run, c, tw + 6 * g,
                               6 * (m / 4), tw + 6 * m + 6 * g);
        }
    }
}

// Final radix-2 pass of a large transform: reads x padded with period b, writes buf unpadded.
template <typename K, typename T, typename Output>
void fft_last_radix2(const T *xr, const T *xi, const Output &out, size_t n) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t h = n / 2;
    const size_t b = h < 1028 ? 256 : n / 8;
    const size_t second = h + S * (h / b);
    const size_t run = b < Output::max_run ? b : Output::max_run;
    for (size_t j = 0; j < h / b; ++j) {
        for (size_t t = 0; t < b; t += run) {
            const size_t x = j * (b + S) + t;
            const size_t y = j * b + t;
            K::radix2(xr + x, xi + x, xr + second + x, xi + second + x, out.re(y, 0), out.im(y, 0), out.re(h + y, 1),
                      out.im(h + y, 1), run);
            out.done(y, 0, run);
            out.done(h + y, 1, run);
        }
    }
}

// The last radix-4 pass (l = N/8, two groups, reading period c as fft_stage_blocked does)
// and the radix-2 pass fused, for odd log2 N. In chunks of C positions t, the two groups write
// their outputs k (at g*N/2 + k*l + t in the array) to a buffer in the first-level cache, at
// g*4C + k*C, and the radix-2 butterflies of k*l + t with k*l + t + N/2 read them from there
// and write buf unpadded.
template <typename K, typename T, typename Output>
void fft_last_radix8(const T *xr, const T *xi, const Output &out, size_t n, const T *tw) {
    static_assert(Output::max_run >= 512 / sizeof(T));
    constexpr size_t S = fft_layout<T>::spare;
    constexpr size_t C = 512 / sizeof(T);
    const size_t L = n / 4, l = n / 8, h = n / 2;
    const size_t c = l < 1024 ? 256 : l / 4;
    const size_t q = L + S * (L / c);
    alignas(64) T zr[8 * C], zi[8 * C];
    for (size_t t = 0; t < l; t += C) {
        for (size_t g = 0; g < 2; ++g) {
            const size_t x = g * l + t;
            const size_t src = x + S * (x / c);
            K::run(xr + src, xi + src, q, zr + 4 * C * g, zi + 4 * C * g, C, C, tw + 6 * g);
        }
        for (size_t k = 0; k < 4; ++k) {
            const size_t y = k * l + t;
            K::radix2(zr + k * C, zi + k * C, zr + 4 * C + k * C, zi + 4 * C + k * C, out.re(y, 0), out.im(y, 0),
                      out.re(h + y, 1), out.im(h + y, 1), C);
            out.done(y, 0, C);
            out.done(h + y, 1, C);
        }
    }
}

// Transform for N at or above the small-path limit: the first pass reads the input (xr, xi),
// the passes run in the padded scratch buffers A and B, and the last pass writes to `out`.
template <typename K, typename T, typename U, typename Output>
void forward_large_to(const U *xr, const U *xi, const Output &out, T *scratch, size_t n, const T *tw) {
    const size_t L = n / 4;
    const size_t P = fft_padded_len<T>(n);
    T *src = scratch, *dst = scratch + 2 * P; // A, then B
    size_t l = 4;
    if (K::fuses) {
        fft_first_pair<K>(xr, xi, n, src, src + P, tw);
        tw += 6 * L + 6 * (L / 4);
        l = 16;
    } else {
        fft_first_pass<K>(xr, xi, n, src, src + P, true, tw);
        tw += 6 * L;
    }
    for (; 4 * l <= n; l *= 4) {
        const size_t m = L / l;
        if (K::fuses && 8 * l == n) {
            // The last radix-4 pass and the radix-2 pass in one.
            fft_last_radix8<K>(src, src + P, out, n, tw);
            return;
        }
        if (K::fuses && fft_fuse_pair(n, l)) {
            // Passes l and 4l in one.
            if (l < 256) {
                fft_stage_padded_pair<K>(src, src + P, dst, dst + P, n, l, tw);
            } else if (16 * l == n) {
                fft_stage_blocked_pair<K>(src, src + P, out, n, l, true, tw);
                return;
            } else {
                fft_stage_blocked_pair<K>(src, src + P, array_output<T>{dst, dst + P}, n, l, false, tw);
            }
            tw += 6 * m + 6 * (m / 4);
            l *= 4;
            T *t = src;
            src = dst;
            dst = t;
            continue;
        }
        const bool last = 4 * l == n;
        if (l < 256) {
            fft_stage_padded<K>(src, src + P, dst, dst + P, n, l, tw);
        } else if (last) {
            fft_stage_blocked<K>(src, src + P, out, n, l, true, tw);
            return;
        } else {
            fft_stage_blocked<K>(src, src + P, array_output<T>{dst, dst + P}, n, l, false, tw);
        }
        tw += 6 * m;
        T *t = src;
        src = dst;
        dst = t;
    }
    // log2 N is odd: the radix-4 passes stopped at l = N/8.
    fft_last_radix2<K>(src, src + P, out, n);
}

// The input may be buf and buf + N. Returns buf.
template <typename K, typename T, typename U = T>
T *forward_large(const U *xr, const U *xi, T *buf, T *scratch, size_t n, const T *tw) {
    forward_large_to<K>(xr, xi, array_output<T>{buf, buf + n}, scratch, n, tw);
    return buf;
}

// The transform multiplied by a filter spectrum as its values come out (see product_output):
// Y (reps * N points) receives the first term of the spectrum product, and X is never stored.
template <typename K, typename T, typename U>
void forward_large_product(const U *xr, const U *xi, T *scratch, size_t n, const T *tw, const T *hr,
                           const T *hi, T *yr, T *yi, size_t reps) {
    alignas(64) T br[4 * kProductRun<T>], bi[4 * kProductRun<T>];
    forward_large_to<K>(xr, xi, product_output<T>{{br, bi, 0}, hr, hi, yr, yi, n, reps}, scratch, n, tw);
}

// The window [first, first + count) of the transform of x (xr, xi) narrowed to float as its
// values come out (see window_output).
template <typename K, typename T>
void forward_large_window(const T *xr, const T *xi, T *scratch, size_t n, const T *tw, float *dr, float *di,
                          size_t first, size_t count) {
    alignas(64) T br[4 * kProductRun<T>], bi[4 * kProductRun<T>];
    forward_large_to<K>(xr, xi, window_output<T>{{br, bi, 0}, dr, di, first, count}, scratch, n, tw);
}

// The table of this translation unit's build of the passes: each per-instruction-set file
// includes this header under its own flags, and the anonymous namespace keeps every build apart.
template <typename K = plain_passes> constexpr fft_kernels passes_of_this_build(const char *name) {
    return {name,
            forward_small<K, float>,
            forward_large<K, float>,
            forward_small<K, double>,
            forward_large<K, double>,
            forward_small<K, double, float>,
            forward_large<K, double, float>,
            forward_large_product<K, float, float>,
            forward_large_product<K, double, float>,
            forward_large_window<K, float>,
            forward_large_window<K, double>,
            forward_small_window<K>,
            product_first<float>,
            product_add<float>,
            product_first<double>,
            product_add<double>,
            product_pair<float>,
            product_pair<double>,
            halfband_outputs,
            halfband_outputs,
            narrow_negated_values<float>,
            narrow_values<double>,
            narrow_negated_values<double>};
}

} // namespace
} // namespace vorl
