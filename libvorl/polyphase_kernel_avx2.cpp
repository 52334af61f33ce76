// AVX2 versions of the polyphase inner loops, built with -mavx2 (and never with fused
// multiply-add: every sum keeps the scalar loops' order and rounding). Rows are summed four
// taps per 128-bit half, two channels per 256-bit vector. Runs of a phase cycle put eight whole
// cycles in the eight lanes (see "whole cycles side by side" below); single calls keep eight
// frames in the lanes and pick each frame's samples out of a 16-sample window.
#include "polyphase_kernel_ops.h"

#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

#include <type_traits>

#include "transpose8.h"

namespace vorl {

namespace {

// ---- single precision ---------------------------------------------------------------------

inline float combine4(const float *s) { return ((s[1] + s[0]) + s[2]) + s[3]; }

// N frames of one channel side by side: N independent 4-lane accumulators, so the adds of
// different frames overlap instead of waiting for each other.
template <unsigned N> void channel_frames_sse(const pending_frame *frames, const float *x, uint64_t len, unsigned c) {
    __m128 acc[N];
#pragma GCC unroll 4
    for (unsigned f = 0; f < N; ++f) acc[f] = _mm_setzero_ps();
    uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
#pragma GCC unroll 4
        for (unsigned f = 0; f < N; ++f)
            acc[f] = _mm_add_ps(acc[f], _mm_mul_ps(_mm_loadu_ps(frames[f].taps + k), _mm_loadu_ps(x + frames[f].v + k)));
    }
#pragma GCC unroll 4
    for (unsigned f = 0; f < N; ++f) {
        alignas(16) float s[4];
        _mm_store_ps(s, acc[f]);
        float y = combine4(s);
        const float *taps = frames[f].taps, *xf = x + frames[f].v;
        for (uint64_t j = k; j < len; ++j) y = y + taps[j] * xf[j];
        frames[f].out[c] = y;
    }
}

// N frames of two channels: channel c in the low half of each 8-lane accumulator, c + 1 in
// the high half, the frame's four taps in both halves.
template <unsigned N>
void channel_pair_frames_avx(const pending_frame *frames, const float *x0, const float *x1, uint64_t len,
                                      unsigned c) {
    __m256 acc[N];
#pragma GCC unroll 4
    for (unsigned f = 0; f < N; ++f) acc[f] = _mm256_setzero_ps();
    uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
#pragma GCC unroll 4
        for (unsigned f = 0; f < N; ++f) {
            const __m128 t = _mm_loadu_ps(frames[f].taps + k);
            const __m256 tt = _mm256_insertf128_ps(_mm256_castps128_ps256(t), t, 1);
            const uint64_t at = frames[f].v + k;
            const __m256 xx = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(x0 + at)), _mm_loadu_ps(x1 + at), 1);
            acc[f] = _mm256_add_ps(acc[f], _mm256_mul_ps(tt, xx));
        }
    }
#pragma GCC unroll 4
    for (unsigned f = 0; f < N; ++f) {
        alignas(32) float s[8];
        _mm256_store_ps(s, acc[f]);
        float y0 = combine4(s);
        float y1 = combine4(s + 4);
        const float *taps = frames[f].taps;
        const uint64_t v = frames[f].v;
        for (uint64_t j = k; j < len; ++j) {
            y0 = y0 + taps[j] * x0[v + j];
            y1 = y1 + taps[j] * x1[v + j];
        }
        frames[f].out[c] = y0;
        frames[f].out[c + 1] = y1;
    }
}

template <unsigned N>
void frames_avx(const pending_frame *frames, float *const *history, uint64_t len, unsigned channels) {
    unsigned c = 0;
    for (; c + 2 <= channels; c += 2) channel_pair_frames_avx<N>(frames, history[c], history[c + 1], len, c);
    if (c < channels) channel_frames_sse<N>(frames, history[c], len, c);
}

void frames_f32_avx(const pending_frame *frames, unsigned count, float *const *history, uint64_t len,
                             unsigned channels) {
    switch (count) {
    case 1: frames_avx<1>(frames, history, len, channels); break;
    case 2: frames_avx<2>(frames, history, len, channels); break;
    case 3: frames_avx<3>(frames, history, len, channels); break;
    default: frames_avx<4>(frames, history, len, channels); break;
    }
}

// Mirrored rows are produced in output order (dst[j] from tap len - 1 - j), so the stores
// fall on the same 4-float groups that the dot product loads next and can be forwarded.
void interp_f32_sse(float *dst, const float *rows, uint64_t len, const float *w, bool mirror) {
    const float *r0 = rows, *r1 = rows + len, *r2 = rows + 2 * len, *r3 = rows + 3 * len;
    const __m128 wm1 = _mm_set1_ps(w[0]), w0 = _mm_set1_ps(w[1]), w1 = _mm_set1_ps(w[2]), w2 = _mm_set1_ps(w[3]);
    uint64_t j = 0;
    for (; j + 4 <= len; j += 4) {
        const uint64_t k = mirror ? len - 4 - j : j;
        __m128 t = _mm_add_ps(_mm_mul_ps(w0, _mm_loadu_ps(r1 + k)), _mm_mul_ps(wm1, _mm_loadu_ps(r0 + k)));
        t = _mm_add_ps(t, _mm_mul_ps(w1, _mm_loadu_ps(r2 + k)));
        t = _mm_add_ps(t, _mm_mul_ps(w2, _mm_loadu_ps(r3 + k)));
        if (mirror) t = _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storeu_ps(dst + j, t);
    }
    for (; j < len; ++j) {
        const uint64_t k = mirror ? len - 1 - j : j;
        dst[j] = ((w[1] * r1[k] + w[0] * r0[k]) + w[2] * r2[k]) + w[3] * r3[k];
    }
}

// ---- double precision -------------------------------------------------------------------

inline double combine4(const double *s) { return ((s[1] + s[0]) + s[2]) + s[3]; }

// AVX: the four partial sums in one 4-lane vector.
void frame_f64_avx(const double *taps, float *const *history, uint64_t v, uint64_t len, unsigned channels,
                            float *out) {
    for (unsigned c = 0; c < channels; ++c) {
        const float *x = history[c] + v;
        __m256d acc = _mm256_setzero_pd();
        uint64_t k = 0;
        for (; k + 4 <= len; k += 4)
            acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(taps + k), _mm256_cvtps_pd(_mm_loadu_ps(x + k))));
        alignas(32) double s[4];
        _mm256_store_pd(s, acc);
        double y = combine4(s);
        for (; k < len; ++k) y = y + taps[k] * static_cast<double>(x[k]);
        out[c] = static_cast<float>(y);
    }
}

void interp_f64_avx(double *dst, const double *rows, uint64_t len, const double *w, bool mirror) {
    const double *r0 = rows, *r1 = rows + len, *r2 = rows + 2 * len, *r3 = rows + 3 * len;
    const __m256d wm1 = _mm256_set1_pd(w[0]), w0 = _mm256_set1_pd(w[1]), w1 = _mm256_set1_pd(w[2]),
                  w2 = _mm256_set1_pd(w[3]);
    uint64_t j = 0;
    for (; j + 4 <= len; j += 4) {
        const uint64_t k = mirror ? len - 4 - j : j;
        __m256d t =
            _mm256_add_pd(_mm256_mul_pd(w0, _mm256_loadu_pd(r1 + k)), _mm256_mul_pd(wm1, _mm256_loadu_pd(r0 + k)));
        t = _mm256_add_pd(t, _mm256_mul_pd(w1, _mm256_loadu_pd(r2 + k)));
        t = _mm256_add_pd(t, _mm256_mul_pd(w2, _mm256_loadu_pd(r3 + k)));
        // Reverse the four lanes: swap the halves, then the pairs within each half.
        if (mirror) t = _mm256_permute_pd(_mm256_permute2f128_pd(t, t, 1), 0x5);
        _mm256_storeu_pd(dst + j, t);
    }
    for (; j < len; ++j) {
        const uint64_t k = mirror ? len - 1 - j : j;
        dst[j] = ((w[1] * r1[k] + w[0] * r0[k]) + w[2] * r2[k]) + w[3] * r3[k];
    }
}


// ---- phase cycle ----------------------------------------------------------------------------

// Eight frames side by side, lane f holding frame f. Tap k of frame f is sample d[f] + k of the
// window starting at tap k of the first frame; its 16 samples sit in two vectors, and each lane
// takes its sample from the half its d falls in.
template <unsigned CH>
void cycle_channels_avx2(const phase_cycle *cy, uint32_t p0, const float *const *x, __m256i d, __m256 upper,
                         __m256 *y) {
    const uint64_t len = cy->len, stride = cy->stride;
    const float *taps = cy->taps + p0;
    __m256 s[CH][4];
    for (unsigned c = 0; c < CH; ++c)
        for (unsigned i = 0; i < 4; ++i) s[c][i] = _mm256_setzero_ps();
    auto sample = [&](unsigned c, uint64_t k) {
        const __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x[c] + k), d);
        const __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x[c] + k + 8), d);
        return _mm256_blendv_ps(lo, hi, upper);
    };
    uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
#pragma GCC unroll 4
        for (unsigned i = 0; i < 4; ++i) {
            const __m256 t = _mm256_loadu_ps(taps + (k + i) * stride);
#pragma GCC unroll 2
            for (unsigned c = 0; c < CH; ++c) s[c][i] = _mm256_add_ps(s[c][i], _mm256_mul_ps(t, sample(c, k + i)));
        }
    }
    for (unsigned c = 0; c < CH; ++c) y[c] = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s[c][1], s[c][0]), s[c][2]), s[c][3]);
    for (; k < len; ++k) {
        const __m256 t = _mm256_loadu_ps(taps + k * stride);
        for (unsigned c = 0; c < CH; ++c) y[c] = _mm256_add_ps(y[c], _mm256_mul_ps(t, sample(c, k)));
    }
}

void cycle_f32_avx2(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                    unsigned channels, float *out) {
    const __m256i d = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(cy->start + p0)),
                                       _mm256_set1_epi32(cy->advance[p0]));
    const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(d, _mm256_set1_epi32(7)));
    alignas(32) float r[2][8];
    unsigned c = 0;
    for (; c + 2 <= channels; c += 2) {
        const float *x[2] = {history[c] + idx, history[c + 1] + idx};
        __m256 y[2];
        cycle_channels_avx2<2>(cy, p0, x, d, upper, y);
        if (channels == 2 && count == 8) {
            // Interleave the two channels: frames 0-3 and 4-7.
            const __m256 a = _mm256_unpacklo_ps(y[0], y[1]), b = _mm256_unpackhi_ps(y[0], y[1]);
            _mm256_storeu_ps(out, _mm256_permute2f128_ps(a, b, 0x20));
            _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(a, b, 0x31));
            continue;
        }
        _mm256_store_ps(r[0], y[0]);
        _mm256_store_ps(r[1], y[1]);
        for (unsigned f = 0; f < count; ++f) {
            out[f * channels + c] = r[0][f];
            out[f * channels + c + 1] = r[1][f];
        }
    }
    if (c < channels) {
        const float *x[1] = {history[c] + idx};
        __m256 y[1];
        cycle_channels_avx2<1>(cy, p0, x, d, upper, y);
        _mm256_store_ps(r[0], y[0]);
        for (unsigned f = 0; f < count; ++f) out[f * channels + c] = r[0][f];
    }
}

// Double precision, one channel at a time: the eight picked samples widened into two vectors
// of four, frames 0-3 and 4-7, each with its own four partial sums.
void cycle_f64_avx2(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                    unsigned channels, float *out) {
    const __m256i d = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(cy->start + p0)),
                                       _mm256_set1_epi32(cy->advance[p0]));
    const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(d, _mm256_set1_epi32(7)));
    const uint64_t len = cy->len, stride = cy->stride;
    const double *taps = cy->taps_f64 + p0;
    alignas(16) float r[8];
    for (unsigned c = 0; c < channels; ++c) {
        const float *x = history[c] + idx;
        auto sample = [&](uint64_t k) {
            const __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + k), d);
            const __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + k + 8), d);
            return _mm256_blendv_ps(lo, hi, upper);
        };
        __m256d s[2][4];
        for (unsigned h = 0; h < 2; ++h)
            for (unsigned i = 0; i < 4; ++i) s[h][i] = _mm256_setzero_pd();
        uint64_t k = 0;
        for (; k + 4 <= len; k += 4) {
#pragma GCC unroll 4
            for (unsigned i = 0; i < 4; ++i) {
                const __m256 xv = sample(k + i);
                s[0][i] = _mm256_add_pd(s[0][i], _mm256_mul_pd(_mm256_loadu_pd(taps + (k + i) * stride),
                                                               _mm256_cvtps_pd(_mm256_castps256_ps128(xv))));
                s[1][i] = _mm256_add_pd(s[1][i], _mm256_mul_pd(_mm256_loadu_pd(taps + (k + i) * stride + 4),
                                                               _mm256_cvtps_pd(_mm256_extractf128_ps(xv, 1))));
            }
        }
        __m256d y[2];
        for (unsigned h = 0; h < 2; ++h)
            y[h] = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s[h][1], s[h][0]), s[h][2]), s[h][3]);
        for (; k < len; ++k) {
            const __m256 xv = sample(k);
            y[0] = _mm256_add_pd(y[0], _mm256_mul_pd(_mm256_loadu_pd(taps + k * stride),
                                                     _mm256_cvtps_pd(_mm256_castps256_ps128(xv))));
            y[1] = _mm256_add_pd(y[1], _mm256_mul_pd(_mm256_loadu_pd(taps + k * stride + 4),
                                                     _mm256_cvtps_pd(_mm256_extractf128_ps(xv, 1))));
        }
        _mm_store_ps(r, _mm256_cvtpd_ps(y[0]));
        _mm_store_ps(r + 4, _mm256_cvtpd_ps(y[1]));
        for (unsigned f = 0; f < count; ++f) out[f * channels + c] = r[f];
    }
}

// ---- whole cycles side by side ----------------------------------------------------------------
//
// Lane j of every vector belongs to cycle j of a block of up to eight consecutive cycles. Frame
// q of cycle j reads x[idx + j * A + off(q) + k] (A: the samples one cycle moves on), so with
// the block's samples laid out in rows, row r holding x[idx + j * A + r] of the eight cycles,
// tap k of frame q is one aligned load of row off(q) + k for all eight cycles, times one
// broadcast tap. Each sample is moved into place once instead of being picked out by permutes
// for every tap that reads it. The sums are the scalar loop's, tap by tap in its order.
//
//   rows:  row r = [ x[idx + r] | x[idx + A + r] | ... | x[idx + 7A + r] ]   (8 lanes)
//   frame q of every cycle = sum over k of tap(q, k) * row[off(q) + k]
constexpr unsigned kBlockCycles = 8;
constexpr uint64_t kBlockMaxLength = 1024; // longest cycle run in blocks
// Rows of each channel of a pair: 8 floats or 8 doubles each, 2 x 12 KiB either way. A
// double-precision channel summed on its own has both buffers. 384 single-precision rows hold
// a whole cycle of the 20-tap stage from 96000 to 44100 (340 rows), which then goes in one run
// instead of two that each move a filter length of rows again.
constexpr uint64_t kRowsF32 = 384;
constexpr uint64_t kRowsF64 = 192;
// Fewer cycles' frames than this left: they go through the eight-frame calls, which cost
// about as much per frame as a block of this many cycles.
constexpr uint64_t kMinBlockCycles = 3;

// Rows [0, rows) of a block from the eight cycles' samples src[j]; floats as they are, or
// widened to double (each row then two vectors: cycles 0-3 and 4-7).
template <typename T> void block_rows(T *out, const float *const *src, uint64_t rows) {
    uint64_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        // Unrolled so that the eight vectors stay in registers.
        __m256 v[8];
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(src[j] + r);
        transpose8(v);
#pragma GCC unroll 8
        for (unsigned i = 0; i < 8; ++i) {
            if constexpr (sizeof(T) == 4) {
                _mm256_store_ps(reinterpret_cast<float *>(out) + (r + i) * 8, v[i]);
            } else {
                double *o = reinterpret_cast<double *>(out) + (r + i) * 8;
                _mm256_store_pd(o, _mm256_cvtps_pd(_mm256_castps256_ps128(v[i])));
                _mm256_store_pd(o + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v[i], 1)));
            }
        }
    }
    for (; r < rows; ++r)
        for (unsigned j = 0; j < 8; ++j) out[r * 8 + j] = static_cast<T>(src[j][r]);
}

// One frame position of a channel pair's single-precision blocks: tap k (at taps[k]) on rows
// k of xa and of xb, each tap broadcast once for both.
template <unsigned LEN>
[[gnu::always_inline]] inline void block_frame_pair_f32(const float *taps, const float *xa,
                                                        const float *xb, uint64_t len_any, __m256 *ya, __m256 *yb) {
    const uint64_t len = LEN ? LEN : len_any;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    __m256 t0 = s0, t1 = s0, t2 = s0, t3 = s0;
    auto step = [&](__m256 &s, __m256 &t, uint64_t k) {
        const __m256 c = _mm256_broadcast_ss(taps + k);
        s = _mm256_add_ps(s, _mm256_mul_ps(c, _mm256_load_ps(xa + k * 8)));
        t = _mm256_add_ps(t, _mm256_mul_ps(c, _mm256_load_ps(xb + k * 8)));
    };
    uint64_t k = 0;
#pragma GCC unroll 16
    for (; k + 4 <= len; k += 4) {
        step(s0, t0, k);
        step(s1, t1, k + 1);
        step(s2, t2, k + 2);
        step(s3, t3, k + 3);
    }
    __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s1, s0), s2), s3);
    __m256 z = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t1, t0), t2), t3);
#pragma GCC unroll 4
    for (; k < len; ++k) step(y, z, k);
    *ya = y;
    *yb = z;
}

// One frame position of one channel's single-precision block.
template <unsigned LEN>
[[gnu::always_inline]] inline __m256 block_frame_f32(const float *taps, const float *x, uint64_t len_any) {
    const uint64_t len = LEN ? LEN : len_any;
    auto term = [&](uint64_t k) { return _mm256_mul_ps(_mm256_broadcast_ss(taps + k), _mm256_load_ps(x + k * 8)); };
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    uint64_t k = 0;
#pragma GCC unroll 16
    for (; k + 4 <= len; k += 4) {
        s0 = _mm256_add_ps(s0, term(k));
        s1 = _mm256_add_ps(s1, term(k + 1));
        s2 = _mm256_add_ps(s2, term(k + 2));
        s3 = _mm256_add_ps(s3, term(k + 3));
    }
    __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s1, s0), s2), s3);
#pragma GCC unroll 4
    for (; k < len; ++k) y = _mm256_add_ps(y, term(k));
    return y;
}

// One frame position of one channel's double-precision block (taps in order at taps[k]):
// cycles 0-3 and 4-7 each with their four partial sums, rounded to float once at the end.
template <unsigned LEN>
[[gnu::always_inline]] inline __m256 block_frame_f64(const double *taps, const double *x, uint64_t len_any) {
    const uint64_t len = LEN ? LEN : len_any;
    __m256d s[4][2];
    for (unsigned i = 0; i < 4; ++i) s[i][0] = s[i][1] = _mm256_setzero_pd();
    auto step = [&](__m256d *acc, uint64_t k) {
        const __m256d c = _mm256_broadcast_sd(taps + k);
        acc[0] = _mm256_add_pd(acc[0], _mm256_mul_pd(c, _mm256_load_pd(x + k * 8)));
        acc[1] = _mm256_add_pd(acc[1], _mm256_mul_pd(c, _mm256_load_pd(x + k * 8 + 4)));
    };
    uint64_t k = 0;
#pragma GCC unroll 16
    for (; k + 4 <= len; k += 4) {
        step(s[0], k);
        step(s[1], k + 1);
        step(s[2], k + 2);
        step(s[3], k + 3);
    }
    __m256d y[2];
    for (unsigned h = 0; h < 2; ++h)
        y[h] = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s[1][h], s[0][h]), s[2][h]), s[3][h]);
#pragma GCC unroll 4
    for (; k < len; ++k) step(y, k);
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(y[0])), _mm256_cvtpd_ps(y[1]), 1);
}

// One frame position of both channels of a stereo double-precision block: the four vectors
// (cycles 0-3 and 4-7 of each channel) take every tap from one broadcast. Each sum keeps the
// order of block_frame_f64: the partial sums of taps 0 and 1 (mod 4) first, added as the first
// step of the combination, then those of taps 2 and 3, then the tail. Eight accumulators at a
// time leave registers for the broadcasts. Rounding to float hides a reordering of these double
// sums in nearly every output, so the tests would hardly ever see one: the order is kept here
// by construction.
template <unsigned LEN>
[[gnu::always_inline]] inline void block_frame_pair_f64(const double *taps, const double *xa, const double *xb,
                                                        uint64_t len_any, __m256 *ya, __m256 *yb) {
    const uint64_t len = LEN ? LEN : len_any, groups = len / 4;
    const double *x[4] = {xa, xa + 4, xb, xb + 4};
    __m256d p0[4], p1[4], t[4];
#pragma GCC unroll 4
    for (unsigned v = 0; v < 4; ++v) p0[v] = p1[v] = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (uint64_t g = 0; g < groups; ++g) {
        const __m256d c0 = _mm256_broadcast_sd(taps + 4 * g), c1 = _mm256_broadcast_sd(taps + 4 * g + 1);
#pragma GCC unroll 4
        for (unsigned v = 0; v < 4; ++v) {
            p0[v] = _mm256_add_pd(p0[v], _mm256_mul_pd(c0, _mm256_load_pd(x[v] + 4 * g * 8)));
            p1[v] = _mm256_add_pd(p1[v], _mm256_mul_pd(c1, _mm256_load_pd(x[v] + (4 * g + 1) * 8)));
        }
    }
#pragma GCC unroll 4
    for (unsigned v = 0; v < 4; ++v) {
        t[v] = _mm256_add_pd(p1[v], p0[v]);
        p0[v] = p1[v] = _mm256_setzero_pd();
    }
#pragma GCC unroll 16
    for (uint64_t g = 0; g < groups; ++g) {
        const __m256d c2 = _mm256_broadcast_sd(taps + 4 * g + 2), c3 = _mm256_broadcast_sd(taps + 4 * g + 3);
#pragma GCC unroll 4
        for (unsigned v = 0; v < 4; ++v) {
            p0[v] = _mm256_add_pd(p0[v], _mm256_mul_pd(c2, _mm256_load_pd(x[v] + (4 * g + 2) * 8)));
            p1[v] = _mm256_add_pd(p1[v], _mm256_mul_pd(c3, _mm256_load_pd(x[v] + (4 * g + 3) * 8)));
        }
    }
#pragma GCC unroll 4
    for (unsigned v = 0; v < 4; ++v) t[v] = _mm256_add_pd(_mm256_add_pd(t[v], p0[v]), p1[v]);
#pragma GCC unroll 4
    for (uint64_t k = 4 * groups; k < len; ++k) {
        const __m256d c = _mm256_broadcast_sd(taps + k);
#pragma GCC unroll 4
        for (unsigned v = 0; v < 4; ++v) t[v] = _mm256_add_pd(t[v], _mm256_mul_pd(c, _mm256_load_pd(x[v] + k * 8)));
    }
    *ya = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(t[0])), _mm256_cvtpd_ps(t[1]), 1);
    *yb = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(t[2])), _mm256_cvtpd_ps(t[3]), 1);
}

// The stores are kept out of line: inlined into the block loop, they lead the compiler to
// schedule the sums of a frame position worse (a third slower here).
//
// The first n lanes of v to o[0], o[step], ... o[(n - 1) * step].
[[gnu::noinline]] void store_lanes(float *o, uint64_t step, __m256 v, unsigned n) {
    const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    auto put = [&](unsigned j, __m128 x) {
        if (j < n) _mm_store_ss(o + j * step, x);
    };
    put(0, lo);
    put(1, _mm_shuffle_ps(lo, lo, 1));
    put(2, _mm_movehl_ps(lo, lo));
    put(3, _mm_shuffle_ps(lo, lo, 3));
    put(4, hi);
    put(5, _mm_shuffle_ps(hi, hi, 1));
    put(6, _mm_movehl_ps(hi, hi));
    put(7, _mm_shuffle_ps(hi, hi, 3));
}

// The first n lanes of a and b as pairs: (a[j], b[j]) to o + j * step.
[[gnu::noinline]] void store_lane_pairs(float *o, uint64_t step, __m256 a, __m256 b, unsigned n) {
    const __m256 lo = _mm256_unpacklo_ps(a, b), hi = _mm256_unpackhi_ps(a, b); // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m128 l0 = _mm256_castps256_ps128(lo), l1 = _mm256_extractf128_ps(lo, 1);
    const __m128 h0 = _mm256_castps256_ps128(hi), h1 = _mm256_extractf128_ps(hi, 1);
    auto low = [&](unsigned j, __m128 x) {
        if (j < n) _mm_storel_pi(reinterpret_cast<__m64 *>(o + j * step), x);
    };
    auto high = [&](unsigned j, __m128 x) {
        if (j < n) _mm_storeh_pi(reinterpret_cast<__m64 *>(o + j * step), x);
    };
    low(0, l0);
    high(1, l0);
    low(2, h0);
    high(3, h0);
    low(4, l1);
    high(5, l1);
    low(6, h1);
    high(7, h1);
}

// Eight frame positions of a stereo block, ra[i] and rb[i] the lanes of position i of the two
// channels, to the interleaved output. The rows a0 b0 a1 b1 a2 b2 a3 b3 transposed give, in
// vector j, lane j's first four frames as they are stored (and a4 b4 ... its next four). Lanes
// below `lanes` are stored, the last of them only for its first `last` positions.
[[gnu::noinline]] void store_stereo_group(float *o, uint64_t step, float (*ra)[8], float (*rb)[8], unsigned lanes,
                                          unsigned last) {
    __m256 first[8], second[8];
#pragma GCC unroll 4
    for (unsigned i = 0; i < 4; ++i) {
        first[2 * i] = _mm256_load_ps(ra[i]);
        first[2 * i + 1] = _mm256_load_ps(rb[i]);
        second[2 * i] = _mm256_load_ps(ra[i + 4]);
        second[2 * i + 1] = _mm256_load_ps(rb[i + 4]);
    }
    transpose8(first);
    transpose8(second);
    for (unsigned j = 0; j < lanes; ++j) {
        float *f = o + j * step;
        if (j + 1 < lanes || last == 8) {
            _mm256_storeu_ps(f, first[j]);
            _mm256_storeu_ps(f + 8, second[j]);
        } else {
            alignas(32) float r[16];
            _mm256_store_ps(r, first[j]);
            _mm256_store_ps(r + 8, second[j]);
            for (unsigned i = 0; i < 2 * last; ++i) f[i] = r[i];
        }
    }
}

// Blocks of up to eight cycles from position *pp at history index *pidx, as many frames as
// `frames` holds and as have their windows before history index `fill`. A block's last lane
// may hold only the first positions of its cycle, and lanes past it repeat cycle 0; neither
// is stored. The frames of a partly filled lane read the samples it has, the rest of its rows
// are zero. Stops before a block of fewer than kMinBlockCycles cycles' frames (the caller's
// calls take those). Returns the frames written; *pp and *pidx move past them.
// Single-precision channels go in pairs (each tap broadcast once for both), and so do the two
// channels of stereo in double precision (each summed on its own); the positions of a cycle go
// in runs whose rows fit the row buffer.
template <bool WIDE, unsigned LEN>
uint64_t cycle_blocks(const phase_cycle *cy, uint64_t frames, uint64_t fill, float *const *history,
                      unsigned channels, uint32_t *pp, uint64_t *pidx, float *out) {
    using T = std::conditional_t<WIDE, double, float>;
    constexpr uint64_t kRows = WIDE ? kRowsF64 : kRowsF32;
    const uint64_t length = cy->length, len = LEN ? LEN : cy->len;
    // Double precision pairs only the two channels of stereo (their frames are then stored
    // together); other channel counts go one at a time, each with the rows of both buffers.
    const bool wide_single = WIDE && channels != 2;
    const uint64_t row_cap = wide_single ? 2 * kRows : kRows;
    // Long rows would rebuild most of their rows for every position or two: they go through
    // the calls.
    if (length > kBlockMaxLength || frames < kMinBlockCycles * length || len > row_cap / 4) return 0;
    const uint32_t p = *pp;
    const uint64_t A = static_cast<uint64_t>(cy->cycle_advance);
    const int32_t base = cy->advance[p];
    // Window start of frame q (from position p) relative to the block's first frame.
    auto offset = [&](uint64_t q) {
        const uint64_t pos = p + q;
        return static_cast<uint64_t>(pos < length ? cy->start[pos] - base
                                                  : cy->start[pos - length] + cy->cycle_advance - base);
    };
    // The history index of frame q itself, relative to the block's first frame.
    auto advance = [&](uint64_t q) {
        const uint64_t pos = p + q;
        return static_cast<uint64_t>(pos < length ? cy->advance[pos] - base
                                                  : cy->advance[pos - length] + cy->cycle_advance - base);
    };
    const uint64_t lowest = static_cast<uint64_t>(cy->window_low[p]);
    const uint64_t reach = static_cast<uint64_t>(cy->window_high[p]) + len;
    // Frames of a block whose first frame is at history index idx: whole cycles while all
    // their windows end by `fill`, then the first positions of the next one that do.
    auto cover_from = [&](uint64_t idx, uint64_t most) {
        uint64_t cover = 0;
        for (uint64_t j = 0; j < kBlockCycles && cover < most; ++j) {
            const uint64_t at = idx + j * A;
            if (at + reach <= fill) {
                cover += length;
                continue;
            }
            uint64_t q = 0;
            while (q < length && at + offset(q) + len <= fill) ++q;
            cover += q;
            break;
        }
        return cover < most ? cover : most;
    };

    // Runs of positions whose rows fit the row buffer: positions q0 .. end - 1 read rows
    // first .. last - 1. They depend on the first position only, so the first block's runs
    // are kept for the others.
    struct run {
        uint64_t end, first, last;
    };
    auto run_from = [&](uint64_t q0) {
        if (q0 == 0 && reach - lowest <= row_cap) return run{length, lowest, reach};
        run r{q0 + 1, offset(q0), offset(q0) + len};
        for (; r.end < length; ++r.end) {
            const uint64_t f = offset(r.end) < r.first ? offset(r.end) : r.first;
            const uint64_t l = offset(r.end) + len > r.last ? offset(r.end) + len : r.last;
            if (l - f > row_cap) break;
            r.first = f;
            r.last = l;
        }
        return r;
    };
    constexpr unsigned kKeptRuns = 16;
    run kept[kKeptRuns];
    unsigned kept_count = 0;
    auto run_at = [&](unsigned i, uint64_t q0) {
        if (i < kept_count) return kept[i];
        const run r = run_from(q0);
        if (i == kept_count && i < kKeptRuns) kept[kept_count++] = r;
        return r;
    };

    alignas(64) T row_buffer[2 * kRows * 8]; // 24 KiB
    T *const rows[2] = {row_buffer, row_buffer + kRows * 8};
    alignas(32) float pad[2 * kRows + 8];
    const uint64_t step = length * channels;
    const unsigned per_pass = wide_single ? 1 : 2;
    uint64_t idx = *pidx, done = 0;
    for (;;) {
        const uint64_t cover = cover_from(idx, frames - done);
        if (cover < kMinBlockCycles * length) break;
        // Lanes in use; the last one holds positions below last_lane_ends.
        const unsigned lanes = static_cast<unsigned>((cover + length - 1) / length);
        const uint64_t last_lane_ends = cover - (lanes - 1) * length;
        for (unsigned c = 0; c < channels; c += per_pass) {
            const bool pair = WIDE ? channels == 2 : c + 1 < channels;
            float *o = out + done * channels + c;
            unsigned run_index = 0;
            for (uint64_t q0 = 0; q0 < length;) {
                const run here = run_at(run_index++, q0);
                const uint64_t q1 = here.end, first = here.first, rows_used = here.last - here.first;
                for (unsigned h = 0; h < (pair ? 2u : 1u); ++h) {
                    const float *src[kBlockCycles];
                    for (unsigned j = 0; j < kBlockCycles; ++j) {
                        const uint64_t at = idx + (j < lanes ? j : 0) * A + first;
                        src[j] = history[c + h] + at;
                        if (at + rows_used > fill) {
                            // The partly filled lane: its samples, then zeros.
                            const uint64_t have = at < fill ? fill - at : 0;
                            for (uint64_t r = 0; r < rows_used; ++r) pad[r] = r < have ? src[j][r] : 0.0f;
                            src[j] = pad;
                        }
                    }
                    block_rows(rows[h], src, rows_used);
                }
                uint64_t q = q0;
                // Stereo: eight positions at a time, each lane's eight frames stored together.
                for (; pair && channels == 2 && q + 8 <= q1; q += 8) {
                    alignas(32) float ra[8][8], rb[8][8];
                    for (unsigned i = 0; i < 8; ++i) {
                        const uint64_t pos = p + q + i < length ? p + q + i : p + q + i - length;
                        const uint64_t at = (offset(q + i) - first) * 8;
                        __m256 ya, yb;
                        if constexpr (WIDE)
                            block_frame_pair_f64<LEN>(cy->rows_f64 + pos * len, rows[0] + at, rows[1] + at, len, &ya, &yb);
                        else
                            block_frame_pair_f32<LEN>(cy->rows_f32 + pos * len, rows[0] + at, rows[1] + at, len, &ya, &yb);
                        _mm256_store_ps(ra[i], ya);
                        _mm256_store_ps(rb[i], yb);
                    }
                    // Positions the last lane holds among these eight.
                    const uint64_t held = last_lane_ends > q ? last_lane_ends - q : 0;
                    store_stereo_group(o + q * 2, step, ra, rb, lanes, held < 8 ? static_cast<unsigned>(held) : 8u);
                }
                for (; q < q1 && q < cover; ++q) {
                    const uint64_t pos = p + q < length ? p + q : p + q - length;
                    const uint64_t at = (offset(q) - first) * 8;
                    const unsigned stored = q < last_lane_ends ? lanes : lanes - 1;
                    if constexpr (WIDE) {
                        if (pair) {
                            __m256 ya, yb;
                            block_frame_pair_f64<LEN>(cy->rows_f64 + pos * len, rows[0] + at, rows[1] + at, len, &ya, &yb);
                            store_lanes(o + q * channels, step, ya, stored);
                            store_lanes(o + q * channels + 1, step, yb, stored);
                        } else {
                            store_lanes(o + q * channels, step,
                                        block_frame_f64<LEN>(cy->rows_f64 + pos * len, rows[0] + at, len), stored);
                        }
                    } else if (pair) {
                        __m256 ya, yb;
                        block_frame_pair_f32<LEN>(cy->rows_f32 + pos * len, rows[0] + at, rows[1] + at, len, &ya, &yb);
                        store_lane_pairs(o + q * channels, step, ya, yb, stored);
                    } else {
                        store_lanes(o + q * channels, step, block_frame_f32<LEN>(cy->rows_f32 + pos * len, rows[0] + at, len),
                                    stored);
                    }
                }
                q0 = q1;
            }
        }
        const uint64_t whole = cover / length, rest = cover % length;
        done += cover;
        idx += whole * A + advance(rest);
        if (rest > 0) {
            // The block ended part way through a cycle: the next frame is at another position,
            // and the next block would be one of few frames.
            *pp = static_cast<uint32_t>(p + rest < length ? p + rest : p + rest - length);
            break;
        }
    }
    *pidx = idx;
    return done;
}

// Blocks of cycles; what is left over goes through the eight-frame calls of the caller.
template <bool WIDE>
uint64_t cycle_run_avx2(const phase_cycle *cy, unsigned, uint64_t frames, uint64_t fill, uint64_t,
                        float *const *history, unsigned channels, uint32_t *p, uint64_t *idx, float *out) {
    switch (cy->len) {
    case 20: return cycle_blocks<WIDE, 20>(cy, frames, fill, history, channels, p, idx, out);
    case 21: return cycle_blocks<WIDE, 21>(cy, frames, fill, history, channels, p, idx, out);
    case 41: return cycle_blocks<WIDE, 41>(cy, frames, fill, history, channels, p, idx, out);
    default: return cycle_blocks<WIDE, 0>(cy, frames, fill, history, channels, p, idx, out);
    }
}

const kernel_ops kAvx2KernelOps = {
    "avx2",  frames_f32_avx, frame_f64_avx, interp_f32_sse, interp_f64_avx, cycle_f32_avx2, cycle_f64_avx2,
    cycle_run_avx2<false>, cycle_run_avx2<true>, nullptr, 8, 16, 16,
};

} // namespace

const kernel_ops *avx2_kernel_ops() {
    return simd_level_supported(simd_level::avx2) ? &kAvx2KernelOps : nullptr;
}

} // namespace vorl

#else

namespace vorl {
const kernel_ops *avx2_kernel_ops() { return nullptr; }
} // namespace vorl

#endif
