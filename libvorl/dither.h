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

// Dithers and rounds `frames` interleaved frames of `buf` in place with the node's dither
// settings; does nothing when the node does not dither.
void stage_dither(stage *node, float *buf, uint64_t frames);

} // namespace vorl
