// Prefilter and halving stages: a long Kaiser-windowed sinc lowpass run by the FFT
// block-convolution engine, followed (except for a halving stage) by a short polyphase stage
// for the remaining ratio.
#pragma once

#include <cstdint>

#include "planner.h"
#include "vorl/vorl.h"

namespace vorl {

struct stage;

// Largest transform the FFT core can run.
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
