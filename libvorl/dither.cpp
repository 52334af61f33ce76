// TPDF and noise-shaped dither. All arithmetic is single precision in a fixed order, so a
// stream's dithered output is reproducible bit for bit.
#include "dither.h"

#include <cmath>

namespace vorl {

namespace {

// Seeds: channel c starts at c * kSeedStep + kSeedBase, so channels get different, fixed
// noise and every stream of one configuration dithers identically. Pinned by
// StreamDither.FirstNoiseValueOfChannelZero and the dithered rows of the reproducibility lock.
constexpr uint32_t kSeedStep = 987654321u;
constexpr uint32_t kSeedBase = 123456789u;
// Offset of the second value of a step: the two uniform values of one triangular sample come
// from one generator state without a second generator. Pinned as the seeds.
constexpr uint32_t kGoldenRatio32 = 0x9E3779B9u;
constexpr float kTwoToMinus32 = 2.3283064365386962890625e-10f; // 2^-32: a state as a fraction of 1
// Weight of the first-order error feedback of shaped dither: between plain TPDF (0) and full
// first-order shaping (1), it moves part of the requantisation noise towards high
// frequencies. Pinned by
// StreamDither.ShapedNoiseLeansToHighFrequencies and the shaped rows of the lock.
constexpr float kShapingWeight = 0.75f;
// One step of the output word: 2^-7 for 8 bits, 2^-15 for 16 bits, 2^-23 for 24 bits.
constexpr float kStep8 = 0.0078125f;
constexpr float kStep16 = 3.0517578125e-05f;
constexpr float kStep24 = 1.1920928955078125e-07f;

uint32_t xorshift32(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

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

void stage_dither(stage *node, float *buf, uint64_t frames) {
    const unsigned channels = node->channels;
    if (node->dither_mode == 0 || node->dither_bits == 0 || channels == 0 || frames == 0) return;
    const bool shaped = node->dither_mode == VORL_DITHER_SHAPED;
    const float q = node->dither_bits == 8 ? kStep8 : node->dither_bits == 16 ? kStep16 : kStep24;
    const float inv_q = 1.0f / q; // a power of two: exact

    const uint64_t samples = frames * channels;
    unsigned c = 0;
    for (uint64_t i = 0; i < samples; ++i) {
        const uint32_t s = xorshift32(node->dither_state[c]);
        node->dither_state[c] = s;
        const uint32_t t = xorshift32(s + kGoldenRatio32);
        // Difference of two uniform values: triangular noise in [-q, q].
        const float d = (static_cast<float>(s) * kTwoToMinus32 - static_cast<float>(t) * kTwoToMinus32) * q;

        float x = buf[i];
        if (shaped) x = x - node->dither_error[c] * kShapingWeight;
        const float n = std::floor((x + d) * inv_q + 0.5f);
        const float y = n * q;
        node->dither_error[c] = y - x;
        buf[i] = y;
        if (++c == channels) c = 0;
    }
}

} // namespace vorl
