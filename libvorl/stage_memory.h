// Memory of a stage tree: node allocation (plain and composite nodes), history and staging
// reservations, fixed-capacity mode, and the tree-wide operations clone, strip and free.
//
// History block of one channel (history_capacity floats, 64-byte aligned):
//
//   block start                history[c]
//   |<--- history_front --->|<--- history_fill --->|<--- free room --->|
//   [  consumed samples     |  valid samples       |                   ]
//   |<-------------------------- history_capacity ------------------->|
//
// The kernel consumes samples by moving history[c] forward and raising history_front; the
// block itself is always freed through history[c] - history_front. Only history_reserve
// moves samples (back to the block start) or replaces the blocks by larger ones.
#pragma once

#include <cstdint>

#include "stage.h"

namespace vorl {

// A zero-filled node from the heap, or nullptr. Release it with stage_free.
[[nodiscard]] stage *stage_new();

// Joins two subtrees into a composite node (left's output rate is right's input rate) with
// its link buffer. Takes ownership of both: on failure, or if either is nullptr, both are
// freed and nullptr is returned.
[[nodiscard]] stage *composite_stage_create(stage *left, stage *right);

// Gives every channel of a leaf that has no history yet a zero-filled block of `capacity`
// samples and sets history_capacity. False when an allocation fails; the blocks already made
// stay in the leaf for stage_free.
[[nodiscard]] bool history_allocate(stage *leaf, uint64_t capacity);

// Makes room for n more samples per channel after the valid ones of a leaf. Compacts
// first; grows (to twice the need, or exactly the need when `exact`, rounded up to 16
// samples) only when compaction is not enough and the leaf is not in fixed-capacity mode.
// On failure returns false with the leaf's `error` set: VORL_ERR_INVALID when the sizes
// overflow, VORL_ERR_NOMEM when it cannot or may not grow. Valid samples stay readable.
[[nodiscard]] bool history_reserve(stage *leaf, uint64_t n, bool exact);

// Makes the planar staging buffer of an FFT node hold `frames` frames, resizing it to
// exactly that (contents kept). Fails when it would have to grow in fixed-capacity mode, when
// frames exceeds the largest float buffer, or when the resize fails.
[[nodiscard]] bool staging_reserve(stage *node, uint64_t frames);

// Switches a fresh tree to fixed-capacity mode for input blocks of at most max_in frames:
// sizes every buffer once (stage_reserve), then forbids all growth, so that no later push
// or drain allocates. VORL_ERR_INVALID (sizes overflow) or VORL_ERR_NOMEM on failure.
[[nodiscard]] vorl_status stream_set_max_block(stage *root, uint64_t max_in);

// Sizes a fresh node and its subtree for one input block of max_in frames, zeroes the
// buffers it sized, and gives the most frames the node can output for such a block.
[[nodiscard]] vorl_status stage_reserve(stage *node, uint64_t max_in, uint64_t *max_out);

// Sets or clears fixed-capacity mode in the node, along its right links and in every left
// subtree, engines included.
void stage_set_fixed(stage *node, bool fixed);

// A fresh copy of a prototype tree for a new stream: configuration, counters and dither
// seeds copied, coefficient tables and filter data shared (read-only), histories, link
// buffers and engines of its own. nullptr, with everything released, on failure.
[[nodiscard]] stage *stage_clone(const stage *prototype);

// Releases every per-stream buffer of a tree (histories, staging, link buffers, the engines'
// work memory), keeping configuration, counters and tables: what a plan keeps to clone.
void stage_strip(stage *node);

// Frees a node with everything it owns: its children, engine, link buffer, staging buffer,
// history blocks and, unless it shares them, its coefficient tables. nullptr is fine. The
// plan reference of a stream's root is not the tree's: the stream's owner drops it
// (stream_tree_free in the library's call layer).
void stage_free(stage *node);

} // namespace vorl
