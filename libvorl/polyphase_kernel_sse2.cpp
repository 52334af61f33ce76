// SSE2 versions of the polyphase inner loops (part of the base x86-64 instruction set, so
// built without extra flags). The four partial sums of a dot product are the four lanes of one
// vector (or of two 2-lane double vectors), combined in the same order as the scalar loops;
// the phase cycle keeps four frames in the four lanes. Every result is identical to the bit.
#include "polyphase_kernel_ops.h"

#if defined(__x86_64__)

#include <emmintrin.h>
#include <xmmintrin.h>

namespace vorl {

namespace {

// ---- single precision, SSE --------------------------------------------------------------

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

template <unsigned N>
void frames_sse(const pending_frame *frames, float *const *history, uint64_t len, unsigned channels) {
    for (unsigned c = 0; c < channels; ++c) channel_frames_sse<N>(frames, history[c], len, c);
}

void frames_f32_sse(const pending_frame *frames, unsigned count, float *const *history, uint64_t len,
                    unsigned channels) {
    switch (count) {
    case 1: frames_sse<1>(frames, history, len, channels); break;
    case 2: frames_sse<2>(frames, history, len, channels); break;
    case 3: frames_sse<3>(frames, history, len, channels); break;
    default: frames_sse<4>(frames, history, len, channels); break;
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

// SSE2: partial sums (s0, s1) and (s2, s3) in two vectors.
void frame_f64_sse2(const double *taps, float *const *history, uint64_t v, uint64_t len, unsigned channels,
                    float *out) {
    for (unsigned c = 0; c < channels; ++c) {
        const float *x = history[c] + v;
        __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
        uint64_t k = 0;
        for (; k + 4 <= len; k += 4) {
            const __m128 xs = _mm_loadu_ps(x + k);
            lo = _mm_add_pd(lo, _mm_mul_pd(_mm_loadu_pd(taps + k), _mm_cvtps_pd(xs)));
            hi = _mm_add_pd(hi, _mm_mul_pd(_mm_loadu_pd(taps + k + 2), _mm_cvtps_pd(_mm_movehl_ps(xs, xs))));
        }
        alignas(16) double s[4];
        _mm_store_pd(s, lo);
        _mm_store_pd(s + 2, hi);
        double y = combine4(s);
        for (; k < len; ++k) y = y + taps[k] * static_cast<double>(x[k]);
        out[c] = static_cast<float>(y);
    }
}

void interp_f64_sse2(double *dst, const double *rows, uint64_t len, const double *w, bool mirror) {
    const double *r0 = rows, *r1 = rows + len, *r2 = rows + 2 * len, *r3 = rows + 3 * len;
    const __m128d wm1 = _mm_set1_pd(w[0]), w0 = _mm_set1_pd(w[1]), w1 = _mm_set1_pd(w[2]), w2 = _mm_set1_pd(w[3]);
    uint64_t j = 0;
    for (; j + 2 <= len; j += 2) {
        const uint64_t k = mirror ? len - 2 - j : j;
        __m128d t = _mm_add_pd(_mm_mul_pd(w0, _mm_loadu_pd(r1 + k)), _mm_mul_pd(wm1, _mm_loadu_pd(r0 + k)));
        t = _mm_add_pd(t, _mm_mul_pd(w1, _mm_loadu_pd(r2 + k)));
        t = _mm_add_pd(t, _mm_mul_pd(w2, _mm_loadu_pd(r3 + k)));
        if (mirror) t = _mm_shuffle_pd(t, t, 1);
        _mm_storeu_pd(dst + j, t);
    }
    for (; j < len; ++j) {
        const uint64_t k = mirror ? len - 1 - j : j;
        dst[j] = ((w[1] * r1[k] + w[0] * r0[k]) + w[2] * r2[k]) + w[3] * r3[k];
    }
}

// ---- phase cycle ----------------------------------------------------------------------------

// Four frames side by side, lane j holding frame j: the windows of the four frames are loaded
// four taps at a time and transposed, so lane j of partial sum i collects taps 4t + i of frame j.
void cycle_f32_sse2(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                    unsigned channels, float *out) {
    const uint64_t len = cy->len, stride = cy->stride;
    const int32_t base = cy->advance[p0];
    for (unsigned f0 = 0; f0 < count; f0 += 4) {
        const unsigned nf = count - f0 < 4 ? count - f0 : 4;
        uint64_t v[4];
        for (unsigned j = 0; j < 4; ++j)
            v[j] = idx + static_cast<uint64_t>(cy->start[p0 + f0 + (j < nf ? j : 0)] - base);
        const float *taps = cy->taps + p0 + f0;
        for (unsigned c = 0; c < channels; ++c) {
            const float *x0 = history[c] + v[0], *x1 = history[c] + v[1], *x2 = history[c] + v[2],
                        *x3 = history[c] + v[3];
            __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
            uint64_t k = 0;
            for (; k + 4 <= len; k += 4) {
                __m128 r0 = _mm_loadu_ps(x0 + k), r1 = _mm_loadu_ps(x1 + k), r2 = _mm_loadu_ps(x2 + k),
                       r3 = _mm_loadu_ps(x3 + k);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(taps + k * stride), r0));
                s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(taps + (k + 1) * stride), r1));
                s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(taps + (k + 2) * stride), r2));
                s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(taps + (k + 3) * stride), r3));
            }
            __m128 y = _mm_add_ps(_mm_add_ps(_mm_add_ps(s1, s0), s2), s3);
            for (; k < len; ++k)
                y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(taps + k * stride), _mm_set_ps(x3[k], x2[k], x1[k], x0[k])));
            alignas(16) float r[4];
            _mm_store_ps(r, y);
            for (unsigned j = 0; j < nf; ++j) out[(f0 + j) * channels + c] = r[j];
        }
    }
}

// Double precision: two frames side by side, lane j holding frame j, samples widened as they
// are loaded.
void cycle_f64_sse2(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                    unsigned channels, float *out) {
    const uint64_t len = cy->len, stride = cy->stride;
    const int32_t base = cy->advance[p0];
    for (unsigned f0 = 0; f0 < count; f0 += 2) {
        const bool pair = f0 + 1 < count;
        const uint64_t v0 = idx + static_cast<uint64_t>(cy->start[p0 + f0] - base);
        const uint64_t v1 = pair ? idx + static_cast<uint64_t>(cy->start[p0 + f0 + 1] - base) : v0;
        const double *taps = cy->taps_f64 + p0 + f0;
        for (unsigned c = 0; c < channels; ++c) {
            const float *x0 = history[c] + v0, *x1 = history[c] + v1;
            auto sample = [&](uint64_t k) {
                return _mm_set_pd(static_cast<double>(x1[k]), static_cast<double>(x0[k]));
            };
            __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
            uint64_t k = 0;
            for (; k + 4 <= len; k += 4) {
                s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(taps + k * stride), sample(k)));
                s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(taps + (k + 1) * stride), sample(k + 1)));
                s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_loadu_pd(taps + (k + 2) * stride), sample(k + 2)));
                s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_loadu_pd(taps + (k + 3) * stride), sample(k + 3)));
            }
            __m128d y = _mm_add_pd(_mm_add_pd(_mm_add_pd(s1, s0), s2), s3);
            for (; k < len; ++k) y = _mm_add_pd(y, _mm_mul_pd(_mm_loadu_pd(taps + k * stride), sample(k)));
            alignas(16) double r[2];
            _mm_store_pd(r, y);
            out[f0 * channels + c] = static_cast<float>(r[0]);
            if (pair) out[(f0 + 1) * channels + c] = static_cast<float>(r[1]);
        }
    }
}

const kernel_ops kSse2KernelOps = {
    "sse2",      frames_f32_sse, frame_f64_sse2, interp_f32_sse, interp_f64_sse2, cycle_f32_sse2, cycle_f64_sse2,
    nullptr,     nullptr,        nullptr,        kCycleLanes,    0,               0,
};

} // namespace

const kernel_ops *sse2_kernel_ops() { return &kSse2KernelOps; }

} // namespace vorl

#else

namespace vorl {
const kernel_ops *sse2_kernel_ops() { return nullptr; }
} // namespace vorl

#endif
