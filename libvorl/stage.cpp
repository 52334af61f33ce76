// Running a stage tree: pushing input through it, draining it at end of input, the output
// limit that makes a drained node's total exact, and the search for the first error.
//
// A composite node runs its children through its link buffer, one pass at a time:
//
//   in --> left --(at most 4096 frames)--> link_buf --> right --> out
//
// The right child always takes everything the left child produced in a pass; only its own
// output is held back when `out` is full. An FFT node with a right leaf has its engine write
// whole blocks straight behind the leaf's planar history while the history has room for them,
// and moves what the engine had to queue there afterwards (no interleaving in between); an FFT
// node alone writes its engine's output, via its planar staging buffer, to `out`.
#include "stage.h"

#include "dither.h"
#include "fftconv.h"
#include "polyphase.h"
#include "stage_memory.h"

namespace vorl {

namespace {

// Writes k frames held planar in `planar` (channel c's frames at c * k) interleaved to out.
void interleave_planar(float *out, const float *planar, unsigned channels, uint64_t k) {
    for (unsigned c = 0; c < channels; ++c) {
        const float *row = planar + c * k;
        for (uint64_t i = 0; i < k; ++i) out[i * channels + c] = row[i];
    }
}

float *frames_at(float *out, const stage *node, uint64_t frames) { return out + frames * node->channels; }

uint64_t fft_push(stage *node, const float *in, uint64_t n, float *out, uint64_t cap) {
    // At most the input times up_factor plus one drain pass leaves the node per call,
    // which bounds the staging buffer.
    if (n > (UINT64_MAX - kFftPassFrames) / node->up_factor) {
        node->error = VORL_ERR_INVALID;
        return 0;
    }
    const uint64_t most = n * node->up_factor + kFftPassFrames;
    if (most > max_frames_for(node->channels)) {
        node->error = VORL_ERR_INVALID;
        return 0;
    }
    const bool feeds_leaf = stage_kind_of(node) == stage_kind::fft_with_leaf;
    if (!feeds_leaf && !staging_reserve(node, most)) {
        node->error = VORL_ERR_NOMEM;
        return 0;
    }
    if (in) node->total_in += n;

    uint64_t produced;
    if (feeds_leaf) {
        // Whole blocks go straight behind the leaf's history while it has room for them
        // without growing (and the engine has nothing queued); the rest follows from the
        // queue. At most `most` frames reach the leaf either way.
        stage *leaf = node->right;
        fftconv *engine = node->fft;
        if (in && n > 0 && fftconv_pending(engine) == 0 && n <= UINT64_MAX - engine->total_in) {
            // The room the hand-over from the queue would reserve for the new blocks anyway.
            // Should that fail, the hand-over meets the failure again and reports it.
            const uint64_t ceiling = fftconv_output_ceiling(engine, engine->total_in + n);
            const uint64_t expected = ceiling > engine->total_out ? ceiling - engine->total_out : 0;
            const int32_t error = leaf->error;
            if (expected > 0 && !history_reserve(leaf, expected < most ? expected : most, false))
                leaf->error = error;
        }
        const unsigned channels = leaf->channels < kMaxChannels ? leaf->channels : kMaxChannels;
        float *rows[kMaxChannels] = {};
        for (unsigned c = 0; c < channels; ++c)
            rows[c] = leaf->history[c] ? leaf->history[c] + leaf->history_fill : nullptr;
        const uint64_t spare =
            leaf->history[0] ? leaf->history_capacity - leaf->history_front - leaf->history_fill : 0;
        const uint64_t room = spare < most ? spare : most;
        uint64_t written = 0;
        if (fftconv_push_into(engine, in, n, rows, room, &written) != 0) {
            node->error = VORL_ERR_FAILED;
            return 0;
        }
        if (written > 0) leaf_input_commit(leaf, written);
        produced = fft_feed_right(node, most - written, out, cap);
    } else {
        uint64_t delivered = 0;
        const uint64_t want = cap < most ? cap : most;
        if (fftconv_push(node->fft, in, n, node->staging, want, &delivered) != 0) {
            node->error = VORL_ERR_FAILED;
            return 0;
        }
        interleave_planar(out, node->staging, node->channels, delivered);
        stage_dither(node, out, delivered);
        produced = delivered;
    }
    node->total_out += produced;
    return produced;
}

uint64_t composite_push(stage *node, const float *in, uint64_t n, float *out, uint64_t cap) {
    const uint64_t chunk = node->link_buf_len / node->channels;
    if (in) node->total_in += n;
    const uint64_t limit = stage_output_limit(node, cap);
    uint64_t produced = 0;
    uint64_t m;
    do {
        m = stage_push(node->left, in, n, node->link_buf, chunk);
        produced += stage_push(node->right, node->link_buf, m, frames_at(out, node, produced), limit - produced);
        in = nullptr;
        n = 0;
    } while (m == chunk); // a full pass: the left child may hold more
    node->total_out += produced;
    return produced;
}

uint64_t fft_drain(stage *node, float *out, uint64_t cap) {
    node->draining = 1;
    cap = stage_output_limit(node, cap);
    uint64_t delivered = 0;
    if (stage_kind_of(node) == stage_kind::fft_alone) {
        if (!staging_reserve(node, kFftPassFrames)) {
            node->error = VORL_ERR_NOMEM;
            return 0;
        }
        const uint64_t want = cap < kFftPassFrames ? cap : kFftPassFrames;
        if (fftconv_finish(node->fft, node->staging, want, &delivered) != 0) {
            node->error = VORL_ERR_FAILED;
            return 0;
        }
        interleave_planar(out, node->staging, node->channels, delivered);
        node->total_out += delivered;
        stage_dither(node, out, delivered);
        return delivered;
    }

    // The engine's tail is produced by its first finish only; later passes hand on what is
    // still queued, 8192 frames at a time, into the right leaf.
    uint64_t produced = 0;
    uint64_t queued;
    do {
        if (fftconv_finish(node->fft, nullptr, 0, &delivered) != 0) {
            node->error = VORL_ERR_FAILED;
            return 0;
        }
        const uint64_t pending = fftconv_pending(node->fft);
        queued = pending < kFftPassFrames ? pending : kFftPassFrames;
        produced += fft_feed_right(node, kFftPassFrames, frames_at(out, node, produced), cap - produced);
        if (node->right->error != 0) return 0;
    } while (queued == kFftPassFrames);
    produced += stage_drain(node->right, frames_at(out, node, produced), cap - produced);
    node->total_out += produced;
    return produced;
}

uint64_t composite_drain(stage *node, float *out, uint64_t cap) {
    const uint64_t chunk = node->link_buf_len / node->channels;
    node->draining = 1;
    cap = stage_output_limit(node, cap);
    uint64_t produced = 0;
    uint64_t m;
    // The left child is drained first; the right child still receives its last output as
    // ordinary input before it is drained itself.
    do {
        m = stage_drain(node->left, node->link_buf, chunk);
        if (m > 0)
            produced += stage_push(node->right, node->link_buf, m, frames_at(out, node, produced), cap - produced);
    } while (m == chunk);
    produced += stage_drain(node->right, frames_at(out, node, produced), cap - produced);
    node->total_out += produced;
    return produced;
}

} // namespace

uint64_t stage_output_limit(const stage *node, uint64_t cap) {
    if (!node->draining) return cap;
    // ceil(total_in * out_rate / in_rate) without forming the full product.
    const uint64_t in_rate = node->in_rate, out_rate = node->out_rate;
    const uint64_t expected =
        (in_rate - 1 + out_rate * (node->total_in % in_rate)) / in_rate + out_rate * (node->total_in / in_rate);
    const uint64_t remaining = node->total_out >= expected ? 0 : expected - node->total_out;
    return cap < remaining ? cap : remaining;
}

uint64_t stage_push(stage *node, const float *in, uint64_t n, float *out, uint64_t cap) {
    // A drained node takes no input, and a call without input has nothing to collect.
    if (node->draining && ((in && n > 0) || (!in && n == 0))) return 0;
    switch (stage_kind_of(node)) {
    case stage_kind::fft_with_leaf:
    case stage_kind::fft_alone: return fft_push(node, in, n, out, cap);
    case stage_kind::composite: return composite_push(node, in, n, out, cap);
    case stage_kind::polyphase_leaf: break;
    }
    return polyresample_process(node, in, n, out, cap);
}

uint64_t stage_drain(stage *node, float *out, uint64_t cap) {
    switch (stage_kind_of(node)) {
    case stage_kind::fft_with_leaf:
    case stage_kind::fft_alone: return fft_drain(node, out, cap);
    case stage_kind::composite: return composite_drain(node, out, cap);
    case stage_kind::polyphase_leaf: break;
    }
    return leaf_drain(node, out, cap);
}

uint64_t fft_feed_right(stage *node, uint64_t most, float *out, uint64_t cap) {
    stage *leaf = node->right;
    const uint64_t pending = fftconv_pending(node->fft);
    const uint64_t k = most < pending ? most : pending;
    if (k > 0) {
        float *dst[kMaxChannels];
        if (!leaf_input_reserve(leaf, k, dst)) return 0;
        fftconv_read_into(node->fft, dst, k);
        leaf_input_commit(leaf, k);
    }
    return polyresample_process(leaf, nullptr, 0, out, cap);
}

bool leaf_input_reserve(stage *leaf, uint64_t n, float *dst[kMaxChannels]) {
    if (!history_reserve(leaf, n, false)) return false;
    for (unsigned c = 0; c < leaf->channels && c < kMaxChannels; ++c) dst[c] = leaf->history[c] + leaf->history_fill;
    return true;
}

void leaf_input_commit(stage *leaf, uint64_t n) {
    const unsigned channels = leaf->channels < kMaxChannels ? leaf->channels : kMaxChannels;
    if (leaf->total_in == 0 && !leaf->draining)
        for (unsigned c = 0; c < channels; ++c) {
            float *h = leaf->history[c];
            for (uint64_t i = 0; i < leaf->preroll; ++i) h[i] = h[leaf->preroll];
        }
    leaf->history_fill += n;
    if (!leaf->draining) {
        for (unsigned c = 0; c < channels; ++c) leaf->last_in[c] = leaf->history[c][leaf->history_fill - 1];
        leaf->total_in += n;
    }
}

uint64_t leaf_drain(stage *node, float *out, uint64_t cap) {
    if (node->in_rate == node->out_rate) {
        node->draining = 1;
    } else if (!node->draining) {
        // Enough copies of the last sample for the filter to reach past the end of the input:
        // half a filter, plus one for the half-sample shift of the 20-tap design.
        const uint64_t pad = (node->filter_len - 1) / 2 + 1 + (node->filter_len == 20 ? 1 : 0);
        if (!history_reserve(node, pad, false)) return 0;
        for (unsigned c = 0; c < node->channels && c < kMaxChannels; ++c) {
            const float last = node->total_in > 0 ? node->last_in[c] : 0.0f;
            float *tail = node->history[c] + node->history_fill;
            for (uint64_t i = 0; i < pad; ++i) tail[i] = last;
        }
        node->history_fill += pad;
        node->draining = 1;
    }
    return polyresample_process(node, nullptr, 0, out, cap);
}

void stage_clear_errors(stage *node) {
    if (!node) return;
    node->error = 0;
    stage_clear_errors(node->left);
    stage_clear_errors(node->right);
}

int32_t stage_first_error(const stage *node) {
    if (!node) return 0;
    if (node->error != 0) return node->error;
    const int32_t left = stage_first_error(node->left);
    return left != 0 ? left : stage_first_error(node->right);
}

} // namespace vorl
