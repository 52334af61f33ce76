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

// floor(a * b / c) for c > 0 without forming the full product; UINT64_MAX when the result
// does not fit 64 bits.
uint64_t mul_div_floor(uint64_t a, uint32_t b, uint32_t c);

// The step, in the stream's input frames, of the input positions at which a fresh tree
// computes exactly what the whole tree computes there: at such a position every node's input
// count is a whole multiple of its own step (a polyphase leaf's in_rate / gcd(in_rate,
// out_rate), which puts it on the same phase; an engine's input block, which puts it on the
// same block grid and, for split mono, on the same pairs of blocks). 0 when the step does not
// fit 64 bits.
uint64_t stage_segment_step(const stage *node, uint32_t stream_in_rate);

// How far back, in the stream's input frames, the tree's output at a position can depend on
// its input: output frame m reads no input before floor(m * in_rate / out_rate) minus this.
// A polyphase leaf reads back its pre-roll; an engine's block reads its whole window (the
// block and the history before it), so every output of a block depends on all of it. Each
// node's reach, converted to the stream's input frames and rounded up with one frame to
// spare, summed over the tree.
uint64_t stage_reach_back(const stage *node, uint32_t stream_in_rate);

// stage_push on the root, followed by passes without input while they produce output and
// room remains: a node hands on a bounded amount per pass, so one pass may leave ready output
// behind. Stops at the first error raised in the tree.
uint64_t stream_push(stage *root, const float *in, uint64_t n, float *out, uint64_t cap);
// stage_drain on the root, repeated the same way.
uint64_t stream_drain(stage *root, float *out, uint64_t cap);
// stream_push (drain false) or stream_drain (drain true) that first drops *discard output
// frames, counting *discard down, and hands on only what follows them.
uint64_t stream_collect(stage *root, const float *in, uint64_t n, float *out, uint64_t cap, uint64_t *discard,
                        bool drain);

} // namespace vorl
