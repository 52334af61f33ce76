// Output dither: triangular (TPDF) dither, optionally with first-order noise shaping, and
// rounding to the grid of a 16- or 24-bit integer word. Runs in the node that writes a
// stream's output, on every batch of frames that node writes.
#pragma once

#include <cstdint>

#include "stage.h"

namespace vorl {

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

} // namespace vorl
