// Prefilter and halving stages: a long Kaiser-windowed sinc lowpass run by the FFT
// block-convolution engine, followed (except for a halving stage) by a short polyphase stage
// for the remaining ratio.
#pragma once

#include <cstdint>

#include "vorl/vorl.h"

namespace vorl {

struct stage;

// Everything prefilter_stage_create needs to build one FFT prefilter or halving stage. The
// planner (planner.h) fills it in. The field names are the plan record's documented names and
// are kept: `up` and `down` are the same factors the engine keeps under those names, its
// units call in_div and out_div, and the stage keeps `up` as `up_factor`.
struct prefilter_plan {
    uint64_t taps = 0;     // prototype length (odd)
    uint64_t min_fft = 1;  // FFT size search start; 0 marks a halving stage
    uint64_t up = 1;       // zeros inserted: up - 1 after each input sample
    uint64_t down = 1;     // keep every down-th sample
    uint64_t poly_len = 21; // taps of the trailing polyphase stage
    // Default Kaiser parameter of a prototype whose beta no estimate or override sets; only
    // reached by overrides with taps but no beta (rows 3 to 6). Pinned by
    // Planner.PrefilterPlansOfKnownPairs (48000 -> 44100 and 44100 -> 48000 at quality high).
    double beta = 19.078143572239966;
    double cutoff = 0;     // fraction of the prefilter's rate in_rate * up
    uint64_t phase_cap = 0; // phase_cap of the trailing stage (0 = 4096)
};

// Smallest power-of-two multiple of the plan's min_fft (or of 1) holding five prototype
// lengths; 0 when it would exceed 2^63 - 1.
uint64_t prefilter_fft_size(const prefilter_plan &plan);

// Largest transform the FFT core can run (2^22 points, the size its plans are built for).
// Pinned by PrefilterLimits.RateProductAndTransformSizes.
inline constexpr uint64_t kMaxTransformPoints = 4194304;

// True when the library can run the stage `plan` describes for in_rate: the prefilter's rate
// in_rate * up fits 32 bits and, except for a halving stage (which works in the time domain),
// the FFT size is at most 2^63 - 1 and every transform the engine needs has at most 4194304 points:
// the input and output transforms of B / up and B / down points and, at quality high, the
// filter spectrum of B points.
bool prefilter_plan_supported(uint32_t in_rate, const prefilter_plan &plan, int32_t quality);

// Builds the stage `plan` describes for in_rate -> out_rate (a halving stage when
// plan.min_fft is 0: output rate in_rate / 2, no trailing stage). Returns nullptr on failure
// and, when `why` is given, stores VORL_ERR_UNSUPPORTED there when prefilter_plan_supported
// refuses the plan (checked before anything is designed) and VORL_ERR_NOMEM otherwise.
[[nodiscard]] stage *prefilter_stage_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                                            const prefilter_plan &plan, vorl_status *why);

// Writes `count` taps of a Kaiser-windowed sinc lowpass with the given cutoff (fraction of the
// sampling rate) and window parameter, normalised to unit DC gain. 0 on success; -1 for
// invalid arguments (count < 3 or even, cutoff outside (0, 0.5), beta outside [0, 50]) or
// a degenerate sum.
int design_prototype_lowpass(double *values, uint64_t count, double cutoff, double beta);

} // namespace vorl
