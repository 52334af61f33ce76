// Rate-pair planning: the decisions that say which tree converts in_rate to out_rate. The
// tuned tables, the prefilter and halving plans, the cost model that decides on FFT halving
// cascades, and plan_tree, which picks the road a tree takes. Nothing here allocates; the
// builders in tree_builder.h, prefilter.h and polyphase.h build what these functions decide.
#pragma once

#include <cstdint>

#include "prefilter.h"
#include "vorl/vorl.h"

namespace vorl {

struct quality_preset;

// How a tuned rate pair (or an exact 2:1 pair without a row) shapes its prefilter plan. The
// numeric values are the `mode` column of the tuned table.
enum class rate_pair_mode : uint8_t {
    none = 0,                  // no tuned row: the generic rules decide
    forced_halving = 1,        // FFT halving stages may be put in front (choose_halving_count)
    short_stage_below_high = 2, // a 41-tap trailing stage is cut to 21 taps below quality high
    exact_halving = 3,         // never stored: an exact 2:1 pair from a common studio rate, which
                               // decimates by 2 in the prefilter and ends in a 1-tap stage
    decimate_by_4 = 4,         // the prefilter decimates by 4
    as_given = 5,              // nothing beyond the row's own values
};

// A tuned rate pair. Field names and order are those of the tuned table's columns.
struct rate_pair_rule {
    uint32_t in_rate;
    uint32_t out_rate;
    rate_pair_mode mode;
    uint8_t up;       // prefilter up factor (the plan's `up`)
    uint8_t poly_len; // taps of the trailing polyphase stage
    uint8_t design;   // prototype_override row (quality high only)
};

// A tuned high-quality prototype; zero fields keep the estimate's value.
struct prototype_override {
    double cutoff;
    double beta;
    double stopband;
    uint16_t taps;
    uint16_t min_fft;
};

inline constexpr int kRatePairRuleCount = 15;
inline constexpr int kPrototypeOverrideCount = 8;
extern const rate_pair_rule kRatePairRules[kRatePairRuleCount];
extern const prototype_override kPrototypeOverrides[kPrototypeOverrideCount];

// The matching rule, or nullptr.
const rate_pair_rule *find_rate_pair_rule(uint32_t in_rate, uint32_t out_rate);

// True for an exact 2:1 pair from a common studio rate, which decimates by 2 in the
// prefilter and finishes with a 1-tap stage.
bool is_exact_halving_pair(uint32_t in_rate, uint32_t out_rate);

// The mode of a pair: its tuned row's, exact_halving for an exact 2:1 studio pair without a
// row, none otherwise.
rate_pair_mode rate_pair_mode_of(uint32_t in_rate, uint32_t out_rate, const rate_pair_rule *rule);

// The plan of a prefilter stage for in_rate -> out_rate: from the tuned rules (generic off)
// or from the generic factor search alone (generic on, as for the stage behind halvings).
prefilter_plan plan_prefilter(uint32_t in_rate, uint32_t out_rate, int quality, bool generic);
// The plan of one 2:1 FFT halving stage on the way from in_rate to out_rate.
prefilter_plan plan_halving_stage(uint32_t in_rate, uint32_t out_rate, int quality);
void kaiser_estimate(const quality_preset &preset, double pass, double stop, uint64_t c,
                     double extra_db, prefilter_plan &plan);
// The number of FFT halving stages to put in front of the prefilter (0: none).
uint32_t choose_halving_count(uint32_t in_rate, uint32_t out_rate, int quality, const rate_pair_rule *rule);
// The cost model: the work per output frame of a prefilter plan for in_rate -> out_rate
// (planned generically when `generic` is set, as behind halving stages), plus the cost and
// rate ratios of the halving stages before it.
double estimate_plan_cost(uint32_t in_rate, uint32_t out_rate, int quality, bool generic, double prior_cost,
                          double prior_ratio);

// True when every stage of a cascade of `count` halving stages ending in a prefilter (tuned
// rules when use_rules is set, generic otherwise) is within the library's limits
// (prefilter_plan_supported).
bool halving_cascade_supported(uint32_t in_rate, uint32_t out_rate, int32_t quality, uint32_t count,
                               bool use_rules);

// The shapes a tree can take.
enum class tree_road {
    polyphase_stage,  // one polyphase stage (equal rates, or a stage the builders ask for)
    polyphase_chain,  // preset polyphase stages splitting the rate down step by step
    prefilter,        // an FFT prefilter with its short trailing stage
    halving_cascade,  // FFT halving stages in front of a prefilter
    best,             // the best preset's corrected double-precision prefilter (best_design.h)
};

// What plan_tree decided.
struct tree_plan {
    tree_road road = tree_road::polyphase_stage;
    uint32_t halvings = 0;  // halving_cascade: number of halving stages
    bool use_rules = false; // halving_cascade: the final prefilter follows the tuned rules
};

// The road of the tree converting in_rate to out_rate. `decimate` >= 2 asks for the polyphase
// chain; `direct` keeps to polyphase stages (one when in_rate <= 2 * out_rate and no
// decimation is asked for, the chain otherwise). This is the one place where a quality
// chooses its road.
tree_plan plan_tree(uint32_t in_rate, uint32_t out_rate, int32_t quality, uint32_t decimate, bool direct);

} // namespace vorl
