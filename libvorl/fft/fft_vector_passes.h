// The inner loops of the transform passes for one vector width, shared by the files of the
// vector levels. Private to those files, each built with its own flags. Every lane runs the
// very butterfly of the plain loops (the same template, instantiated for vectors), so with
// contraction into fused multiply-adds off the results are those of the plain loops, bit for
// bit. Short runs and the first pass, whose outputs interleave the four streams, are
// regrouped by lane shuffles. Lengths the vector loops do not cover are finished by the
// plain loops.
//
// Vec<T> gives, for elements T: the vector type V of W lanes; load (for double also from W
// floats, widened), store and set1;
// store_interleaved(p, y0..y3): p[4i + k] = yk[i]; store_runs_of_4(p, y0..y3), lanes 4j..4j+3
// holding run j: p[16j + 4k + t] = yk[4j + t]; run_twiddles(w): the twiddle groups of W/4
// consecutive runs (six values each at w), each factor repeated over its run's lanes, reading
// only those 6W/4 values; masked_window_stores, and where it is set store_window(d, j, first,
// end, v): lanes e of v with first <= j + e < end to d[j + e - first], the others not stored.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "fft/fft_passes.h"

namespace vorl {
namespace {

template <template <typename> class Vec> struct vector_passes {
    // Inputs of type U other than T (float into double) are widened by Z::load as they are read.
    template <typename T, typename U>
    static void first_groups(const U *xr, const U *xi, size_t q, T *yr, T *yi, size_t groups, const T *w,
                             size_t stride) {
        using Z = Vec<T>;
        size_t g = 0;
        // A vector of groups never spans two sweeps: sweeps are whole vectors of groups (or
        // the groups are fewer than one sweep).
        for (; g + Z::W <= groups; g += Z::W) {
            const U *a = xr + g, *b = xi + g;
            const T *f = w + 6 * stride * (g / stride) + g % stride;
            const radix4_twiddles<typename Z::V> tw = {Z::load(f),              Z::load(f + stride),
                                                       Z::load(f + 2 * stride), Z::load(f + 3 * stride),
                                                       Z::load(f + 4 * stride), Z::load(f + 5 * stride)};
            const auto y = radix4_butterfly(Z::load(a), Z::load(b), Z::load(a + q), Z::load(b + q), Z::load(a + 2 * q),
                                            Z::load(b + 2 * q), Z::load(a + 3 * q), Z::load(b + 3 * q), tw);
            Z::store_interleaved(yr + 4 * g, y.y0r, y.y1r, y.y2r, y.y3r);
            Z::store_interleaved(yi + 4 * g, y.y0i, y.y1i, y.y2i, y.y3i);
        }
        if (g < groups)
            first_pass_groups(xr + g, xi + g, xr + q + g, xi + q + g, xr + 2 * q + g, xi + 2 * q + g, xr + 3 * q + g,
                              xi + 3 * q + g, yr + 4 * g, yi + 4 * g, groups - g,
                              w + 6 * stride * (g / stride) + g % stride, stride);
    }

    template <typename T>
    static void runs_of_4(const T *xr, const T *xi, size_t q, T *yr, T *yi, size_t groups, const T *w) {
        using Z = Vec<T>;
        constexpr size_t G = Z::W / 4; // runs per vector
        size_t g = 0;
        for (; g + G <= groups; g += G) {
            const T *ar = xr + 4 * g, *ai = xi + 4 * g;
            const auto y = radix4_butterfly(Z::load(ar), Z::load(ai), Z::load(ar + q), Z::load(ai + q),
                                            Z::load(ar + 2 * q), Z::load(ai + 2 * q), Z::load(ar + 3 * q),
                                            Z::load(ai + 3 * q), Z::run_twiddles(w + 6 * g));
            Z::store_runs_of_4(yr + 16 * g, y.y0r, y.y1r, y.y2r, y.y3r);
            Z::store_runs_of_4(yi + 16 * g, y.y0i, y.y1i, y.y2i, y.y3i);
        }
        if (g < groups) radix4_short_runs<T, 4>(xr + 4 * g, xi + 4 * g, q, yr + 16 * g, yi + 16 * g, groups - g, w + 6 * g);
    }

    template <typename T>
    [[gnu::always_inline]] static void run(const T *xr, const T *xi, size_t q, T *yr, T *yi, size_t os, size_t count,
                                           const T *w) {
        using Z = Vec<T>;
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

    // Large transforms run pairs of passes fused (see the top of fft_passes.h): with wide
    // vectors their passes wait on memory, and a pair moves the whole array once instead of
    // twice.
    static constexpr bool fuses = true;
    // Whether the level stores a vector's lanes inside a window with one masked store
    // (Vec<float>::store_window), so that window passes write straight from their sums.
    static constexpr bool masked_window_stores = Vec<float>::masked_window_stores;

    template <typename T>
    static void radix2(const T *x0r, const T *x0i, const T *x1r, const T *x1i, T *y0r, T *y0i, T *y1r, T *y1i,
                       size_t count) {
        using Z = Vec<T>;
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

    // The last radix-4 pass of n = 4l points (one group): output k*l + t of position t, each
    // vector of outputs stored with Z::store_window (levels with masked_window_stores).
    static void radix4_window(const float *xr, const float *xi, size_t l, const float *w, float *dr, float *di,
                              size_t first, size_t count) {
        if (di) radix4_window_with<true>(xr, xi, l, w, dr, di, first, count);
        else radix4_window_with<false>(xr, xi, l, w, dr, di, first, count);
    }
    template <bool IMAGINARY>
    static void radix4_window_with(const float *xr, const float *xi, size_t l, const float *w, float *dr, float *di,
                                   size_t first, size_t count) {
        using Z = Vec<float>;
        using V = typename Z::V;
        const radix4_twiddles<V> tw = {Z::set1(w[0]), Z::set1(w[1]), Z::set1(w[2]),
                                       Z::set1(w[3]), Z::set1(w[4]), Z::set1(w[5])};
        const size_t end = first + count;
        auto put = [&](size_t j, V re, V im) {
            Z::store_window(dr, j, first, end, re);
            if constexpr (IMAGINARY) Z::store_window(di, j, first, end, -im);
        };
        size_t t = 0;
        for (; t + Z::W <= l; t += Z::W) {
            const auto y = radix4_butterfly(Z::load(xr + t), Z::load(xi + t), Z::load(xr + l + t),
                                            Z::load(xi + l + t), Z::load(xr + 2 * l + t), Z::load(xi + 2 * l + t),
                                            Z::load(xr + 3 * l + t), Z::load(xi + 3 * l + t), tw);
            put(t, y.y0r, y.y0i);
            put(l + t, y.y1r, y.y1i);
            put(2 * l + t, y.y2r, y.y2i);
            put(3 * l + t, y.y3r, y.y3i);
        }
        if (t < l) radix4_window_values(xr, xi, l, w, dr, IMAGINARY ? di : nullptr, t, l, first, end);
    }

    static void radix2_window(const float *x0r, const float *x0i, const float *x1r, const float *x1i, size_t h,
                              float *dr, float *di, size_t first, size_t count) {
        using Z = Vec<float>;
        const size_t end = first + count;
        // The outputs in the first half are sums, those in the second differences.
        for (size_t off : {size_t{0}, h}) {
            const size_t lo = first > off ? first : off, hi = end < off + h ? end : off + h;
            if (lo >= hi) continue;
            size_t t = lo;
            for (; t + Z::W <= hi; t += Z::W) {
                const size_t u = t - off;
                const typename Z::V ar = Z::load(x0r + u), ai = Z::load(x0i + u);
                const typename Z::V br = Z::load(x1r + u), bi = Z::load(x1i + u);
                Z::store(dr + (t - first), off == 0 ? ar + br : ar - br);
                if (di) Z::store(di + (t - first), -(off == 0 ? ai + bi : ai - bi));
            }
            radix2_window_values(x0r, x0i, x1r, x1i, h, dr, di, t, hi, first);
        }
    }
};

} // namespace
} // namespace vorl
