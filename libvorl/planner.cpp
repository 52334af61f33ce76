// Rate-pair planning: which stages convert in_rate to out_rate, and with which filters.
#include "planner.h"

#include <cmath>
#include <initializer_list>

#include "best_design.h"
#include "memory.h"
#include "polyphase.h"
#include "prefilter.h"
#include "stage.h"
#include "stage_memory.h"

namespace vorl {

// Tuned rate pairs. The short trailing stages (20 taps exact, 21 or 41 taps) and the up
// factors were chosen per pair; mode 1 pairs may put forced FFT halving stages in front,
// mode 2 pairs cut a 41-tap trailing stage to 21 taps below quality high, mode 4 lets the
// prefilter decimate by 4. `design` picks the tuned prototype for quality high.
const rate_pair_rule kRatePairRules[kRatePairRuleCount] = {
    {48000, 44100, 1, 2, 20, 5},  {96000, 44100, 1, 1, 20, 5},  {192000, 44100, 1, 1, 20, 1},
    {192000, 48000, 4, 1, 1, 4},  {44100, 32000, 5, 2, 21, 0},  {48000, 32000, 5, 2, 1, 2},
    {44100, 48000, 2, 2, 21, 6},  {44100, 88200, 2, 2, 1, 6},   {48000, 96000, 2, 2, 1, 7},
    {96000, 192000, 2, 2, 1, 7},  {44100, 96000, 2, 2, 41, 6},  {48000, 88200, 2, 2, 41, 7},
    {32000, 44100, 2, 2, 41, 0},  {32000, 48000, 2, 2, 41, 0},  {88200, 96000, 2, 2, 21, 6},
};

// Tuned prototypes for quality high. Row 0 keeps the estimate; rows 1 and 2 narrow the
// transition band (row 1 also starts the FFT size search at 32768); rows 3 to 7 fix the
// length, cutoff and (row 7) the window outright.
const prototype_override kPrototypeOverrides[kPrototypeOverrideCount] = {
    {0, 0, 0, 0, 0},
    {0, 0, 1.00045, 0, 32768},
    {0, 0, 1.00625, 0, 0},
    {0.2488938766116393, 0, 0, 5493, 0},
    {0.124411, 0, 0, 8193, 0},
    {0.2286712491369436, 0, 0, 5981, 0},
    {0.2488938766116393, 0, 0, 5493, 0},
    {0.2488938766116393, 18.40180223257399, 0, 5297, 0},
};

const rate_pair_rule *find_rate_pair_rule(uint32_t in_rate, uint32_t out_rate) {
    for (const rate_pair_rule &rule : kRatePairRules)
        if (rule.in_rate == in_rate && rule.out_rate == out_rate) return &rule;
    return nullptr;
}

bool is_exact_halving_pair(uint32_t in_rate, uint32_t out_rate) {
    if (uint64_t{in_rate} != 2 * uint64_t{out_rate}) return false;
    switch (in_rate) {
    case 44100: case 48000: case 88200: case 96000: case 176400: case 192000: return true;
    default: return false;
    }
}

void kaiser_estimate(const quality_preset &preset, double pass, double stop, uint64_t c,
                     double extra_db, prefilter_plan &plan) {
    double attenuation = preset.attenuation_db + 5.3 + extra_db;
    double n = std::ceil((attenuation - 7.95) / (14.36 * (stop - pass)));
    uint64_t order = n > 0 ? static_cast<uint64_t>(n) : 0;
    plan.taps = c * ((order + c - 1) / c) + 1;
    plan.beta = 0.1102 * (attenuation - 8.7);
    plan.cutoff = (pass + stop) / 2;
}

namespace {

// Generic choice of the prefilter's up and down factors: decimate in the prefilter as much
// as possible while the trailing stage still sees at least 2.5 times the output rate.
void choose_generic_factors(uint32_t in_rate, uint32_t out_rate, prefilter_plan &plan) {
    const uint64_t in = in_rate, out = out_rate;
    bool found = false;
    for (uint64_t g : {4u, 2u, 1u}) {
        for (uint64_t j : {1u, 2u}) {
            if ((in * j) % g == 0 && double(in * j) >= 2.5 * double(out * g)) {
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
    if (double(plan.up * in) / double(plan.down) / double(out) < 2.5) plan.poly_len = 20;
    if ((in * plan.up) % (out * plan.down) == 0) plan.poly_len = 1;
}

} // namespace

prefilter_plan plan_prefilter(uint32_t in_rate, uint32_t out_rate, int quality, bool generic) {
    prefilter_plan plan;
    const uint64_t in = in_rate, out = out_rate;
    const bool mode3 = is_exact_halving_pair(in_rate, out_rate);
    const rate_pair_rule *rule = generic ? nullptr : find_rate_pair_rule(in_rate, out_rate);
    int design = 0;

    if (generic || (!rule && in >= out && !mode3)) {
        choose_generic_factors(in_rate, out_rate, plan);
    } else if (!rule && in < out) {
        plan.up = 2;
        plan.phase_cap = 512;
        plan.poly_len = (2 * in == out) ? 1 : (quality == VORL_QUALITY_HIGH ? 41 : 21);
    } else {
        if (rule) {
            plan.up = rule->up;
            plan.poly_len = rule->poly_len;
            if (rule->mode == 2 && plan.poly_len == 41 && quality != VORL_QUALITY_HIGH) plan.poly_len = 21;
            design = rule->design;
        } else {
            design = 3; // exact 2:1 without a rule
        }
        if (mode3) {
            plan.down = 2;
            plan.poly_len = 1;
        }
        if (rule && rule->mode == 4) plan.down = 4;
    }

    // The 20-tap design starts half a sample late by out_rate / 2 position units, which is
    // only exact for an even output rate; odd output rates take the 21-tap design.
    if (plan.poly_len == 20 && out_rate % 2 != 0) plan.poly_len = 21;

    const quality_preset &preset = quality_preset_for(quality);
    double stopband = 0;
    if (quality == VORL_QUALITY_HIGH) {
        const prototype_override &row = kPrototypeOverrides[design];
        if (row.taps != 0) {
            plan.taps = row.taps;
            plan.cutoff = row.cutoff;
            if (row.beta != 0) plan.beta = row.beta;
            return plan;
        }
        stopband = row.stopband;
        if (row.min_fft != 0) plan.min_fft = row.min_fft;
    }
    const double lower = double(in < out ? in : out);
    const uint64_t c = plan.up == 2 ? 4 : (plan.down > 2 ? plan.down : 2);
    const double extra = generic ? 4.7 : 0.0;
    const double stop = stopband > 0 ? stopband : preset.stopband;
    const double rate = double(plan.up * in);
    kaiser_estimate(preset, preset.passband * 0.5 * lower / rate, stop * 0.5 * lower / rate, c, extra, plan);
    return plan;
}

prefilter_plan plan_halving_stage(uint32_t in_rate, uint32_t out_rate, int quality) {
    prefilter_plan plan;
    const double x = 0.52 * double(out_rate) / double(in_rate);
    kaiser_estimate(quality_preset_for(quality), x, 0.5 - x, 4, 4.7, plan);
    plan.min_fft = 0;
    plan.up = 1;
    plan.down = 2;
    plan.poly_len = 1;
    plan.phase_cap = 0;
    return plan;
}

uint64_t prefilter_fft_size(const prefilter_plan &plan) {
    constexpr uint64_t kLargest = UINT64_MAX >> 1; // 2^63 - 1
    uint64_t n = plan.min_fft ? plan.min_fft : 1;
    if (plan.taps > kLargest / 5) return 0;
    while (n < 5 * plan.taps) {
        if (n > kLargest / 2) return 0; // doubling would pass 2^63 - 1
        n *= 2;
    }
    return n;
}

double estimate_plan_cost(uint32_t in_rate, uint32_t out_rate, int quality, uint32_t j,
                          double prior_cost, double prior_ratio) {
    const prefilter_plan p = plan_prefilter(in_rate, out_rate, quality, j != 0);
    const double n = double(prefilter_fft_size(p));
    const double nd = n / double(p.down);
    const double nu = n / double(p.up);
    const double hop = (n - double(p.taps) + 1) / double(p.up);
    const double ratio = double(in_rate) / double(out_rate);
    return (std::log2(nd) * nd + std::log2(nu) * nu) / hop * ratio * 0.29928 + prior_cost * 0.41445 +
           double(p.poly_len) * 0.21198 + (ratio + prior_ratio) * 0.74921;
}

uint32_t choose_halving_count(uint32_t in_rate, uint32_t out_rate, int quality, const rate_pair_rule *rule) {
    const uint64_t in = in_rate, out = out_rate;
    const bool forced = (quality == VORL_QUALITY_GOOD && ((!rule && in % out == 0) || (rule && rule->mode == 1))) ||
                        (quality == VORL_QUALITY_HIGH && rule && rule->mode == 1);
    if (forced && in >= 4 * out) {
        uint32_t k = 0;
        for (uint64_t r = in; r % 2 == 0 && r >= 4 * out; r /= 2) ++k;
        return k;
    }
    if (in <= out || is_exact_halving_pair(in_rate, out_rate) || rule) return 0;

    const prefilter_plan base = plan_prefilter(in_rate, out_rate, quality, true);
    const uint64_t direct_rate = in * base.up / base.down;
    if (in % 2 != 0) return 0;

    // How many halvings keep the trailing stage's input at 2.5 times the output rate or
    // more, no faster than in the direct plan, and its filter no longer.
    uint32_t candidates = 0;
    for (uint64_t r = in;;) {
        const uint64_t g = r / 2;
        if (g <= out) break;
        const prefilter_plan p = plan_prefilter(uint32_t(g), out_rate, quality, true);
        const uint64_t h = g * p.up / p.down;
        if (2.5 * double(out) > double(h) || h > direct_rate || p.poly_len > base.poly_len) break;
        ++candidates;
        if (g % 2 != 0) break;
        r = g;
    }
    if (candidates == 0) return 0;

    double best = estimate_plan_cost(in_rate, out_rate, quality, 0, 0, 0);
    uint32_t result = 0;
    double prior_cost = 0, prior_ratio = 0;
    uint64_t r = in;
    for (uint32_t j = 1; j <= candidates; ++j) {
        const prefilter_plan hp = plan_halving_stage(uint32_t(r), out_rate, quality);
        prior_cost += double(hp.taps / 4 + 1) * double(r) / double(2 * out);
        prior_ratio += double(r) / double(out);
        r /= 2;
        const double cost = estimate_plan_cost(uint32_t(r), out_rate, quality, j, prior_cost, prior_ratio);
        if (cost < best) {
            best = cost;
            result = j;
        }
    }
    return result;
}

stage *composite_stage_create(stage *left, stage *right) {
    if (!left || !right) {
        stage_free(left);
        stage_free(right);
        return nullptr;
    }
    stage *node = stage_new();
    if (!node) {
        stage_free(left);
        stage_free(right);
        return nullptr;
    }
    node->left = left;
    node->right = right;
    node->in_rate = left->in_rate;
    node->out_rate = right->out_rate;
    node->channels = left->channels;
    node->quality = left->quality;
    node->ratio = double(node->out_rate) / double(node->in_rate);
    node->link_buf_len = uint64_t{node->channels} * kLinkChunkFrames;
    node->link_buf = aligned_new_array<float>(node->link_buf_len);
    if (!node->link_buf) {
        stage_free(node);
        return nullptr;
    }
    return node;
}

namespace {

// Builds the cascade of halving_cascade_create once its stages are known to be supported.
stage *build_cascade(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality, uint32_t count,
                     bool use_rules, vorl_status *why) {
    if (count == 0)
        return prefilter_stage_create(in_rate, out_rate, channels, quality,
                                      plan_prefilter(in_rate, out_rate, quality, !use_rules), why);
    stage *left = prefilter_stage_create(in_rate, in_rate / 2, channels, quality,
                                         plan_halving_stage(in_rate, out_rate, quality), why);
    if (!left) return nullptr;
    return composite_stage_create(
        left, build_cascade(in_rate / 2, out_rate, channels, quality, count - 1, use_rules, why));
}

} // namespace

bool halving_cascade_supported(uint32_t in_rate, uint32_t out_rate, int32_t quality, uint32_t count,
                               bool use_rules) {
    uint32_t rate = in_rate;
    for (uint32_t j = 0; j < count; ++j, rate /= 2)
        if (!prefilter_plan_supported(rate, plan_halving_stage(rate, out_rate, quality), quality)) return false;
    return prefilter_plan_supported(rate, plan_prefilter(rate, out_rate, quality, !use_rules), quality);
}

stage *halving_cascade_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                              uint32_t count, bool use_rules, vorl_status *why) {
    // Refuse an unsupported final stage before any halving stage is designed.
    if (!halving_cascade_supported(in_rate, out_rate, quality, count, use_rules)) {
        if (why) *why = VORL_ERR_UNSUPPORTED;
        return nullptr;
    }
    return build_cascade(in_rate, out_rate, channels, quality, count, use_rules, why);
}

stage *polyresample_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                           uint32_t decimate, uint64_t filter_len, bool direct, uint64_t phase_cap,
                           vorl_status *why) {
    if (why) *why = VORL_ERR_NOMEM;
    if (in_rate == 0 || out_rate == 0 || channels < 1 || channels > kMaxChannels) return nullptr;
    const uint64_t in = in_rate, out = out_rate;

    if (direct || in == out) {
        if (decimate < 2 && in <= 2 * out)
            return polyphase_stage_create(in_rate, out_rate, channels, quality, filter_len, phase_cap);
    } else if (decimate < 2) {
        // The usual road: an FFT prefilter with a short trailing stage, preceded by FFT
        // halving stages when the cost model (or a tuned pair) asks for them.
        if (quality == VORL_QUALITY_BEST) return best_tree_create(in_rate, out_rate, channels, why);
        const rate_pair_rule *rule = find_rate_pair_rule(in_rate, out_rate);
        const uint32_t halvings = choose_halving_count(in_rate, out_rate, quality, rule);
        if (halvings > 0)
            return halving_cascade_create(in_rate, out_rate, channels, quality, halvings,
                                          quality == VORL_QUALITY_GOOD || rule != nullptr, why);
        return prefilter_stage_create(in_rate, out_rate, channels, quality,
                                      plan_prefilter(in_rate, out_rate, quality, false), why);
    }

    // Polyphase split: one stage when it does not reduce the rate (or its length is given),
    // otherwise a composite of a reduction to an intermediate rate D and the rest; each child,
    // built directly, splits again while its input exceeds twice its output.
    if (in <= out || filter_len != 0)
        return polyphase_stage_create(in_rate, out_rate, channels, quality, filter_len, phase_cap);
    uint64_t mid = in / (decimate > 2 ? decimate : 2);
    if (mid <= out) mid = in / 2;
    if (mid <= out) mid = (in + out) / 2;
    const uint32_t d = uint32_t(mid);
    return composite_stage_create(polyresample_create(in_rate, d, channels, quality, 0, 0, true, 0),
                                  polyresample_create(d, out_rate, channels, quality, 0, 0, true, 0));
}

} // namespace vorl
