// Polyphase stages: the quality presets, the stage builder with its coefficient tables, and
// the filtering kernel that runs a stage.
//
// Coefficient table of a stage with P = phase_res and n = P / 2 (filter_len taps per row):
//
//   row 0        offset -1/P      neighbour for interpolation only
//   row 1        offset 0
//   ...          offset (j-1)/P
//   row n + 1    offset 1/2
//   row n + 2    offset 1/2 + 1/P neighbour for interpolation only
//
// Offsets above one half are served by reading the row of 1 - offset backwards, one input
// sample later. Exact stages of at most 64 taps keep those reversed rows ready in a second
// table. Exactly one of coef_f32 (fast, good) and coef_f64 (high, best) exists.
#pragma once

#include <cstdint>

#include "stage.h"

namespace vorl {

// Most taps per row of any stage; the kernel's scratch row has this size. 512 holds the high
// preset's 511 taps. Pinned by PolyphaseDesign.ParametersOfPresetAndShortStages (511 taps).
#define POLYRESAMPLE_MAX_FILTER_LEN 512

// One row of the quality preset table. passband, stopband and attenuation_db guide the
// prefilter planning; filter_len and kaiser_beta make the preset polyphase stages.
struct quality_preset {
    double passband;       // passband edge, fraction of the lower rate's Nyquist frequency
    double stopband;       // stopband edge, same unit
    double attenuation_db; // stopband attenuation the prefilter is designed for
    uint16_t filter_len;   // taps per row of a preset polyphase stage
    float kaiser_beta;     // Kaiser window parameter of a preset polyphase stage
};

// The preset of a quality index (0 fast, 1 good, 2 high, 3 best); other indices read "good".
const quality_preset &quality_preset_for(int32_t quality);

enum class bessel_i0_variant {
    window,    // polyphase rows: stops when a term falls below 1e-16 of the sum, 99 terms at most
    prototype, // prefilter prototypes: stops at 2e-16 of the sum, 255 terms at most
};

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x, bessel_i0_variant variant);

// Builds a polyphase stage converting in_rate to out_rate (both non-zero) for 1 to 8
// channels. filter_len 0 makes a preset stage from the quality's row; 1, 20, 21 or 41 make
// a short stage that follows a prefilter, exact when the ratio needs at most phase_cap
// phases (0 means 4096). Returns nullptr, with everything released, when memory runs out;
// also, before allocating anything, for a zero rate, a channel count outside 1 to 8 or a
// filter_len of POLYRESAMPLE_MAX_FILTER_LEN or more.
[[nodiscard]] stage *polyphase_stage_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels,
                                            int32_t quality, uint64_t filter_len, uint64_t phase_cap);

// Runs a polyphase leaf: appends in_frames interleaved frames of `in` (may be nullptr) to
// the history, then writes as many output frames to `out` as the history and out_cap allow,
// dithered when the stage dithers. Returns the frames written; 0 with the stage's `error`
// set when the history cannot take the input.
uint64_t polyresample_process(stage *st, const float *in, uint64_t in_frames, float *out, uint64_t out_cap);

// One output frame of a double-precision stage: window start v, row index u, fraction F
// between rows u + 1 and u + 2, mirror flag. Writes `channels` samples to `frame`.
void polyresample_output_f64(const stage *st, uint64_t v, uint64_t u, double F, bool mirror, float *frame);

// The kernel's inner loops exist as a plain scalar version and, where the processor allows,
// a vector version with the same summation order and therefore identical results. The
// vector version is used unless VORL_NO_SIMD=1 is set in the environment.
enum class kernel_variant { scalar, simd };
// The variant in use.
kernel_variant polyresample_kernel_variant();
// Switches the variant for the whole process (for tests and benchmarks); returns false and
// changes nothing if the variant is not available on this processor.
bool polyresample_select_kernel(kernel_variant variant);

} // namespace vorl
