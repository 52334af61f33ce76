// Output dither: triangular (TPDF) dither, optionally with first-order noise shaping, and
// rounding to the grid of a 16- or 24-bit integer word. Runs in the node that writes a
// stream's output, on every batch of frames that node writes.
#pragma once

#include <cstdint>

#include "simd_choice.h"
#include "stage.h"

namespace vorl {

// Offset of the second value of a step: the two uniform values of one triangular sample come
// from one generator state without a second generator. Pinned by the seeds' tests.
inline constexpr uint32_t kGoldenRatio32 = 0x9E3779B9u;
// 2^-32: a generator state as a fraction of 1.
inline constexpr float kTwoToMinus32 = 2.3283064365386962890625e-10f;

// The arithmetic of plain TPDF over n samples x whose generator states are s: sample i gets
// the noise of s[i] and of the generator's step from s[i] + kGoldenRatio32 (two uniform
// values, their difference triangular in [-q, q]) and is rounded to the grid of step q, every
// value by the same operations in the same order at every level.
using tpdf_values_fn = void (*)(float *x, const uint32_t *s, uint64_t n, float q, float inv_q);
// The plain loop.
void tpdf_values_plain(float *x, const uint32_t *s, uint64_t n, float q, float inv_q);
// The loops of a level: nullptr when the build or the processor lacks it.
tpdf_values_fn tpdf_values_for(simd_level level);
tpdf_values_fn tpdf_values_avx2();

// Gives every channel of `node` its starting generator state and clears its error
// feedback, so that all streams of one configuration dither identically.
void dither_seed(stage *node);

// Moves every channel's generator on by `frames` steps, as if that many frames had been
// dithered, without touching the error feedback: the generator is linear over GF(2), so a
// jump is a power of its 32 x 32 bit matrix applied to the state.
void dither_advance(stage *node, uint64_t frames);

// Dithers and rounds `frames` interleaved frames of `buf` in place with the node's dither
// settings; does nothing when the node does not dither.
void stage_dither(stage *node, float *buf, uint64_t frames);
// The same with the loops of `values` (tests compare the levels).
void stage_dither_with(stage *node, float *buf, uint64_t frames, tpdf_values_fn values);

} // namespace vorl
