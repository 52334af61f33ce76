// The polyphase filtering loop: appends input to the per-channel histories, then computes
// output frames with exact integer position arithmetic, choosing (or interpolating) a
// coefficient row for each frame. The layout of a history block is drawn in
// stage_memory.h; the coefficient table in polyphase.h.
//
// Position of the next output frame (pos, in 1/out_rate units of an input sample):
//
//   history[c]: [ s0 s1 ... s_idx ............ s_idx+len-1 ... ]
//                          ^ window start v (idx, or idx + 1 for a mirrored row)
//   idx = pos / out_rate, rem = pos % out_rate: the filter centre is rem/out_rate of a
//   sample past history index idx + (len - 1) / 2.
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dither.h"
#include "memory.h"
#include "polyphase.h"
#include "polyphase_kernel_ops.h"
#include "stage.h"
#include "stage_memory.h"

namespace vorl {

namespace {

// ---- scalar reference loops ---------------------------------------------------------------

// Four partial sums over taps 4i..4i+3, combined as ((s1 + s0) + s2) + s3, then the
// remaining taps one by one. The vector loops reproduce exactly this order.
float dot_f32(const float *c, const float *x, uint64_t len) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
        s0 = s0 + c[k] * x[k];
        s1 = s1 + c[k + 1] * x[k + 1];
        s2 = s2 + c[k + 2] * x[k + 2];
        s3 = s3 + c[k + 3] * x[k + 3];
    }
    float y = ((s1 + s0) + s2) + s3;
    for (; k < len; ++k) y = y + c[k] * x[k];
    return y;
}

double dot_f64(const double *c, const float *x, uint64_t len) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
        s0 = s0 + c[k] * static_cast<double>(x[k]);
        s1 = s1 + c[k + 1] * static_cast<double>(x[k + 1]);
        s2 = s2 + c[k + 2] * static_cast<double>(x[k + 2]);
        s3 = s3 + c[k + 3] * static_cast<double>(x[k + 3]);
    }
    double y = ((s1 + s0) + s2) + s3;
    for (; k < len; ++k) y = y + c[k] * static_cast<double>(x[k]);
    return y;
}

void frames_f32_scalar(const pending_frame *frames, unsigned count, float *const *history, uint64_t len,
                       unsigned channels) {
    for (unsigned f = 0; f < count; ++f)
        for (unsigned c = 0; c < channels; ++c) frames[f].out[c] = dot_f32(frames[f].taps, history[c] + frames[f].v, len);
}

void frame_f64_scalar(const double *taps, float *const *history, uint64_t v, uint64_t len, unsigned channels,
                      float *out) {
    for (unsigned c = 0; c < channels; ++c) out[c] = static_cast<float>(dot_f64(taps, history[c] + v, len));
}

template <typename T> void interp_scalar(T *dst, const T *rows, uint64_t len, const T *w, bool mirror) {
    const T *r0 = rows, *r1 = rows + len, *r2 = rows + 2 * len, *r3 = rows + 3 * len;
    for (uint64_t k = 0; k < len; ++k) {
        T tap = ((w[1] * r1[k] + w[0] * r0[k]) + w[2] * r2[k]) + w[3] * r3[k];
        dst[mirror ? len - 1 - k : k] = tap;
    }
}

// The cycle's tap table of each precision.
inline const float *cycle_taps(const phase_cycle *cy, float) { return cy->taps; }
inline const double *cycle_taps(const phase_cycle *cy, double) { return cy->taps_f64; }

// Frames of a phase cycle, one by one, summed exactly as dot_f32 sums a row. With T = double
// the samples are widened and each output is rounded to float once.
template <typename T>
void cycle_scalar(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                  unsigned channels, float *out) {
    const uint64_t len = cy->len, stride = cy->stride;
    const int32_t base = cy->advance[p0];
    for (unsigned f = 0; f < count; ++f) {
        const uint64_t p = p0 + f;
        const uint64_t v = idx + static_cast<uint64_t>(cy->start[p] - base);
        const T *taps = cycle_taps(cy, T{}) + p;
        for (unsigned c = 0; c < channels; ++c) {
            const float *x = history[c] + v;
            T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            uint64_t k = 0;
            for (; k + 4 <= len; k += 4) {
                s0 = s0 + taps[k * stride] * static_cast<T>(x[k]);
                s1 = s1 + taps[(k + 1) * stride] * static_cast<T>(x[k + 1]);
                s2 = s2 + taps[(k + 2) * stride] * static_cast<T>(x[k + 2]);
                s3 = s3 + taps[(k + 3) * stride] * static_cast<T>(x[k + 3]);
            }
            T y = ((s1 + s0) + s2) + s3; // fixed order: the vector loops sum the same way
            for (; k < len; ++k) y = y + taps[k * stride] * static_cast<T>(x[k]);
            out[f * channels + c] = static_cast<float>(y);
        }
    }
}

// ---- row weights ---------------------------------------------------------------------------

// Four-point Lagrange weights for position F between the second and third of four rows.
// The grouping and the division by 6 fix the bits; do not rearrange.
template <typename T> void lagrange_weights(T F, T *w) {
    const T F2 = F * F;
    const T F3 = F2 * F;
    w[0] = ((T(3) * F2 - F3) - T(2) * F) / T(6);
    w[1] = (((F3 - T(2) * F2) - F) + T(2)) * T(0.5);
    w[2] = ((F2 - F3) + T(2) * F) * T(0.5);
    w[3] = (F3 - F) / T(6);
}

// Folded form for the symmetric row at offset 0 of an odd-length filter.
float symmetric_f32(const float *c, const float *x, uint64_t len) {
    const uint64_t half = (len - 1) / 2;
    float y = c[half] * x[half];
    for (uint64_t k = 0; k < half; ++k) y = y + (x[len - 1 - k] + x[k]) * c[k];
    return y;
}

double symmetric_f64(const double *c, const float *x, uint64_t len) {
    const uint64_t half = (len - 1) / 2;
    double y = c[half] * static_cast<double>(x[half]);
    for (uint64_t k = 0; k < half; ++k)
        y = y + (static_cast<double>(x[len - 1 - k]) + static_cast<double>(x[k])) * c[k];
    return y;
}

template <typename T> void reverse_row(T *dst, const T *row, uint64_t len) {
    for (uint64_t k = 0; k < len; ++k) dst[k] = row[len - 1 - k];
}

// The taps of one frame of a single-precision stage: a table row, a reversed row, or an
// interpolated row written to `scratch`. nullptr for the symmetric row at offset 0 of an
// odd-length filter, which the caller computes in folded form.
const float *taps_f32(const stage *st, const kernel_ops &ops, uint64_t u, float F, bool mirror, float *scratch) {
    const uint64_t len = st->filter_len;
    if (len % 2 == 1 && u == 0 && F < 1e-6f) return nullptr;
    if (F < 1e-6f) {
        const float *row = st->coef_f32 + (u + 1) * len;
        if (!mirror) return row;
        if (st->coef_f32_rev) return st->coef_f32_rev + (u + 1) * len;
        reverse_row(scratch, row, len);
        return scratch;
    }
    float w[4];
    lagrange_weights(F, w);
    ops.interp_f32(scratch, st->coef_f32 + u * len, len, w, mirror);
    return scratch;
}

// The taps of one frame of a double-precision stage, as taps_f32 gives them for single
// precision (the single-precision threshold 1e-6f, widened, marks a table row).
const double *taps_f64(const stage *st, const kernel_ops &ops, uint64_t u, double F, bool mirror, double *scratch) {
    const uint64_t len = st->filter_len;
    const double tiny = static_cast<double>(1e-6f);
    if (len % 2 == 1 && u == 0 && F < tiny) return nullptr;
    if (F < tiny) {
        const double *row = st->coef_f64 + (u + 1) * len;
        if (!mirror) return row;
        if (st->coef_f64_rev) return st->coef_f64_rev + (u + 1) * len;
        reverse_row(scratch, row, len);
        return scratch;
    }
    double w[4];
    lagrange_weights(F, w);
    ops.interp_f64(scratch, st->coef_f64 + u * len, len, w, mirror);
    return scratch;
}

void interleave(float *out, float *const *history, unsigned channels, uint64_t n) {
    if (channels == 1) {
        std::memcpy(out, history[0], n * sizeof(float));
        return;
    }
    if (channels == 2) {
        const float *a = history[0], *b = history[1];
        for (uint64_t i = 0; i < n; ++i) {
            out[2 * i] = a[i];
            out[2 * i + 1] = b[i];
        }
        return;
    }
    for (uint64_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = history[c][i];
}

void deinterleave(const kernel_ops &ops, float *const *dst, const float *in, unsigned channels, uint64_t n) {
    if (channels == 1) {
        std::memcpy(dst[0], in, n * sizeof(float));
        return;
    }
    if (channels == 2 && ops.split_pair) {
        ops.split_pair(dst[0], dst[1], in, n);
        return;
    }
    if (channels == 2) {
        float *a = dst[0], *b = dst[1];
        uint64_t i = 0;
#if defined(__SSE2__)
        // Four frames at a time: L0 R0 L1 R1 | L2 R2 L3 R3 -> L0 L1 L2 L3, R0 R1 R2 R3.
        for (; i + 4 <= n; i += 4) {
            const __m128 lo = _mm_loadu_ps(in + 2 * i), hi = _mm_loadu_ps(in + 2 * i + 4);
            _mm_storeu_ps(a + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(b + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        }
#endif
        for (; i < n; ++i) {
            a[i] = in[2 * i];
            b[i] = in[2 * i + 1];
        }
        return;
    }
    for (uint64_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c) dst[c][i] = in[i * channels + c];
}

void consume_history(stage *st, uint64_t k) {
    for (unsigned c = 0; c < st->channels; ++c) st->history[c] += k;
    st->history_front += k;
    st->history_fill -= k;
}

// Appends interleaved input to the histories; false when the history cannot take it.
bool append_input(stage *st, const kernel_ops &ops, const float *in, uint64_t n) {
    float *dst[kMaxChannels];
    if (!leaf_input_reserve(st, n, dst)) return false;
    deinterleave(ops, dst, in, st->channels, n);
    leaf_input_commit(st, n);
    return true;
}

uint64_t copy_equal_rate(stage *st, float *out, uint64_t out_cap) {
    const uint64_t n = st->history_fill < out_cap ? st->history_fill : out_cap;
    interleave(out, st->history, st->channels, n);
    consume_history(st, n);
    st->total_out += n;
    stage_dither(st, out, n);
    return n;
}

// Exact phase tracking: h is the table phase of the frame, modulo m, advancing by s.
struct exact_phase {
    uint64_t m, s, h;
};

exact_phase start_exact_phase(const stage *st, uint64_t rem, uint64_t U) {
    const uint64_t g = st->phase_gcd;
    const uint64_t scale = st->half_offset ? 2 : 1;
    return {scale * st->out_rate / g, scale * U / g, scale * rem / g};
}

// The row of an output frame: row index u (row u + 1 holds offset u / phase_res), fraction F
// towards row u + 2 (in the stage's precision) and the mirror flag. Exact stages take it from
// the exact phase h (modulo m), the others from the position remainder rem.
struct row_choice {
    uint64_t u;
    float F32;
    double F64;
    bool mirror;
};

row_choice choose_row(const stage *st, uint64_t rem, const exact_phase &phase) {
    row_choice r{0, 0.0f, 0.0, false};
    const uint64_t out_rate = st->out_rate;
    if (st->exact_phases) {
        r.mirror = 2 * phase.h > phase.m;
        r.u = r.mirror ? phase.m - phase.h : phase.h;
        if (!st->half_offset) r.u *= 2; // two table steps per phase
    } else if (st->coef_f64) {
        double phi = static_cast<double>(rem) / static_cast<double>(out_rate);
        r.mirror = phi > 0.5;
        if (r.mirror) phi = 1.0 - phi;
        const double X = phi * static_cast<double>(st->phase_res);
        r.u = static_cast<uint64_t>(X);
        r.F64 = X - static_cast<double>(r.u);
    } else {
        float phi = static_cast<float>(rem) / static_cast<float>(out_rate);
        r.mirror = phi > 0.5f;
        if (r.mirror) phi = 1.0f - phi;
        const float X = phi * static_cast<float>(st->phase_res);
        r.u = static_cast<uint64_t>(X);
        r.F32 = X - static_cast<float>(r.u);
    }
    // Only the offset 1/2 itself reaches u = n: it is row n + 1, reached as the
    // interpolation point F = 1 between rows n and n + 1.
    const uint64_t n = st->phase_res / 2;
    if (r.u >= n) {
        r.u = n - 1;
        r.F64 = 1.0;
        r.F32 = 1.0f;
    }
    return r;
}

// ---- phase cycle ------------------------------------------------------------------------------

// Longest cycle worth a table, and the most memory its taps may take.
constexpr uint64_t kMaxCycle = 8192;
constexpr uint64_t kMaxCycleTapBytes = uint64_t{4} << 20;

uint64_t gcd_u64(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The remainder advances by U modulo out_rate; it visits out_rate / rem_step values, all
// congruent modulo rem_step = gcd(U, out_rate).
uint64_t rem_step_of(const stage *st) { return gcd_u64(st->in_rate % st->out_rate, st->out_rate); }

// The most frames, up to `lanes`, whose window starts lie fewer than `window` samples apart
// (0: no limit) from any position of the cycle.
unsigned frames_anywhere(const phase_cycle *cy, unsigned lanes, unsigned window) {
    unsigned n = lanes;
    if (window > 0)
        while (n > 1 && cy->span[n] >= static_cast<int32_t>(window)) --n;
    return n;
}

// Fills the cycle of a stage from its start position: position p is the p-th output frame
// from there, with the row the frame-by-frame loop would choose for it. Positions past the
// cycle's length repeat the first ones.
void fill_cycle(phase_cycle *cy, const stage *st) {
    cy->folded_count = 0;
    const uint64_t out_rate = st->out_rate, U = st->in_rate % out_rate, V = st->in_rate / out_rate;
    const uint64_t len = st->filter_len;
    uint64_t rem = st->pos % out_rate;
    exact_phase phase = st->exact_phases ? start_exact_phase(st, rem, U) : exact_phase{1, 0, 0};
    alignas(64) float row[POLYRESAMPLE_MAX_FILTER_LEN];
    alignas(64) double row_f64[POLYRESAMPLE_MAX_FILTER_LEN];
    int64_t advance = 0;
    for (uint32_t p = 0; p <= cy->stride; ++p) {
        cy->advance[p] = static_cast<int32_t>(advance);
        if (p == cy->stride) break;
        const row_choice r = choose_row(st, rem, phase);
        cy->start[p] = static_cast<int32_t>(advance + (r.mirror ? 1 : 0));
        cy->rem_at[p] = static_cast<uint32_t>(rem);
        if (p < cy->length) cy->position_of[rem / cy->rem_step] = p;
        // A folded position takes the row at offset 0; its result is replaced.
        bool folded;
        if (cy->taps) {
            const float *taps = taps_f32(st, kScalarKernelOps, r.u, r.F32, r.mirror, row);
            folded = taps == nullptr;
            if (folded) taps = st->coef_f32 + len;
            for (uint64_t k = 0; k < len; ++k) cy->taps[k * cy->stride + p] = taps[k];
            if (p < cy->length)
                for (uint64_t k = 0; k < len; ++k) cy->rows_f32[p * len + k] = taps[k];
        } else {
            const double *taps = taps_f64(st, kScalarKernelOps, r.u, r.F64, r.mirror, row_f64);
            folded = taps == nullptr;
            if (folded) taps = st->coef_f64 + len;
            for (uint64_t k = 0; k < len; ++k) cy->taps_f64[k * cy->stride + p] = taps[k];
            if (p < cy->length)
                for (uint64_t k = 0; k < len; ++k) cy->rows_f64[p * len + k] = taps[k];
        }
        if (folded && p < cy->length) cy->folded_at[cy->folded_count++] = p;
        rem += U;
        advance += static_cast<int64_t>(V);
        if (rem >= out_rate) {
            rem -= out_rate;
            ++advance;
        }
        phase.h += phase.s;
        if (phase.h >= phase.m) phase.h -= phase.m;
    }
    cy->cycle_advance = cy->advance[cy->length];
    // The frames of a cycle from p start at start[m] for m = p .. length - 1 and, one cycle on,
    // at start[m] + cycle_advance for m = 0 .. p - 1: the extremes of the suffix first, then
    // those of the prefix folded in.
    int32_t high = INT32_MIN, low = INT32_MAX;
    for (uint32_t p = cy->length; p-- > 0;) {
        high = cy->start[p] > high ? cy->start[p] : high;
        low = cy->start[p] < low ? cy->start[p] : low;
        cy->window_high[p] = high;
        cy->window_low[p] = low;
    }
    high = INT32_MIN;
    low = INT32_MAX;
    for (uint32_t p = 0; p < cy->length; ++p) {
        int32_t h = cy->window_high[p], l = cy->window_low[p];
        if (p > 0) {
            h = high + cy->cycle_advance > h ? high + cy->cycle_advance : h;
            l = low + cy->cycle_advance < l ? low + cy->cycle_advance : l;
        }
        high = cy->start[p] > high ? cy->start[p] : high;
        low = cy->start[p] < low ? cy->start[p] : low;
        cy->window_high[p] = h - cy->advance[p];
        cy->window_low[p] = l - cy->advance[p];
    }
    for (unsigned n = 1; n <= kCycleLanes; ++n) {
        int32_t widest = 0;
        for (uint32_t p = 0; p < cy->length; ++p) {
            const int32_t span = cy->start[p + n - 1] - cy->advance[p];
            if (span > widest) widest = span;
        }
        cy->span[n] = widest;
    }
    cy->span[0] = 0;
    cy->tile_span = INT32_MAX;
    if (cy->length % kCycleLanes == 0) {
        cy->tile_span = 0;
        for (uint32_t p = 0; p < cy->length; p += kCycleLanes)
            if (cy->start[p + kCycleLanes - 1] - cy->advance[p] > cy->tile_span)
                cy->tile_span = cy->start[p + kCycleLanes - 1] - cy->advance[p];
    }
    const int32_t window = static_cast<int32_t>(kPermuteWindow);
    const unsigned least = frames_anywhere(cy, kCycleLanes, kPermuteWindow);
    cy->calls_min = least;
    const bool tiled = cy->tile_span < window;
    for (uint32_t p = 0; p < cy->length; ++p) {
        unsigned n = 0;
        while (n < kCycleLanes && cy->start[p + n] - cy->advance[p] < window) ++n;
        if (n < least) n = least;
        if (tiled && n > kCycleLanes - p % kCycleLanes) n = kCycleLanes - p % kCycleLanes;
        uint32_t next = p + n;
        while (next >= cy->length) next -= cy->length;
        cy->calls[p] = {n, next, cy->advance[p + n] - cy->advance[p]};
    }
}

uint64_t cycle_length(const stage *st) { return st->out_rate / rem_step_of(st); }

// Whether the stage's cycle is short enough for a table (and its offsets fit 32 bits).
bool cycle_fits(const stage *st) {
    const uint64_t length = cycle_length(st);
    const uint64_t value_size = st->coef_f64 ? sizeof(double) : sizeof(float);
    return length <= kMaxCycle && st->in_rate / st->out_rate <= kMaxCycle &&
           st->filter_len * (length + kCycleLanes) * value_size <= kMaxCycleTapBytes;
}

constexpr uint64_t round_up_64(uint64_t bytes) { return (bytes + 63) / 64 * 64; }

// A new cycle table for the stage, or nullptr when it does not fit or memory runs out. The
// record and its arrays share one 64-byte aligned block:
//
//   [ record ][ taps ][ start ][ advance ][ rem_at ][ position_of ][ folded_at ][ rows ]
//   [ window_low ][ window_high ][ calls ]
phase_cycle *build_cycle(const stage *st) {
    if (!cycle_fits(st)) return nullptr;
    const bool wide = st->coef_f64 != nullptr;
    const uint64_t length = cycle_length(st), stride = length + kCycleLanes, len = st->filter_len;
    const uint64_t sizes[] = {
        round_up_64(sizeof(phase_cycle)),
        round_up_64(len * stride * (wide ? sizeof(double) : sizeof(float))),
        round_up_64(stride * sizeof(int32_t)),
        round_up_64((stride + 1) * sizeof(int32_t)),
        round_up_64(stride * sizeof(uint32_t)),
        round_up_64(length * sizeof(uint32_t)),
        round_up_64(length * sizeof(uint32_t)),
        round_up_64(len * length * (wide ? sizeof(double) : sizeof(float))),
        round_up_64(length * sizeof(int32_t)),
        round_up_64(length * sizeof(int32_t)),
        round_up_64(length * sizeof(cycle_call)),
    };
    uint64_t total = 0;
    for (uint64_t size : sizes) total += size;
    auto *block = static_cast<unsigned char *>(aligned_alloc64(total));
    if (!block) return nullptr;
    std::memset(block, 0, total);
    unsigned char *at = block;
    auto carve = [&](uint64_t size) {
        unsigned char *here = at;
        at += size;
        return here;
    };
    phase_cycle *cy = new (carve(sizes[0])) phase_cycle{};
    unsigned char *taps = carve(sizes[1]);
    if (wide) cy->taps_f64 = reinterpret_cast<double *>(taps);
    else cy->taps = reinterpret_cast<float *>(taps);
    cy->start = reinterpret_cast<int32_t *>(carve(sizes[2]));
    cy->advance = reinterpret_cast<int32_t *>(carve(sizes[3]));
    cy->rem_at = reinterpret_cast<uint32_t *>(carve(sizes[4]));
    cy->position_of = reinterpret_cast<uint32_t *>(carve(sizes[5]));
    cy->folded_at = reinterpret_cast<uint32_t *>(carve(sizes[6]));
    unsigned char *rows = carve(sizes[7]);
    if (wide) cy->rows_f64 = reinterpret_cast<double *>(rows);
    else cy->rows_f32 = reinterpret_cast<float *>(rows);
    cy->window_low = reinterpret_cast<int32_t *>(carve(sizes[8]));
    cy->window_high = reinterpret_cast<int32_t *>(carve(sizes[9]));
    cy->calls = reinterpret_cast<cycle_call *>(carve(sizes[10]));
    cy->length = static_cast<uint32_t>(length);
    cy->stride = static_cast<uint32_t>(stride);
    cy->len = len;
    cy->rem_step = static_cast<uint32_t>(rem_step_of(st));
    fill_cycle(cy, st);
    return cy;
}

// Frames per cycle_f32 call of a variant on this cycle: as many as its lanes and its window
// allow.
unsigned frames_per_call(const phase_cycle *cy, const kernel_ops &ops) {
    return frames_anywhere(cy, ops.cycle_lanes < kCycleLanes ? ops.cycle_lanes : kCycleLanes, ops.cycle_window);
}

// Folded sums of up to kFoldGroup windows side by side, each summed exactly as symmetric_f32
// (or symmetric_f64) sums it: the sums are independent, so their additions overlap instead of
// waiting on one another.
constexpr unsigned kFoldGroup = 8;

template <typename T>
void symmetric_group(const T *c, const float *const *x, unsigned count, uint64_t len, float *const *out) {
    const uint64_t half = (len - 1) / 2;
    // Slots past count repeat the first window; their sums are dropped.
    const float *w[kFoldGroup];
    for (unsigned j = 0; j < kFoldGroup; ++j) w[j] = x[j < count ? j : 0];
    T y[kFoldGroup];
#pragma GCC unroll 8
    for (unsigned j = 0; j < kFoldGroup; ++j) y[j] = c[half] * static_cast<T>(w[j][half]);
    for (uint64_t k = 0; k < half; ++k) {
        const T ck = c[k];
#pragma GCC unroll 8
        for (unsigned j = 0; j < kFoldGroup; ++j)
            y[j] = y[j] + (static_cast<T>(w[j][len - 1 - k]) + static_cast<T>(w[j][k])) * ck;
    }
    for (unsigned j = 0; j < count; ++j) *out[j] = static_cast<float>(y[j]);
}

// Replaces the frames at folded positions among n frames of the cycle, from position p0 at
// history index idx0, by their folded sums: the symmetric row is summed in folded form, as
// everywhere else.
void fold_frames(const stage *st, const phase_cycle *cy, uint32_t p0, uint64_t idx0, uint64_t n, float *frames) {
    const uint64_t len = st->filter_len, length = cy->length;
    const unsigned channels = st->channels;
    const bool wide = cy->taps_f64 != nullptr;
    const float *x[kFoldGroup];
    float *out[kFoldGroup];
    unsigned queued = 0;
    auto flush = [&] {
        if (wide) symmetric_group(st->coef_f64 + len, x, queued, len, out);
        else symmetric_group(st->coef_f32 + len, x, queued, len, out);
        queued = 0;
    };
    if (len == 1 && length == 1 && cy->folded_count == 1) {
        // A one-tap decimator: every frame is its tap times one sample, as the folded sum of a
        // single tap computes it.
        const uint64_t A = static_cast<uint64_t>(cy->cycle_advance);
        for (unsigned c = 0; c < channels; ++c) {
            const float *in = st->history[c] + idx0 + static_cast<uint64_t>(cy->start[0] - cy->advance[0]);
            if (wide) {
                const double tap = st->coef_f64[len];
                for (uint64_t f = 0; f < n; ++f)
                    frames[f * channels + c] = static_cast<float>(tap * static_cast<double>(in[f * A]));
            } else {
                const float tap = st->coef_f32[len];
                for (uint64_t f = 0; f < n; ++f) frames[f * channels + c] = tap * in[f * A];
            }
        }
        return;
    }
    for (uint32_t i = 0; i < cy->folded_count; ++i) {
        const uint32_t q = cy->folded_at[i];
        // The first frame at position q, and its window start.
        uint64_t f = q >= p0 ? q - p0 : q + length - p0;
        uint64_t v = idx0 + static_cast<uint64_t>(cy->start[q] - cy->advance[p0]) +
                     (q >= p0 ? 0 : static_cast<uint64_t>(cy->cycle_advance));
        for (; f < n; f += length, v += static_cast<uint64_t>(cy->cycle_advance)) {
            for (unsigned c = 0; c < channels; ++c) {
                x[queued] = st->history[c] + v;
                out[queued] = frames + f * channels + c;
                if (++queued == kFoldGroup) flush();
            }
        }
    }
    if (queued > 0) flush();
}

// The output frames of a stage with a phase cycle, from output frame l on, as far as out_cap
// and the history allow. Updates idx and rem; returns the new l.
uint64_t run_cycle(stage *st, const kernel_ops &ops, float *out, uint64_t l, uint64_t out_cap, uint64_t &idx,
                   uint64_t &rem) {
    const phase_cycle *cy = st->cycle;
    const bool wide = cy->taps_f64 != nullptr;
    const uint64_t len = st->filter_len, fill = st->history_fill;
    const unsigned channels = st->channels;
    uint32_t p = cy->position_of[rem / cy->rem_step];
    const unsigned per_call = frames_per_call(cy, ops);
    const unsigned scalar_per_call = kCycleLanes;
    const auto run = wide ? ops.cycle_run_f64 : ops.cycle_run_f32;
    // Samples readable from each history pointer: up to the end of its block.
    const uint64_t readable = st->history_capacity - st->history_front;
    if (cy->length == 1 && cy->folded_count == 1) {
        // A decimator by a whole factor with a symmetric row: every frame is a folded sum, so
        // the folded sums write them all at once and no other loop computes them first.
        const uint64_t step = static_cast<uint64_t>(cy->cycle_advance);
        const uint64_t reach = static_cast<uint64_t>(cy->start[0] - cy->advance[0]) + len;
        uint64_t n = idx + reach <= fill ? (fill - idx - reach) / step + 1 : 0;
        if (n > out_cap - l) n = out_cap - l;
        fold_frames(st, cy, 0, idx, n, out + l * channels);
        idx += n * step;
        rem = cy->rem_at[0];
        return l + n;
    }
    while (l < out_cap) {
        const uint32_t p0 = p;
        const uint64_t idx0 = idx;
        uint64_t n = 0;
        float *frames = out + l * channels;
        if (run) n = run(cy, per_call, out_cap - l, fill, readable, st->history, channels, &p, &idx, frames);
        if (n == 0) {
            // A single call: a short one at the end of the output or the history, or the
            // scalar loop where the vector loops would read past the history's block.
            const bool near_end = ops.cycle_reach > 0 && idx + len - 1 + ops.cycle_reach > readable;
            const kernel_ops &use = near_end ? kScalarKernelOps : ops;
            const uint64_t most = near_end ? scalar_per_call : per_call;
            n = out_cap - l < most ? out_cap - l : most;
            const int32_t base = cy->advance[p];
            while (n > 0 && idx + static_cast<uint64_t>(cy->start[p + n - 1] - base) + len > fill) --n;
            if (n == 0) break;
            (wide ? use.cycle_f64 : use.cycle_f32)(cy, p, static_cast<unsigned>(n), st->history, idx, channels,
                                                   frames);
            idx += static_cast<uint64_t>(cy->advance[p + n] - base);
            p += static_cast<uint32_t>(n);
            while (p >= cy->length) p -= cy->length; // cycles may be shorter than a call
        }
        if (cy->folded_count > 0) fold_frames(st, cy, p0, idx0, n, frames);
        l += n;
    }
    rem = cy->rem_at[p];
    return l;
}

// ---- variants ---------------------------------------------------------------------------------

const kernel_ops *variant_from_environment() {
    const kernel_ops *chosen = &kScalarKernelOps;
    for (simd_level level : kSimdLevels) {
        if (level > simd_level_wanted()) break;
        if (const kernel_ops *ops = kernel_ops_for(level)) chosen = ops;
    }
    return chosen;
}

const kernel_ops &ops_of(const stage *st) { return st->kernel ? *st->kernel : *default_kernel_ops(); }

} // namespace

const kernel_ops kScalarKernelOps = {
    "scalar",            frames_f32_scalar,    frame_f64_scalar, interp_scalar<float>, interp_scalar<double>,
    cycle_scalar<float>, cycle_scalar<double>, nullptr,          nullptr,              nullptr,
    kCycleLanes,         0,                    0,
};

const kernel_ops *kernel_ops_for(kernel_variant variant) {
    switch (variant) {
    case kernel_variant::scalar: return &kScalarKernelOps;
    case kernel_variant::sse2: return sse2_kernel_ops();
    case kernel_variant::avx2: return avx2_kernel_ops();
    case kernel_variant::avx512: return avx512_kernel_ops();
    }
    return nullptr;
}

const kernel_ops *default_kernel_ops() {
    static const kernel_ops *const chosen = variant_from_environment();
    return chosen;
}

bool polyphase_use_kernel(stage *st, kernel_variant variant) {
    const kernel_ops *ops = kernel_ops_for(variant);
    if (!ops || !st) return false;
    st->kernel = ops;
    return true;
}

bool polyphase_prepare_kernel(stage *st) {
    st->kernel = default_kernel_ops();
    st->cycle = nullptr;
    if (st->in_rate == st->out_rate || !(st->coef_f32 || st->coef_f64)) return true;
    st->cycle = build_cycle(st);
    // A cycle too long for a table is no failure: the stage then runs frame by frame.
    return st->cycle != nullptr || !cycle_fits(st);
}

void phase_cycle_free(phase_cycle *cy) { aligned_free64(cy); }

void polyresample_output_f64(const stage *st, uint64_t v, uint64_t u, double F, bool mirror, float *frame) {
    const kernel_ops &ops = ops_of(st);
    const uint64_t len = st->filter_len;
    const unsigned channels = st->channels;
    alignas(64) double scratch[POLYRESAMPLE_MAX_FILTER_LEN];
    const double *taps = taps_f64(st, ops, u, F, mirror, scratch);
    if (!taps) {
        const double *row = st->coef_f64 + len;
        for (unsigned c = 0; c < channels; ++c)
            frame[c] = static_cast<float>(symmetric_f64(row, st->history[c] + v, len));
        return;
    }
    ops.frame_f64(taps, st->history, v, len, channels, frame);
}

uint64_t polyresample_process(stage *st, const float *in, uint64_t in_frames, float *out, uint64_t out_cap) {
    if (!st || !out) return 0;
    const uint64_t filter_len = st->filter_len;
    // The builder never makes longer rows; the scratch rows below have this size.
    if (filter_len > POLYRESAMPLE_MAX_FILTER_LEN) {
        st->error = VORL_ERR_INVALID;
        return 0;
    }

    const kernel_ops &ops = ops_of(st);
    if (in && in_frames > 0 && !append_input(st, ops, in, in_frames)) return 0;
    out_cap = stage_output_limit(st, out_cap);
    if (st->in_rate == st->out_rate) return copy_equal_rate(st, out, out_cap);

    const unsigned channels = st->channels;
    const uint64_t out_rate = st->out_rate;
    const uint64_t V = st->in_rate / out_rate;
    const uint64_t U = st->in_rate % out_rate;
    const bool exact = st->exact_phases != 0;
    const bool wide = st->coef_f64 != nullptr;
    uint64_t idx = st->pos / out_rate;
    uint64_t rem = st->pos % out_rate;
    exact_phase phase = exact ? start_exact_phase(st, rem, U) : exact_phase{1, 0, 0};

    // Single-precision frames wait in a batch (each with its own scratch row) and are
    // computed together; frames of double-precision stages are computed one by one.
    alignas(64) float scratch[kFrameBatch][POLYRESAMPLE_MAX_FILTER_LEN];
    pending_frame batch[kFrameBatch];
    unsigned pending = 0;

    uint64_t l = 0;
    if (st->cycle) l = run_cycle(st, ops, out, l, out_cap, idx, rem);
    else while (l < out_cap) {
        const row_choice r = choose_row(st, rem, phase);
        const bool mirror = r.mirror;
        const uint64_t u = r.u;
        const uint64_t v = mirror ? idx + 1 : idx;
        if (v + filter_len > st->history_fill) break; // more input needed

        float *frame = out + l * channels;
        if (wide) {
            polyresample_output_f64(st, v, u, r.F64, mirror, frame);
        } else if (const float *taps = taps_f32(st, ops, u, r.F32, mirror, scratch[pending])) {
            batch[pending++] = {taps, v, frame};
            if (pending == kFrameBatch) {
                ops.frames_f32(batch, pending, st->history, filter_len, channels);
                pending = 0;
            }
        } else {
            const float *row = st->coef_f32 + filter_len;
            for (unsigned c = 0; c < channels; ++c) frame[c] = symmetric_f32(row, st->history[c] + v, filter_len);
        }

        ++l;
        rem += U;
        if (rem >= out_rate) {
            rem -= out_rate;
            idx += V + 1;
        } else {
            idx += V;
        }
        if (exact) {
            phase.h += phase.s;
            if (phase.h >= phase.m) phase.h -= phase.m;
        }
    }

    if (pending > 0) ops.frames_f32(batch, pending, st->history, filter_len, channels);

    st->total_out += l;
    st->pos = idx * out_rate + rem;
    // Drop consumed samples by moving the pointers, once at least half a filter has been
    // consumed or too little history would be left for a filter.
    const uint64_t k = idx < st->history_fill ? idx : st->history_fill;
    if (k > 0 && (k >= filter_len / 2 || st->history_fill - k < filter_len)) {
        consume_history(st, k);
        st->pos -= k * out_rate;
    }
    stage_dither(st, out, l);
    return l;
}

} // namespace vorl
