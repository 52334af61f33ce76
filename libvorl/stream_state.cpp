// Whole-tree operations on a stream: reset, look-ahead, output ceiling, and the collecting
// loops of the process and finish calls (see stream_state.h).
#include "stream_state.h"

#include <cstring>
#include <numeric>

#include "dither.h"
#include "fftconv.h"
#include "polyphase.h"
#include "tree_builder.h"

namespace vorl {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// ceil((a * b + r) / c) for r <= b and c > 0, saturating. a = q c + s gives q b + ceil((s b +
// r) / c), where s b + r < 2^64 because s, b < 2^32 and r <= b.
uint64_t affine_div_ceil(uint64_t a, uint32_t b, uint64_t r, uint32_t c) {
    const uint64_t q = a / c, s = a % c;
    const uint64_t part = (s * b + r + c - 1) / c;
    if (b != 0 && q > UINT64_MAX / b) return UINT64_MAX;
    return saturating_add(q * b, part);
}

void reset_leaf(stage *leaf) {
    const unsigned channels = leaf->channels < kMaxChannels ? leaf->channels : kMaxChannels;
    for (unsigned c = 0; c < channels; ++c) {
        if (!leaf->history[c]) continue;
        float *start = leaf->history[c] - leaf->history_front;
        std::memset(start, 0, leaf->history_capacity * sizeof(float));
        leaf->history[c] = start;
    }
    leaf->history_front = 0;
    leaf->history_fill = leaf->preroll; // zero samples standing before the first input
    leaf->pos = polyphase_start_pos(leaf);
    std::memset(leaf->last_in, 0, sizeof leaf->last_in);
}

void reset_node(stage *node) {
    if (!node) return;
    node->total_in = node->total_out = 0;
    node->draining = 0;
    node->error = 0;
    switch (stage_kind_of(node)) {
    case stage_kind::polyphase_leaf: reset_leaf(node); return;
    case stage_kind::composite:
        if (node->link_buf) std::memset(node->link_buf, 0, node->link_buf_len * sizeof(float));
        reset_node(node->left);
        reset_node(node->right);
        return;
    case stage_kind::fft_with_leaf:
        fftconv_reset(node->fft);
        reset_node(node->right);
        return;
    case stage_kind::fft_alone:
        if (node->staging) std::memset(node->staging, 0, node->staging_frames * node->channels * sizeof(float));
        fftconv_reset(node->fft);
        return;
    }
}

// A leaf's lag in its own input frames. Output frame k reads the window starting at
// floor((pos0 + k in) / out), one sample later for a mirrored row, and needs filter_len
// samples from there, counted in a history that begins with preroll samples before the
// first input. Every k with k in / out < N - (filter_len - preroll + pos0 / out) is
// therefore ready after N inputs.
uint64_t leaf_lookahead(const stage *leaf) {
    if (leaf->in_rate == leaf->out_rate) return 0;
    return leaf->filter_len - leaf->preroll + (polyphase_start_pos(leaf) > 0 ? 1 : 0);
}

// Frames a leaf can have produced after total_in inputs: output k needs at least
// floor((pos0 + k in) / out) + filter_len <= preroll + total_in, so with a = preroll +
// total_in - filter_len + 1 the count is ceil((a out - pos0) / in).
uint64_t leaf_output_ceiling(const stage *leaf, uint64_t total_in) {
    if (leaf->in_rate == leaf->out_rate) return total_in;
    if (total_in == 0) return 0;
    const uint64_t held = saturating_add(leaf->preroll, total_in);
    if (held < leaf->filter_len) return 0;
    const uint64_t a = held - leaf->filter_len + 1;
    const uint64_t pos0 = polyphase_start_pos(leaf);
    return affine_div_ceil(a - 1, leaf->out_rate, leaf->out_rate - pos0, leaf->in_rate);
}

} // namespace

uint64_t mul_div_ceil(uint64_t a, uint32_t b, uint32_t c) { return affine_div_ceil(a, b, 0, c); }

void stage_reset(stage *root) {
    if (!root) return;
    reset_node(root);
    // The output node's dither generators get the seeds they were built with.
    dither_seed(stream_output_node(root));
}

uint64_t stage_lookahead(const stage *node, uint32_t stream_in_rate) {
    // Each node's own lag, at its own input rate, converted to the stream's input frames.
    auto own = [stream_in_rate](const stage *n, uint64_t frames) { return mul_div_ceil(frames, stream_in_rate, n->in_rate); };
    switch (stage_kind_of(node)) {
    case stage_kind::polyphase_leaf: return own(node, leaf_lookahead(node));
    case stage_kind::composite:
        return saturating_add(stage_lookahead(node->left, stream_in_rate), stage_lookahead(node->right, stream_in_rate));
    case stage_kind::fft_with_leaf:
        return saturating_add(own(node, fftconv_lookahead(node->fft)), stage_lookahead(node->right, stream_in_rate));
    case stage_kind::fft_alone: return own(node, fftconv_lookahead(node->fft));
    }
    return 0;
}

uint64_t stage_output_ceiling(const stage *node, uint64_t total_in) {
    uint64_t most = 0;
    switch (stage_kind_of(node)) {
    case stage_kind::polyphase_leaf: most = leaf_output_ceiling(node, total_in); break;
    case stage_kind::composite:
        most = stage_output_ceiling(node->right, stage_output_ceiling(node->left, total_in));
        break;
    case stage_kind::fft_with_leaf:
        most = stage_output_ceiling(node->right, fftconv_output_ceiling(node->fft, total_in));
        break;
    case stage_kind::fft_alone: most = fftconv_output_ceiling(node->fft, total_in); break;
    }
    // A node never hands out more than its drained total for the input it has taken.
    const uint64_t total = mul_div_ceil(total_in, node->out_rate, node->in_rate);
    return most < total ? most : total;
}

uint64_t mul_div_floor(uint64_t a, uint32_t b, uint32_t c) {
    // a = q c + s gives q b + floor(s b / c), where s b < 2^64 because s, b < 2^32.
    const uint64_t q = a / c, s = a % c;
    if (b != 0 && q > UINT64_MAX / b) return UINT64_MAX;
    return saturating_add(q * b, s * b / c);
}

uint64_t stage_segment_step(const stage *node, uint32_t stream_in_rate) {
    // The node's own step p, in its input frames; the stream's input count G gives the node
    // G * in_rate / stream_in_rate frames, a multiple of p exactly when G is a multiple of
    // p * stream_in_rate / gcd(in_rate, p * stream_in_rate).
    auto own = [stream_in_rate](const stage *n, uint64_t p) -> uint64_t {
        if (p == 0 || p > UINT64_MAX / stream_in_rate) return 0;
        const uint64_t whole = p * stream_in_rate;
        return whole / std::gcd(whole, uint64_t{n->in_rate});
    };
    auto lcm = [](uint64_t a, uint64_t b) -> uint64_t {
        if (a == 0 || b == 0) return 0;
        const uint64_t g = std::gcd(a, b);
        return a / g > UINT64_MAX / b ? 0 : a / g * b;
    };
    switch (stage_kind_of(node)) {
    case stage_kind::polyphase_leaf:
        return own(node, node->in_rate / std::gcd(node->in_rate, node->out_rate));
    case stage_kind::composite:
        return lcm(stage_segment_step(node->left, stream_in_rate), stage_segment_step(node->right, stream_in_rate));
    case stage_kind::fft_with_leaf:
        return lcm(own(node, fftconv_block_input(node->fft)), stage_segment_step(node->right, stream_in_rate));
    case stage_kind::fft_alone: return own(node, fftconv_block_input(node->fft));
    }
    return 0;
}

uint64_t stage_reach_back(const stage *node, uint32_t stream_in_rate) {
    auto own = [stream_in_rate](const stage *n, uint64_t frames) {
        return saturating_add(mul_div_ceil(saturating_add(frames, 1), stream_in_rate, n->in_rate), 1);
    };
    switch (stage_kind_of(node)) {
    case stage_kind::polyphase_leaf: return own(node, node->in_rate == node->out_rate ? 0 : node->preroll);
    case stage_kind::composite:
        return saturating_add(stage_reach_back(node->left, stream_in_rate), stage_reach_back(node->right, stream_in_rate));
    case stage_kind::fft_with_leaf:
        return saturating_add(own(node, fftconv_reach_back(node->fft)), stage_reach_back(node->right, stream_in_rate));
    case stage_kind::fft_alone: return own(node, fftconv_reach_back(node->fft));
    }
    return 0;
}

uint64_t stream_collect(stage *root, const float *in, uint64_t n, float *out, uint64_t cap, uint64_t *discard,
                        bool drain) {
    const uint64_t channels = root->channels;
    auto pass = [&](const float *frames, uint64_t count, float *to, uint64_t room) {
        return drain ? stage_drain(root, to, room) : stage_push(root, frames, count, to, room);
    };
    uint64_t produced = pass(in, n, out, cap);
    uint64_t got = produced;
    for (;;) {
        if (discard && *discard > 0 && produced > 0) {
            const uint64_t d = *discard < produced ? *discard : produced;
            std::memmove(out, out + d * channels, (produced - d) * channels * sizeof(float));
            produced -= d;
            *discard -= d;
        }
        if (got == 0 || produced >= cap || stage_first_error(root) != 0) break;
        got = pass(nullptr, 0, out + produced * channels, cap - produced);
        produced += got;
    }
    return produced;
}

uint64_t stream_push(stage *root, const float *in, uint64_t n, float *out, uint64_t cap) {
    return stream_collect(root, in, n, out, cap, nullptr, false);
}

uint64_t stream_drain(stage *root, float *out, uint64_t cap) {
    return stream_collect(root, nullptr, 0, out, cap, nullptr, true);
}

} // namespace vorl
