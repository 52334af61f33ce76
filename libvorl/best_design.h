// The best preset's road: a double-precision FFT prefilter that is flat to 0.45 x the lower
// rate, stops at the lower rate's Nyquist frequency and also divides out the passband droop
// of the short polyphase stage behind it.
//
// The droop of a short stage is (to within about 1e-8) the same for every row of its table,
// so it is a plain frequency response A(f). The prefilter's taps are the Kaiser lowpass
// convolved with a short symmetric correction filter whose response is 1 / A(f) over the
// passband and the transition band; the cascade is then flat where the lowpass is.
#pragma once

#include <cstdint>

#include "vorl/vorl.h"

namespace vorl {

struct stage;

// Passband and stopband edges of the best prefilter, fractions of the lower rate.
inline constexpr double kBestPassband = 0.45;
inline constexpr double kBestStopband = 0.5;
// Stopband attenuation the best prefilter is designed for, dB.
inline constexpr double kBestAttenuationDb = 165.0;
// Half length of the correction filter: it has 2 * kBestCorrectionHalf + 1 taps.
inline constexpr uint64_t kBestCorrectionHalf = 16;

// Mean magnitude response of the table rows of a polyphase stage at frequency f (cycles per
// input sample of the stage), over rows 1 .. phase_res / 2 + 1: the offsets 0 to 1/2 that
// the kernel reads, forwards or mirrored. 1 for a stage of one tap.
double polyphase_mean_gain(const stage *st, double f);

// Writes the 2 * half + 1 taps of a symmetric filter at grid_rate whose response is
// 1 / polyphase_mean_gain(trailing, f) for f from 0 to edge_hz (least squares on a fixed
// frequency grid) and stays near the value at edge_hz above it. 0 on success, -1 when the
// arguments are out of range or the fit breaks down.
int design_droop_correction(const stage *trailing, double grid_rate, double edge_hz, uint64_t half, double *taps);

// Builds the best preset's tree for in_rate -> out_rate (unequal rates): the prefilter with
// its trailing stage, behind FFT halving stages only when a single prefilter would exceed the
// transform limits. nullptr on failure with VORL_ERR_UNSUPPORTED or VORL_ERR_NOMEM in `why`.
[[nodiscard]] stage *best_tree_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, vorl_status *why);

} // namespace vorl
