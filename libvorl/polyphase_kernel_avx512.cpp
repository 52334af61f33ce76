// AVX-512 version of the phase cycle loop, built with -mavx512f (no fused multiply-add is ever
// written, and contraction is off: every sum keeps the scalar loops' order and rounding). The
// row loops of this variant are the AVX2 ones. Sixteen frames sit in the sixteen lanes; tap k
// of frame f is sample d[f] + k of a 32-sample window, picked by a two-source permute.
#include "polyphase_kernel_ops.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include <immintrin.h>

namespace vorl {

namespace {

// Samples of four taps come from one 32-sample window (two vectors loaded once), picked with
// the indices d, d + 1, d + 2, d + 3: the frames of a call start at most 28 samples apart.
template <unsigned CH>
void cycle_channels_avx512(const phase_cycle *cy, uint32_t p0, const float *const *x, __m512i d, __m512 *y) {
    const uint64_t len = cy->len, stride = cy->stride;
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
            const __m512 t = _mm512_loadu_ps(taps + (k + i) * stride);
#pragma GCC unroll 2
            for (unsigned c = 0; c < CH; ++c)
                s[c][i] = _mm512_add_ps(s[c][i], _mm512_mul_ps(t, _mm512_permutex2var_ps(lo[c], dk[i], hi[c])));
        }
    }
    for (unsigned c = 0; c < CH; ++c)
        y[c] = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s[c][1], s[c][0]), s[c][2]), s[c][3]);
    for (; k < len; ++k) {
        const __m512 t = _mm512_loadu_ps(taps + k * stride);
        for (unsigned c = 0; c < CH; ++c)
            y[c] = _mm512_add_ps(
                y[c], _mm512_mul_ps(t, _mm512_permutex2var_ps(_mm512_loadu_ps(x[c] + k), d, _mm512_loadu_ps(x[c] + k + 16))));
    }
}

// Lanes of the first n frames of an interleaved channel pair (two values a frame).
__mmask16 pair_mask(unsigned n) {
    return n >= 8 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (2 * n)) - 1);
}

void cycle_f32_avx512(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                      unsigned channels, float *out) {
    const __m512i d = _mm512_sub_epi32(_mm512_loadu_si512(cy->start + p0), _mm512_set1_epi32(cy->advance[p0]));
    if (channels == 2) {
        const float *x[2] = {history[0] + idx, history[1] + idx};
        __m512 y[2];
        cycle_channels_avx512<2>(cy, p0, x, d, y);
        // Interleave the two channels: frames 0-7 from lanes 0-7, frames 8-15 from lanes 8-15.
        const __m512i first = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
        const __m512i second = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
        _mm512_mask_storeu_ps(out, pair_mask(count), _mm512_permutex2var_ps(y[0], first, y[1]));
        if (count > 8) _mm512_mask_storeu_ps(out + 16, pair_mask(count - 8), _mm512_permutex2var_ps(y[0], second, y[1]));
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

} // namespace

const kernel_ops *avx512_kernel_ops() {
    if (!simd_level_supported(simd_level::avx512)) return nullptr;
    const kernel_ops *rows = avx2_kernel_ops();
    if (!rows) return nullptr;
    static const kernel_ops ops = {
        "avx512",       rows->frames_f32, rows->frame_f64, rows->interp_f32, rows->interp_f64,
        cycle_f32_avx512, 16,             29,               32,
    };
    return &ops;
}

} // namespace vorl

#else

namespace vorl {
const kernel_ops *avx512_kernel_ops() { return nullptr; }
} // namespace vorl

#endif
