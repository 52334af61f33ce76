// Prefilter stages: the prototype lowpass design, the stage builder (FFT size, gain after
// zero insertion, halving stages, refusals) and the configurations refused as unsupported
// before anything is designed.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fft/fftconv_unit.h"
#include "fftconv.h"
#include "memory.h"
#include "planner.h"
#include "polyphase.h"
#include "prefilter.h"
#include "stage.h"
#include "stage_memory.h"
#include "tree_builder.h"
#include "support/stream_runner.h"
#include "vorl/vorl.h"
#include "support/stage_ptr.h"

namespace {

using vorl::prefilter_plan;
using vorl::stage;

using vorl_test::stage_ptr;

// A NaN makes ordinary range comparisons false, so a check written as "reject if below or above"
// would let it through. The refusal table therefore passes NaN and infinity separately from the
// plain out-of-range numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// |H(f)| of a linear-phase FIR centred on its middle tap, f a fraction of the sampling rate,
// summed in long double.
double amplitude(const std::vector<double> &h, double f) {
    const long double pi = 3.141592653589793238462643383279502884L;
    // Half the tap index range, 270 for 541 taps, and a whole number when the count is odd. Being
    // long double, it also makes k - centre a signed value in the sum instead of an unsigned one
    // that would wrap for the taps left of the middle.
    const long double centre = (h.size() - 1) / 2.0L;
    long double sum = 0;
    // A cosine sum is enough because the taps are symmetric: the sine terms at equal distances
    // either side of the centre cancel. For taps without that symmetry the result would not be the
    // magnitude.
    for (size_t k = 0; k < h.size(); ++k) sum += h[k] * std::cos(2 * pi * f * (k - centre));
    return static_cast<double>(std::fabs(sum));
}

// The DC gain of an FFT node's filter, read from the spectrum its first unit keeps
// ((1 / B) DFT_B(h), real parts first).
double engine_dc_gain(const stage *node) {
    // Needs a node that has an FFT part with at least one unit, so the callers assert node->fft
    // first.
    const vorl::fftconv_unit &unit = node->fft->units[0];
    // The spectrum sits in one of two arrays, chosen by use_double. With real parts first, element
    // 0 is the real part of bin 0, which is the sum of the taps divided by B.
    const double bin0 = unit.use_double ? unit.spectrum[0] : double(unit.spectrum_f32[0]);
    // Multiplying by the transform length undoes the 1 / B scaling: a tap sum of 2 at 4096 points
    // is stored as 2 / 4096 and comes back as 2.
    return bin0 * double(unit.fft_len);
}

} // namespace

// ---- prototype design --------------------------------------------------------------------

TEST(PrototypeLowpass, RefusesInvalidArguments) {
    // Eight elements cover the largest count used here, the 7 of the last accepted call.
    double values[8];
    const struct {
        double *values;
        uint64_t count;
        double cutoff, beta;
    } cases[] = {
        {nullptr, 5, 0.25, 5},
        {values, 4, 0.25, 5},     {values, 2, 0.25, 5},     {values, 1, 0.25, 5},   {values, 0, 0.25, 5},
        {values, 5, 0.5, 5},      {values, 5, 0.0, 5},      {values, 5, -0.1, 5},   {values, 5, kNaN, 5},
        {values, 5, kInf, 5},     {values, 5, 0.25, 51},    {values, 5, 0.25, -1e-9},
        {values, 5, 0.25, kNaN},  {values, 5, 0.25, kInf},
    };
    // Apart from the null row, which has a valid count, cutoff and beta, the rows break one
    // argument at a time, so a refusal can be traced to that argument. Counts must be odd and at
    // least 3, the cutoff strictly between 0 and 0.5, and beta from 0 to 50.
    for (const auto &c : cases)
        EXPECT_EQ(vorl::design_prototype_lowpass(c.values, c.count, c.cutoff, c.beta), -1)
            << "count " << c.count << ", cutoff " << c.cutoff << ", beta " << c.beta;
    // The limits themselves are accepted.
    EXPECT_EQ(vorl::design_prototype_lowpass(values, 3, 0.25, 50), 0);
    EXPECT_EQ(vorl::design_prototype_lowpass(values, 7, 0.49, 0), 0);
}

TEST(PrototypeLowpass, UnitDcGainSymmetryAndThePresetsAttenuation) {
    // The 48000 -> 44100 prefilter at quality good: 541 taps on the 96 kHz grid, passband to
    // 0.96 and stopband from 1.04 of 22050 Hz, designed for the preset's 145 dB.
    const prefilter_plan plan = vorl::plan_prefilter(48000, 44100, VORL_QUALITY_GOOD, false);
    // The table of stage cases below relies on the same length, and a changed plan stops the test
    // here before the response is measured against the wrong design.
    ASSERT_EQ(plan.taps, 541u);
    std::vector<double> h(plan.taps);
    ASSERT_EQ(vorl::design_prototype_lowpass(h.data(), h.size(), plan.cutoff, plan.beta), 0);

    // Accumulating 541 taps in long double keeps the rounding of the summation itself well below
    // the 1e-13 allowed for the gain.
    long double sum = 0;
    for (double v : h) sum += v;
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-13);
    // The comparison is exact, not approximate: mirrored taps must be the same double. It also has
    // to hold before amplitude() can be used below, since that function assumes symmetry.
    for (size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i], h[h.size() - 1 - i]) << "tap " << i;

    const vorl::quality_preset &preset = vorl::quality_preset_for(VORL_QUALITY_GOOD);
    // Band edges as fractions of the 96 kHz grid: 0.96 * 22050 / 96000 = 0.2205 and 1.04 * 22050 /
    // 96000 = 0.238875. The gap between them is the transition band, which is not checked.
    const double pass_edge = preset.passband * 22050 / 96000, stop_edge = preset.stopband * 22050 / 96000;
    // Attenuation in dB turned into a linear amplitude: 145 dB gives 10^-7.25, about 5.6e-8. The
    // same number bounds the passband error and the stopband leakage.
    const double ripple = std::pow(10.0, -preset.attenuation_db / 20);
    double worst_pass = 0, worst_stop = 0;
    for (int i = 0; i <= 2000; ++i) {
        // Both bands are sampled at 2001 evenly spaced points with their ends included: 0 to the
        // passband edge, and the stopband edge to 0.5, the Nyquist frequency of the grid.
        const double f_pass = pass_edge * i / 2000, f_stop = stop_edge + (0.5 - stop_edge) * i / 2000;
        worst_pass = std::fmax(worst_pass, std::fabs(amplitude(h, f_pass) - 1));
        worst_stop = std::fmax(worst_stop, amplitude(h, f_stop));
    }
    EXPECT_LT(worst_pass, ripple);
    EXPECT_LT(worst_stop, ripple);
}

// ---- stage construction ------------------------------------------------------------------

TEST(PrefilterStage, FftSizeAndGainAfterZeroInsertion) {
    struct stage_case {
        uint32_t in_rate, out_rate;
        int32_t quality;
        uint64_t min_fft, fft_size;
        double dc_gain, tolerance; // the taps' sum, up times the prototype's unit gain
    };
    // The expected sizes are the smallest power of two holding five prototypes: 5 * 541 = 2705
    // gives 4096, 5 * 5981 = 29905 and 5 * 5493 = 27465 give 32768. The last row asks for more
    // than its 541 taps need, and the request wins. Quality good gets the looser gain tolerance,
    // quality high the tight one.
    const stage_case cases[] = {
        {48000, 44100, VORL_QUALITY_GOOD, 1, 4096, 2.0, 1e-6},      // 541 taps, up 2
        {48000, 44100, VORL_QUALITY_HIGH, 1, 32768, 2.0, 1e-12},    // 5981 taps, up 2
        {96000, 44100, VORL_QUALITY_GOOD, 1, 4096, 1.0, 1e-6},      // 541 taps, up 1
        {96000, 48000, VORL_QUALITY_HIGH, 1, 32768, 1.0, 1e-12},    // 5493 taps, down 2
        {48000, 44100, VORL_QUALITY_GOOD, 32768, 32768, 2.0, 1e-6}, // the minimum is kept
    };
    for (const stage_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " q" << c.quality << " min_fft "
                                        << c.min_fft);
        prefilter_plan plan = vorl::plan_prefilter(c.in_rate, c.out_rate, c.quality, false);
        // Overrides whatever minimum the planner chose, so that a value of 1 leaves the tap count
        // alone to decide the size.
        plan.min_fft = c.min_fft;
        vorl_status why = VORL_OK;
        stage_ptr node(vorl::prefilter_stage_create(c.in_rate, c.out_rate, 2, c.quality, plan, &why));
        ASSERT_TRUE(node);
        ASSERT_TRUE(node->fft && node->right);
        EXPECT_EQ(node->fft->units[0].fft_len, c.fft_size);
        // half is the number of taps on either side of the middle one, so 541 taps give 270.
        EXPECT_EQ(2 * node->fft->half + 1, plan.taps);
        EXPECT_EQ(node->up_factor, plan.up);
        EXPECT_NEAR(engine_dc_gain(node.get()), c.dc_gain, c.tolerance);
    }

    // A minimum FFT size is left behind once five prototypes no longer fit it.
    prefilter_plan plan = vorl::plan_prefilter(48000, 44100, VORL_QUALITY_GOOD, false);
    plan.min_fft = 32768;
    plan.taps = 6557; // 5 * 6557 = 32785, and 6556 is a multiple of 4
    // 32785 is just above 32768, so the size doubles to 65536. With 6553 taps, 5 * 6553 = 32765
    // would still have fitted the minimum.
    stage_ptr node(vorl::prefilter_stage_create(48000, 44100, 1, VORL_QUALITY_GOOD, plan, nullptr));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->fft->units[0].fft_len, 65536u);
}

TEST(PrefilterStage, HalvingStageHasNoTrailingStage) {
    const prefilter_plan plan = vorl::plan_halving_stage(192000, 44100, VORL_QUALITY_GOOD);
    ASSERT_EQ(plan.taps, 41u);
    // 5 * 41 = 205, rounded up to the next power of two.
    EXPECT_EQ(vorl::prefilter_fft_size(plan), 256u);
    // The same plan is built at both qualities, since quality changes the precision of the stored
    // spectrum here, not the filter length or the rates.
    for (int32_t quality : {VORL_QUALITY_GOOD, VORL_QUALITY_HIGH}) {
        stage_ptr node(vorl::prefilter_stage_create(192000, 96000, 3, quality, plan, nullptr));
        ASSERT_TRUE(node);
        EXPECT_EQ(node->right, nullptr);
        EXPECT_EQ(node->left, nullptr);
        EXPECT_EQ(node->in_rate, 192000u);
        EXPECT_EQ(node->out_rate, 96000u);
        EXPECT_DOUBLE_EQ(node->ratio, 0.5);
        ASSERT_TRUE(node->fft);
        EXPECT_TRUE(node->fft->units[0].halfband);
        EXPECT_EQ(node->fft->up, 1u);
        EXPECT_EQ(node->fft->down, 2u);
        EXPECT_EQ(2 * node->fft->half + 1, 41u);
        EXPECT_EQ(bool(node->fft->units[0].use_double), quality == VORL_QUALITY_HIGH);
    }
}

TEST(PrefilterStage, RejectedPrototypeBuildsNoStage) {
    // Starts from a plan that is valid for these rates and spoils one field per copy: an even tap
    // count, a cutoff at the excluded limit, a beta above 50.
    const prefilter_plan good = vorl::plan_prefilter(48000, 44100, VORL_QUALITY_GOOD, false);
    prefilter_plan even = good, wide = good, steep = good;
    even.taps = 4;
    wide.cutoff = 0.5;
    steep.beta = 51;
    for (const prefilter_plan &plan : {even, wide, steep}) {
        vorl_status why = VORL_OK;
        EXPECT_EQ(vorl::prefilter_stage_create(48000, 44100, 2, VORL_QUALITY_GOOD, plan, &why), nullptr)
            << plan.taps << " taps, cutoff " << plan.cutoff << ", beta " << plan.beta;
        // A refused design is reported with the out-of-memory status, so callers cannot tell the
        // two causes apart by the code. Starting from VORL_OK shows that the builder really wrote
        // it.
        EXPECT_EQ(why, VORL_ERR_NOMEM);
    }
}

// ---- limits ------------------------------------------------------------------------------

TEST(PrefilterLimits, RateProductAndTransformSizes) {
    // 838860 taps need 2^22 points, 838861 taps 2^23, 1677721 taps 2^23 as well.
    const struct {
        // The expectations follow from five prototypes per FFT: 5 * 838860 = 4194300 fits 2^22 =
        // 4194304, one tap more does not. Rows with up 2 and down 2 halve the transforms at both
        // ends, so a 2^23 spectrum passes at quality good but not at high. If either factor is 1,
        // a full 2^23 transform remains and both refuse. Rows with min_fft 0 and down 2 stand for
        // halving stages.
        uint32_t in_rate;
        uint64_t taps, min_fft, up, down;
        bool good, high; // supported at quality good, at quality high
    } cases[] = {
        {48000, 838860, 1, 1, 1, true, true},
        {48000, 838861, 1, 1, 1, false, false},
        {48000, 838861, 1, 2, 2, true, false}, // transforms of 2^22 points, spectrum of 2^23
        {48000, 838861, 1, 2, 1, false, false},
        {48000, 1677721, 1, 1, 4, false, false},
        {48000, 1677722, 1, 2, 2, false, false},
        {48000, 41, 1 << 22, 1, 1, true, true},
        {48000, 41, 1 << 23, 2, 2, true, false},
        {48000, UINT64_MAX / 4, 1, 1, 1, false, false}, // no FFT size fits 63 bits
        {48000, UINT64_MAX / 4, 0, 1, 2, true, true},   // a halving stage needs no transform
        {2147483647, 41, 1, 2, 2, true, true},          // in * up = 2^32 - 2
        {2147483648u, 41, 1, 2, 2, false, false},       // in * up = 2^32
        {4294967295u, 41, 1, 1, 1, true, true},
        {4294967295u, 41, 0, 1, 2, true, true},
    };
    for (const auto &c : cases) {
        prefilter_plan plan;
        plan.taps = c.taps;
        plan.min_fft = c.min_fft;
        plan.up = c.up;
        plan.down = c.down;
        SCOPED_TRACE(testing::Message() << c.in_rate << " Hz, " << c.taps << " taps, min_fft " << c.min_fft << ", up "
                                        << c.up << ", down " << c.down);
        // Fast and good share one expectation; the table separates quality high alone, whose
        // spectrum limit is tighter.
        EXPECT_EQ(vorl::prefilter_plan_supported(c.in_rate, plan, VORL_QUALITY_FAST), c.good);
        EXPECT_EQ(vorl::prefilter_plan_supported(c.in_rate, plan, VORL_QUALITY_GOOD), c.good);
        EXPECT_EQ(vorl::prefilter_plan_supported(c.in_rate, plan, VORL_QUALITY_HIGH), c.high);
    }
}

TEST(PrefilterLimits, UnsupportedPairsAreRefusedBeforeAnythingIsBuilt) {
    const struct {
        // The odd input rates cannot be halved to a whole rate, so they go straight to a
        // prefilter: 2 * 4294967295 no longer fits 32 bits. 4294967292 halves twice to 1073741823,
        // which is odd, and the prototype needed there is too long.
        uint32_t in_rate, out_rate;
        int32_t quality;
        const char *why;
    } cases[] = {
        {4294967295u, 48000, VORL_QUALITY_FAST, "prefilter rate 2 * in_rate"},
        {4294967295u, 48000, VORL_QUALITY_GOOD, "prefilter rate 2 * in_rate"},
        {4294967295u, 48000, VORL_QUALITY_HIGH, "prefilter rate 2 * in_rate"},
        {2147483647, 8000, VORL_QUALITY_FAST, "prototype of about 5e7 taps"},
        {2147483647, 8000, VORL_QUALITY_GOOD, "prototype of about 1.3e8 taps"},
        {24000001, 8000, VORL_QUALITY_HIGH, "filter spectrum of 2^23 points"},
        {4294967292u, 48000, VORL_QUALITY_GOOD, "two halvings, then a prototype of about 2e7 taps"},
        {4294967292u, 48000, VORL_QUALITY_FAST, "two halvings, then a prototype of about 9e6 taps"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " q" << c.quality << ": " << c.why);
        // Taken before the three creation calls, so the comparison at the end of the iteration
        // covers the internal builder, the stream and the plan together.
        const uint64_t before = vorl::allocation_count();

        vorl_status why = VORL_OK;
        EXPECT_EQ(vorl::polyresample_create(c.in_rate, c.out_rate, 2, c.quality, 0, 0, false, 0, &why), nullptr);
        EXPECT_EQ(why, VORL_ERR_UNSUPPORTED);

        // The public entry points must refuse the same rates and quality with the same status as
        // the internal builder, and hand out no object.
        const vorl_config config = make_config(c.in_rate, c.out_rate, 2, uint32_t(c.quality), 0, 0, 2048);
        vorl_stream *stream = nullptr;
        EXPECT_EQ(vorl_stream_create(&config, &stream), VORL_ERR_UNSUPPORTED);
        EXPECT_EQ(stream, nullptr);
        vorl_plan *plan = nullptr;
        EXPECT_EQ(vorl_plan_create(&config, &plan), VORL_ERR_UNSUPPORTED);
        EXPECT_EQ(plan, nullptr);

        EXPECT_EQ(vorl::allocation_count(), before) << "nothing was designed";
    }
    EXPECT_STREQ(vorl_status_string(VORL_ERR_UNSUPPORTED), "unsupported configuration");
}
