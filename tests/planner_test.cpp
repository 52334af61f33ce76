// The planner's choices for known rate pairs: prefilter plans, FFT sizes, halving counts and
// the trees they produce.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fft/fftconv_unit.h"
#include "fftconv.h"
#include "memory.h"
#include "planner.h"
#include "stage.h"
#include "stage_memory.h"
#include "tree_builder.h"
#include "support/stage_ptr.h"

namespace {

using vorl::prefilter_plan;
using vorl::stage;

using vorl_test::stage_ptr;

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

TEST(Planner, FftSizeIsTheSmallestPowerOfTwoMultipleHoldingFivePrototypes) {
    constexpr uint64_t kTwo62 = uint64_t{1} << 62;
    const struct {
        uint64_t min_fft, taps, size;
    } cases[] = {
        {1, 541, 4096},
        {0, 41, 256}, // a halving plan starts from 1 as well
        {32768, 541, 32768},
        {32768, 6553, 32768}, // 5 * 6553 = 32765
        {32768, 6554, 65536},
        {1, kTwo62 / 5, kTwo62},
        {1, kTwo62 / 5 + 1, 0}, // would need 2^63
        {1, UINT64_MAX / 5, 0},
    };
    for (const auto &c : cases) {
        prefilter_plan p;
        p.min_fft = c.min_fft;
        p.taps = c.taps;
        EXPECT_EQ(vorl::prefilter_fft_size(p), c.size) << "min_fft " << c.min_fft << ", " << c.taps << " taps";
    }
}

namespace {

// A tree in one line. Composite: C(left, right). FFT node: F<in>><out> L<taps> B<fft size>
// u<up> d<down> (half-band engines: hb instead of the size), then -> and its trailing leaf.
// Polyphase leaf: P<in>><out> n<taps per row> P<phases>, "exact" when every output falls on
// a row. " f64" marks double precision.
std::string describe(const stage *node) {
    char text[160];
    if (node->left && node->right) return "C(" + describe(node->left) + ", " + describe(node->right) + ")";
    if (node->fft) {
        const vorl::fftconv_unit &unit = node->fft->units[0];
        std::string size = unit.halfband ? "hb" : "B" + std::to_string(unit.fft_len);
        std::snprintf(text, sizeof text, "F%u>%u L%llu %s u%llu d%llu%s", node->in_rate, node->out_rate,
                      static_cast<unsigned long long>(2 * node->fft->half + 1), size.c_str(),
                      static_cast<unsigned long long>(node->fft->up), static_cast<unsigned long long>(node->fft->down),
                      unit.use_double ? " f64" : "");
        return node->right ? text + (" -> " + describe(node->right)) : text;
    }
    std::snprintf(text, sizeof text, "P%u>%u n%llu P%llu%s%s", node->in_rate, node->out_rate,
                  static_cast<unsigned long long>(node->filter_len), static_cast<unsigned long long>(node->phase_res),
                  node->exact_phases ? " exact" : "", node->coef_f64 ? " f64" : "");
    return text;
}

// What holds in every node of a planned tree: one channel count and quality throughout, the
// rates chained, composite nodes with their link buffer, FFT nodes feeding their leaf at the
// engine's rate (or, alone, halving in half-band mode), one coefficient table per leaf.
void check_tree(const stage *node, uint16_t channels, int32_t quality) {
    SCOPED_TRACE(describe(node));
    ASSERT_EQ(node->channels, channels);
    ASSERT_EQ(node->quality, quality);
    EXPECT_DOUBLE_EQ(node->ratio, double(node->out_rate) / double(node->in_rate));
    if (node->left && node->right) {
        EXPECT_EQ(node->fft, nullptr);
        EXPECT_EQ(node->in_rate, node->left->in_rate);
        EXPECT_EQ(node->out_rate, node->right->out_rate);
        EXPECT_EQ(node->left->out_rate, node->right->in_rate);
        EXPECT_NE(node->link_buf, nullptr);
        EXPECT_EQ(node->link_buf_len, uint64_t{channels} * 4096);
        check_tree(node->left, channels, quality);
        check_tree(node->right, channels, quality);
    } else if (node->fft) {
        EXPECT_EQ(node->left, nullptr);
        EXPECT_EQ(node->up_factor, node->fft->up);
        EXPECT_EQ(bool(node->fft->units[0].use_double), quality >= VORL_QUALITY_HIGH);
        if (node->right) {
            EXPECT_FALSE(node->fft->units[0].halfband);
            EXPECT_EQ(uint64_t{node->right->in_rate}, uint64_t{node->in_rate} * node->fft->up / node->fft->down);
            EXPECT_EQ(node->right->out_rate, node->out_rate);
            EXPECT_TRUE(node->right->fft == nullptr && node->right->left == nullptr && node->right->right == nullptr);
            check_tree(node->right, channels, quality);
        } else {
            EXPECT_TRUE(node->fft->units[0].halfband);
            EXPECT_EQ(node->out_rate, node->in_rate / 2);
        }
    } else {
        EXPECT_EQ(node->left, nullptr);
        EXPECT_EQ(node->right, nullptr);
        EXPECT_EQ(node->coef_f64 != nullptr, quality >= VORL_QUALITY_HIGH);
        EXPECT_EQ(node->coef_f32 != nullptr, quality < VORL_QUALITY_HIGH);
    }
}

} // namespace

TEST(Planner, TreesOfKnownPairs) {
    const struct {
        uint32_t in_rate, out_rate;
        int32_t quality;
        uint32_t decimate;
        const char *tree;
    } cases[] = {
        // Tuned pair: a 541-tap prefilter at 96 kHz and the exact 20-tap stage.
        {48000, 44100, 1, 0, "F48000>44100 L541 B4096 u2 d1 -> P96000>44100 n20 P294 exact"},
        // The same pair's tuned high-quality prototype, all in double precision.
        {48000, 44100, 2, 0, "F48000>44100 L5981 B32768 u2 d1 f64 -> P96000>44100 n20 P294 exact f64"},
        // Forced halving into 96 kHz, then the 96000 -> 44100 tuned pair.
        {192000, 44100, 1, 0, "C(F192000>96000 L41 hb u1 d2, F96000>44100 L541 B4096 u1 d1 -> P96000>44100 n20 P294 exact)"},
        // Exact 2:1: the prefilter decimates, the trailing stage copies.
        {96000, 48000, 1, 0, "F96000>48000 L497 B4096 u1 d2 -> P48000>48000 n1 P2 exact"},
        {44100, 48000, 2, 0, "F44100>48000 L5493 B32768 u2 d1 f64 -> P88200>48000 n21 P160 exact f64"},
        // Up-sampling without a rule: phases capped at 512, which 64000 -> 96000 stays within
        // and 64000 -> 88200 (882 phases) does not.
        {32000, 96000, 1, 0, "F32000>96000 L497 B4096 u2 d1 -> P64000>96000 n21 P6 exact"},
        {32000, 88200, 1, 0, "F32000>88200 L497 B4096 u2 d1 -> P64000>88200 n21 P512"},
        // Fast never forces halving; the cost model keeps the direct plan here...
        {176400, 44100, 0, 0, "F176400>44100 L777 B4096 u2 d2 -> P176400>44100 n1 P2 exact"},
        // ...and chooses two halvings here, ending in a generic plan.
        {384000, 48000, 0, 0,
         "C(F384000>192000 L21 hb u1 d2, C(F192000>96000 L33 hb u1 d2, "
         "F96000>48000 L409 B2048 u2 d1 -> P192000>48000 n1 P2 exact))"},
        // A requested decimation: preset polyphase stages only.
        {192000, 44100, 1, 2, "C(P192000>96000 n255 P64, C(P96000>48000 n255 P64, P48000>44100 n255 P64))"},
        {44100, 48000, 1, 2, "P44100>48000 n255 P64"},
        // Equal rates: one preset stage.
        {44100, 44100, 1, 0, "P44100>44100 n255 P64"},
        {48000, 48000, 0, 0, "P48000>48000 n127 P64"},
        {48000, 48000, 2, 0, "P48000>48000 n511 P64 f64"},
        // Best: one double-precision prefilter (lowpass plus the 33-tap droop correction)
        // and high's trailing stage with every phase exact (8000 -> 44100: 882 phases, where
        // the other presets interpolate between 512); no halving stages.
        {44100, 48000, 3, 0, "F44100>48000 L473 B4096 u2 d1 f64 -> P88200>48000 n21 P160 exact f64"},
        {48000, 44100, 3, 0, "F48000>44100 L513 B4096 u2 d1 f64 -> P96000>44100 n20 P294 exact f64"},
        {96000, 44100, 3, 0, "F96000>44100 L513 B4096 u1 d1 f64 -> P96000>44100 n20 P294 exact f64"},
        {192000, 48000, 3, 0, "F192000>48000 L877 B8192 u1 d4 f64 -> P48000>48000 n1 P2 exact f64"},
        {48000, 8000, 3, 0, "F48000>8000 L2629 B16384 u2 d4 f64 -> P24000>8000 n1 P2 exact f64"},
        {8000, 44100, 3, 0, "F8000>44100 L473 B4096 u2 d1 f64 -> P16000>44100 n41 P882 exact f64"},
        {192000, 44100, 3, 0, "F192000>44100 L989 B8192 u1 d1 f64 -> P192000>44100 n20 P294 exact f64"},
        // Equal rates and requested decimation: high's preset stages.
        {48000, 48000, 3, 0, "P48000>48000 n511 P64 f64"},
        {96000, 44100, 3, 2, "C(P96000>48000 n511 P64 f64, P48000>44100 n511 P64 f64)"},
    };
    for (const auto &c : cases) {
        for (uint16_t channels : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " q" << c.quality << " decimate "
                                            << c.decimate << ", " << channels << " channels");
            vorl_status why = VORL_OK;
            stage_ptr tree(vorl::polyresample_create(c.in_rate, c.out_rate, channels, c.quality, c.decimate, 0, false,
                                                     0, &why));
            ASSERT_TRUE(tree);
            EXPECT_EQ(describe(tree.get()), c.tree);
            check_tree(tree.get(), channels, c.quality);
        }
    }
}

TEST(Planner, InvalidRatesAndChannelCountsGiveNoTreeAndAllocateNothing) {
    const struct {
        uint32_t in_rate, out_rate;
        uint16_t channels;
    } cases[] = {{48000, 44100, 0}, {48000, 44100, 9}, {0, 44100, 2}, {48000, 0, 2}};
    for (const auto &c : cases) {
        const uint64_t before = vorl::allocation_count();
        vorl_status why = VORL_OK;
        EXPECT_EQ(vorl::polyresample_create(c.in_rate, c.out_rate, c.channels, 1, 0, 0, false, 0, &why), nullptr)
            << c.in_rate << " -> " << c.out_rate << ", " << c.channels << " channels";
        EXPECT_EQ(why, VORL_ERR_NOMEM);
        EXPECT_EQ(vorl::allocation_count(), before);
    }
}
