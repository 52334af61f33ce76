// Rate-pair planning: which stages convert in_rate to out_rate, and with which filters. Pure
// decisions on the tables below; the builders (tree_builder.cpp) build what they decide.
#include "planner.h"

#include <cmath>
#include <initializer_list>

#include "polyphase.h"
#include "prefilter.h"

namespace vorl {

using enum rate_pair_mode;

// Tuned rate pairs: the prefilter's up factor, the trailing stage's length and, for quality
// high, the prototype override row, chosen per pair. An up factor of 2 puts the prefilter at
// twice the input rate, so that the trailing stage works on an exact or integer ratio. Each
// row says what it buys and which test pins it ("lock" is the reproducibility lock,
// LibraryLock.OutputIsUnchanged; ExactLength.EveryPairOfCommonRatesAtGoodQualityInStereo
// runs every row at quality good).
constexpr rate_pair_rule kRatePairRules[kRatePairRuleCount] = {
    // 96 kHz prefilter, exact 20-tap 96000 -> 44100 stage (294 phases); Planner.PrefilterPlansOfKnownPairs, TreesOfKnownPairs.
    {48000, 44100, forced_halving, 2, 20, 5},
    // The same exact 20-tap stage without zero insertion; Planner.PrefilterPlansOfKnownPairs, lock (fast, mono).
    {96000, 44100, forced_halving, 1, 20, 5},
    // Used directly at fast only: good and high halve to 96000 first and end in the row above; Planner.HalvingCounts, lock.
    {192000, 44100, forced_halving, 1, 20, 1},
    // The prefilter decimates by 4 straight to 48 kHz, 1-tap trailing stage; lock (prefilter decimating by 4, high).
    {192000, 48000, decimate_by_4, 1, 1, 4},
    // 88.2 kHz prefilter, 21-tap 88200 -> 32000 stage at every quality; lock (21-tap stage cut from 41).
    {44100, 32000, as_given, 2, 21, 0},
    // 96 kHz prefilter, then every third sample (1 tap); ExactLength only.
    {48000, 32000, as_given, 2, 1, 2},
    // 88.2 kHz prefilter, exact 21-tap 88200 -> 48000 stage (160 phases); Planner.TreesOfKnownPairs, lock.
    {44100, 48000, short_stage_below_high, 2, 21, 6},
    // Doubling: the prefilter alone converts, the 1-tap stage copies; ExactLength only.
    {44100, 88200, short_stage_below_high, 2, 1, 6},
    // Doubling as above; ExactLength only.
    {48000, 96000, short_stage_below_high, 2, 1, 7},
    // Doubling as above; ExactLength only.
    {96000, 192000, short_stage_below_high, 2, 1, 7},
    // 88.2 kHz prefilter; 41 taps for 88200 -> 96000 at high, 21 below; lock (41-tap stage, high).
    {44100, 96000, short_stage_below_high, 2, 41, 6},
    // 96 kHz prefilter; 41 taps for 96000 -> 88200 at high, 21 below; ExactLength only.
    {48000, 88200, short_stage_below_high, 2, 41, 7},
    // 64 kHz prefilter; 41 taps for 64000 -> 44100 at high, 21 below; ExactLength only.
    {32000, 44100, short_stage_below_high, 2, 41, 0},
    // 64 kHz prefilter; 41 taps for 64000 -> 48000 at high, 21 below; lock (TPDF 24 bit, fast).
    {32000, 48000, short_stage_below_high, 2, 41, 0},
    // 176.4 kHz prefilter, 21-tap 176400 -> 96000 stage; lock (tuned 88200 to 96000, high).
    {88200, 96000, short_stage_below_high, 2, 21, 6},
};

// No tuned row is an exact 2:1 studio pair, so a pair's mode is either its row's or
// exact_halving, never both.
constexpr bool no_row_is_an_exact_halving_pair() {
    for (const rate_pair_rule &row : kRatePairRules)
        for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
            if (row.in_rate == rate && uint64_t{row.in_rate} == 2 * uint64_t{row.out_rate}) return false;
    return true;
}
static_assert(no_row_is_an_exact_halving_pair());

// Tuned prototypes for quality high (each row: what it changes, and which test pins it).
constexpr prototype_override kPrototypeOverrides[kPrototypeOverrideCount] = {
    // Row 0: the Kaiser estimate as it is (pairs without a tuned prototype); lock (44100 -> 32000, high rows).
    {0, 0, 0, 0, 0},
    // Row 1: a transition band narrowed to 1.00045 and FFT sizes from 32768; reached by no
    // library call (its only pair, 192000 -> 44100, halves first at high), so no test pins it.
    {0, 0, 1.00045, 0, 32768},
    // Row 2: transition band narrowed to 1.00625 for 48000 -> 32000; ExactLength.SampledPairsAtFastAndHighQuality... only.
    {0, 0, 1.00625, 0, 0},
    // Row 3: 5493 taps cut at 0.2489 (just below a quarter) for exact 2:1 pairs; ExactLength.SampledPairsAtFastAndHighQuality... only.
    {0.2488938766116393, 0, 0, 5493, 0},
    // Row 4: 8193 taps cut at 0.1244 (just below an eighth) for the 4:1 prefilter; lock (prefilter decimating by 4).
    {0.124411, 0, 0, 8193, 0},
    // Row 5: 5981 taps cut at 0.2287 for the 20-tap pairs to 44100; Planner.PrefilterPlansOfKnownPairs, lock.
    {0.2286712491369436, 0, 0, 5981, 0},
    // Row 6: 5493 taps cut at 0.2489 for up-sampling from 44100 and 88200; Planner.PrefilterPlansOfKnownPairs, lock.
    {0.2488938766116393, 0, 0, 5493, 0},
    // Row 7: 5297 taps with a lower beta (narrower main lobe, less depth) for up-sampling from 48000 and 96000; no test at high.
    {0.2488938766116393, 18.40180223257399, 0, 5297, 0},
};

// The pair's exact_halving row of the override table (a pair without a tuned row).
constexpr uint8_t kExactHalvingDesign = 3;

// Kaiser estimate margin: every prefilter is designed for its preset's attenuation plus
// 5.3 dB, buying taps so that the approximate length formula still reaches the preset.
// Pinned by Planner.PrefilterPlansOfKnownPairs (541 taps, beta 15.60432) and HalvingStagePlan.
constexpr double kEstimateMarginDb = 5.3;
// Extra attenuation (dB) of generically planned prefilters and of halving stages over the
// tuned plans: plans that no pair was tuned for spend more taps as margin.
// Pinned by Planner.HalvingStagePlan (41 taps, beta 16.12226) and TreesOfKnownPairs (384000 -> 48000).
constexpr double kGenericExtraDb = 4.7;
// Lowest ratio of a trailing stage's input rate to the output rate in the generic plans and
// the halving search: the prefilter decimates (or a halving is tried) only while the short
// trailing stage keeps that much room above the output band; a plan left below it takes the
// 20-tap prototype design. Pinned by
// Planner.PrefilterPlansOfKnownPairs (176400 -> 44100: up 2, down 2), HalvingCounts, and
// OddOutputRateNeverGetsTheHalfSampleDesign (44100 -> 40000 gets the 20-tap design).
constexpr double kMinTrailingRateRatio = 2.5;
// Phases of the trailing stage of an up-sampling pair without a tuned row: ratios needing at
// most 512 stay exact, others interpolate between 512 rows, which keeps the 21- or 41-tap
// table small for odd pairs. Pinned by Planner.TreesOfKnownPairs (64000 -> 88200: P512)
// and PrefilterPlansOfKnownPairs (32000 -> 96000).
constexpr uint64_t kUpsamplingPhaseCap = 512;
// Passband edge of a halving stage as a fraction of the final output rate: 1.04 of its Nyquist
// frequency, like the presets' stopband edge, so the cascade leaves the final prefilter's
// transition band untouched; the stopband mirrors it about a quarter of the stage's rate.
// Pinned by Planner.HalvingStagePlan (41 taps, cutoff 0.25).
constexpr double kHalvingPassband = 0.52;

// Weights of the cost model (per-output FFT work, work of earlier halving stages, trailing
// stage length, per-stage rate term). Fixed tuned values; only their relative sizes matter:
// they decide between the direct plan and halving cascades, and so the shape of every
// cascade the cost model picks.
// Pinned by Planner.HalvingCounts (176400 -> 44100 fast: 0; 384000 -> 48000 fast: 2) and
// TreesOfKnownPairs.
constexpr double kFftWorkWeight = 0.29928;
constexpr double kHalvingWorkWeight = 0.41445;
constexpr double kTrailingTapWeight = 0.21198;
constexpr double kRateRatioWeight = 0.74921;

const rate_pair_rule *find_rate_pair_rule(uint32_t in_rate, uint32_t out_rate) {
    for (const rate_pair_rule &rule : kRatePairRules)
        if (rule.in_rate == in_rate && rule.out_rate == out_rate) return &rule;
    return nullptr;
}

// Only the common studio rates get the exact 2:1 plan; other 2:1 pairs are planned generically.
// Pinned by Planner.PrefilterPlansOfKnownPairs (96000 -> 48000) and TreesOfKnownPairs.
bool is_exact_halving_pair(uint32_t in_rate, uint32_t out_rate) {
    if (uint64_t{in_rate} != 2 * uint64_t{out_rate}) return false;
    switch (in_rate) {
    case 44100: case 48000: case 88200: case 96000: case 176400: case 192000: return true;
    default: return false;
    }
}

rate_pair_mode rate_pair_mode_of(uint32_t in_rate, uint32_t out_rate, const rate_pair_rule *rule) {
    if (rule) return rule->mode;
    return is_exact_halving_pair(in_rate, out_rate) ? exact_halving : none;
}

// Kaiser's estimates for a windowed-sinc lowpass: order (A - 7.95) / (14.36 * transition) and
// beta 0.1102 * (A - 8.7) for an attenuation A above 50 dB. taps - 1 is rounded up to a
// multiple of c, so the engine's blocks split evenly by its up and down factors.
void kaiser_estimate(const quality_preset &preset, double pass, double stop, uint64_t c,
                     double extra_db, prefilter_plan &plan) {
    double attenuation = preset.attenuation_db + kEstimateMarginDb + extra_db;
    double n = std::ceil((attenuation - 7.95) / (14.36 * (stop - pass)));
    uint64_t order = n > 0 ? static_cast<uint64_t>(n) : 0;
    plan.taps = c * ((order + c - 1) / c) + 1;
    plan.beta = 0.1102 * (attenuation - 8.7);
    plan.cutoff = (pass + stop) / 2;
}

namespace {

// Generic choice of the prefilter's up and down factors: decimate in the prefilter as much
// as possible while the trailing stage still sees at least kMinTrailingRateRatio times the
// output rate.
void choose_generic_factors(uint32_t in_rate, uint32_t out_rate, prefilter_plan &plan) {
    const uint64_t in = in_rate, out = out_rate;
    bool found = false;
    for (uint64_t g : {4u, 2u, 1u}) {
        for (uint64_t j : {1u, 2u}) {
            if ((in * j) % g == 0 && double(in * j) >= kMinTrailingRateRatio * double(out * g)) {
                plan.down = g;
                plan.up = j;
                found = true;
                break;
            }
        }
        if (found) break;
    }
    if (!found) {
        plan.up = 2;
        plan.down = 1;
    }
    if (double(plan.up * in) / double(plan.down) / double(out) < kMinTrailingRateRatio) plan.poly_len = 20;
    if ((in * plan.up) % (out * plan.down) == 0) plan.poly_len = 1;
}

} // namespace

namespace {

// The prefilter's factors and trailing stage from the pair's mode; returns the row of the
// override table that quality high uses.
uint8_t choose_prefilter_shape(uint32_t in_rate, uint32_t out_rate, int quality, bool generic,
                               prefilter_plan &plan) {
    const uint64_t in = in_rate, out = out_rate;
    const rate_pair_rule *rule = generic ? nullptr : find_rate_pair_rule(in_rate, out_rate);
    const rate_pair_mode mode = generic ? none : rate_pair_mode_of(in_rate, out_rate, rule);
    uint8_t design = 0;

    if (generic || (mode == none && in >= out)) {
        choose_generic_factors(in_rate, out_rate, plan);
    } else if (mode == none) {
        // Up-sampling without a tuned row: a prefilter at twice the input rate and a short stage.
        plan.up = 2;
        plan.phase_cap = kUpsamplingPhaseCap;
        plan.poly_len = (2 * in == out) ? 1 : (quality == VORL_QUALITY_HIGH ? 41 : 21);
    } else if (mode == exact_halving) {
        plan.down = 2;
        plan.poly_len = 1;
        design = kExactHalvingDesign;
    } else {
        plan.up = rule->up;
        plan.poly_len = rule->poly_len;
        if (mode == short_stage_below_high && plan.poly_len == 41 && quality != VORL_QUALITY_HIGH)
            plan.poly_len = 21;
        if (mode == decimate_by_4) plan.down = 4;
        design = rule->design;
    }

    // The 20-tap design starts half a sample late by out_rate / 2 position units, which is
    // only exact for an even output rate; odd output rates take the 21-tap design.
    if (plan.poly_len == 20 && out_rate % 2 != 0) plan.poly_len = 21;
    return design;
}

// The prototype: a tuned override row at quality high, the Kaiser estimate otherwise, with
// the transition band straddling the lower rate's Nyquist frequency.
void choose_prototype(uint32_t in_rate, uint32_t out_rate, int quality, bool generic, uint8_t design,
                      prefilter_plan &plan) {
    const uint64_t in = in_rate, out = out_rate;
    const quality_preset &preset = quality_preset_for(quality);
    double stopband = 0;
    if (quality == VORL_QUALITY_HIGH) {
        const prototype_override &row = kPrototypeOverrides[design];
        if (row.taps != 0) {
            plan.taps = row.taps;
            plan.cutoff = row.cutoff;
            if (row.beta != 0) plan.beta = row.beta;
            return;
        }
        stopband = row.stopband;
        if (row.min_fft != 0) plan.min_fft = row.min_fft;
    }
    const double lower = double(in < out ? in : out);
    // taps - 1 a multiple of 4 with zero insertion (the delay, half of it, stays divisible by
    // up = 2) and of the decimation factor otherwise (the engine needs L - 1 divisible by down).
    const uint64_t c = plan.up == 2 ? 4 : (plan.down > 2 ? plan.down : 2);
    const double extra = generic ? kGenericExtraDb : 0.0;
    const double stop = stopband > 0 ? stopband : preset.stopband;
    const double rate = double(plan.up * in);
    kaiser_estimate(preset, preset.passband * 0.5 * lower / rate, stop * 0.5 * lower / rate, c, extra, plan);
}

} // namespace

prefilter_plan plan_prefilter(uint32_t in_rate, uint32_t out_rate, int quality, bool generic) {
    prefilter_plan plan;
    const uint8_t design = choose_prefilter_shape(in_rate, out_rate, quality, generic, plan);
    choose_prototype(in_rate, out_rate, quality, generic, design, plan);
    return plan;
}

prefilter_plan plan_halving_stage(uint32_t in_rate, uint32_t out_rate, int quality) {
    prefilter_plan plan;
    const double x = kHalvingPassband * double(out_rate) / double(in_rate);
    kaiser_estimate(quality_preset_for(quality), x, 0.5 - x, 4, kGenericExtraDb, plan);
    plan.min_fft = 0;
    plan.up = 1;
    plan.down = 2;
    plan.poly_len = 1;
    plan.phase_cap = 0;
    return plan;
}

double estimate_plan_cost(uint32_t in_rate, uint32_t out_rate, int quality, bool generic, double prior_cost,
                          double prior_ratio) {
    const prefilter_plan p = plan_prefilter(in_rate, out_rate, quality, generic);
    const double n = double(prefilter_fft_size(p));
    const double nd = n / double(p.down);
    const double nu = n / double(p.up);
    const double hop = (n - double(p.taps) + 1) / double(p.up);
    const double ratio = double(in_rate) / double(out_rate);
    return (std::log2(nd) * nd + std::log2(nu) * nu) / hop * ratio * kFftWorkWeight + prior_cost * kHalvingWorkWeight +
           double(p.poly_len) * kTrailingTapWeight + (ratio + prior_ratio) * kRateRatioWeight;
}

namespace {

// How many halvings a generic pair could take: each keeps the trailing stage's input at
// kMinTrailingRateRatio times the output rate or more, no faster than in the direct plan, and
// its filter no longer.
uint32_t count_halving_candidates(uint32_t in_rate, uint32_t out_rate, int quality) {
    const uint64_t in = in_rate, out = out_rate;
    const prefilter_plan base = plan_prefilter(in_rate, out_rate, quality, true);
    const uint64_t direct_rate = in * base.up / base.down;
    if (in % 2 != 0) return 0;

    uint32_t candidates = 0;
    for (uint64_t r = in;;) {
        const uint64_t g = r / 2;
        if (g <= out) break;
        const prefilter_plan p = plan_prefilter(uint32_t(g), out_rate, quality, true);
        const uint64_t h = g * p.up / p.down;
        if (kMinTrailingRateRatio * double(out) > double(h) || h > direct_rate || p.poly_len > base.poly_len) break;
        ++candidates;
        if (g % 2 != 0) break;
        r = g;
    }
    return candidates;
}

// The candidate count (0 to `candidates`) of least cost; a tie keeps the smaller count.
uint32_t cheapest_halving_count(uint32_t in_rate, uint32_t out_rate, int quality, uint32_t candidates) {
    const uint64_t out = out_rate;
    // The direct plan uses the rules (there is no row here, so the generic factors, without
    // the generic margin); a plan behind halving stages is generic.
    double best = estimate_plan_cost(in_rate, out_rate, quality, false, 0, 0);
    uint32_t result = 0;
    double prior_cost = 0, prior_ratio = 0;
    uint64_t r = in_rate;
    for (uint32_t j = 1; j <= candidates; ++j) {
        const prefilter_plan hp = plan_halving_stage(uint32_t(r), out_rate, quality);
        // A half-band stage of L taps costs L / 4 + 1 multiplications per output frame (every
        // other tap is zero, the rest pair up by symmetry), at r / 2 output frames per second.
        prior_cost += double(hp.taps / 4 + 1) * double(r) / double(2 * out);
        prior_ratio += double(r) / double(out);
        r /= 2;
        const double cost = estimate_plan_cost(uint32_t(r), out_rate, quality, true, prior_cost, prior_ratio);
        if (cost < best) {
            best = cost;
            result = j;
        }
    }
    return result;
}

} // namespace

uint32_t choose_halving_count(uint32_t in_rate, uint32_t out_rate, int quality, const rate_pair_rule *rule) {
    const uint64_t in = in_rate, out = out_rate;
    const rate_pair_mode mode = rate_pair_mode_of(in_rate, out_rate, rule);
    // Fast never forces halving; good forces it for tuned pairs that allow it and for integer
    // ratios without a row, high only for tuned pairs that allow it.
    const bool forced = (quality == VORL_QUALITY_GOOD && ((!rule && in % out == 0) || mode == forced_halving)) ||
                        (quality == VORL_QUALITY_HIGH && mode == forced_halving);
    // Forced halving halves while the rate stays at 4 times the output or more, so the final
    // prefilter converts by less than 4:1. Pinned by Planner.HalvingCounts (192000 -> 44100: 1).
    if (forced && in >= 4 * out) {
        uint32_t k = 0;
        for (uint64_t r = in; r % 2 == 0 && r >= 4 * out; r /= 2) ++k;
        return k;
    }
    // Tuned and exact 2:1 pairs keep their own plan; only generic down-sampling is costed.
    if (in <= out || mode != none) return 0;
    const uint32_t candidates = count_halving_candidates(in_rate, out_rate, quality);
    return candidates == 0 ? 0 : cheapest_halving_count(in_rate, out_rate, quality, candidates);
}

bool halving_cascade_supported(uint32_t in_rate, uint32_t out_rate, int32_t quality, uint32_t count,
                               bool use_rules) {
    uint32_t rate = in_rate;
    for (uint32_t j = 0; j < count; ++j, rate /= 2)
        if (!prefilter_plan_supported(rate, plan_halving_stage(rate, out_rate, quality), quality)) return false;
    return prefilter_plan_supported(rate, plan_prefilter(rate, out_rate, quality, !use_rules), quality);
}

tree_plan plan_tree(uint32_t in_rate, uint32_t out_rate, int32_t quality, uint32_t decimate, bool direct) {
    const uint64_t in = in_rate, out = out_rate;
    const bool decimation_asked = decimate >= 2;
    tree_plan plan;
    if (direct || in == out) {
        plan.road = !decimation_asked && in <= 2 * out ? tree_road::polyphase_stage : tree_road::polyphase_chain;
        return plan;
    }
    if (decimation_asked) {
        plan.road = tree_road::polyphase_chain;
        return plan;
    }
    // Best plans its prefilter and trailing stage itself (best_design.h) and puts halving
    // stages in front only where one prefilter would pass the transform limits.
    if (quality == VORL_QUALITY_BEST) {
        plan.road = tree_road::best;
        return plan;
    }
    // The usual road: an FFT prefilter with a short trailing stage, preceded by FFT halving
    // stages when the cost model (or a tuned pair) asks for them. Every quality takes it; a
    // new preset chooses its road here.
    const rate_pair_rule *rule = find_rate_pair_rule(in_rate, out_rate);
    plan.halvings = choose_halving_count(in_rate, out_rate, quality, rule);
    if (plan.halvings == 0) {
        plan.road = tree_road::prefilter;
        return plan;
    }
    plan.road = tree_road::halving_cascade;
    plan.use_rules = quality == VORL_QUALITY_GOOD || rule != nullptr;
    return plan;
}

} // namespace vorl
