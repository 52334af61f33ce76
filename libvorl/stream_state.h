// A stream's tree as a whole: returning it to its fresh state, how far its output lags its
// input, the most output a given amount of input can have produced, and the loops that
// collect everything a call can hand out.
#pragma once

#include <cstdint>

#include "stage.h"

namespace vorl {

// ceil(a * b / c) for c > 0 without forming the full product; UINT64_MAX when the result
// does not fit 64 bits.
uint64_t mul_div_ceil(uint64_t a, uint32_t b, uint32_t c);

// Returns every node of the tree to the state it had when the tree was built (or cloned and
// sized for fixed capacity): counters, positions, histories, queues, engines, draining flags
// and the output node's dither generators. Buffers keep their sizes; nothing is allocated.
void stage_reset(stage *root);

// Input frames of the tree, counted at stream_in_rate, that must follow a position before
// the output up to that position has been produced: each node's own lag, converted to the
// stream's input frames and rounded up, summed over the tree.
uint64_t stage_lookahead(const stage *node, uint32_t stream_in_rate);

// The most output frames the node can have produced in total once total_in input frames have
// reached it, before its end of input: what its filters' lengths and block sizes allow, and
// never more than ceil(total_in * out_rate / in_rate). UINT64_MAX when it does not fit.
uint64_t stage_output_ceiling(const stage *node, uint64_t total_in);

// stage_push on the root, followed by passes without input while they produce output and
// room remains: a node hands on a bounded amount per pass, so one pass may leave ready output
// behind. Stops at the first error raised in the tree.
uint64_t stream_push(stage *root, const float *in, uint64_t n, float *out, uint64_t cap);
// stage_drain on the root, repeated the same way.
uint64_t stream_drain(stage *root, float *out, uint64_t cap);

} // namespace vorl
