// The passes of the radix-4 Stockham transform, written once over the element type.
//
// Included by each instruction-set variant of the transform (fft_forward_kernels*.cpp).
// Everything here has internal linkage, so variants compiled for different targets never
// share a function.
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
#pragma once

#include <cstddef>
#include <cstdint>

#include "fft/fft_layout.h"

namespace vorl {
namespace {

// Run lengths are always multiples of 4; saying so lets the compiler vectorise the loops
// without a scalar tail.
inline void assume_multiple_of_4(size_t n) {
    if (n % 4 != 0) __builtin_unreachable();
}

// Radix-4 butterflies over `count` positions. Fixed order of operations (results are
// reproducible bit for bit, so keep it):
//   y0 = (a0 + a2) + (a1 + a3)            y2 = ((a0 + a2) - (a1 + a3)) * w2
//   y1 = ((a0 - a2) - i(a1 - a3)) * w1    y3 = ((a0 - a2) + i(a1 - a3)) * w3
// with (p + iq)(c + is) = (pc - qs) + i(ps + qc), c and s as stored in the twiddle table.
template <typename T>
inline void radix4_streams(const T *__restrict x0r, const T *__restrict x0i, const T *__restrict x1r,
                           const T *__restrict x1i, const T *__restrict x2r, const T *__restrict x2i,
                           const T *__restrict x3r, const T *__restrict x3i, T *__restrict y0r,
                           T *__restrict y0i, T *__restrict y1r, T *__restrict y1i, T *__restrict y2r,
                           T *__restrict y2i, T *__restrict y3r, T *__restrict y3i, size_t count,
                           const T *__restrict w) {
    assume_multiple_of_4(count);
    const T c1 = w[0], s1 = w[1], c2 = w[2], s2 = w[3], c3 = w[4], s3 = w[5];
    for (size_t t = 0; t < count; ++t) {
        const T s02r = x0r[t] + x2r[t], s02i = x0i[t] + x2i[t];
        const T d02r = x0r[t] - x2r[t], d02i = x0i[t] - x2i[t];
        const T s13r = x1r[t] + x3r[t], s13i = x1i[t] + x3i[t];
        const T d13r = x1r[t] - x3r[t], d13i = x1i[t] - x3i[t];
        y0r[t] = s02r + s13r;
        y0i[t] = s02i + s13i;
        const T p1r = d02r + d13i, p1i = d02i - d13r;
        const T p2r = s02r - s13r, p2i = s02i - s13i;
        const T p3r = d02r - d13i, p3i = d02i + d13r;
        y1r[t] = p1r * c1 - p1i * s1;
        y1i[t] = p1r * s1 + p1i * c1;
        y2r[t] = p2r * c2 - p2i * s2;
        y2i[t] = p2r * s2 + p2i * c2;
        y3r[t] = p3r * c3 - p3i * s3;
        y3i[t] = p3r * s3 + p3i * c3;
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

// First pass (l = 1) over `groups` consecutive groups: inputs at x + k*L, outputs 4g..4g+3
// contiguous from y. The twiddle factor j (j = 0..5: c1 s1 c2 s2 c3 s3) of group g is
// w[j*wj + g*wg]: wj = L, wg = 1 for the six-array layout, wj = 1, wg = 6 for the interleaved one.
template <typename T>
inline void first_pass_groups(const T *__restrict x0r, const T *__restrict x0i, const T *__restrict x1r,
                              const T *__restrict x1i, const T *__restrict x2r, const T *__restrict x2i,
                              const T *__restrict x3r, const T *__restrict x3i, T *__restrict yr,
                              T *__restrict yi, size_t groups, const T *__restrict w, size_t wj, size_t wg) {
    assume_multiple_of_4(groups);
    for (size_t g = 0; g < groups; ++g) {
        const T *wp = w + g * wg;
        const T c1 = wp[0], s1 = wp[wj], c2 = wp[2 * wj], s2 = wp[3 * wj], c3 = wp[4 * wj], s3 = wp[5 * wj];
        const T s02r = x0r[g] + x2r[g], s02i = x0i[g] + x2i[g];
        const T d02r = x0r[g] - x2r[g], d02i = x0i[g] - x2i[g];
        const T s13r = x1r[g] + x3r[g], s13i = x1i[g] + x3i[g];
        const T d13r = x1r[g] - x3r[g], d13i = x1i[g] - x3i[g];
        const T p1r = d02r + d13i, p1i = d02i - d13r;
        const T p2r = s02r - s13r, p2i = s02i - s13i;
        const T p3r = d02r - d13i, p3i = d02i + d13r;
        yr[4 * g] = s02r + s13r;
        yi[4 * g] = s02i + s13i;
        yr[4 * g + 1] = p1r * c1 - p1i * s1;
        yi[4 * g + 1] = p1r * s1 + p1i * c1;
        yr[4 * g + 2] = p2r * c2 - p2i * s2;
        yi[4 * g + 2] = p2r * s2 + p2i * c2;
        yr[4 * g + 3] = p3r * c3 - p3i * s3;
        yi[4 * g + 3] = p3r * s3 + p3i * c3;
    }
}

// Radix-2 butterflies without twiddles: y0 = x0 + x1, y1 = x0 - x1.
template <typename T>
inline void radix2_streams(const T *__restrict x0r, const T *__restrict x0i, const T *__restrict x1r,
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

// The first pass from the unpadded caller's buffer x (imaginary parts at xim = x + N).
// Unpadded output: groups [0, L) in one sweep. Padded output (period 256): 64 groups fill one
// block of 256, so each sweep covers 64 groups and the next block starts S values later.
template <typename T>
void fft_first_pass(const T *x, size_t n, T *yr, T *yi, bool padded, const T *tw) {
    const size_t L = n / 4;
    const T *xi = x + n;
    // Level 0 is six arrays of L values while L < 2048, interleaved groups of six otherwise.
    const bool six_arrays = L < 2048;
    const size_t wj = six_arrays ? L : 1, wg = six_arrays ? 1 : 6;
    const size_t sweep = padded ? 64 : L;
    const size_t out_step = padded ? 256 + fft_layout<T>::spare : 0;
    for (size_t g0 = 0, o = 0; g0 < L; g0 += sweep, o += out_step) {
        first_pass_groups(x + g0, xi + g0, x + g0 + L, xi + g0 + L, x + g0 + 2 * L, xi + g0 + 2 * L,
                          x + g0 + 3 * L, xi + g0 + 3 * L, yr + o, yi + o, sweep, tw + g0 * wg, wj, wg);
    }
}

// Transform for N below the small-path limit: no padding, ping-pong between buf and other.
// Returns the array written last.
template <typename T>
T *forward_small(T *buf, T *other, size_t n, int log2n, const T *tw) {
    const size_t L = n / 4;
    fft_first_pass(buf, n, other, other + n, false, tw);
    tw += 6 * L;
    T *src = other, *dst = buf;
    for (size_t l = 4; 4 * l <= n; l *= 4) {
        const size_t m = L / l;
        for (size_t g = 0; g < m; ++g)
            fft_radix4_run(src + g * l, src + n + g * l, L, dst + g * 4 * l, dst + n + g * 4 * l, l, l,
                           tw + 6 * g);
        tw += 6 * m;
        T *t = src;
        src = dst;
        dst = t;
    }
    if (log2n % 2 != 0) {
        const size_t h = n / 2;
        radix2_streams(src, src + n, src + h, src + n + h, dst, dst + n, dst + h, dst + n + h, h);
        return dst;
    }
    return src;
}

// Padded stage, l < 256: source and destination padded with period 256; a group's run of l
// elements never crosses a block.
template <typename T>
void fft_stage_padded(const T *xr, const T *xi, T *yr, T *yi, size_t n, size_t l, const T *tw) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t L = n / 4, m = L / l;
    const size_t q = L + S * (L / 256);
    for (size_t g = 0; g < m; ++g) {
        const size_t src = g * l + S * (g * l / 256);
        const size_t dst = g * 4 * l + S * (g * 4 * l / 256);
        fft_radix4_run(xr + src, xi + src, q, yr + dst, yi + dst, l, l, tw + 6 * g);
    }
}

// Blocked stage, l >= 256: each group's run is cut into blocks of c elements (c = 256 below
// l = 1024, else l/4), read from a source padded with period c. Output k of group g is one
// block of l elements: at (4g + k)(l + S) padded with period l, or at (4g + k)l in the unpadded
// caller's buffer when this is the last pass.
template <typename T>
void fft_stage_blocked(const T *xr, const T *xi, T *yr, T *yi, size_t n, size_t l, bool to_unpadded,
                       const T *tw) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t L = n / 4, m = L / l;
    const size_t c = l < 1024 ? 256 : l / 4;
    const size_t q = L + S * (L / c);
    const size_t out_run = to_unpadded ? l : l + S;
    for (size_t g = 0; g < m; ++g) {
        for (size_t j = 0; j < l / c; ++j) {
            const size_t x = g * l + j * c;
            const size_t src = x + S * (x / c);
            const size_t dst = 4 * g * out_run + j * c;
            fft_radix4_run(xr + src, xi + src, q, yr + dst, yi + dst, out_run, c, tw + 6 * g);
        }
    }
}

// Final radix-2 pass of a large transform: reads x padded with period b, writes buf unpadded.
template <typename T>
void fft_last_radix2(const T *xr, const T *xi, T *buf, size_t n) {
    constexpr size_t S = fft_layout<T>::spare;
    const size_t h = n / 2;
    const size_t b = h < 1028 ? 256 : n / 8;
    const size_t second = h + S * (h / b);
    for (size_t j = 0; j < h / b; ++j) {
        const size_t x = j * (b + S);
        const size_t y = j * b;
        radix2_streams(xr + x, xi + x, xr + second + x, xi + second + x, buf + y, buf + n + y, buf + h + y,
                       buf + n + h + y, b);
    }
}

// Transform for N at or above the small-path limit, in the padded scratch buffers A and B;
// the last pass writes buf. Returns buf.
template <typename T>
T *forward_large(T *buf, T *scratch, size_t n, const T *tw) {
    const size_t L = n / 4;
    const size_t P = fft_padded_len<T>(n);
    T *src = scratch, *dst = scratch + 2 * P; // A, then B
    fft_first_pass(buf, n, src, src + P, true, tw);
    tw += 6 * L;
    for (size_t l = 4; 4 * l <= n; l *= 4) {
        const size_t m = L / l;
        const bool last = 4 * l == n;
        if (l < 256) {
            fft_stage_padded(src, src + P, dst, dst + P, n, l, tw);
        } else if (last) {
            fft_stage_blocked(src, src + P, buf, buf + n, n, l, true, tw);
            return buf;
        } else {
            fft_stage_blocked(src, src + P, dst, dst + P, n, l, false, tw);
        }
        tw += 6 * m;
        T *t = src;
        src = dst;
        dst = t;
    }
    // log2 N is odd: the radix-4 passes stopped at l = N/8.
    fft_last_radix2(src, src + P, buf, n);
    return buf;
}

} // namespace
} // namespace vorl
