// AVX2 versions of the polyphase inner loops, built with -mavx2 (and never with fused
// multiply-add: every sum keeps the scalar loops' order and rounding). Rows are summed four
// taps per 128-bit half, two channels per 256-bit vector; the phase cycle keeps eight frames in
// the eight lanes and picks each frame's samples out of a 16-sample window.
#include "polyphase_kernel_ops.h"

#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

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

const kernel_ops kAvx2KernelOps = {
    "avx2",  frames_f32_avx, frame_f64_avx, interp_f32_sse, interp_f64_avx, cycle_f32_avx2, cycle_f64_avx2,
    nullptr, nullptr,        nullptr,       8,              16,             16,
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
