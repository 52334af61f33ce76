// The planner's choices for known rate pairs: prefilter plans, halving counts and the
// trees they produce.
#include <gtest/gtest.h>

#include "planner.h"

namespace {

using vorl::prefilter_plan;

struct PrefilterCase {
    uint32_t in_rate, out_rate;
    int quality;
    uint64_t taps, up, down, poly_len, fft_size, phase_cap;
    double beta, cutoff;
};

// Values follow from the preset table, the tuned tables and the Kaiser estimate.
const PrefilterCase kPrefilterCases[] = {
    // 48000 -> 44100 good: tuned pair, up 2, 20-tap exact trailing stage.
    {48000, 44100, 1, 541, 2, 1, 20, 4096, 0, 15.60432, 0.2296875},
    // 48000 -> 44100 high: tuned prototype row 5.
    {48000, 44100, 2, 5981, 2, 1, 20, 32768, 0, 19.078143572239966, 0.2286712491369436},
    // 96000 -> 44100 good: the trailing part of 192000 -> 44100.
    {96000, 44100, 1, 541, 1, 1, 20, 4096, 0, 15.60432, 0.2296875},
    // 96000 -> 48000 good: exact 2:1, decimating prefilter and a 1-tap stage.
    {96000, 48000, 1, 497, 1, 2, 1, 4096, 0, 15.60432, 0.25},
    // 44100 -> 48000 high: tuned prototype row 6, 21-tap trailing stage.
    {44100, 48000, 2, 5493, 2, 1, 21, 32768, 0, 19.078143572239966, 0.2488938766116393},
    // 32000 -> 96000 good: no rule; up 2 and a 21-tap stage capped at 512 phases.
    {32000, 96000, 1, 497, 2, 1, 21, 4096, 512, 15.60432, 0.25},
    // 176400 -> 44100 fast: generic factors up 2, down 2, integer ratio -> 1 tap.
    {176400, 44100, 0, 0, 2, 2, 1, 0, 0, 0, 0},
};

TEST(Planner, PrefilterPlansOfKnownPairs) {
    for (const PrefilterCase &c : kPrefilterCases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " q" << c.quality);
        const prefilter_plan p = vorl::plan_prefilter(c.in_rate, c.out_rate, c.quality, false);
        EXPECT_EQ(p.up, c.up);
        EXPECT_EQ(p.down, c.down);
        EXPECT_EQ(p.poly_len, c.poly_len);
        EXPECT_EQ(p.phase_cap, c.phase_cap);
        if (c.taps == 0) continue; // only the factors are fixed for this pair
        EXPECT_EQ(p.taps, c.taps);
        EXPECT_EQ(vorl::prefilter_fft_size(p), c.fft_size);
        EXPECT_NEAR(p.beta, c.beta, 1e-12);
        EXPECT_DOUBLE_EQ(p.cutoff, c.cutoff);
    }
}

TEST(Planner, HalvingStagePlan) {
    const prefilter_plan p = vorl::plan_halving_stage(192000, 44100, 1);
    EXPECT_EQ(p.taps, 41u);
    EXPECT_NEAR(p.beta, 16.12226, 1e-12);
    EXPECT_DOUBLE_EQ(p.cutoff, 0.25);
    EXPECT_EQ(p.min_fft, 0u);
    EXPECT_EQ(p.down, 2u);
    EXPECT_EQ(vorl::prefilter_fft_size(p), 256u);
}

TEST(Planner, HalvingCounts) {
    const struct {
        uint32_t in_rate, out_rate;
        int quality;
        uint32_t count;
    } cases[] = {
        {192000, 44100, 1, 1}, // forced by the tuned pair's mode
        {48000, 44100, 1, 0},  // tuned pair, too close for halving
        {176400, 44100, 0, 0}, // fast never forces; the cost model keeps the direct plan
        {384000, 48000, 0, 2}, // the cost model picks two halvings
        {96000, 48000, 1, 0},  // exact 2:1 pairs decimate in the prefilter
        {44100, 48000, 1, 0},  // up-sampling
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " q" << c.quality);
        EXPECT_EQ(vorl::choose_halving_count(c.in_rate, c.out_rate, c.quality,
                                             vorl::find_rate_pair_rule(c.in_rate, c.out_rate)),
                  c.count);
    }
}

TEST(Planner, OddOutputRateNeverGetsTheHalfSampleDesign) {
    // 44100 -> 40005 would get the 20-tap design by the generic rules; its half-sample start
    // is not exact for an odd output rate.
    EXPECT_EQ(vorl::plan_prefilter(44100, 40005, 1, false).poly_len, 21u);
    EXPECT_EQ(vorl::plan_prefilter(44100, 40000, 1, false).poly_len, 20u);
}

} // namespace
