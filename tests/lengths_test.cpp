// Exact output length through the public interface over many rate pairs: a drained stream
// gives ceil(N * out_rate / in_rate) frames for N input frames, driven the way the program
// drives streams (max_block 2048, 2048-frame blocks, every pending frame collected after each
// block, 8192-frame output buffers), and no call ever fails.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/stream_runner.h"
#include "vorl/vorl.h"

namespace {

const uint32_t kCommonRates[] = {7350,  8000,  11025, 16000,  22050,  32000,  44100,
                                 48000, 88200, 96000, 176400, 192000, 352800, 384000};
const uint32_t kOddRates[] = {7351, 12345, 44056, 383999};
// Rates the odd ones are paired with besides each other.
const uint32_t kOddPartners[] = {8000, 44100, 48000, 192000};
const uint64_t kFrameCounts[] = {0, 1, 2, 4095, 100003};
constexpr uint64_t kLongest = 100003;

struct length_case {
    uint32_t in_rate, out_rate, quality, channels;
};

// Noise long enough for the longest input of the widest frame.
const std::vector<float> &source_signal() {
    static const std::vector<float> signal = noise_signal(kLongest * VORL_MAX_CHANNELS, 31);
    return signal;
}

// One plan per case, one stream per frame count opened on it.
void check_lengths(const length_case &c) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " quality " << c.quality << ", "
                                    << c.channels << " channels");
    const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, c.quality, 0, 0, 2048);
    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    for (uint64_t frames : kFrameCounts) {
        const std::vector<float> in(source_signal().begin(),
                                    source_signal().begin() + static_cast<long>(frames * c.channels));
        vorl_stream *stream = nullptr;
        ASSERT_EQ(vorl_stream_open(plan, &stream), VORL_OK);
        const stream_run run = run_stream(stream, in, c.channels, {.block = 2048, .cap = 8192, .finish_cap = 8192});
        vorl_stream_destroy(&stream);
        EXPECT_EQ(run.status, VORL_OK) << frames << " frames";
        EXPECT_EQ(run.out.size() / c.channels, expected_frames(frames, c.in_rate, c.out_rate)) << frames << " frames";
    }
    vorl_plan_release(&plan);
}

} // namespace

TEST(ExactLength, EveryPairOfCommonRatesAtGoodQualityInStereo) {
    for (uint32_t in_rate : kCommonRates)
        for (uint32_t out_rate : kCommonRates) check_lengths({in_rate, out_rate, VORL_QUALITY_GOOD, 2});
}

TEST(ExactLength, OddRatesWithEachOtherAndWithCommonRates) {
    std::vector<length_case> cases;
    for (uint32_t a : kOddRates) {
        for (uint32_t b : kOddRates) cases.push_back({a, b, 0, 0});
        for (uint32_t b : kOddPartners) {
            cases.push_back({a, b, 0, 0});
            cases.push_back({b, a, 0, 0});
        }
    }
    // Every quality and channel count comes round in turn.
    const uint32_t channel_counts[] = {1, 2, 3, 8};
    for (size_t i = 0; i < cases.size(); ++i) {
        cases[i].quality = static_cast<uint32_t>(i % 3);
        cases[i].channels = channel_counts[i % 4];
        check_lengths(cases[i]);
    }
}

TEST(ExactLength, SampledPairsAtFastHighAndBestQualityWithOneThreeAndEightChannels) {
    // Tuned pairs, exact 2:1 pairs, the widest ratios both ways, halving cascades and
    // generic plans.
    const uint32_t pairs[][2] = {
        {48000, 44100},  {44100, 48000}, {192000, 44100}, {192000, 48000}, {96000, 48000},
        {44100, 32000},  {48000, 32000}, {32000, 48000},  {88200, 96000},  {44100, 96000},
        {384000, 7350},  {7350, 384000}, {352800, 8000},  {176400, 44100}, {384000, 48000},
        {22050, 16000},  {11025, 88200}, {96000, 22050},  {8000, 11025},   {192000, 7350},
    };
    const uint32_t channel_counts[] = {1, 3, 8};
    size_t index = 0;
    for (uint32_t quality : {VORL_QUALITY_FAST, VORL_QUALITY_HIGH, VORL_QUALITY_BEST})
        for (const auto &pair : pairs) {
            const uint32_t channels = channel_counts[index++ % 3];
            check_lengths({pair[0], pair[1], static_cast<uint32_t>(quality), channels});
        }
}
