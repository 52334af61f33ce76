// Node allocation, history reservation and release of a stage tree (see stage_memory.h for
// the layout of a history block).
#include "stage_memory.h"

#include <cstring>

#include "memory.h"

namespace vorl {

namespace {

// Largest history block, in samples, that a reservation may ask for.
constexpr uint64_t kMaxHistoryCapacity = (uint64_t{1} << 62) - 1;

unsigned leaf_channels(const stage *node) {
    return node->channels < kMaxChannels ? node->channels : kMaxChannels;
}

// Moves every channel's valid samples back to the start of its block.
void history_compact(stage *leaf) {
    const unsigned channels = leaf_channels(leaf);
    for (unsigned c = 0; c < channels; ++c) {
        float *start = leaf->history[c] - leaf->history_front;
        if (leaf->history_fill > 0) std::memmove(start, leaf->history[c], leaf->history_fill * sizeof(float));
        leaf->history[c] = start;
    }
    leaf->history_front = 0;
}

void free_history(stage *node) {
    const unsigned channels = leaf_channels(node);
    for (unsigned c = 0; c < channels; ++c) {
        if (node->history[c]) aligned_free64(node->history[c] - node->history_front);
        node->history[c] = nullptr;
    }
    node->history_front = 0;
}

void free_tables(stage *node) {
    if (!node->shares_tables) {
        aligned_free64(node->coef_f32);
        aligned_free64(node->coef_f32_rev);
        aligned_free64(node->coef_f64);
        aligned_free64(node->coef_f64_rev);
    }
    node->coef_f32 = nullptr;
    node->coef_f32_rev = nullptr;
    node->coef_f64 = nullptr;
    node->coef_f64_rev = nullptr;
}

} // namespace

stage *stage_new() { return heap_new_zeroed<stage>(1); }

bool history_reserve(stage *leaf, uint64_t n, bool exact) {
    if (n > UINT64_MAX - leaf->history_fill) {
        leaf->error = VORL_ERR_INVALID;
        return false;
    }
    const uint64_t need = leaf->history_fill + n;
    if (leaf->history_capacity - leaf->history_front >= need) return true;

    if (leaf->history_front > 0) {
        history_compact(leaf);
        if (leaf->history_capacity >= need) return true;
    }
    if (leaf->fixed_capacity) {
        leaf->error = VORL_ERR_NOMEM;
        return false;
    }

    const uint64_t factor = exact ? 1 : 2;
    if (need > (UINT64_MAX - 15) / factor) {
        leaf->error = VORL_ERR_INVALID;
        return false;
    }
    const uint64_t grown = (need * factor + 15) & ~uint64_t{15};
    if (grown > kMaxHistoryCapacity) {
        leaf->error = VORL_ERR_INVALID;
        return false;
    }

    // Channel by channel: if an allocation fails, the channels already moved keep their
    // larger blocks, which is harmless because history_capacity still holds the old size.
    const unsigned channels = leaf_channels(leaf);
    for (unsigned c = 0; c < channels; ++c) {
        float *block = aligned_new_array<float>(grown);
        if (!block) {
            leaf->error = VORL_ERR_NOMEM;
            return false;
        }
        if (leaf->history_fill > 0) std::memcpy(block, leaf->history[c], leaf->history_fill * sizeof(float));
        aligned_free64(leaf->history[c]);
        leaf->history[c] = block;
    }
    leaf->history_capacity = grown;
    return true;
}

void stage_free(stage *node) {
    if (!node) return;
    stage_free(node->left);
    stage_free(node->right);
    node->left = nullptr;
    node->right = nullptr;
    heap_free(node->staging);
    aligned_free64(node->link_buf);
    free_history(node);
    free_tables(node);
    heap_free(node);
}

} // namespace vorl
