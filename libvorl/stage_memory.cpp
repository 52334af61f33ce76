// Node allocation, history and staging reservations, fixed-capacity mode, and cloning,
// stripping and freeing a stage tree (see stage_memory.h for the layout of a history block).
#include "stage_memory.h"

#include <cstring>

#include "fftconv.h"
#include "memory.h"

namespace vorl {

namespace {

// Largest history block, in samples, that a reservation may ask for: 2^62 - 1 floats is the
// most whose byte size (times 4) fits 64 bits; larger needs are refused as invalid sizes
// rather than reported as a lack of memory.
// Pinned by HistoryReserve.RefusesGrowthInFixedCapacityAndOverflow.
constexpr uint64_t kMaxHistoryCapacity = (uint64_t{1} << 62) - 1;

// Caps the count so that loops over channels stay inside the kMaxChannels-sized arrays.
unsigned leaf_channels(const stage *node) {
    return node->channels < kMaxChannels ? node->channels : kMaxChannels;
}

// Moves every channel's valid samples back to the start of its block.
void history_compact(stage *leaf) {
    const unsigned channels = leaf_channels(leaf);
    for (unsigned c = 0; c < channels; ++c) {
        // The history pointer advances as samples are consumed, so the block start is found by
        // stepping back history_front. That field is cleared only after the loop, because every
        // channel needs it.
        float *start = leaf->history[c] - leaf->history_front;
        // The ranges overlap when fewer samples were consumed than remain, for example front 100
        // and fill 500, hence memmove.
        if (leaf->history_fill > 0) std::memmove(start, leaf->history[c], leaf->history_fill * sizeof(float));
        leaf->history[c] = start;
    }
    leaf->history_front = 0;
}

void free_history(stage *node) {
    const unsigned channels = leaf_channels(node);
    for (unsigned c = 0; c < channels; ++c) {
        // Only the start of the block may be freed, not the advanced pointer. history_capacity is
        // left alone, and stage_clone relies on that after a strip.
        if (node->history[c]) aligned_free64(node->history[c] - node->history_front);
        node->history[c] = nullptr;
    }
    node->history_front = 0;
}

// Most output frames of a leaf for `need` input samples: ceil(need * out_rate / in_rate),
// without forming the full product. False when it does not fit 64 bits.
bool leaf_max_out(const stage *leaf, uint64_t need, uint64_t *max_out) {
    const uint64_t in_rate = leaf->in_rate, out_rate = leaf->out_rate;
    // Splitting off whole seconds keeps the products small. For 100000 samples from 44100 to 48000
    // Hz, whole is 2 and the remaining 11800 samples give 12844 frames, so the result is 96000 +
    // 12844 = 108844.
    const uint64_t whole = need / in_rate;
    if (whole > UINT64_MAX / out_rate) return false;
    const uint64_t part = ((need % in_rate) * out_rate + in_rate - 1) / in_rate;
    if (whole * out_rate > UINT64_MAX - part) return false;
    *max_out = whole * out_rate + part;
    return true;
}

vorl_status fft_reserve(stage *node, uint64_t max_in, uint64_t *max_out) {
    // The same bound as in fft_push: with max_in 1000 and up_factor 2, most is 10192 frames. A
    // later push of at most max_in frames therefore finds the staging buffer large enough.
    if (max_in > (UINT64_MAX - kFftPassFrames) / node->up_factor) return VORL_ERR_INVALID;
    const uint64_t most = max_in * node->up_factor + kFftPassFrames;
    if (most > max_frames_for(node->channels)) return VORL_ERR_INVALID;
    stage *leaf = stage_kind_of(node) == stage_kind::fft_with_leaf ? node->right : nullptr;
    if (!leaf) {
        if (!staging_reserve(node, most)) return VORL_ERR_NOMEM;
        std::memset(node->staging, 0, node->staging_frames * node->channels * sizeof(float));
    }
    // Room for what the right leaf may be left holding between two calls.
    const uint64_t extra = leaf ? (uint64_t{leaf->in_rate} + leaf->out_rate - 1) / leaf->out_rate : 0;
    uint64_t queued = 0;
    const vorl_status status = fftconv_reserve(node->fft, max_in, extra, &queued);
    if (status != VORL_OK) return status;
    // The engine's figure becomes the leaf's largest input, so the engine has to be reserved
    // first. Without a leaf it is the node's own output bound.
    if (leaf) return stage_reserve(leaf, queued, max_out);
    *max_out = queued;
    return VORL_OK;
}

vorl_status composite_reserve(stage *node, uint64_t max_in, uint64_t *max_out) {
    std::memset(node->link_buf, 0, node->link_buf_len * sizeof(float));
    uint64_t left_out = 0;
    // The left child's output bound is the right child's largest input, so the order is fixed.
    // Clearing link_buf loses nothing, since each pass refills it before the right child reads it.
    const vorl_status status = stage_reserve(node->left, max_in, &left_out);
    if (status != VORL_OK) return status;
    return stage_reserve(node->right, left_out, max_out);
}

// The margin of three filter lengths lets a caller that collects all output after every
// block run without the history ever growing.
vorl_status leaf_reserve(stage *node, uint64_t max_in, uint64_t *max_out) {
    // Rules out wrap-around in the sum below. A 20-tap filter with blocks of 1000 needs 1060
    // samples beyond those already held.
    if (node->filter_len > (UINT64_MAX - max_in) / 3) return VORL_ERR_INVALID;
    const uint64_t need = 3 * node->filter_len + max_in;
    if (!history_reserve(node, need, true)) return node->error;
    const unsigned channels = leaf_channels(node);
    // Clears the whole block, including samples already held, so a reservation belongs before the
    // first input.
    for (unsigned c = 0; c < channels; ++c)
        std::memset(node->history[c] - node->history_front, 0, node->history_capacity * sizeof(float));
    return leaf_max_out(node, need, max_out) ? VORL_OK : VORL_ERR_INVALID;
}

void free_tables(stage *node) {
    // Clones borrow the prototype's tables, so only the owning node frees them, and the prototype
    // must outlive its clones.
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

// Expects null history pointers and history_front 0, as existing blocks would be overwritten
// without being freed. On failure the channels already allocated stay attached for the caller's
// stage_free.
bool history_allocate(stage *leaf, uint64_t capacity) {
    const unsigned channels = leaf_channels(leaf);
    for (unsigned c = 0; c < channels; ++c) {
        leaf->history[c] = aligned_new_array<float>(capacity);
        if (!leaf->history[c]) return false;
        std::memset(leaf->history[c], 0, capacity * sizeof(float));
    }
    leaf->history_capacity = capacity;
    return true;
}

// Takes ownership of both children at once: on any failure they are freed here, so the caller must
// not touch them after a null return.
stage *composite_stage_create(stage *left, stage *right) {
    if (!left || !right) {
        stage_free(left);
        stage_free(right);
        return nullptr;
    }
    stage *node = stage_new();
    if (!node) {
        stage_free(left);
        stage_free(right);
        return nullptr;
    }
    node->left = left;
    node->right = right;
    // The node takes its rates from the outer ends: children running 44100 to 88200 and 88200 to
    // 48000 give a ratio of 48000 / 44100.
    node->in_rate = left->in_rate;
    node->out_rate = right->out_rate;
    node->channels = left->channels;
    node->quality = left->quality;
    node->ratio = double(node->out_rate) / double(node->in_rate);
    node->link_buf_len = uint64_t{node->channels} * kLinkChunkFrames;
    node->link_buf = aligned_new_array<float>(node->link_buf_len);
    if (!node->link_buf) {
        stage_free(node);
        return nullptr;
    }
    return node;
}

// Tries the cheapest way first: free room behind the fill, then compaction, then larger blocks.
// The last two change the history pointers, so write positions must be taken after this call, as
// leaf_input_reserve does.
bool history_reserve(stage *leaf, uint64_t n, bool exact) {
    if (n > UINT64_MAX - leaf->history_fill) {
        leaf->error = VORL_ERR_INVALID;
        return false;
    }
    const uint64_t need = leaf->history_fill + n;
    if (leaf->history_capacity - leaf->history_front >= need) return true;

    // With capacity 1024, front 600 and fill 300, a request for 200 needs 500 but finds 424. After
    // compaction the whole 1024 is available and nothing is allocated.
    if (leaf->history_front > 0) {
        history_compact(leaf);
        if (leaf->history_capacity >= need) return true;
    }
    if (leaf->fixed_capacity) {
        leaf->error = VORL_ERR_NOMEM;
        return false;
    }

    // Doubling makes repeated growth rare, while exact requests get only the rounding up to a
    // multiple of 16. A need of 1060 becomes 2128 samples, or 1072 when exact.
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
        // The pointer is the block's start here, because any consumed front was compacted away
        // above. Freeing it directly would otherwise be wrong.
        aligned_free64(leaf->history[c]);
        leaf->history[c] = block;
    }
    leaf->history_capacity = grown;
    return true;
}

// Sets no error itself; the callers turn false into a status. Pointer and frame count change only
// after the allocation succeeds, so they stay matched.
bool staging_reserve(stage *node, uint64_t frames) {
    if (frames <= node->staging_frames) return true;
    if (node->fixed_capacity || frames > max_frames_for(node->channels)) return false;
    float *grown = static_cast<float *>(heap_realloc(node->staging, frames * node->channels, sizeof(float)));
    if (!grown) return false;
    node->staging = grown;
    node->staging_frames = frames;
    return true;
}

vorl_status stream_set_max_block(stage *root, uint64_t max_in) {
    if (max_in > max_frames_for(root->channels)) return VORL_ERR_INVALID;
    // leaf_reserve returns the node's error field as its status, so old errors are cleared before
    // the walk.
    stage_clear_errors(root);
    uint64_t max_out = 0;
    const vorl_status status = stage_reserve(root, max_in, &max_out);
    if (status != VORL_OK) return status;
    root->max_block = max_in;
    // Fixing comes last because the reservations above may need to grow buffers, which the flag
    // forbids. After a failure, buffers may have grown but max_block and the flags are unchanged.
    stage_set_fixed(root, true);
    return VORL_OK;
}

vorl_status stage_reserve(stage *node, uint64_t max_in, uint64_t *max_out) {
    *max_out = 0;
    switch (stage_kind_of(node)) {
    case stage_kind::fft_with_leaf:
    case stage_kind::fft_alone: return fft_reserve(node, max_in, max_out);
    case stage_kind::composite: return composite_reserve(node, max_in, max_out);
    case stage_kind::polyphase_leaf: break;
    }
    return leaf_reserve(node, max_in, max_out);
}

void stage_set_fixed(stage *node, bool fixed) {
    // Follows right links in the loop and recurses only into left children, so the leaf behind an
    // FFT node is reached too.
    for (; node; node = node->right) {
        node->fixed_capacity = fixed ? 1 : 0;
        if (node->fft) fftconv_set_fixed(node->fft, fixed);
        if (node->left) stage_set_fixed(node->left, fixed);
    }
}

// Copies the settings and counters, history_fill included, but not the sample values: the new
// history holds zeros. The prototype should therefore be a tree that has taken no input.
stage *stage_clone(const stage *prototype) {
    if (!prototype) return nullptr;
    stage *node = stage_new();
    if (!node) return nullptr;
    *node = *prototype;
    // Nothing the prototype owns may be reached from the copy before it has its own.
    node->shares_tables = 1;
    node->plan = nullptr;
    node->left = nullptr;
    node->right = nullptr;
    node->fft = nullptr;
    node->link_buf = nullptr;
    node->staging = nullptr;
    node->staging_frames = 0;
    // The new blocks start at their pointers, and free_history subtracts this value if the clone
    // fails halfway.
    node->history_front = 0;
    for (float *&h : node->history) h = nullptr;

    // Stops at the first failure and leaves later members null, so stage_free can release the
    // partly built node.
    bool ok = (!prototype->left || (node->left = stage_clone(prototype->left))) &&
              (!prototype->right || (node->right = stage_clone(prototype->right))) &&
              (!prototype->fft || (node->fft = fftconv_clone(prototype->fft)));
    // The sizes came over with the record copy and survive stage_strip, so a stripped prototype
    // still says how much to allocate.
    if (ok && node->link_buf_len > 0) ok = (node->link_buf = aligned_new_array<float>(node->link_buf_len)) != nullptr;
    if (ok && node->history_capacity > 0) ok = history_allocate(node, node->history_capacity);
    if (!ok) {
        stage_free(node);
        return nullptr;
    }
    return node;
}

// Releases the running buffers but keeps the tables, link_buf_len and history_capacity for
// stage_clone. A stripped tree must not be pushed, since its capacity still claims room that is
// gone.
void stage_strip(stage *node) {
    if (!node) return;
    stage_strip(node->left);
    stage_strip(node->right);
    fftconv_strip(node->fft);
    heap_free(node->staging);
    node->staging = nullptr;
    node->staging_frames = 0;
    aligned_free64(node->link_buf);
    node->link_buf = nullptr;
    free_history(node);
}

// Also serves nodes that were only partly built, whose missing members are null. The plan
// reference is not dropped here; that is left to the stream's owner.
void stage_free(stage *node) {
    if (!node) return;
    stage_free(node->left);
    stage_free(node->right);
    fftconv_free(node->fft);
    heap_free(node->staging);
    aligned_free64(node->link_buf);
    free_history(node);
    free_tables(node);
    heap_free(node);
}

} // namespace vorl
