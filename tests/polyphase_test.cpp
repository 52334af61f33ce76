// Polyphase stages: design values, coefficient rows against closed-form filters, the kernel
// against directly computed output, exact lengths, block-split invariance, vector/scalar
// identity, history reservation and allocation failures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "polyphase.h"
#include "polyphase_kernel_ops.h"
#include "stage.h"
#include "stage_memory.h"
#include "support/allocation_failures.h"
#include "support/polyphase_reference.h"
#include "support/signals.h"
#include "support/stage_ptr.h"

using namespace vorl;

namespace {

using vorl_test::failing_allocations;
using vorl_test::stage_ptr;
using vorl_test::walk_allocation_failures;

stage_ptr make_stage(uint32_t in, uint32_t out, uint16_t channels, int quality, uint64_t len, uint64_t cap = 0) {
    return stage_ptr(polyphase_stage_create(in, out, channels, quality, len, cap));
}

std::vector<float> interleave(const std::vector<std::vector<float>> &channels) {
    const size_t n = channels[0].size(), ch = channels.size();
    std::vector<float> out(n * ch);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < ch; ++c) out[i * ch + c] = channels[c][i];
    return out;
}

// Feeds all frames in one call, then drains to the end; returns every output frame.
std::vector<float> run_whole(stage *st, const std::vector<float> &in) {
    const uint64_t ch = st->channels, frames = in.size() / ch;
    std::vector<float> out((expected_frames(frames, st->in_rate, st->out_rate) + 64) * ch);
    uint64_t got = polyresample_process(st, in.data(), frames, out.data(), out.size() / ch);
    for (;;) {
        uint64_t k = leaf_drain(st, out.data() + got * ch, out.size() / ch - got);
        if (k == 0) break;
        got += k;
    }
    out.resize(got * ch);
    return out;
}

// Feeds the input in pieces of varying size, collecting output with varying room
// (sometimes none), then drains with small caps.
std::vector<float> run_split(stage *st, const std::vector<float> &in, uint32_t seed, uint32_t most_in = 300,
                             uint32_t most_out = 200) {
    const uint64_t ch = st->channels, frames = in.size() / ch;
    std::vector<float> out;
    std::vector<float> buf((most_out + 4096) * ch);
    uint32_t s = seed;
    auto next = [&](uint32_t mod) {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) % mod;
    };
    uint64_t fed = 0;
    while (fed < frames) {
        uint64_t n = std::min<uint64_t>(frames - fed, next(most_in));
        uint64_t cap = next(4) == 0 ? 0 : next(most_out);
        uint64_t k = polyresample_process(st, in.data() + fed * ch, n, buf.data(), cap);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(k * ch));
        fed += n;
        if (next(3) == 0) {
            while ((k = polyresample_process(st, nullptr, 0, buf.data(), 1 + next(50))) > 0)
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(k * ch));
        }
    }
    for (;;) {
        uint64_t k = leaf_drain(st, buf.data(), 1 + next(7));
        if (k == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(k * ch));
    }
    return out;
}

uint64_t table_rows(const stage *st) { return st->phase_res / 2 + 3; }

} // namespace

// ---- design -----------------------------------------------------------------------------------

TEST(PolyphaseDesign, TwentyTapStageOf96000To44100) {
    stage_ptr st = make_stage(96000, 44100, 2, 1, 20);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exact_phases, 1);
    EXPECT_EQ(st->phase_gcd, 300u);
    EXPECT_EQ(st->phase_res, 294u);
    EXPECT_EQ(table_rows(st.get()), 150u);
    EXPECT_EQ(st->filter_len, 20u);
    EXPECT_EQ(st->half_offset, 1);
    EXPECT_EQ(st->preroll, 10u);
    EXPECT_EQ(st->history_fill, 10u);
    EXPECT_EQ(st->pos, 22050u);
    EXPECT_EQ(st->kaiser_beta, 19.60632601597565);
    EXPECT_NE(st->coef_f32, nullptr);
    EXPECT_NE(st->coef_f32_rev, nullptr);
    EXPECT_EQ(st->coef_f64, nullptr);
    EXPECT_EQ(st->coef_f64_rev, nullptr);
    EXPECT_EQ(st->history_capacity, 4144u); // 2 * 20 + 4096, rounded up to 16
    EXPECT_EQ(st->ratio, 44100.0 / 96000.0);
}

TEST(PolyphaseDesign, ParametersOfPresetAndShortStages) {
    struct row {
        uint32_t in, out;
        int quality;
        uint64_t len, cap;
        uint64_t filter_len, phase_res, phase_gcd;
        int exact;
        uint64_t preroll, pos;
        bool reversed;
    };
    const row rows[] = {
        {44100, 48000, 0, 0, 0, 127, 64, 0, 0, 63, 0, false},
        {44100, 48000, 1, 0, 0, 255, 64, 0, 0, 127, 0, false},
        {44100, 48000, 2, 0, 0, 511, 64, 0, 0, 255, 0, false},
        {44100, 48000, 7, 0, 0, 255, 64, 0, 0, 127, 0, false}, // unknown quality reads "good"
        {44100, 44100, 1, 0, 0, 255, 64, 0, 0, 0, 0, false},   // equal rates: no pre-roll
        {96000, 32000, 1, 1, 0, 1, 2, 32000, 1, 0, 0, true},
        {88200, 48000, 1, 21, 0, 21, 160, 600, 1, 10, 0, true},
        {88200, 48000, 2, 41, 0, 41, 160, 600, 1, 20, 0, true},
        {64000, 88200, 1, 21, 512, 21, 512, 200, 0, 10, 0, false},
        {64000, 88200, 1, 21, 0, 21, 882, 200, 1, 10, 0, true},
        {96000, 44100, 1, 2, 0, 3, 294, 300, 1, 1, 0, true}, // even length other than 20 grows by one
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.in << "->" << r.out << " q" << r.quality << " len " << r.len);
        stage_ptr st = make_stage(r.in, r.out, 1, r.quality, r.len, r.cap);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->filter_len, r.filter_len);
        EXPECT_EQ(st->phase_res, r.phase_res);
        EXPECT_EQ(st->phase_gcd, r.phase_gcd);
        EXPECT_EQ(st->exact_phases, r.exact);
        EXPECT_EQ(st->preroll, r.preroll);
        EXPECT_EQ(st->history_fill, r.preroll);
        EXPECT_EQ(st->pos, r.pos);
        EXPECT_EQ(st->half_offset, 0);
        const bool wide = r.quality == 2;
        EXPECT_EQ(st->coef_f64 != nullptr, wide);
        EXPECT_EQ(st->coef_f32 != nullptr, !wide);
        EXPECT_EQ((wide ? st->coef_f64_rev != nullptr : st->coef_f32_rev != nullptr), r.reversed);
        EXPECT_EQ(st->coef_f32_rev != nullptr && st->coef_f64_rev != nullptr, false);
    }
}

namespace {

struct design_case {
    uint32_t in, out;
    int quality;
    uint64_t len, cap;
};

// Every row of the stage's table against the closed-form taps at its offset.
void expect_rows_match_reference(const design_case &d) {
    SCOPED_TRACE(testing::Message() << d.in << "->" << d.out << " q" << d.quality << " len " << d.len);
    stage_ptr st = make_stage(d.in, d.out, 1, d.quality, d.len, d.cap);
    ASSERT_TRUE(st);
    const vorl_test::reference_filter filter =
        vorl_test::reference_filter_for(d.in, d.out, d.quality, d.len, st->phase_res);
    ASSERT_EQ(filter.len, st->filter_len);
    const uint64_t len = st->filter_len;
    // Float taps: rounding of the tap, of the row sum and of the division. Double taps: the
    // error of sin() at arguments up to a few hundred, far below 1e-12.
    const long double rel = st->coef_f64 ? 0.0L : 4.0L / 16777216.0L;
    const long double abs_tol = st->coef_f64 ? 1e-12L : 1e-10L;
    for (uint64_t j = 0; j < table_rows(st.get()); ++j) {
        const long double f = (static_cast<long double>(j) - 1) / st->phase_res;
        const std::vector<long double> ref = vorl_test::reference_taps(filter, f);
        for (uint64_t k = 0; k < len; ++k) {
            const long double got = st->coef_f64 ? st->coef_f64[j * len + k] : st->coef_f32[j * len + k];
            ASSERT_LE(std::fabs(got - ref[k]), rel * std::fabs(ref[k]) + abs_tol) << "row " << j << " tap " << k;
            if (st->coef_f32_rev) {
                ASSERT_EQ(st->coef_f32_rev[j * len + len - 1 - k], st->coef_f32[j * len + k]);
            }
            if (st->coef_f64_rev) {
                ASSERT_EQ(st->coef_f64_rev[j * len + len - 1 - k], st->coef_f64[j * len + k]);
            }
        }
    }
}

} // namespace

TEST(PolyphaseDesign, RowsMatchClosedFormFilters) {
    const design_case cases[] = {
        {44100, 48000, 0, 0, 0},     // preset, windowed, fast
        {44100, 48000, 1, 0, 0},     // preset, good
        {44100, 48000, 2, 0, 0},     // preset, high: double table
        {48000, 44100, 1, 0, 0},     // preset down-sampling: cutoff follows the ratio
        {96000, 44100, 1, 20, 0},    // 20-tap prototype design
        {96000, 44100, 2, 20, 0},
        {88200, 48000, 1, 21, 0},    // 21-tap prototype design
        {64000, 88200, 1, 21, 512},  // inexact prototype design
        {96000, 44100, 1, 21, 0},    // 21 taps with 2 * out <= in: windowed rows
        {88200, 48000, 1, 41, 0},    // 41 taps: windowed rows
        {96000, 32000, 1, 1, 0},     // single tap 1.0
    };
    for (const design_case &d : cases) expect_rows_match_reference(d);
}

TEST(PolyphaseDesign, WindowedRowsHaveUnitGain) {
    for (int quality : {0, 1}) {
        stage_ptr st = make_stage(44100, 48000, 1, quality, 0);
        ASSERT_TRUE(st);
        for (uint64_t j = 0; j < table_rows(st.get()); ++j) {
            double sum = 0;
            for (uint64_t k = 0; k < st->filter_len; ++k) sum += st->coef_f32[j * st->filter_len + k];
            EXPECT_NEAR(sum, 1.0, 1e-6) << "quality " << quality << " row " << j;
        }
    }
    stage_ptr high = make_stage(44100, 48000, 1, 2, 0);
    double sum = 0;
    for (uint64_t k = 0; k < high->filter_len; ++k) sum += high->coef_f64[high->filter_len + k];
    EXPECT_NEAR(sum, 1.0, 1e-13);
}

TEST(PolyphaseDesign, BesselI0Variants) {
    const double xs[] = {0.0, 0.5, 1.0, 5.0, 19.60632601597565, 38.0};
    for (double x : xs) {
        const long double ref = vorl_test::reference_bessel_i0(x);
        EXPECT_NEAR(bessel_i0(x, bessel_i0_variant::window) / ref, 1.0, 4e-16 * 8) << x;
        EXPECT_NEAR(bessel_i0(x, bessel_i0_variant::prototype) / ref, 1.0, 4e-16 * 8) << x;
    }
    EXPECT_EQ(bessel_i0(0.0, bessel_i0_variant::window), 1.0);
}

TEST(PolyphaseDesign, AllocationFailureReleasesEverything) {
    const design_case cases[] = {{96000, 44100, 2, 20, 0}, {44100, 48000, 1, 0, 0}, {96000, 32000, 0, 1, 0}};
    for (const design_case &d : cases) {
        const int64_t allowed = walk_allocation_failures(21, [&] {
            return bool(make_stage(d.in, d.out, 8, d.quality, d.len, d.cap));
        });
        // node, table, reversed table when exact, eight histories, phase cycle
        EXPECT_EQ(allowed, d.len == 0 ? 11 : 12) << d.in << "->" << d.out;
    }
}

TEST(PolyphaseDesign, ImpossibleStagesAreRefusedBeforeAnythingIsAllocated) {
    const struct {
        uint32_t in, out;
        uint16_t channels;
        uint64_t len;
        const char *why;
    } cases[] = {
        {0, 44100, 1, 21, "zero input rate"},
        {48000, 0, 1, 21, "zero output rate"},
        {48000, 44100, 0, 21, "no channel"},
        {48000, 44100, 9, 21, "nine channels"},
        {48000, 44100, 1, 512, "even 512 grows to 513 taps, beyond the scratch row"},
        {48000, 44100, 1, 600, "600 taps"},
    };
    for (const auto &c : cases) {
        const uint64_t before = allocation_count();
        EXPECT_EQ(polyphase_stage_create(c.in, c.out, c.channels, 1, c.len, 0), nullptr) << c.why;
        EXPECT_EQ(allocation_count(), before) << c.why;
    }
    // The longest row the kernel can run is still built.
    stage_ptr longest = make_stage(48000, 44100, 1, 1, 511);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->filter_len, 511u);
}

// ---- kernel -----------------------------------------------------------------------------------

TEST(PolyphaseKernel, EqualRatesCopyInputExactly) {
    stage_ptr st = make_stage(44100, 44100, 2, 1, 0);
    ASSERT_TRUE(st);
    const std::vector<float> in = interleave({noise_signal(1000, 1, 1.0f), noise_signal(1000, 2, 1.0f)});
    std::vector<float> out(in.size());
    EXPECT_EQ(polyresample_process(st.get(), in.data(), 600, out.data(), 0), 0u); // no room: input kept
    EXPECT_EQ(polyresample_process(st.get(), in.data() + 1200, 400, out.data(), 1000), 1000u);
    EXPECT_EQ(leaf_drain(st.get(), out.data(), 1000), 0u); // no padding at equal rates
    EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
    EXPECT_EQ(st->total_out, 1000u);
}

TEST(PolyphaseKernel, OneTapExactDecimatorPicksEveryThirdSample) {
    stage_ptr st = make_stage(96000, 32000, 1, 1, 1);
    ASSERT_TRUE(st);
    const std::vector<float> in = noise_signal(1000, 3, 1.0f);
    const std::vector<float> out = run_whole(st.get(), in);
    ASSERT_EQ(out.size(), 334u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[3 * i]) << i;
}

TEST(PolyphaseKernel, FirstSampleExtendsBackwardsNotSilence) {
    // 20-tap stage, pre-roll 10: output frame 0 is centred on the first input sample, so ten
    // taps reach before it. With input 0.5, 0, 0, ... those taps must see 0.5, not 0.
    stage_ptr st = make_stage(96000, 44100, 1, 1, 20);
    ASSERT_TRUE(st);
    std::vector<float> in(64, 0.0f);
    in[0] = 0.5f;
    std::vector<float> out(64);
    ASSERT_GE(polyresample_process(st.get(), in.data(), in.size(), out.data(), 4), 1u);
    // Frame 0 is at offset 1/2 and uses row n + 1 over history 0..19 = 0.5 x 11, then zeros.
    const float *row = st->coef_f32 + (st->phase_res / 2 + 1) * 20;
    double extended = 0, silent = 0;
    for (int k = 0; k <= 10; ++k) extended += 0.5 * row[k];
    silent = 0.5 * row[10];
    EXPECT_NEAR(out[0], extended, 1e-6);
    // The ten taps before the centre carry about 5 % of the gain: 0.027 here, far above the
    // rounding tolerance.
    EXPECT_GT(std::fabs(extended - silent), 0.01);
}

namespace {

struct kernel_case {
    uint32_t in, out;
    int quality;
    uint64_t len, cap;
    unsigned channels;
};

struct error_figures {
    double max_error = 0;  // largest |kernel - closed form|, full-scale noise input
    double max_interp = 0; // largest exact-arithmetic interpolation error, same input
};

// Runs a stage over noise and compares every frame of every channel with output computed
// directly from the closed-form taps at the frame's exact offset. The allowed error is the
// sum of bounds for: rounding in the tables and the dot product, rounding of the position
// (inexact single-precision stages compute it in float), and the remainder of cubic
// interpolation between rows (9/16 / 4! of the fourth difference of the taps at the row
// spacing, doubled because the difference is sampled, not maximised).
error_figures check_against_closed_form(const kernel_case &kc, uint64_t frames_in) {
    SCOPED_TRACE(testing::Message() << kc.in << "->" << kc.out << " q" << kc.quality << " len " << kc.len
                                    << " cap " << kc.cap << " ch " << kc.channels);
    error_figures figures;
    stage_ptr st = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
    EXPECT_TRUE(st);
    if (!st) return figures;
    std::vector<std::vector<float>> signals;
    for (unsigned c = 0; c < kc.channels; ++c) signals.push_back(noise_signal(frames_in, 10 + c, 1.0f));
    const std::vector<float> out = run_whole(st.get(), interleave(signals));
    const uint64_t frames = expected_frames(frames_in, kc.in, kc.out);
    EXPECT_EQ(out.size(), frames * kc.channels);
    if (out.size() != frames * kc.channels) return figures;

    const vorl_test::reference_filter filter =
        vorl_test::reference_filter_for(kc.in, kc.out, kc.quality, kc.len, st->phase_res);
    const uint64_t pos0 = st->half_offset ? kc.out / 2 : 0;
    const uint64_t preroll = (filter.len - 1) / 2 + st->half_offset;
    const bool wide = kc.quality == 2;
    const long double u = wide ? 1.0L / 9007199254740992.0L : 1.0L / 16777216.0L; // unit roundoff
    const long double out_u = 1.0L / 16777216.0L;
    const bool interpolated = !st->exact_phases;
    const auto ref =
        vorl_test::reference_output(filter, kc.in, kc.out, pos0, preroll, signals, frames,
                                    interpolated ? st->phase_res : 0);
    for (unsigned c = 0; c < kc.channels; ++c) {
        for (uint64_t j = 0; j < frames; ++j) {
            const vorl_test::reference_frame &r = ref[c][j];
            const long double err = std::fabs(out[j * kc.channels + c] - r.value);
            long double bound = (filter.len + 64) * u * r.magnitude + out_u * std::fabs(r.value);
            if (interpolated) bound += 4 * u * r.slope + 2 * (9.0L / 16 / 24) * r.fourth;
            EXPECT_LE(err, bound) << "channel " << c << " frame " << j;
            if (err > bound) return figures;
            figures.max_error = std::max(figures.max_error, static_cast<double>(err));
            if (interpolated) figures.max_interp = std::max(figures.max_interp, static_cast<double>(std::fabs(r.interp)));
        }
    }
    return figures;
}

const kernel_case kKernelCases[] = {
    {96000, 44100, 1, 20, 0, 2},   // exact, half-sample offset, reversed table
    {96000, 44100, 2, 20, 0, 1},   // the same in double precision
    {88200, 48000, 1, 21, 0, 3},   // exact 21-tap prototype rows, symmetric shortcut at offset 0
    {88200, 48000, 0, 41, 0, 2},   // exact 41-tap windowed rows
    {96000, 44100, 2, 21, 0, 1},   // exact windowed rows in double
    {64000, 88200, 1, 21, 512, 2}, // inexact: interpolated prototype rows
    {64000, 88200, 2, 21, 512, 1},
    {22050, 44100, 1, 0, 0, 1},    // offsets 0 and 1/2 only: the offset-1/2 row unchanged
    {48000, 64000, 1, 0, 0, 1},    // offsets 0, 3/4, 1/2, 1/4: a mirrored row without reversed table
    {48000, 64000, 2, 0, 0, 1},
    {44100, 48000, 0, 0, 0, 2},    // preset stages with interpolation
    {44100, 48000, 1, 0, 0, 1},
    {44100, 48000, 2, 0, 0, 1},
    {48000, 44100, 1, 0, 0, 1},
    {44100, 32000, 1, 0, 0, 8},    // eight channels
};

} // namespace

TEST(PolyphaseKernel, OutputMatchesClosedFormFilters) {
    for (const kernel_case &kc : kKernelCases) {
        // Long preset filters cost many closed-form rows per frame: fewer frames for them.
        const uint64_t frames_in = (kc.len == 0 ? 400 : 1500) / (VORL_SANITIZED ? 4 : 1);
        const error_figures figures = check_against_closed_form(kc, frames_in);
        std::printf("%u->%u q%d len %llu: max error %.3g, of which interpolation at most %.3g\n", kc.in, kc.out,
                    kc.quality, static_cast<unsigned long long>(kc.len), figures.max_error, figures.max_interp);
    }
}

TEST(PolyphaseKernel, DrainedStageEmitsExactlyTheExpectedLength) {
    const kernel_case cases[] = {
        {96000, 44100, 1, 20, 0, 2}, {88200, 48000, 2, 21, 0, 1},  {64000, 88200, 1, 21, 512, 1},
        {96000, 32000, 1, 1, 0, 1},  {48000, 8000, 2, 1, 0, 2},  {44100, 48000, 0, 0, 0, 1},   {44100, 44100, 1, 0, 0, 2},
        {48000, 44100, 1, 0, 0, 1},  {8000, 192000, 1, 21, 0, 1},  {192000, 7350, 0, 0, 0, 1},
    };
    const uint64_t lengths[] = {0, 1, 2, 3, 7, 100, 4411, 9600};
    for (const kernel_case &kc : cases)
        for (uint64_t n : lengths) {
            stage_ptr st = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
            ASSERT_TRUE(st);
            std::vector<float> in(n * kc.channels, 0.25f);
            const std::vector<float> out = run_whole(st.get(), in);
            EXPECT_EQ(out.size() / kc.channels, expected_frames(n, kc.in, kc.out))
                << kc.in << "->" << kc.out << " len " << kc.len << " n " << n;
            std::vector<float> spare(16 * kc.channels);
            EXPECT_EQ(leaf_drain(st.get(), spare.data(), 16), 0u);
            EXPECT_EQ(polyresample_process(st.get(), nullptr, 0, spare.data(), 16), 0u);
        }
}

TEST(PolyphaseKernel, OutputDoesNotDependOnHowInputIsSplit) {
    const uint64_t frames_in = VORL_SANITIZED ? 2000 : 9000;
    uint32_t seed = 1;
    for (const kernel_case &kc : kKernelCases) {
        SCOPED_TRACE(testing::Message() << kc.in << "->" << kc.out << " q" << kc.quality << " len " << kc.len);
        std::vector<std::vector<float>> signals;
        for (unsigned c = 0; c < kc.channels; ++c) signals.push_back(noise_signal(frames_in, 40 + c, 1.0f));
        const std::vector<float> in = interleave(signals);
        stage_ptr whole = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
        stage_ptr split = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
        const std::vector<float> a = run_whole(whole.get(), in);
        const std::vector<float> b = run_split(split.get(), in, seed++);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    }
}

namespace {

// Stages that run their phase cycle. Exact ones: half-sample offset, symmetric row, long rows,
// upsampling, 2:1, wide downsampling (frames far apart for the windowed loops), a
// one-position cycle, one tap, odd and wide channel counts; single and double precision;
// one, two and three channels of a cycle whose vector calls take fifteen or sixteen frames.
// Interpolated ones: short inexact stages and preset stages, mirrored rows without a reversed
// table.
const kernel_case kCycleCases[] = {
    {88200, 48000, 1, 21, 0, 1}, {88200, 48000, 1, 21, 0, 2}, {88200, 48000, 2, 21, 0, 2},
    {96000, 44100, 1, 20, 0, 2}, {88200, 48000, 1, 21, 0, 3}, {88200, 48000, 0, 41, 0, 2},
    {44100, 48000, 1, 21, 0, 2}, {22050, 44100, 1, 21, 0, 1}, {192000, 44100, 1, 21, 0, 2},
    {48000, 8000, 1, 20, 0, 2},  {96000, 32000, 1, 1, 0, 1},  {44100, 48000, 1, 21, 0, 8},
    {48000, 44100, 1, 20, 0, 5}, {96000, 44100, 2, 20, 0, 2}, {88200, 48000, 2, 21, 0, 3},
    {44100, 48000, 2, 41, 0, 1}, {192000, 44100, 2, 21, 0, 2}, {48000, 8000, 2, 20, 0, 1},
    {64000, 88200, 1, 21, 512, 2}, {64000, 88200, 2, 21, 512, 1}, {44100, 48000, 0, 0, 0, 2},
    {44100, 48000, 1, 0, 0, 2},    {44100, 48000, 2, 0, 0, 1},    {48000, 64000, 1, 0, 0, 3},
    {48000, 44100, 2, 0, 0, 2},
};

// Cycles too long for a table: these stages compute frame by frame.
const kernel_case kLongCycleCases[] = {{44100, 48001, 1, 0, 0, 2}, {44100, 48001, 2, 0, 0, 1}};

const kernel_variant kAllVariants[] = {kernel_variant::scalar, kernel_variant::sse2, kernel_variant::avx2,
                                       kernel_variant::avx512};

// How a test feeds a stage: whole, in small pieces with little output room (calls that end
// anywhere in the cycle, windows near the end of the history), or in pieces of a few thousand
// frames (long runs that start anywhere in the cycle).
enum class feeding { whole, small_pieces, large_pieces };

std::vector<float> stage_output(const kernel_case &kc, kernel_variant variant, const std::vector<float> &in,
                                feeding how) {
    stage_ptr st = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
    EXPECT_TRUE(st);
    if (!st || !polyphase_use_kernel(st.get(), variant)) return {};
    switch (how) {
    case feeding::whole: return run_whole(st.get(), in);
    case feeding::small_pieces: return run_split(st.get(), in, 5);
    case feeding::large_pieces: return run_split(st.get(), in, 7, 5000, 4000);
    }
    return {};
}

} // namespace

TEST(PolyphaseKernel, EveryVariantGivesTheScalarBits) {
    const uint64_t frames_in = VORL_SANITIZED ? 3000 : 12000;
    std::vector<kernel_case> cases(std::begin(kKernelCases), std::end(kKernelCases));
    cases.insert(cases.end(), std::begin(kCycleCases), std::end(kCycleCases));
    cases.insert(cases.end(), std::begin(kLongCycleCases), std::end(kLongCycleCases));
    for (const kernel_case &kc : cases) {
        std::vector<std::vector<float>> signals;
        for (unsigned c = 0; c < kc.channels; ++c) signals.push_back(noise_signal(frames_in, 70 + c, 1.0f));
        const std::vector<float> in = interleave(signals);
        const std::vector<float> ref = stage_output(kc, kernel_variant::scalar, in, feeding::whole);
        ASSERT_EQ(ref.size(), expected_frames(frames_in, kc.in, kc.out) * kc.channels);
        for (kernel_variant v : kAllVariants) {
            if (!kernel_ops_for(v)) continue;
            for (feeding how : {feeding::whole, feeding::small_pieces, feeding::large_pieces}) {
                SCOPED_TRACE(testing::Message() << kc.in << "->" << kc.out << " q" << kc.quality << " len " << kc.len
                                                << " ch " << kc.channels << " " << kernel_ops_for(v)->name
                                                << " feeding " << static_cast<int>(how));
                const std::vector<float> out = stage_output(kc, v, in, how);
                ASSERT_EQ(out.size(), ref.size());
                EXPECT_EQ(std::memcmp(out.data(), ref.data(), ref.size() * sizeof(float)), 0);
            }
        }
    }
}

TEST(PolyphaseKernel, PhaseCycleGivesTheFrameByFrameBits) {
    const uint64_t frames_in = VORL_SANITIZED ? 1500 : 6000;
    for (const kernel_case &kc : kCycleCases) {
        SCOPED_TRACE(testing::Message() << kc.in << "->" << kc.out << " len " << kc.len << " ch " << kc.channels);
        std::vector<std::vector<float>> signals;
        for (unsigned c = 0; c < kc.channels; ++c) signals.push_back(noise_signal(frames_in, 90 + c, 1.0f));
        const std::vector<float> in = interleave(signals);
        stage_ptr cycled = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
        stage_ptr plain = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
        ASSERT_TRUE(cycled && plain);
        ASSERT_NE(cycled->cycle, nullptr);
        // Without its cycle the stage computes every frame from the coefficient table.
        phase_cycle_free(plain->cycle);
        plain->cycle = nullptr;
        for (kernel_variant v : kAllVariants) {
            if (!kernel_ops_for(v)) continue;
            SCOPED_TRACE(kernel_ops_for(v)->name);
            stage_ptr a = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
            ASSERT_TRUE(a && polyphase_use_kernel(a.get(), v));
            ASSERT_TRUE(polyphase_use_kernel(plain.get(), kernel_variant::scalar));
            const std::vector<float> x = run_whole(a.get(), in);
            const std::vector<float> y = run_whole(plain.get(), in);
            ASSERT_EQ(x.size(), y.size());
            EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0);
            plain = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
            phase_cycle_free(plain->cycle);
            plain->cycle = nullptr;
        }
    }
}

// The block loops size their row buffers from these bounds: too narrow reads samples that are
// not there, too wide only costs speed, so both sides are checked against every frame.
TEST(PolyphaseKernel, CycleWindowBoundsHoldEveryFrameOfACycle) {
    for (const kernel_case &kc : kCycleCases) {
        stage_ptr st = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
        ASSERT_TRUE(st && st->cycle);
        const phase_cycle *cy = st->cycle;
        for (uint32_t p = 0; p < cy->length; ++p) {
            int32_t low = INT32_MAX, high = INT32_MIN;
            for (uint32_t q = 0; q < cy->length; ++q) {
                const uint32_t m = p + q;
                const int32_t start = m < cy->length ? cy->start[m] : cy->start[m - cy->length] + cy->cycle_advance;
                low = std::min(low, start - cy->advance[p]);
                high = std::max(high, start - cy->advance[p]);
            }
            ASSERT_EQ(cy->window_low[p], low) << kc.in << "->" << kc.out << " position " << p;
            ASSERT_EQ(cy->window_high[p], high) << kc.in << "->" << kc.out << " position " << p;
        }
    }
}

TEST(PolyphaseKernel, LongCyclesHaveNoTable) {
    for (const kernel_case &kc : kLongCycleCases) {
        stage_ptr st = make_stage(kc.in, kc.out, static_cast<uint16_t>(kc.channels), kc.quality, kc.len, kc.cap);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->cycle, nullptr) << kc.in << "->" << kc.out;
    }
}

TEST(PolyphaseKernel, EnvironmentChoosesTheLoopsOfNewStages) {
    struct env_case {
        const char *setting;   // environment of a fresh process
        kernel_variant expect; // the variant its stages get, when available
    };
    const env_case cases[] = {
        {"VORL_NO_SIMD=1", kernel_variant::scalar},  {"VORL_SIMD=scalar", kernel_variant::scalar},
        {"VORL_SIMD=sse2", kernel_variant::sse2},    {"VORL_SIMD=avx2", kernel_variant::avx2},
        {"VORL_SIMD=avx512", kernel_variant::avx512}, {"VORL_NO_SIMD=1 VORL_SIMD=avx2", kernel_variant::scalar},
    };
    const char *expected = std::getenv("VORL_TEST_EXPECT_KERNEL");
    if (expected) {
        stage_ptr st = make_stage(44100, 48000, 2, 1, 21);
        ASSERT_TRUE(st);
        EXPECT_STREQ(st->kernel->name, expected);
        EXPECT_EQ(st->kernel, default_kernel_ops());
        return;
    }
    // Without a setting the widest variant of the processor runs.
    stage_ptr st = make_stage(44100, 48000, 2, 1, 21);
    ASSERT_TRUE(st);
    if (!std::getenv("VORL_NO_SIMD") && !std::getenv("VORL_SIMD")) {
        const kernel_ops *widest = kernel_ops_for(kernel_variant::avx512)   ? kernel_ops_for(kernel_variant::avx512)
                                   : kernel_ops_for(kernel_variant::avx2) ? kernel_ops_for(kernel_variant::avx2)
                                                                            : kernel_ops_for(kernel_variant::sse2);
        if (widest) {
            EXPECT_STREQ(st->kernel->name, widest->name);
        }
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const env_case &ec : cases) {
        if (!kernel_ops_for(ec.expect)) continue;
        const std::string command = "env -u VORL_NO_SIMD -u VORL_SIMD " + std::string(ec.setting) +
                                    " VORL_TEST_EXPECT_KERNEL=" + kernel_ops_for(ec.expect)->name + " '" + self +
                                    "' --gtest_filter=PolyphaseKernel.EnvironmentChoosesTheLoopsOfNewStages >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ec.setting;
    }
}

TEST(PolyphaseKernel, GrowingHistoryFailureIsReportedAndInputNotTaken) {
    stage_ptr st = make_stage(96000, 44100, 2, 1, 20);
    ASSERT_TRUE(st);
    const std::vector<float> in(2 * 10000, 0.1f);
    std::vector<float> out(2 * 8000);
    {
        failing_allocations failing(1); // the first channel grows, the second cannot
        EXPECT_EQ(polyresample_process(st.get(), in.data(), 10000, out.data(), 8000), 0u);
    }
    EXPECT_EQ(st->error, VORL_ERR_NOMEM);
    EXPECT_EQ(st->total_in, 0u);
    EXPECT_EQ(st->history_fill, 10u);
    st->error = 0;
    EXPECT_GT(polyresample_process(st.get(), in.data(), 10000, out.data(), 8000), 4000u);
    EXPECT_EQ(st->error, 0);
}

TEST(PolyphaseKernel, AbsentStageOrOutputGivesNothing) {
    stage_ptr st = make_stage(96000, 44100, 1, 1, 20);
    const float in[4] = {1, 2, 3, 4};
    float out[4];
    EXPECT_EQ(polyresample_process(nullptr, in, 4, out, 4), 0u);
    EXPECT_EQ(polyresample_process(st.get(), in, 4, nullptr, 4), 0u);
    EXPECT_EQ(st->total_in, 0u);
    EXPECT_EQ(st->history_fill, 10u);
}

// ---- history reservation ------------------------------------------------------------------------

TEST(HistoryReserve, FitsCompactsOrGrows) {
    stage_ptr st = make_stage(96000, 44100, 2, 1, 20); // capacity 4144, fill 10
    ASSERT_TRUE(st);
    for (unsigned c = 0; c < 2; ++c)
        for (uint64_t i = 0; i < 10; ++i) st->history[c][i] = static_cast<float>(c * 100 + i);
    float *block0 = st->history[0];

    // Fits behind the valid region: nothing moves.
    st->history[0] += 4;
    st->history[1] += 4;
    st->history_front = 4;
    st->history_fill = 6;
    ASSERT_TRUE(history_reserve(st.get(), 4144 - 4 - 6, false));
    EXPECT_EQ(st->history[0], block0 + 4);
    EXPECT_EQ(st->history_front, 4u);

    // Fits only after compaction: samples move to the block start, once.
    ASSERT_TRUE(history_reserve(st.get(), 4144 - 6, false));
    EXPECT_EQ(st->history[0], block0);
    EXPECT_EQ(st->history_front, 0u);
    EXPECT_EQ(st->history_capacity, 4144u);
    for (unsigned c = 0; c < 2; ++c)
        for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(st->history[c][i], static_cast<float>(c * 100 + 4 + i));

    // Does not fit: twice the need, rounded up to 16, contents kept.
    ASSERT_TRUE(history_reserve(st.get(), 5000, false));
    EXPECT_EQ(st->history_capacity, 10016u); // 2 * 5006 = 10012 -> 10016
    for (unsigned c = 0; c < 2; ++c)
        for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(st->history[c][i], static_cast<float>(c * 100 + 4 + i));

    // Exact growth: the need itself, rounded up to 16.
    ASSERT_TRUE(history_reserve(st.get(), 20000, true));
    EXPECT_EQ(st->history_capacity, 20016u); // 20006 -> 20016
    EXPECT_EQ(st->error, 0);
}

TEST(HistoryReserve, RefusesGrowthInFixedCapacityAndOverflow) {
    stage_ptr st = make_stage(96000, 44100, 1, 1, 20);
    ASSERT_TRUE(st);
    st->fixed_capacity = 1;
    const uint64_t before = allocation_count();
    EXPECT_FALSE(history_reserve(st.get(), 5000, false));
    EXPECT_EQ(st->error, VORL_ERR_NOMEM);
    EXPECT_EQ(allocation_count(), before);
    EXPECT_EQ(st->history_capacity, 4144u);

    st->error = 0;
    st->fixed_capacity = 0;
    EXPECT_FALSE(history_reserve(st.get(), UINT64_MAX - 5, false)); // fill + n overflows
    EXPECT_EQ(st->error, VORL_ERR_INVALID);
    st->error = 0;
    EXPECT_FALSE(history_reserve(st.get(), UINT64_MAX / 2, false)); // twice the need overflows
    EXPECT_EQ(st->error, VORL_ERR_INVALID);
    st->error = 0;
    EXPECT_FALSE(history_reserve(st.get(), uint64_t{1} << 62, true)); // above 2^62 - 1
    EXPECT_EQ(st->error, VORL_ERR_INVALID);
}

TEST(StageFree, NoneAndSharedTables) {
    stage_free(nullptr);
    stage *st = polyphase_stage_create(96000, 44100, 2, 1, 20, 0);
    ASSERT_TRUE(st);
    // A stage that shares its tables leaves them to their owner.
    float *table = st->coef_f32;
    float *reversed = st->coef_f32_rev;
    stage *sharer = polyphase_stage_create(96000, 44100, 2, 1, 20, 0);
    ASSERT_TRUE(sharer);
    aligned_free64(sharer->coef_f32);
    aligned_free64(sharer->coef_f32_rev);
    phase_cycle_free(sharer->cycle); // the phase cycle is built from the tables, so it is shared too
    sharer->coef_f32 = table;
    sharer->coef_f32_rev = reversed;
    sharer->cycle = st->cycle;
    sharer->shares_tables = 1;
    // Consumed history: the blocks are freed through pointer - history_front.
    sharer->history[0] += 3;
    sharer->history[1] += 3;
    sharer->history_front = 3;
    stage_free(sharer);
    EXPECT_EQ(table[20], st->coef_f32[20]); // still readable (ASan would report a use after free)
    stage_free(st);
}
