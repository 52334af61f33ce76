// Vector versions of the polyphase inner loops for x86-64: SSE for single precision (part of
// the base instruction set), AVX where the processor has it. The four partial sums of a dot
// product are the four lanes of one vector (or of two 2-lane double vectors), combined in
// the same order as the scalar loops, so every result is identical to the bit.
#include "polyphase_kernel_ops.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace vorl {

namespace {

#define VORL_AVX __attribute__((target("avx")))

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

// N frames of two channels: channel c in the low half of each 8-lane accumulator, c + 1 in
// the high half, the frame's four taps in both halves.
template <unsigned N>
VORL_AVX void channel_pair_frames_avx(const pending_frame *frames, const float *x0, const float *x1, uint64_t len,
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
VORL_AVX void frames_avx(const pending_frame *frames, float *const *history, uint64_t len, unsigned channels) {
    unsigned c = 0;
    for (; c + 2 <= channels; c += 2) channel_pair_frames_avx<N>(frames, history[c], history[c + 1], len, c);
    if (c < channels) channel_frames_sse<N>(frames, history[c], len, c);
}

VORL_AVX void frames_f32_avx(const pending_frame *frames, unsigned count, float *const *history, uint64_t len,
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

// AVX: the four partial sums in one 4-lane vector.
VORL_AVX void frame_f64_avx(const double *taps, float *const *history, uint64_t v, uint64_t len, unsigned channels,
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

VORL_AVX void interp_f64_avx(double *dst, const double *rows, uint64_t len, const double *w, bool mirror) {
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

const kernel_ops kSseKernelOps = {frames_f32_sse, frame_f64_sse2, interp_f32_sse, interp_f64_sse2};
const kernel_ops kAvxKernelOps = {frames_f32_avx, frame_f64_avx, interp_f32_sse, interp_f64_avx};

} // namespace

const kernel_ops *simd_kernel_ops() {
    __builtin_cpu_init(); // may run before static constructors
    return __builtin_cpu_supports("avx") ? &kAvxKernelOps : &kSseKernelOps;
}

} // namespace vorl

#else

namespace vorl {
const kernel_ops *simd_kernel_ops() { return nullptr; }
} // namespace vorl

#endif
