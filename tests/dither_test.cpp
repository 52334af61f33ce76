// Output dither: generator seeds and first values, rounding to the word-length grid, the
// noise distribution of TPDF dither, the spectral effect of noise shaping, and the state
// carried across calls.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dither.h"
#include "polyphase.h"
#include "stage.h"
#include "stage_memory.h"

using namespace vorl;

namespace {

// Both steps are powers of two, so dividing a float sample by one of them in double is exact, and
// on_grid can test for a whole number without a tolerance.
constexpr float kStep16 = 3.0517578125e-05f;       // 2^-15
constexpr float kStep24 = 1.1920928955078125e-07f; // 2^-23

stage make_node(uint16_t channels, uint32_t mode, uint8_t bits) {
    stage node{};
    node.channels = channels;
    node.dither_mode = mode;
    node.dither_bits = bits;
    dither_seed(&node);
    return node;
}

// A linear congruential generator whose uint32_t arithmetic wraps on purpose, so a given seed
// yields the same samples on every run. Reading the state as int32_t and dividing by 2^31 puts
// them between -scale and scale.
std::vector<float> noise(size_t n, uint32_t seed, float scale) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 7;
    for (auto &x : v) {
        s = s * 1664525u + 1013904223u;
        x = scale * static_cast<float>(static_cast<int32_t>(s) / 2147483648.0);
    }
    return v;
}

bool on_grid(float y, float q) {
    const double scaled = static_cast<double>(y) / q;
    return scaled == std::floor(scaled);
}

} // namespace

TEST(Dither, SeedsAndFirstGeneratorStep) {
    stage node = make_node(8, 1, 16);
    EXPECT_EQ(node.dither_state[0], 123456789u);
    EXPECT_EQ(node.dither_state[1], 1111111110u);
    // Channel c starts from c * 987654321 + 123456789. For channel 7 that is 7037037036, which
    // wraps to 2742069740.
    EXPECT_EQ(node.dither_state[7], static_cast<uint32_t>(7ull * 987654321u + 123456789u)); // wraps mod 2^32
    for (float e : node.dither_error) EXPECT_EQ(e, 0.0f);
    float frame[8] = {};
    stage_dither(&node, frame, 1);
    EXPECT_EQ(node.dither_state[0], 2714967881u);
}

TEST(Dither, FirstNoiseValueOfChannelZero) {
    // The first noise value of channel 0 is 0.16947 q: a sample of (0.5 - 0.16947) q plus a
    // little rounds up to q, minus a little rounds down to 0.
    const float threshold = (0.5f - 0.16947f) * kStep16;
    const float margin = 2e-5f * kStep16;
    // With noise of 0.16947 q the two inputs come to about 0.50002 q and 0.49998 q, either side of
    // the rounding point. The margin must stay larger than the error of quoting the noise to five
    // digits.
    for (const auto &c : {std::pair{threshold + margin, kStep16}, std::pair{threshold - margin, 0.0f}}) {
        // The generator advances with use, so each case needs a freshly seeded node to meet the
        // first noise value again.
        stage node = make_node(1, 1, 16);
        float x = c.first;
        stage_dither(&node, &x, 1);
        EXPECT_EQ(x, c.second) << "input " << c.first / kStep16 << " q";
    }
}

TEST(Dither, OutputLiesOnTheWordLengthGrid) {
    const std::vector<float> in = noise(20000, 1, 0.9f);
    for (uint32_t mode : {1u, 2u})
        for (auto [bits, q] : {std::pair<uint8_t, float>{16, kStep16}, std::pair<uint8_t, float>{24, kStep24}}) {
            stage node = make_node(2, mode, bits);
            std::vector<float> out = in;
            stage_dither(&node, out.data(), out.size() / 2);
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_TRUE(on_grid(out[i], q)) << "mode " << mode << " bits " << int(bits) << " sample " << i;
                if (mode == 1) {
                    // TPDF noise moves a sample by up to one step and rounding by up to half a
                    // step more. Mode 2 is left out because it also carries earlier error into the
                    // sample.
                    ASSERT_LE(std::fabs(out[i] - in[i]), 1.5f * q) << i;
                }
            }
        }
}

TEST(Dither, SilenceWithTpdfGivesOnlyMinusZeroPlusOneStep) {
    stage node = make_node(2, 1, 16);
    std::vector<float> out(20000, 0.0f);
    stage_dither(&node, out.data(), out.size() / 2);
    int counts[3] = {0, 0, 0};
    for (float y : out) {
        ASSERT_TRUE(y == -kStep16 || y == 0.0f || y == kStep16) << y;
        // Slots 0, 1 and 2 count -q, zero and +q; a negative zero compares equal to 0 and lands in
        // the middle slot.
        ++counts[y < 0 ? 0 : y == 0 ? 1 : 2];
    }
    // Triangular noise in [-q, q] rounds to +-q with probability 1/8 each.
    EXPECT_NEAR(counts[0] / 20000.0, 0.125, 0.02);
    // An eighth of 20000 is 2500 samples. The tolerance allows 400 either way, while the random
    // spread is only about 47.
    EXPECT_NEAR(counts[2] / 20000.0, 0.125, 0.02);

    // Shaping adds part of the previous error to the fresh noise, so even silence can end up more
    // than one step from zero.
    stage shaped = make_node(1, 2, 16);
    std::vector<float> quiet(20000, 0.0f);
    stage_dither(&shaped, quiet.data(), quiet.size());
    bool beyond_one_step = false;
    for (float y : quiet) beyond_one_step |= std::fabs(y) > kStep16;
    EXPECT_TRUE(beyond_one_step);
}

TEST(Dither, ShapingMovesNoiseAwayFromLowFrequencies) {
    // Low-frequency noise power: variance of the error summed over blocks of 64 samples.
    // Shaping by 1 - 0.75 z^-1 scales the error's DC gain by 0.25, its power by 1/16.
    const size_t n = 64 * 2000;
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = 0.3f * static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    double block_power[3] = {0, 0, 0};
    for (uint32_t mode : {1u, 2u}) {
        stage node = make_node(1, mode, 16);
        std::vector<float> out = in;
        stage_dither(&node, out.data(), n);
        for (size_t b = 0; b < n; b += 64) {
            double sum = 0;
            for (size_t i = b; i < b + 64; ++i) sum += static_cast<double>(out[i]) - in[i];
            block_power[mode] += sum * sum;
        }
    }
    // The limit is looser than 1/16 because a block's two ends do not cancel: for white error the
    // sum keeps 1 + 63/16 + 0.5625 = 5.5 parts of 64, about 0.086.
    EXPECT_LT(block_power[2], 0.25 * block_power[1]);
}

namespace {

// The dither written out plainly, one sample after another: generator step, two uniform
// values, their difference scaled to the step q, optional error feedback, std::floor.
void reference_dither(uint32_t *state, float *error, unsigned channels, bool shaped, float q, float *buf,
                      uint64_t frames) {
    auto step = [](uint32_t s) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    const float k = 2.3283064365386962890625e-10f; // 2^-32
    for (uint64_t i = 0; i < frames * channels; ++i) {
        const unsigned c = static_cast<unsigned>(i % channels);
        const uint32_t s = step(state[c]);
        state[c] = s;
        const uint32_t t = step(s + 0x9E3779B9u);
        const float d = (static_cast<float>(s) * k - static_cast<float>(t) * k) * q;
        float x = buf[i];
        if (shaped) x = x - error[c] * 0.75f;
        const float y = std::floor((x + d) * (1.0f / q) + 0.5f) * q;
        error[c] = y - x;
        buf[i] = y;
    }
}

} // namespace

// Every mode, word length and channel count, with the loops of every level this processor
// has, against the plain loop, bit for bit, state and error feedback included, with call
// lengths that leave vector tails and samples that the rounding must pass through as they are
// (huge, infinite, NaN) or that sit on and near the grid's half steps, negative ones and -0
// among them.
TEST(Dither, EveryModeGivesThePlainLoopsBits) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {0.0f,  -0.0f,      1e30f,         -1e30f,          inf,          -inf,
                             nan,   0.999f,     -1.5f,         kStep16 * 0.5f, -kStep16 * 0.5f, kStep24 * 3.5f,
                             2.0f,  -0.0001f,   257.0f,        -70000.0f};
    for (simd_level level : kSimdLevels) {
        const tpdf_values_fn values = tpdf_values_for(level);
        if (!values) continue;
        for (uint32_t mode : {1u, 2u})
            for (uint8_t bits : {uint8_t{8}, uint8_t{16}, uint8_t{24}})
                for (uint16_t channels : {uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{8}}) {
                    SCOPED_TRACE(testing::Message() << simd_level_name(level) << " mode " << mode << " bits "
                                                    << int{bits} << " ch " << channels);
                    const float q = bits == 8 ? 0.0078125f : bits == 16 ? kStep16 : kStep24;
                    std::vector<float> in = noise(channels * 700u, channels + bits, 1.2f);
                    for (size_t i = 0; i < in.size(); i += 37) in[i] = special[(i / 37) % std::size(special)];
                    stage node = make_node(channels, mode, bits);
                    stage ref = make_node(channels, mode, bits);
                    std::vector<float> a = in, b = in;
                    uint64_t done = 0;
                    for (uint64_t n : {1u, 3u, 64u, 131u, 501u}) {
                        stage_dither_with(&node, a.data() + done * channels, n, values);
                        reference_dither(ref.dither_state, ref.dither_error, channels, mode == 2, q,
                                         b.data() + done * channels, n);
                        done += n;
                    }
                    ASSERT_EQ(done, 700u);
                    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
                    EXPECT_EQ(std::memcmp(node.dither_state, ref.dither_state, sizeof node.dither_state), 0);
                    EXPECT_EQ(std::memcmp(node.dither_error, ref.dither_error, channels * sizeof(float)), 0);
                }
    }
}

TEST(Dither, StateCarriesAcrossCallsAndOffLeavesSamplesAlone) {
    const std::vector<float> in = noise(3 * 999, 2, 0.5f);
    stage whole = make_node(3, 2, 24);
    stage pieces = make_node(3, 2, 24);
    std::vector<float> a = in, b = in;
    stage_dither(&whole, a.data(), 999);
    uint64_t done = 0;
    // Pieces of 1, 3, 7 and so on up to 255 frames make 502; the next would be 511 and is cut to
    // the 497 left.
    for (uint64_t n = 1; done < 999; n = n * 2 + 1) {
        const uint64_t take = std::min<uint64_t>(n, 999 - done);
        stage_dither(&pieces, b.data() + 3 * done, take);
        done += take;
    }
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);

    // Mode 0 with a word length, and a mode with word length 0, must each switch dither off and
    // leave the samples bit for bit as they were.
    for (auto [mode, bits] : {std::pair<uint32_t, uint8_t>{0, 16}, std::pair<uint32_t, uint8_t>{1, 0}}) {
        stage off = make_node(3, mode, bits);
        std::vector<float> c = in;
        stage_dither(&off, c.data(), 999);
        EXPECT_EQ(std::memcmp(c.data(), in.data(), in.size() * sizeof(float)), 0);
    }
}

TEST(Dither, PolyphaseStageDithersWhatItWrites) {
    stage *st = polyphase_stage_create(96000, 44100, 2, 1, 20, 0);
    ASSERT_NE(st, nullptr);
    st->dither_mode = 1;
    st->dither_bits = 16;
    dither_seed(st);
    const std::vector<float> in = noise(2 * 4000, 3, 0.7f);
    std::vector<float> out(2 * 2000);
    // 4000 frames at 44100/96000 come to 1837.5, hence 1838 in total. The drain appends after the
    // frames already written, at two floats per frame, and gets only the room that remains.
    uint64_t got = polyresample_process(st, in.data(), 4000, out.data(), 2000);
    got += leaf_drain(st, out.data() + 2 * got, 2000 - got);
    EXPECT_EQ(got, 1838u);
    for (uint64_t i = 0; i < 2 * got; ++i) ASSERT_TRUE(on_grid(out[i], kStep16)) << i;
    stage_free(st);
}
