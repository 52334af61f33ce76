// The best preset's filter design: the mean droop of a short stage's rows, the correction
// filter that undoes it, and the refusals of the tree builder.
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "best_design.h"
#include "memory.h"
#include "planner.h"
#include "polyphase.h"
#include "stage.h"
#include "support/stage_ptr.h"

namespace {

using vorl_test::stage_ptr;

// |sum_k row[k] exp(-2 pi i f k)| of table row j, computed in long double.
double row_magnitude(const vorl::stage *st, uint64_t j, double f) {
    std::complex<long double> sum = 0;
    for (uint64_t k = 0; k < st->filter_len; ++k) {
        const long double angle = -2 * std::numbers::pi_v<long double> * (long double)f * (long double)k;
        sum += (long double)st->coef_f64[j * st->filter_len + k] * std::polar(1.0L, angle);
    }
    return double(std::abs(sum));
}

// The correction at f cycles per grid sample, from its 2 * half + 1 taps.
double correction_at(const std::vector<double> &taps, double f) {
    std::complex<long double> sum = 0;
    for (size_t k = 0; k < taps.size(); ++k)
        sum += (long double)taps[k] *
               std::polar(1.0L, -2 * std::numbers::pi_v<long double> * (long double)f * (long double)k);
    return double(std::abs(sum));
}

// The short stages the best road puts behind its prefilter, with the prefilter's grid rate
// and the lower rate of the conversion.
struct trailing_case {
    uint32_t stage_in, stage_out;
    uint64_t taps;
    double grid_rate, lower;
};
const trailing_case kTrailingStages[] = {
    {88200, 48000, 21, 88200, 44100},  // prototype rows
    {96000, 44100, 20, 96000, 44100},  // half-sample rows
    {88200, 96000, 41, 88200, 44100},  // windowed rows, normalised
    {16000, 44100, 41, 16000, 8000},   // the same after a low input rate
    {24000, 11025, 21, 24000, 11025},  // windowed 21-tap rows
    {88200, 40005, 21, 88200, 40005},  // odd output rate
};

TEST(BestDesign, MeanGainIsTheRowsCommonDroop) {
    for (const trailing_case &c : kTrailingStages) {
        SCOPED_TRACE(testing::Message() << c.stage_in << " -> " << c.stage_out << ", " << c.taps << " taps");
        stage_ptr st(vorl::polyphase_stage_create(c.stage_in, c.stage_out, 1, VORL_QUALITY_BEST, c.taps, 0));
        ASSERT_TRUE(st);
        ASSERT_NE(st->coef_f64, nullptr);
        const uint64_t rows = st->phase_res / 2 + 1;
        for (double fraction : {0.0, 0.2, 0.43, 0.45}) {
            const double f = fraction * c.lower / c.stage_in;
            const double mean = vorl::polyphase_mean_gain(st.get(), f);
            double lowest = 2, highest = 0;
            for (uint64_t j = 1; j <= rows; ++j) {
                const double m = row_magnitude(st.get(), j, f);
                lowest = std::min(lowest, m);
                highest = std::max(highest, m);
            }
            // Every row is within 1e-8 of the mean: the droop is common to all of them.
            EXPECT_LE(highest - mean, 1e-8) << fraction;
            EXPECT_LE(mean - lowest, 1e-8) << fraction;
        }
        EXPECT_NEAR(vorl::polyphase_mean_gain(st.get(), 0), 1.0, 1e-9);
    }
    stage_ptr one_tap(vorl::polyphase_stage_create(48000, 48000, 1, VORL_QUALITY_BEST, 1, 0));
    ASSERT_TRUE(one_tap);
    EXPECT_EQ(vorl::polyphase_mean_gain(one_tap.get(), 0.3), 1.0);
}

TEST(BestDesign, CorrectionMakesEveryRowFlatToTheEdge) {
    const uint64_t half = vorl::kBestCorrectionHalf;
    for (const trailing_case &c : kTrailingStages) {
        SCOPED_TRACE(testing::Message() << c.stage_in << " -> " << c.stage_out << ", " << c.taps << " taps");
        stage_ptr st(vorl::polyphase_stage_create(c.stage_in, c.stage_out, 1, VORL_QUALITY_BEST, c.taps, 0));
        ASSERT_TRUE(st);
        std::vector<double> taps(2 * half + 1);
        ASSERT_EQ(vorl::design_droop_correction(st.get(), c.grid_rate, 0.47 * c.lower, half, taps.data()), 0);
        for (uint64_t k = 0; k < half; ++k) EXPECT_EQ(taps[k], taps[2 * half - k]);

        const uint64_t rows = st->phase_res / 2 + 1;
        double worst = 0;
        for (int i = 0; i <= 90; ++i) {
            const double hz = 0.45 * c.lower * i / 90;
            const double gain = correction_at(taps, hz / c.grid_rate);
            for (uint64_t j = 1; j <= rows; j += 7)
                worst = std::max(worst, std::fabs(gain * row_magnitude(st.get(), j, hz / c.stage_in) - 1));
        }
        // 1e-8 is -160 dB: far below the float output's rounding.
        EXPECT_LE(worst, 1e-8);
        // Above the passband the correction stays near 1, so it cannot undo the stopband.
        for (int i = 0; i <= 200; ++i) EXPECT_LT(correction_at(taps, 0.5 * i / 200), 1.1) << i;
    }
}

TEST(BestDesign, CorrectionRefusesArgumentsOutOfRange) {
    stage_ptr st(vorl::polyphase_stage_create(88200, 48000, 1, VORL_QUALITY_BEST, 21, 0));
    ASSERT_TRUE(st);
    std::vector<double> taps(2 * 33 + 1, -7.0);
    EXPECT_EQ(vorl::design_droop_correction(nullptr, 88200, 20000, 16, taps.data()), -1);
    EXPECT_EQ(vorl::design_droop_correction(st.get(), 88200, 20000, 16, nullptr), -1);
    EXPECT_EQ(vorl::design_droop_correction(st.get(), 88200, 20000, 33, taps.data()), -1);
    EXPECT_EQ(vorl::design_droop_correction(st.get(), 0, 20000, 16, taps.data()), -1);
    EXPECT_EQ(vorl::design_droop_correction(st.get(), 88200, 44100, 16, taps.data()), -1);
    EXPECT_EQ(vorl::design_droop_correction(st.get(), 88200, 0, 16, taps.data()), -1);
    // Where the stage itself no longer passes the band there is nothing to correct.
    EXPECT_EQ(vorl::design_droop_correction(st.get(), 88200, 40000, 16, taps.data()), -1);
    for (double t : taps) EXPECT_EQ(t, -7.0);
}

TEST(BestTree, ThePlannerSendsBestItsOwnWayExceptForPolyphaseRoads) {
    const struct {
        uint32_t in_rate, out_rate, decimate;
        bool direct;
        vorl::tree_road road;
    } cases[] = {
        {44100, 48000, 0, false, vorl::tree_road::best},
        {48000, 44100, 0, false, vorl::tree_road::best},
        // Pairs where good and high put FFT halving stages in front.
        {192000, 44100, 0, false, vorl::tree_road::best},
        {48000, 8000, 0, false, vorl::tree_road::best},
        {48000, 48000, 0, false, vorl::tree_road::polyphase_stage},
        {96000, 44100, 2, false, vorl::tree_road::polyphase_chain},
        {96000, 48000, 0, true, vorl::tree_road::polyphase_stage},
    };
    for (const auto &c : cases) {
        const vorl::tree_plan plan = vorl::plan_tree(c.in_rate, c.out_rate, VORL_QUALITY_BEST, c.decimate, c.direct);
        EXPECT_EQ(plan.road, c.road) << c.in_rate << " -> " << c.out_rate << " decimate " << c.decimate;
        // The other presets keep their roads for the same pairs.
        if (c.road == vorl::tree_road::best) {
            EXPECT_NE(vorl::plan_tree(c.in_rate, c.out_rate, VORL_QUALITY_HIGH, c.decimate, c.direct).road,
                      vorl::tree_road::best);
        }
    }
}

TEST(BestTree, PairsBeyondTheLimitsAreRefusedBeforeAnythingIsBuilt) {
    const struct {
        uint32_t in_rate, out_rate;
    } cases[] = {
        // The prefilter's rate would pass 2^32 - 1 Hz.
        {4000000000u, 4100000000u},
        // An odd input rate far above the output: no halving, and one filter is too long.
        {4000000001u, 1000},
    };
    for (const auto &c : cases) {
        const uint64_t before = vorl::allocation_count();
        vorl_status why = VORL_OK;
        EXPECT_EQ(vorl::best_tree_create(c.in_rate, c.out_rate, 2, &why), nullptr) << c.in_rate << " -> " << c.out_rate;
        EXPECT_EQ(why, VORL_ERR_UNSUPPORTED);
        EXPECT_EQ(vorl::allocation_count(), before);
    }
}

} // namespace
