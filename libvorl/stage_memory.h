// Memory of a stage tree: node allocation, history reservation of polyphase leaves, and
// releasing a tree.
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

// Makes room for n more samples per channel after the valid ones of a leaf. Compacts
// first; grows (to twice the need, or exactly the need when `exact`, rounded up to 16
// samples) only when compaction is not enough and the leaf is not in fixed-capacity mode.
// On failure returns false with the leaf's `error` set: VORL_ERR_INVALID when the sizes
// overflow, VORL_ERR_NOMEM when it cannot or may not grow. Valid samples stay readable.
[[nodiscard]] bool history_reserve(stage *leaf, uint64_t n, bool exact);

// Frees a node with everything it owns: its children, link buffer, staging buffer, history
// blocks and, unless it shares them, its coefficient tables. nullptr is fine.
void stage_free(stage *node);

} // namespace vorl
