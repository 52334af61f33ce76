// Running a stage tree: the output limit that makes a drained node's total exact, and the
// drain of a polyphase leaf.
#include "stage.h"

#include "polyphase.h"
#include "stage_memory.h"

namespace vorl {

uint64_t stage_output_limit(const stage *node, uint64_t cap) {
    if (!node->draining) return cap;
    // ceil(total_in * out_rate / in_rate) without forming the full product.
    const uint64_t in_rate = node->in_rate, out_rate = node->out_rate;
    const uint64_t expected =
        (in_rate - 1 + out_rate * (node->total_in % in_rate)) / in_rate + out_rate * (node->total_in / in_rate);
    const uint64_t remaining = node->total_out >= expected ? 0 : expected - node->total_out;
    return cap < remaining ? cap : remaining;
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

} // namespace vorl
