// Conversion quality against the analytic ideal: the same sines evaluated at the output
// instants. Streams are time-aligned, so nothing is fitted for delay. The first and last
// 0.2 s are left out of every measurement.
//
// Floors per quality (fast / good / high), from the presets' design targets:
//   signal-to-error ratio, tones up to 0.30 x the lower rate      100 / 130 / 142 dB
//   passband gain, tones up to 0.43 x the lower rate               within +-0.001 dB
//   alias rejection (down-sampling), 1.1 x out Nyquist .. 0.95 x in Nyquist   -110 / -135 / -145 dB
//   image rejection (up-sampling), 0.55 .. 0.95 x in Nyquist       -110 / -130 / -145 dB
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/convert.h"
#include "support/tone_analysis.h"

namespace {

struct QualityCase {
    uint32_t in_rate, out_rate;
    uint32_t quality;
};

std::string case_name(const testing::TestParamInfo<QualityCase> &info) {
    static const char *names[] = {"fast", "good", "high"};
    return std::to_string(info.param.in_rate) + "_to_" + std::to_string(info.param.out_rate) + "_" +
           names[info.param.quality];
}

constexpr unsigned kChannels = 2;
constexpr size_t kTones = 20;
constexpr double kSeconds = 1.0;
constexpr double kTrimSeconds = 0.2;

double db(double ratio) { return 10 * std::log10(ratio); }

// Largest gain error in dB of any tone in any channel of `out`; every tone's error must stay
// within `limit_db`.
double worst_tone_gain_db(const std::vector<float> &out, uint32_t out_rate, uint64_t first, uint64_t count,
                          const std::vector<tone> &tones, double limit_db) {
    double worst = 0;
    for (unsigned c = 0; c < kChannels; ++c) {
        const tone_fit fit = fit_tones(out, kChannels, c, out_rate, first, count, tones);
        for (size_t i = 0; i < tones.size(); ++i) {
            const double gain_db = 20 * std::log10(fit.amplitude[i] / tones[i].amplitude);
            if (std::fabs(gain_db) > std::fabs(worst)) worst = gain_db;
            EXPECT_LE(std::fabs(gain_db), limit_db) << "tone " << tones[i].frequency << " Hz, channel " << c;
        }
    }
    return worst;
}

class Quality : public testing::TestWithParam<QualityCase> {
  protected:
    // Converts the multitone and returns the output; fails the test if the library does.
    std::vector<float> convert(const std::vector<tone> &tones) {
        const QualityCase &c = GetParam();
        const uint64_t frames = uint64_t(c.in_rate * kSeconds);
        const std::vector<float> input = sample_tones(tones, c.in_rate, frames, kChannels);
        conversion_result r = convert_all(make_config(c.in_rate, c.out_rate, kChannels, c.quality), input);
        EXPECT_EQ(r.status, VORL_OK) << r.failed_call << ": " << vorl_status_string(r.status);
        const uint64_t expected = (frames * c.out_rate + c.in_rate - 1) / c.in_rate;
        EXPECT_EQ(r.output.size(), expected * kChannels);
        return r.output;
    }
    // The analysed window of the output: frames [first, first + count).
    void window(const std::vector<float> &out, uint64_t &first, uint64_t &count) const {
        const uint64_t frames = out.size() / kChannels;
        first = uint64_t(kTrimSeconds * GetParam().out_rate);
        count = frames > 2 * first ? frames - 2 * first : 0;
    }
    double lower() const { return std::min(GetParam().in_rate, GetParam().out_rate); }
    void report(const char *what, double value) const {
        std::printf("[quality] %u -> %u q%u %-18s %12.6f\n", GetParam().in_rate, GetParam().out_rate,
                    GetParam().quality, what, value);
    }
};

TEST_P(Quality, SignalToErrorRatio) {
    static const double floors[] = {100, 130, 142};
    const std::vector<tone> tones = make_tones(kTones, 0.01 * lower(), 0.30 * lower(), 0.9, 7);
    const std::vector<float> out = convert(tones);
    uint64_t first, count;
    window(out, first, count);
    ASSERT_GT(count, 0u);
    double worst = 1e9;
    for (unsigned c = 0; c < kChannels; ++c) {
        const error_power p = compare_with_ideal(out, kChannels, c, GetParam().out_rate, first, count, tones);
        worst = std::min(worst, db(p.signal / p.error));
    }
    report("SER dB", worst);
    EXPECT_GE(worst, floors[GetParam().quality]);
}

TEST_P(Quality, PassbandFlatness) {
    const std::vector<tone> tones = make_tones(kTones, 0.02 * lower(), 0.43 * lower(), 0.9, 11);
    const std::vector<float> out = convert(tones);
    uint64_t first, count;
    window(out, first, count);
    report("worst gain dB", worst_tone_gain_db(out, GetParam().out_rate, first, count, tones, 0.001));
}

// Alias rejection on down-sampling pairs, image rejection on up-sampling pairs.
class Rejection : public Quality {};

TEST_P(Rejection, AliasOrImage) {
    const QualityCase &c = GetParam();
    const bool down = c.out_rate < c.in_rate;
    const double in_nyquist = c.in_rate / 2.0;
    std::vector<tone> tones;
    if (down) {
        tones = make_tones(kTones, 1.1 * c.out_rate / 2.0, 0.95 * in_nyquist, 0.9, 13);
    } else {
        tones = make_tones(kTones, 0.55 * in_nyquist, 0.95 * in_nyquist, 0.9, 17);
    }
    const std::vector<float> out = convert(tones);
    uint64_t first, count;
    window(out, first, count);
    const std::vector<float> input = sample_tones(tones, c.in_rate, uint64_t(c.in_rate * kSeconds), kChannels);
    const uint64_t in_first = uint64_t(kTrimSeconds * c.in_rate);
    double worst = -1e9;
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        const double input_power = mean_square(input, kChannels, ch, in_first, input.size() / kChannels - 2 * in_first);
        double leaked;
        if (down) {
            leaked = mean_square(out, kChannels, ch, first, count);
        } else {
            // Whatever the tones' own frequencies do not explain: images and other spurious
            // components.
            leaked = fit_tones(out, kChannels, ch, c.out_rate, first, count, tones).residual_power;
        }
        worst = std::max(worst, db(leaked / input_power));
    }
    static const double alias_floors[] = {-110, -135, -145};
    static const double image_floors[] = {-110, -130, -145};
    report(down ? "alias dB" : "image dB", worst);
    EXPECT_LE(worst, (down ? alias_floors : image_floors)[c.quality]);
}

std::vector<QualityCase> at_every_quality(std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
    std::vector<QualityCase> cases;
    for (auto [in, out] : pairs)
        for (uint32_t q = 0; q < 3; ++q) cases.push_back({in, out, q});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pairs, Quality,
                         testing::ValuesIn(at_every_quality({
                             {44100, 48000}, {48000, 44100}, {96000, 44100}, {44100, 96000},
                             {192000, 48000}, {48000, 8000}, {8000, 44100},
                             // Odd output rates take the 21-tap trailing design, not the 20-tap one.
                             {12000, 11025}, {44100, 40005},
                         })),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Pairs, Rejection,
                         testing::ValuesIn(at_every_quality({
                             {96000, 44100}, {192000, 48000}, {48000, 8000},  // alias
                             {44100, 48000}, {44100, 96000}, {8000, 44100},   // image
                         })),
                         case_name);

// The best preset, measured over a longer signal with 1 s left out at each end, against its
// design targets:
//   signal-to-error ratio, tones from 20 Hz to 0.43 x the lower rate        >= 145 dB
//   gain of every tone from 20 Hz to 0.45 x the lower rate                  within +-0.00001 dB
//   alias rejection (down-sampling), 0.505 x out rate .. 0.95 x in Nyquist  <= -150 dB
//   image rejection (up-sampling), 0.55 .. 0.95 x in Nyquist                <= -150 dB
// Images are what the output holds above the input's Nyquist frequency; the rest of what the
// tones do not explain (rounding noise of the float input, link and output, at about
// -147 dB) is held to the signal-to-error floor.
struct RatePair {
    uint32_t in_rate, out_rate;
};

std::string pair_name(const testing::TestParamInfo<RatePair> &info) {
    return std::to_string(info.param.in_rate) + "_to_" + std::to_string(info.param.out_rate);
}

constexpr double kBestSeconds = 3.0;
constexpr double kBestTrimSeconds = 1.0;

class BestQuality : public testing::TestWithParam<RatePair> {
  protected:
    double lower() const { return std::min(GetParam().in_rate, GetParam().out_rate); }
    uint64_t in_frames() const { return uint64_t(GetParam().in_rate * kBestSeconds); }
    std::vector<float> input(const std::vector<tone> &tones) const {
        return sample_tones(tones, GetParam().in_rate, in_frames(), kChannels);
    }
    std::vector<float> convert(const std::vector<float> &in) {
        const RatePair &p = GetParam();
        conversion_result r = convert_all(make_config(p.in_rate, p.out_rate, kChannels, VORL_QUALITY_BEST), in);
        EXPECT_EQ(r.status, VORL_OK) << r.failed_call << ": " << vorl_status_string(r.status);
        const uint64_t expected = (in_frames() * p.out_rate + p.in_rate - 1) / p.in_rate;
        EXPECT_EQ(r.output.size(), expected * kChannels);
        return r.output;
    }
    // Frames [first, first + count) of a buffer at `rate`, 1 s left out at each end.
    static void window(size_t samples, double rate, uint64_t &first, uint64_t &count) {
        const uint64_t frames = samples / kChannels;
        first = uint64_t(kBestTrimSeconds * rate);
        count = frames > 2 * first ? frames - 2 * first : 0;
    }
    void report(const char *what, double value) const {
        std::printf("[quality] %u -> %u best %-18s %12.7f\n", GetParam().in_rate, GetParam().out_rate, what, value);
    }
};

TEST_P(BestQuality, SignalToErrorRatio) {
    const std::vector<tone> tones = make_tones(kTones, 20, 0.43 * lower(), 0.9, 7);
    const std::vector<float> out = convert(input(tones));
    uint64_t first, count;
    window(out.size(), GetParam().out_rate, first, count);
    ASSERT_GT(count, 0u);
    double worst = 1e9;
    for (unsigned c = 0; c < kChannels; ++c) {
        const error_power p = compare_with_ideal(out, kChannels, c, GetParam().out_rate, first, count, tones);
        worst = std::min(worst, db(p.signal / p.error));
    }
    report("SNR dB", worst);
    EXPECT_GE(worst, 145.0);
}

TEST_P(BestQuality, PassbandGain) {
    const std::vector<tone> tones = make_tones(kTones, 20, 0.45 * lower(), 0.9, 11);
    const std::vector<float> out = convert(input(tones));
    uint64_t first, count;
    window(out.size(), GetParam().out_rate, first, count);
    ASSERT_GT(count, 0u);
    report("worst gain dB", worst_tone_gain_db(out, GetParam().out_rate, first, count, tones, 0.00001));
}

// Down-sampling: every tone lies above the output's Nyquist frequency, so all output is
// alias. Up-sampling: the error above the input's Nyquist frequency is image.
TEST_P(BestQuality, AliasOrImageRejection) {
    const RatePair &p = GetParam();
    const bool down = p.out_rate < p.in_rate;
    const double in_nyquist = p.in_rate / 2.0;
    const std::vector<tone> tones = down ? make_tones(kTones, 0.505 * p.out_rate, 0.95 * in_nyquist, 0.9, 13)
                                         : make_tones(kTones, 0.55 * in_nyquist, 0.95 * in_nyquist, 0.9, 17);
    const std::vector<float> in = input(tones);
    const std::vector<float> out = convert(in);
    uint64_t first, count, in_first, in_count;
    window(out.size(), p.out_rate, first, count);
    window(in.size(), p.in_rate, in_first, in_count);
    ASSERT_GT(count, 0u);
    double worst = -1e9, worst_unexplained = -1e9;
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        const double input_power = mean_square(in, kChannels, ch, in_first, in_count);
        if (down) {
            worst = std::max(worst, db(mean_square(out, kChannels, ch, first, count) / input_power));
        } else {
            const double images =
                error_band_power(out, kChannels, ch, p.out_rate, first, count, tones, in_nyquist, p.out_rate / 2.0);
            worst = std::max(worst, db(images / input_power));
            const double unexplained = fit_tones(out, kChannels, ch, p.out_rate, first, count, tones).residual_power;
            worst_unexplained = std::max(worst_unexplained, db(unexplained / input_power));
        }
    }
    report(down ? "alias dB" : "image dB", worst);
    EXPECT_LE(worst, -150.0);
    if (!down) {
        report("unexplained dB", worst_unexplained);
        EXPECT_LE(worst_unexplained, -145.0);
    }
}

// The band measurement itself: a weak tone inside the band is found at its power, a strong
// error component 300 Hz below the band's edge does not leak in.
TEST(ErrorBandPower, FindsAWeakToneBesideAStrongOne) {
    const double rate = 44100;
    const std::vector<tone> ideal = {{3700.0, 0.5, 0.3}};
    const std::vector<tone> weak = {{4523.7, 1e-6, 1.1}};
    const uint64_t frames = 40000;
    // The output lacks the ideal tone entirely and holds the weak one.
    const std::vector<float> out = sample_tones(weak, rate, frames, 1);
    const double expected = 1e-6 * 1e-6 / 2;
    const double in_band = error_band_power(out, 1, 0, rate, 100, 39000, ideal, 4000, 22050);
    EXPECT_NEAR(in_band / expected, 1.0, 0.01);
    EXPECT_LT(error_band_power(out, 1, 0, rate, 100, 39000, ideal, 6000, 22050), expected * 1e-6);
    // Below the band edge the missing tone is what the band holds.
    EXPECT_NEAR(error_band_power(out, 1, 0, rate, 100, 39000, ideal, 3000, 3900) / (0.5 * 0.5 / 2), 1.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Pairs, BestQuality,
                         testing::ValuesIn(std::vector<RatePair>{
                             {44100, 48000}, {48000, 44100}, {96000, 44100}, {44100, 96000},
                             {192000, 48000}, {48000, 8000}, {8000, 44100}, {12000, 11025}, {44100, 40005},
                         }),
                         pair_name);

} // namespace
