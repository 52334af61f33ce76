// TPDF and noise-shaped dither. All arithmetic is single precision in a fixed order, so a
// stream's dithered output is reproducible bit for bit.
#include "dither.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dither_vector.h"

namespace vorl {

namespace {

// Seeds: channel c starts at c * kSeedStep + kSeedBase, so channels get different, fixed
// noise and every stream of one configuration dithers identically. Pinned by
// StreamDither.FirstNoiseValueOfChannelZero and the dithered rows of the reproducibility lock.
constexpr uint32_t kSeedStep = 987654321u;
constexpr uint32_t kSeedBase = 123456789u;
// Weight of the first-order error feedback of shaped dither: between plain TPDF (0) and full
// first-order shaping (1), it moves part of the requantisation noise towards high
// frequencies. Pinned by
// StreamDither.ShapedNoiseLeansToHighFrequencies and the shaped rows of the lock.
constexpr float kShapingWeight = 0.75f;
// One step of the output word: 2^-7 for 8 bits, 2^-15 for 16 bits, 2^-23 for 24 bits.
constexpr float kStep8 = 0.0078125f;
constexpr float kStep16 = 3.0517578125e-05f;
constexpr float kStep24 = 1.1920928955078125e-07f;

constexpr uint32_t xorshift32(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The generator's step taken four times, by bytes: the step is linear over GF(2), so the
// fourth state after s is the XOR of the fourth states after each byte of s alone. Four
// independent table reads and three XORs take fewer cycles than four steps in a row, and the
// generator's chain only waits on them.
struct four_steps {
    uint32_t of_byte[4][256];
};
constexpr four_steps make_four_steps() {
    four_steps t{};
    for (unsigned b = 0; b < 4; ++b)
        for (uint32_t v = 0; v < 256; ++v)
            t.of_byte[b][v] = xorshift32(xorshift32(xorshift32(xorshift32(v << (8 * b)))));
    return t;
}
constexpr four_steps kFourSteps = make_four_steps();
inline uint32_t xorshift32_four(uint32_t s) {
    return (kFourSteps.of_byte[0][s & 255] ^ kFourSteps.of_byte[1][(s >> 8) & 255]) ^
           (kFourSteps.of_byte[2][(s >> 16) & 255] ^ kFourSteps.of_byte[3][s >> 24]);
}
static_assert(xorshift32(xorshift32(xorshift32(xorshift32(0x12345678u)))) ==
              ((kFourSteps.of_byte[0][0x78] ^ kFourSteps.of_byte[1][0x56]) ^
               (kFourSteps.of_byte[2][0x34] ^ kFourSteps.of_byte[3][0x12])));

// A linear map of 32-bit words over GF(2): column j is the image of bit j.
struct bit_matrix {
    uint32_t column[32];
};

uint32_t apply(const bit_matrix &m, uint32_t s) {
    uint32_t r = 0;
    for (unsigned j = 0; j < 32; ++j)
        if ((s >> j) & 1u) r ^= m.column[j];
    return r;
}

// a after b.
bit_matrix compose(const bit_matrix &a, const bit_matrix &b) {
    bit_matrix r;
    for (unsigned j = 0; j < 32; ++j) r.column[j] = apply(a, b.column[j]);
    return r;
}

// The generator's step to the power n.
bit_matrix xorshift32_power(uint64_t n) {
    bit_matrix step, result;
    for (unsigned j = 0; j < 32; ++j) {
        step.column[j] = xorshift32(1u << j);
        result.column[j] = 1u << j;
    }
    for (; n > 0; n >>= 1) {
        if (n & 1) result = compose(step, result);
        step = compose(step, step);
    }
    return result;
}

} // namespace

void dither_advance(stage *node, uint64_t frames) {
    if (frames == 0) return;
    const bit_matrix jump = xorshift32_power(frames);
    for (unsigned c = 0; c < node->channels && c < kMaxChannels; ++c)
        node->dither_state[c] = apply(jump, node->dither_state[c]);
}

void dither_seed(stage *node) {
    for (unsigned c = 0; c < node->channels && c < kMaxChannels; ++c) {
        node->dither_state[c] = c * kSeedStep + kSeedBase; // wraps modulo 2^32
        node->dither_error[c] = 0.0f;
    }
}

namespace {

// One dithered sample: the noise of generator states s and t (two uniform values, their
// difference triangular in [-q, q]) added to x, then x rounded to the grid of step q.
inline float dither_sample(float x, uint32_t s, uint32_t t, float q, float inv_q) {
    const float d = (static_cast<float>(s) * kTwoToMinus32 - static_cast<float>(t) * kTwoToMinus32) * q;
    return std::floor((x + d) * inv_q + 0.5f) * q;
}

#if defined(__SSE2__)
// Four lanes for the shared vector loop.
struct sse2_lanes {
    typedef float F __attribute__((vector_size(16)));
    typedef int32_t I __attribute__((vector_size(16)));
    typedef uint32_t U __attribute__((vector_size(16)));
    static constexpr uint64_t W = 4;
    static I truncate(F v) { return reinterpret_cast<I>(_mm_cvttps_epi32(reinterpret_cast<__m128>(v))); }
};

// The arithmetic of plain TPDF four samples at a time.
void tpdf_values_sse2(float *x, const uint32_t *s, uint64_t n, float q, float inv_q) {
    tpdf_vector<sse2_lanes>::values(x, s, n, q, inv_q);
}
#endif

// Plain TPDF over `samples` interleaved samples: the generator steps of a piece first (one
// chain per channel, the only serial part), then the second generator value and the
// arithmetic by the level's loops. CH is the channel count when fixed at compile time (the
// states then stay in registers), else 0.
template <unsigned CH>
void dither_tpdf(uint32_t *state, unsigned channels_any, float *buf, uint64_t samples, float q, float inv_q,
                 tpdf_values_fn values) {
    const unsigned channels = CH ? CH : channels_any;
    constexpr uint64_t kPiece = 256;
    uint32_t s[kPiece];
    uint32_t st[kMaxChannels];
    for (unsigned c = 0; c < channels; ++c) st[c] = state[c];
    // Pieces of whole frames.
    const uint64_t piece = kPiece / channels * channels;
    for (uint64_t i0 = 0; i0 < samples; i0 += piece) {
        const uint64_t n = samples - i0 < piece ? samples - i0 : piece;
        const uint64_t frames = n / channels;
        // Each channel's chain four steps at a time: the fourth state from the tables, on
        // which the chain waits, and the three before it from the state before them.
#pragma GCC unroll 2
        for (unsigned c = 0; c < channels; ++c) {
            uint32_t a = st[c];
            uint64_t f = 0;
            for (; f + 4 <= frames; f += 4) {
                const uint32_t s1 = xorshift32(a), s2 = xorshift32(s1), s3 = xorshift32(s2);
                const uint32_t s4 = xorshift32_four(a);
                s[f * channels + c] = s1;
                s[(f + 1) * channels + c] = s2;
                s[(f + 2) * channels + c] = s3;
                s[(f + 3) * channels + c] = s4;
                a = s4;
            }
            for (; f < frames; ++f) {
                a = xorshift32(a);
                s[f * channels + c] = a;
            }
            st[c] = a;
        }
        values(buf + i0, s, n, q, inv_q);
    }
    for (unsigned c = 0; c < channels; ++c) state[c] = st[c];
}

} // namespace

void tpdf_values_plain(float *x, const uint32_t *s, uint64_t n, float q, float inv_q) {
    for (uint64_t j = 0; j < n; ++j) x[j] = dither_sample(x[j], s[j], xorshift32(s[j] + kGoldenRatio32), q, inv_q);
}

tpdf_values_fn tpdf_values_for(simd_level level) {
    switch (level) {
    case simd_level::scalar: return tpdf_values_plain;
#if defined(__SSE2__)
    case simd_level::sse2: return tpdf_values_sse2;
#else
    case simd_level::sse2: return nullptr;
#endif
    case simd_level::avx2:
    case simd_level::avx512: return tpdf_values_avx2();
    }
    return nullptr;
}

namespace {

// The loops of the widest level at or below the wanted one, chosen once.
tpdf_values_fn chosen_values() {
    tpdf_values_fn chosen = tpdf_values_plain;
    for (simd_level level : kSimdLevels) {
        if (level > simd_level_wanted()) break;
        if (const tpdf_values_fn f = tpdf_values_for(level)) chosen = f;
    }
    return chosen;
}

} // namespace

void stage_dither(stage *node, float *buf, uint64_t frames) {
    static const tpdf_values_fn values = chosen_values();
    stage_dither_with(node, buf, frames, values);
}

void stage_dither_with(stage *node, float *buf, uint64_t frames, tpdf_values_fn values) {
    const unsigned channels = node->channels;
    if (node->dither_mode == 0 || node->dither_bits == 0 || channels == 0 || frames == 0) return;
    const bool shaped = node->dither_mode == VORL_DITHER_SHAPED;
    const float q = node->dither_bits == 8 ? kStep8 : node->dither_bits == 16 ? kStep16 : kStep24;
    const float inv_q = 1.0f / q; // a power of two: exact
    const uint64_t samples = frames * channels;

    if (!shaped) {
        // The error of each channel's last sample is kept as the shaped loop keeps it.
        float last[kMaxChannels];
        float *tail = buf + samples - channels;
        for (unsigned c = 0; c < channels; ++c) last[c] = tail[c];
        switch (channels) {
        case 1: dither_tpdf<1>(node->dither_state, channels, buf, samples, q, inv_q, values); break;
        case 2: dither_tpdf<2>(node->dither_state, channels, buf, samples, q, inv_q, values); break;
        default: dither_tpdf<0>(node->dither_state, channels, buf, samples, q, inv_q, values); break;
        }
        for (unsigned c = 0; c < channels; ++c) node->dither_error[c] = tail[c] - last[c];
        return;
    }

    // Shaped: each sample feeds its rounding error into the next one of its channel.
    uint32_t state[kMaxChannels];
    float error[kMaxChannels];
    for (unsigned c = 0; c < channels; ++c) {
        state[c] = node->dither_state[c];
        error[c] = node->dither_error[c];
    }
    unsigned c = 0;
    for (uint64_t i = 0; i < samples; ++i) {
        const uint32_t s = xorshift32(state[c]);
        state[c] = s;
        const float x = buf[i] - error[c] * kShapingWeight;
        const float y = dither_sample(x, s, xorshift32(s + kGoldenRatio32), q, inv_q);
        error[c] = y - x;
        buf[i] = y;
        if (++c == channels) c = 0;
    }
    for (unsigned k = 0; k < channels; ++k) {
        node->dither_state[k] = state[k];
        node->dither_error[k] = error[k];
    }
}

} // namespace vorl
