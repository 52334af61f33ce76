// AVX-512 version of the phase cycle loop, built with -mavx512f (no fused multiply-add is ever
// written, and contraction is off: every sum keeps the scalar loops' order and rounding). The
// row loops of this variant are the AVX2 ones. Sixteen frames sit in the sixteen lanes; tap k
// of frame f is sample d[f] + k of a 32-sample window, picked by a two-source permute.
#include "polyphase_kernel_ops.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include <immintrin.h>

#include <cstring>

#include "transpose8.h"

// GCC 12's AVX-512 intrinsics fill the unused operand of their masked builtins with a
// deliberately undefined vector, which -Wmaybe-uninitialized reports where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vorl {

namespace {

// A loaded vector kept in a register: left alone, the compiler folds the load of a tap vector
// into the multiply of every channel that uses it, and the loads, which mostly straddle two
// cache lines, then limit the loop.
template <typename V> [[gnu::always_inline]] inline V in_register(V v) {
    __asm__("" : "+v"(v));
    return v;
}

// Samples of four taps come from one 32-sample window (two vectors loaded once), picked with
// the indices d, d + 1, d + 2, d + 3: the frames of a call start at most 28 samples apart.
// LEN is the tap count when known at compile time (the loops then unroll completely), else 0.
template <unsigned CH, unsigned LEN = 0>
[[gnu::always_inline]] inline void cycle_channels_avx512(const phase_cycle *cy, uint32_t p0, const float *const *x,
                                                        __m512i d, __m512 *y) {
    const uint64_t len = LEN ? LEN : cy->len, stride = cy->stride;
    const float *taps = cy->taps + p0;
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i dk[4] = {d, _mm512_add_epi32(d, one), _mm512_add_epi32(d, _mm512_add_epi32(one, one)),
                           _mm512_add_epi32(d, _mm512_set1_epi32(3))};
    __m512 s[CH][4];
    for (unsigned c = 0; c < CH; ++c)
        for (unsigned i = 0; i < 4; ++i) s[c][i] = _mm512_setzero_ps();
    uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
        __m512 lo[CH], hi[CH];
        for (unsigned c = 0; c < CH; ++c) {
            lo[c] = _mm512_loadu_ps(x[c] + k);
            hi[c] = _mm512_loadu_ps(x[c] + k + 16);
        }
#pragma GCC unroll 4
        for (unsigned i = 0; i < 4; ++i) {
            const __m512 t = in_register(_mm512_loadu_ps(taps + (k + i) * stride));
#pragma GCC unroll 2
            for (unsigned c = 0; c < CH; ++c)
                s[c][i] = _mm512_add_ps(s[c][i], _mm512_mul_ps(t, _mm512_permutex2var_ps(lo[c], dk[i], hi[c])));
        }
    }
    for (unsigned c = 0; c < CH; ++c)
        y[c] = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s[c][1], s[c][0]), s[c][2]), s[c][3]);
    for (; k < len; ++k) {
        const __m512 t = in_register(_mm512_loadu_ps(taps + k * stride));
        for (unsigned c = 0; c < CH; ++c)
            y[c] = _mm512_add_ps(
                y[c], _mm512_mul_ps(t, _mm512_permutex2var_ps(_mm512_loadu_ps(x[c] + k), d, _mm512_loadu_ps(x[c] + k + 16))));
    }
}

// Double precision: the sixteen picked samples widened into two vectors of eight, frames 0-7
// and 8-15, each with its own four partial sums.
template <unsigned CH, unsigned LEN = 0>
[[gnu::always_inline]] inline void cycle_channels_f64_avx512(const phase_cycle *cy, uint32_t p0, const float *const *x,
                                                            __m512i d, __m512d *y) {
    const uint64_t len = LEN ? LEN : cy->len, stride = cy->stride;
    const double *taps = cy->taps_f64 + p0;
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i dk[4] = {d, _mm512_add_epi32(d, one), _mm512_add_epi32(d, _mm512_add_epi32(one, one)),
                           _mm512_add_epi32(d, _mm512_set1_epi32(3))};
    auto widen_lo = [](__m512 v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); };
    auto widen_hi = [](__m512 v) {
        return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    };
    __m512d s[CH][2][4];
    for (unsigned c = 0; c < CH; ++c)
        for (unsigned h = 0; h < 2; ++h)
            for (unsigned i = 0; i < 4; ++i) s[c][h][i] = _mm512_setzero_pd();
    uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
        __m512 lo[CH], hi[CH];
        for (unsigned c = 0; c < CH; ++c) {
            lo[c] = _mm512_loadu_ps(x[c] + k);
            hi[c] = _mm512_loadu_ps(x[c] + k + 16);
        }
#pragma GCC unroll 4
        for (unsigned i = 0; i < 4; ++i) {
            const __m512d t0 = in_register(_mm512_loadu_pd(taps + (k + i) * stride));
            const __m512d t1 = in_register(_mm512_loadu_pd(taps + (k + i) * stride + 8));
#pragma GCC unroll 2
            for (unsigned c = 0; c < CH; ++c) {
                const __m512 xv = _mm512_permutex2var_ps(lo[c], dk[i], hi[c]);
                s[c][0][i] = _mm512_add_pd(s[c][0][i], _mm512_mul_pd(t0, widen_lo(xv)));
                s[c][1][i] = _mm512_add_pd(s[c][1][i], _mm512_mul_pd(t1, widen_hi(xv)));
            }
        }
    }
    for (unsigned c = 0; c < CH; ++c)
        for (unsigned h = 0; h < 2; ++h)
            y[2 * c + h] =
                _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(s[c][h][1], s[c][h][0]), s[c][h][2]), s[c][h][3]);
    for (; k < len; ++k) {
        const __m512d t0 = in_register(_mm512_loadu_pd(taps + k * stride));
        const __m512d t1 = in_register(_mm512_loadu_pd(taps + k * stride + 8));
        for (unsigned c = 0; c < CH; ++c) {
            const __m512 xv = _mm512_permutex2var_ps(_mm512_loadu_ps(x[c] + k), d, _mm512_loadu_ps(x[c] + k + 16));
            y[2 * c] = _mm512_add_pd(y[2 * c], _mm512_mul_pd(t0, widen_lo(xv)));
            y[2 * c + 1] = _mm512_add_pd(y[2 * c + 1], _mm512_mul_pd(t1, widen_hi(xv)));
        }
    }
}

void cycle_f64_avx512(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                      unsigned channels, float *out) {
    const __m512i d = _mm512_sub_epi32(_mm512_loadu_si512(cy->start + p0), _mm512_set1_epi32(cy->advance[p0]));
    alignas(64) float r[2][16];
    unsigned c = 0;
    for (; c + 2 <= channels; c += 2) {
        const float *x[2] = {history[c] + idx, history[c + 1] + idx};
        __m512d y[4];
        cycle_channels_f64_avx512<2>(cy, p0, x, d, y);
        _mm256_store_ps(r[0], _mm512_cvtpd_ps(y[0]));
        _mm256_store_ps(r[0] + 8, _mm512_cvtpd_ps(y[1]));
        _mm256_store_ps(r[1], _mm512_cvtpd_ps(y[2]));
        _mm256_store_ps(r[1] + 8, _mm512_cvtpd_ps(y[3]));
        for (unsigned f = 0; f < count; ++f) {
            out[f * channels + c] = r[0][f];
            out[f * channels + c + 1] = r[1][f];
        }
    }
    if (c < channels) {
        const float *x[1] = {history[c] + idx};
        __m512d y[2];
        cycle_channels_f64_avx512<1>(cy, p0, x, d, y);
        _mm256_store_ps(r[0], _mm512_cvtpd_ps(y[0]));
        _mm256_store_ps(r[0] + 8, _mm512_cvtpd_ps(y[1]));
        for (unsigned f = 0; f < count; ++f) out[f * channels + c] = r[0][f];
    }
}

// Lanes of the first n frames of an interleaved channel pair (two values a frame).
__mmask16 pair_mask(unsigned n) {
    return n >= 8 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (2 * n)) - 1);
}

// Stores the first n frames of a channel pair's sums a and b interleaved: frames 0-7 from
// lanes 0-7, frames 8-15 from lanes 8-15.
inline void store_pair(float *out, __m512 a, __m512 b, unsigned n) {
    const __m512i first = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i second = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
    _mm512_mask_storeu_ps(out, pair_mask(n), _mm512_permutex2var_ps(a, first, b));
    if (n > 8) _mm512_mask_storeu_ps(out + 16, pair_mask(n - 8), _mm512_permutex2var_ps(a, second, b));
}

void cycle_f32_avx512(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                      unsigned channels, float *out) {
    const __m512i d = _mm512_sub_epi32(_mm512_loadu_si512(cy->start + p0), _mm512_set1_epi32(cy->advance[p0]));
    if (channels == 2) {
        const float *x[2] = {history[0] + idx, history[1] + idx};
        __m512 y[2];
        cycle_channels_avx512<2>(cy, p0, x, d, y);
        store_pair(out, y[0], y[1], count);
        return;
    }
    alignas(64) float r[16];
    for (unsigned c = 0; c < channels; ++c) {
        const float *x[1] = {history[c] + idx};
        __m512 y[1];
        cycle_channels_avx512<1>(cy, p0, x, d, y);
        _mm512_store_ps(r, y[0]);
        for (unsigned f = 0; f < count; ++f) out[f * channels + c] = r[f];
    }
}

// Samples the loads of a call reach past the last tap of its first frame, and the bound on how
// far apart the frames of a call may start (each picks four taps from a 32-sample window).
constexpr unsigned kReach = 32;
constexpr unsigned kWindow = kPermuteWindow;

// Two vectors of eight doubles rounded to float, side by side in one vector.
inline __m512 narrow_pair(__m512d lo, __m512d hi) {
    const __m512d low = _mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)));
    return _mm512_castpd_ps(_mm512_insertf64x4(low, _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
}

// ---- phase-major blocks of a double-precision cycle ----
//
// Eight whole cycles side by side: lane j of every vector belongs to cycle j of the block.
// Frame q of cycle j reads x[idx + j * A + off(q) + k] (A: the samples one cycle moves on), so
// with the block's samples laid out in rows, row r holding x[idx + j * A + r] of the eight
// cycles widened to double, tap k of frame q is one aligned load of row off(q) + k for all
// eight cycles, times one broadcast tap. Each sample is widened once instead of once per tap
// that reads it, and no permute picks samples. The sums are the scalar loop's, tap by tap in
// its order.
constexpr unsigned kBlockCycles = 8;
constexpr uint64_t kBlockRows = 384;       // rows of a channel pair, on the stack (24 KiB)
constexpr uint64_t kBlockMaxLength = 1024; // longest cycle run in blocks

// Rows [0, rows) of a block from the eight cycles' samples src[j], widened to double.
void block_rows(double *rows_out, const float *const *src, uint64_t rows) {
    uint64_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        __m256 v[8];
        for (unsigned j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(src[j] + r);
        transpose8(v);
        for (unsigned i = 0; i < 8; ++i) _mm512_store_pd(rows_out + (r + i) * 8, _mm512_cvtps_pd(v[i]));
    }
    for (; r < rows; ++r)
        for (unsigned j = 0; j < 8; ++j) rows_out[r * 8 + j] = static_cast<double>(src[j][r]);
}

// One frame position of a channel pair's blocks: the same taps on rows k of xa and of xb,
// each tap broadcast once for both.
template <unsigned LEN>
[[gnu::always_inline]] inline void block_frame_pair(const double *taps, const double *xa, const double *xb,
                                                    uint64_t len_any, __m512d *ya, __m512d *yb) {
    const uint64_t len = LEN ? LEN : len_any;
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    __m512d t0 = s0, t1 = s0, t2 = s0, t3 = s0;
    auto step = [&](__m512d &s, __m512d &t, uint64_t k) {
        const __m512d c = _mm512_set1_pd(taps[k]);
        s = _mm512_add_pd(s, _mm512_mul_pd(c, _mm512_load_pd(xa + k * 8)));
        t = _mm512_add_pd(t, _mm512_mul_pd(c, _mm512_load_pd(xb + k * 8)));
    };
    uint64_t k = 0;
#pragma GCC unroll 16
    for (; k + 4 <= len; k += 4) {
        step(s0, t0, k);
        step(s1, t1, k + 1);
        step(s2, t2, k + 2);
        step(s3, t3, k + 3);
    }
    __m512d y = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(s1, s0), s2), s3);
    __m512d z = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(t1, t0), t2), t3);
#pragma GCC unroll 4
    for (; k < len; ++k) step(y, z, k);
    *ya = y;
    *yb = z;
}

// The eight lanes of a and b as pairs: (a[j], b[j]) to o + j * step.
[[gnu::always_inline]] inline void store_lane_pairs(float *o, uint64_t step, __m256 a, __m256 b) {
    const __m256 lo = _mm256_unpacklo_ps(a, b), hi = _mm256_unpackhi_ps(a, b); // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m128 l0 = _mm256_castps256_ps128(lo), l1 = _mm256_extractf128_ps(lo, 1);
    const __m128 h0 = _mm256_castps256_ps128(hi), h1 = _mm256_extractf128_ps(hi, 1);
    _mm_storel_pi(reinterpret_cast<__m64 *>(o), l0);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(o + step), l0);
    _mm_storel_pi(reinterpret_cast<__m64 *>(o + 2 * step), h0);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(o + 3 * step), h0);
    _mm_storel_pi(reinterpret_cast<__m64 *>(o + 4 * step), l1);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(o + 5 * step), l1);
    _mm_storel_pi(reinterpret_cast<__m64 *>(o + 6 * step), h1);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(o + 7 * step), h1);
}

template <unsigned LEN>
[[gnu::always_inline]] inline __m512d block_frame(const double *taps, const double *x, uint64_t len_any) {
    const uint64_t len = LEN ? LEN : len_any;
    auto term = [&](uint64_t k) { return _mm512_mul_pd(_mm512_set1_pd(taps[k]), _mm512_load_pd(x + k * 8)); };
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    uint64_t k = 0;
#pragma GCC unroll 16
    for (; k + 4 <= len; k += 4) {
        s0 = _mm512_add_pd(s0, term(k));
        s1 = _mm512_add_pd(s1, term(k + 1));
        s2 = _mm512_add_pd(s2, term(k + 2));
        s3 = _mm512_add_pd(s3, term(k + 3));
    }
    __m512d y = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(s1, s0), s2), s3);
#pragma GCC unroll 4
    for (; k < len; ++k) y = _mm512_add_pd(y, term(k));
    return y;
}

// The eight lanes of v to o[0], o[step], ... o[7 * step].
[[gnu::always_inline]] inline void store_lanes(float *o, uint64_t step, __m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    auto put = [](float *at, int bits) { std::memcpy(at, &bits, sizeof bits); };
    _mm_store_ss(o, lo);
    put(o + step, _mm_extract_ps(lo, 1));
    put(o + 2 * step, _mm_extract_ps(lo, 2));
    put(o + 3 * step, _mm_extract_ps(lo, 3));
    _mm_store_ss(o + 4 * step, hi);
    put(o + 5 * step, _mm_extract_ps(hi, 1));
    put(o + 6 * step, _mm_extract_ps(hi, 2));
    put(o + 7 * step, _mm_extract_ps(hi, 3));
}

// Whole blocks of kBlockCycles cycles from position p at history index *pidx, while `frames`
// holds a block and the block's samples lie before history index `fill`. Returns the frames
// written (a multiple of a block); *pidx moves past them, the position stays p. Channels go
// in pairs (each tap broadcast once for both), the positions of a cycle in runs whose rows fit
// the block's row buffer.
template <unsigned LEN>
uint64_t cycle_blocks_f64(const phase_cycle *cy, uint64_t frames, uint64_t fill, float *const *history,
                          unsigned channels, uint32_t p, uint64_t *pidx, float *out) {
    constexpr uint64_t kPairRows = kBlockRows / 2;
    const uint64_t length = cy->length, len = LEN ? LEN : cy->len;
    const uint64_t block = kBlockCycles * length;
    if (length > kBlockMaxLength || frames < block || len > kPairRows) return 0;
    const uint64_t A = static_cast<uint64_t>(cy->cycle_advance);
    const int32_t base = cy->advance[p];
    // Window start of frame q (from position p) relative to the block's first frame.
    auto offset = [&](uint64_t q) {
        const uint64_t pos = p + q;
        return static_cast<uint64_t>(pos < length ? cy->start[pos] - base : cy->start[pos - length] + cy->cycle_advance - base);
    };
    const uint64_t reach = static_cast<uint64_t>(cy->window_high[p]) + len;

    alignas(64) double x[kBlockRows * 8];
    double *const xb = x + kPairRows * 8;
    const double *taps = cy->rows_f64;
    const uint64_t step = length * channels;
    uint64_t idx = *pidx, done = 0;
    while (frames - done >= block && idx + (kBlockCycles - 1) * A + reach <= fill) {
        for (unsigned c = 0; c < channels; c += 2) {
            const bool pair = c + 1 < channels;
            float *o = out + done * channels + c;
            for (uint64_t q0 = 0; q0 < length;) {
                // Positions q0 .. q1 - 1 read rows first .. last - 1.
                uint64_t first = offset(q0), last = first + len, q1 = q0 + 1;
                for (; q1 < length; ++q1) {
                    const uint64_t f = offset(q1) < first ? offset(q1) : first;
                    const uint64_t l = offset(q1) + len > last ? offset(q1) + len : last;
                    if (l - f > kPairRows) break;
                    first = f;
                    last = l;
                }
                const float *src[2][kBlockCycles];
                for (unsigned j = 0; j < kBlockCycles; ++j) {
                    src[0][j] = history[c] + idx + j * A + first;
                    src[1][j] = pair ? history[c + 1] + idx + j * A + first : nullptr;
                }
                block_rows(x, src[0], last - first);
                if (pair) block_rows(xb, src[1], last - first);
                for (uint64_t q = q0; q < q1; ++q) {
                    const uint64_t pos = p + q < length ? p + q : p + q - length;
                    const uint64_t at = (offset(q) - first) * 8;
                    if (pair) {
                        __m512d va, vb;
                        block_frame_pair<LEN>(taps + pos * len, x + at, xb + at, len, &va, &vb);
                        store_lane_pairs(o + q * channels, step, _mm512_cvtpd_ps(va), _mm512_cvtpd_ps(vb));
                    } else {
                        store_lanes(o + q * channels, step, _mm512_cvtpd_ps(block_frame<LEN>(taps + pos * len, x + at, len)));
                    }
                }
                q0 = q1;
            }
        }
        idx += kBlockCycles * A;
        done += block;
    }
    *pidx = idx;
    return done;
}

// Whole calls one after the other. CH 2 and 1 keep the stereo and mono sums inline; CH 0 is
// any channel count, by the call loops above.
template <unsigned CH, bool WIDE, unsigned LEN>
uint64_t cycle_run_avx512(const phase_cycle *cy, unsigned per_call, uint64_t frames, uint64_t fill,
                          uint64_t readable, float *const *history, unsigned channels, uint32_t *pp,
                          uint64_t *pidx, float *out) {
    const uint64_t len = LEN ? LEN : cy->len;
    const uint32_t length = cy->length;
    const bool tiled = cy->tile_span < static_cast<int32_t>(kWindow);
    uint32_t p = *pp;
    uint64_t idx = *pidx, done = 0;
    if constexpr (WIDE) {
        done = cycle_blocks_f64<LEN>(cy, frames, fill, history, channels, p, &idx, out);
        out += done * channels;
    }
    // A call from idx loads up to history index idx + len - 1 + kReach and sums up to
    // idx + w + len, w being its last frame's window start (relative to idx). Every frame of a
    // call starts fewer than kWindow samples after idx, so the run checks the sums against
    // w = kWindow - 1: the check then waits on nothing the call's frame count decides, and a
    // run that stops a little early leaves its last frames to the caller's single calls.
    const uint64_t load_need = len - 1 + kReach;
    if (readable < load_need || fill < len) {
        *pidx = idx;
        *pp = p;
        return done;
    }
    const uint64_t last_load = readable - load_need, last_sum = fill - len;
    const int32_t *const start = cy->start, *const advance = cy->advance;
    // The calls of one or two channels take as many frames as their windows allow: the
    // cycle's table holds each position's call as this loop chooses it, so the next position
    // is read, not worked out from the last call's window starts. Other channel counts, and
    // calls longer than the frames left, take per_call frames.
    const cycle_call *const calls = CH != 0 && per_call == cy->calls_min ? cy->calls : nullptr;
    uint64_t left = frames - done;
    for (;;) {
        unsigned n = per_call;
        uint32_t next = 0;
        int32_t step = 0;
        if (calls && calls[p].frames <= left) {
            n = calls[p].frames;
            next = calls[p].next;
            step = calls[p].step;
        } else {
            // When calls of sixteen frames tile the cycle, a run's first call stops at the next
            // multiple of sixteen positions: every later call then loads its tap vectors from
            // whole cache lines (a load that straddles two lines costs about twice as much).
            if (tiled && n > kCycleLanes - p % kCycleLanes) n = kCycleLanes - p % kCycleLanes;
            if (n > left) break;
            next = p + n;
            while (next >= length) next -= length;
            step = advance[p + n] - advance[p];
        }
        if (idx > last_load || idx + (kWindow - 1) > last_sum) break;
        if constexpr (CH == 0) {
            (WIDE ? cycle_f64_avx512 : cycle_f32_avx512)(cy, p, n, history, idx, channels, out);
        } else {
            // Window starts of the frames from p, relative to the first.
            const __m512i d = _mm512_sub_epi32(_mm512_loadu_si512(start + p), _mm512_set1_epi32(advance[p]));
            const float *x[CH];
            for (unsigned c = 0; c < CH; ++c) x[c] = history[c] + idx;
            __m512 r[CH];
            if constexpr (WIDE) {
                __m512d y[2 * CH];
                cycle_channels_f64_avx512<CH, LEN>(cy, p, x, d, y);
                for (unsigned c = 0; c < CH; ++c) r[c] = narrow_pair(y[2 * c], y[2 * c + 1]);
            } else {
                cycle_channels_avx512<CH, LEN>(cy, p, x, d, r);
            }
            if constexpr (CH == 2) store_pair(out, r[0], r[1], n);
            else _mm512_mask_storeu_ps(out, static_cast<__mmask16>((1u << n) - 1), r[0]);
        }
        idx += static_cast<uint64_t>(static_cast<int64_t>(step));
        p = next;
        out += n * channels;
        left -= n;
    }
    done = frames - left;
    *pp = p;
    *pidx = idx;
    return done;
}

// The run of one channel count, with the tap counts of the short stages unrolled.
template <unsigned CH, bool WIDE>
uint64_t cycle_run_len_avx512(const phase_cycle *cy, unsigned per_call, uint64_t frames, uint64_t fill,
                              uint64_t readable, float *const *history, uint32_t *p, uint64_t *idx, float *out) {
    switch (cy->len) {
    case 20: return cycle_run_avx512<CH, WIDE, 20>(cy, per_call, frames, fill, readable, history, CH, p, idx, out);
    case 21: return cycle_run_avx512<CH, WIDE, 21>(cy, per_call, frames, fill, readable, history, CH, p, idx, out);
    case 41: return cycle_run_avx512<CH, WIDE, 41>(cy, per_call, frames, fill, readable, history, CH, p, idx, out);
    default: return cycle_run_avx512<CH, WIDE, 0>(cy, per_call, frames, fill, readable, history, CH, p, idx, out);
    }
}

template <bool WIDE>
uint64_t cycle_run_any_avx512(const phase_cycle *cy, unsigned per_call, uint64_t frames, uint64_t fill,
                              uint64_t readable, float *const *history, unsigned channels, uint32_t *p,
                              uint64_t *idx, float *out) {
    switch (channels) {
    case 1: return cycle_run_len_avx512<1, WIDE>(cy, per_call, frames, fill, readable, history, p, idx, out);
    case 2: return cycle_run_len_avx512<2, WIDE>(cy, per_call, frames, fill, readable, history, p, idx, out);
    default: return cycle_run_avx512<0, WIDE, 0>(cy, per_call, frames, fill, readable, history, channels, p, idx, out);
    }
}

// Sixteen stereo frames at a time: L0 R0 ... L15 R15 -> L0 ... L15, R0 ... R15.
void split_pair_avx512(float *a, float *b, const float *in, uint64_t n) {
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 lo = _mm512_loadu_ps(in + 2 * i), hi = _mm512_loadu_ps(in + 2 * i + 16);
        _mm512_storeu_ps(a + i, _mm512_permutex2var_ps(lo, even, hi));
        _mm512_storeu_ps(b + i, _mm512_permutex2var_ps(lo, odd, hi));
    }
    for (; i < n; ++i) {
        a[i] = in[2 * i];
        b[i] = in[2 * i + 1];
    }
}

} // namespace

const kernel_ops *avx512_kernel_ops() {
    if (!simd_level_supported(simd_level::avx512)) return nullptr;
    const kernel_ops *rows = avx2_kernel_ops();
    if (!rows) return nullptr;
    static const kernel_ops ops = {
        "avx512",          rows->frames_f32, rows->frame_f64, rows->interp_f32, rows->interp_f64,
        cycle_f32_avx512,  cycle_f64_avx512, cycle_run_any_avx512<false>,      cycle_run_any_avx512<true>,
        split_pair_avx512, 16,               kWindow,         kReach,
    };
    return &ops;
}

} // namespace vorl

#else

namespace vorl {
const kernel_ops *avx512_kernel_ops() { return nullptr; }
} // namespace vorl

#endif
