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
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dither.h"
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

// ---- variant choice -------------------------------------------------------------------------

const kernel_ops *initial_kernel_ops() {
    const char *no_simd = std::getenv("VORL_NO_SIMD");
    if (no_simd && std::strcmp(no_simd, "1") == 0) return &kScalarKernelOps;
    const kernel_ops *simd = simd_kernel_ops();
    return simd ? simd : &kScalarKernelOps;
}

std::atomic<const kernel_ops *> &kernel_ops_slot() {
    static std::atomic<const kernel_ops *> slot{initial_kernel_ops()};
    return slot;
}

const kernel_ops &active_ops() { return *kernel_ops_slot().load(std::memory_order_relaxed); }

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

void deinterleave(float *const *dst, const float *in, unsigned channels, uint64_t n) {
    if (channels == 1) {
        std::memcpy(dst[0], in, n * sizeof(float));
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
bool append_input(stage *st, const float *in, uint64_t n) {
    float *dst[kMaxChannels];
    if (!leaf_input_reserve(st, n, dst)) return false;
    deinterleave(dst, in, st->channels, n);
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

} // namespace

const kernel_ops kScalarKernelOps = {
    frames_f32_scalar,
    frame_f64_scalar,
    interp_scalar<float>,
    interp_scalar<double>,
};

kernel_variant polyresample_kernel_variant() {
    return kernel_ops_slot().load(std::memory_order_relaxed) == &kScalarKernelOps ? kernel_variant::scalar
                                                                                : kernel_variant::simd;
}

bool polyresample_select_kernel(kernel_variant variant) {
    const kernel_ops *ops = variant == kernel_variant::scalar ? &kScalarKernelOps : simd_kernel_ops();
    if (!ops) return false;
    kernel_ops_slot().store(ops, std::memory_order_relaxed);
    return true;
}

void polyresample_output_f64(const stage *st, uint64_t v, uint64_t u, double F, bool mirror, float *frame) {
    const kernel_ops &ops = active_ops();
    const uint64_t len = st->filter_len;
    const unsigned channels = st->channels;
    // The single-precision threshold 1e-6f, widened.
    const double tiny = static_cast<double>(1e-6f);
    if (len % 2 == 1 && u == 0 && F < tiny) {
        const double *row = st->coef_f64 + len;
        for (unsigned c = 0; c < channels; ++c)
            frame[c] = static_cast<float>(symmetric_f64(row, st->history[c] + v, len));
        return;
    }
    alignas(64) double scratch[POLYRESAMPLE_MAX_FILTER_LEN];
    const double *taps;
    if (F < tiny) {
        taps = st->coef_f64 + (u + 1) * len;
        if (mirror) {
            if (st->coef_f64_rev) {
                taps = st->coef_f64_rev + (u + 1) * len;
            } else {
                reverse_row(scratch, taps, len);
                taps = scratch;
            }
        }
    } else {
        double w[4];
        lagrange_weights(F, w);
        ops.interp_f64(scratch, st->coef_f64 + u * len, len, w, mirror);
        taps = scratch;
    }
    ops.frame_f64(taps, st->history, v, len, channels, frame);
}

uint64_t polyresample_process(stage *st, const float *in, uint64_t in_frames, float *out, uint64_t out_cap) {
    if (!st || !out) return 0;
    const uint64_t filter_len = st->filter_len;
    assert(filter_len <= POLYRESAMPLE_MAX_FILTER_LEN);

    if (in && in_frames > 0 && !append_input(st, in, in_frames)) return 0;
    out_cap = stage_output_limit(st, out_cap);
    if (st->in_rate == st->out_rate) return copy_equal_rate(st, out, out_cap);

    const kernel_ops &ops = active_ops();
    const unsigned channels = st->channels;
    const uint64_t out_rate = st->out_rate;
    const uint64_t V = st->in_rate / out_rate;
    const uint64_t U = st->in_rate % out_rate;
    const uint64_t n = st->phase_res / 2;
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
    while (l < out_cap) {
        // Row u + 1 holds offset u / phase_res; F is the fraction towards row u + 2.
        bool mirror;
        uint64_t u;
        double F64 = 0.0;
        float F32 = 0.0f;
        if (exact) {
            mirror = 2 * phase.h > phase.m;
            u = mirror ? phase.m - phase.h : phase.h;
            if (!st->half_offset) u *= 2; // two table steps per phase
        } else if (wide) {
            double phi = static_cast<double>(rem) / static_cast<double>(out_rate);
            mirror = phi > 0.5;
            if (mirror) phi = 1.0 - phi;
            const double X = phi * static_cast<double>(st->phase_res);
            u = static_cast<uint64_t>(X);
            F64 = X - static_cast<double>(u);
        } else {
            float phi = static_cast<float>(rem) / static_cast<float>(out_rate);
            mirror = phi > 0.5f;
            if (mirror) phi = 1.0f - phi;
            const float X = phi * static_cast<float>(st->phase_res);
            u = static_cast<uint64_t>(X);
            F32 = X - static_cast<float>(u);
        }
        // Only the offset 1/2 itself reaches u = n: it is row n + 1, reached as the
        // interpolation point F = 1 between rows n and n + 1.
        if (u >= n) {
            u = n - 1;
            F64 = 1.0;
            F32 = 1.0f;
        }
        const uint64_t v = mirror ? idx + 1 : idx;
        if (v + filter_len > st->history_fill) break; // more input needed

        float *frame = out + l * channels;
        if (wide) {
            polyresample_output_f64(st, v, u, F64, mirror, frame);
        } else if (const float *taps = taps_f32(st, ops, u, F32, mirror, scratch[pending])) {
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
