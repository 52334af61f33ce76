// Rate-pair planning: the tuned tables, the prefilter and halving plans, the cost model
// that decides on FFT halving cascades, and the tree builder polyresample_create.
#pragma once

#include <cstdint>

#include "vorl/vorl.h"

namespace vorl {

struct stage;
struct quality_preset;

// A tuned rate pair.
struct rate_pair_rule {
    uint32_t in_rate;
    uint32_t out_rate;
    uint8_t mode;     // 1 forced halving allowed, 2 41-tap trailing stage cut to 21 below high,
                      // 4 prefilter decimates by 4, 5 nothing beyond the row's values
    uint8_t up;       // prefilter up factor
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

// Everything prefilter_stage_create needs to build one FFT prefilter or halving stage.
struct prefilter_plan {
    uint64_t taps = 0;     // prototype length (odd)
    uint64_t min_fft = 1;  // FFT size search start; 0 marks a halving stage
    uint64_t up = 1;       // zeros inserted: up - 1 after each input sample
    uint64_t down = 1;     // keep every down-th sample
    uint64_t poly_len = 21; // taps of the trailing polyphase stage
    double beta = 19.078143572239966;
    double cutoff = 0;     // fraction of the prefilter's rate in_rate * up
    uint64_t phase_cap = 0; // phase_cap of the trailing stage (0 = 4096)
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

prefilter_plan plan_prefilter(uint32_t in_rate, uint32_t out_rate, int quality, bool generic);
prefilter_plan plan_halving_stage(uint32_t in_rate, uint32_t out_rate, int quality);
void kaiser_estimate(const quality_preset &preset, double pass, double stop, uint64_t c,
                     double extra_db, prefilter_plan &plan);
uint32_t choose_halving_count(uint32_t in_rate, uint32_t out_rate, int quality, const rate_pair_rule *rule);
double estimate_plan_cost(uint32_t in_rate, uint32_t out_rate, int quality, uint32_t j,
                          double prior_cost, double prior_ratio);

// Smallest power-of-two multiple of the plan's min_fft (or of 1) holding five prototype
// lengths; 0 when it would exceed 2^63 - 1.
uint64_t prefilter_fft_size(const prefilter_plan &plan);

// Joins two subtrees into a composite node (left's output rate is right's input rate) with
// its link buffer. Takes ownership of both: on failure, or if either is nullptr, both are
// freed and nullptr is returned.
[[nodiscard]] stage *composite_stage_create(stage *left, stage *right);

// Builds the stage tree converting in_rate to out_rate for 1 to 8 channels, or nullptr (with
// everything released) when the pair cannot be served or memory runs out; `why`, when given,
// then says which: VORL_ERR_UNSUPPORTED for a pair beyond the library's limits (checked
// before any filter is designed), VORL_ERR_NOMEM otherwise. decimate >= 2 asks for a chain of
// preset polyphase stages, each reducing the rate by up to that factor (2 at least);
// filter_len, direct and phase_cap are for the builders' own recursive use (the library
// passes 0, false, 0): direct builds polyphase stages only.
[[nodiscard]] stage *polyresample_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                                         uint32_t decimate, uint64_t filter_len, bool direct, uint64_t phase_cap,
                                         vorl_status *why = nullptr);

// True when every stage of halving_cascade_create's cascade is within the library's limits
// (prefilter_plan_supported).
bool halving_cascade_supported(uint32_t in_rate, uint32_t out_rate, int32_t quality, uint32_t count,
                               bool use_rules);

// A cascade of `count` FFT halving stages (composite nodes nesting on the right) ending in a
// prefilter stage planned with the tuned rules when use_rules is set, generically otherwise.
// An unsupported cascade is refused (VORL_ERR_UNSUPPORTED in `why`) before anything is built;
// other failures leave VORL_ERR_NOMEM there.
[[nodiscard]] stage *halving_cascade_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels,
                                            int32_t quality, uint32_t count, bool use_rules, vorl_status *why);

} // namespace vorl
