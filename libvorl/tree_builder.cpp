// Building stage trees from the planner's decisions: the polyphase chain, halving cascades,
// the prefilter road, and a stream's tree with its output dither.
#include "tree_builder.h"

#include "best_design.h"
#include "dither.h"
#include "planner.h"
#include "polyphase.h"
#include "prefilter.h"
#include "stage.h"
#include "stage_memory.h"

namespace vorl {

namespace {

stage *polyphase_chain_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                              uint32_t decimate, uint64_t filter_len, uint64_t phase_cap);

// One step of the chain: a single preset stage while the input is at most twice the output,
// otherwise a further split.
stage *polyphase_chain_step(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality) {
    if (uint64_t{in_rate} <= 2 * uint64_t{out_rate})
        return polyphase_stage_create(in_rate, out_rate, channels, quality, 0, 0);
    return polyphase_chain_create(in_rate, out_rate, channels, quality, 0, 0, 0);
}

// The polyphase split: one stage when it does not reduce the rate (or its length is given),
// otherwise a composite of a reduction to an intermediate rate D and the rest, each of which
// splits again while its input exceeds twice its output.
stage *polyphase_chain_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                              uint32_t decimate, uint64_t filter_len, uint64_t phase_cap) {
    const uint64_t in = in_rate, out = out_rate;
    if (in <= out || filter_len != 0)
        return polyphase_stage_create(in_rate, out_rate, channels, quality, filter_len, phase_cap);
    uint64_t mid = in / (decimate > 2 ? decimate : 2);
    if (mid <= out) mid = in / 2;
    if (mid <= out) mid = (in + out) / 2;
    const uint32_t d = uint32_t(mid);
    return composite_stage_create(polyphase_chain_step(in_rate, d, channels, quality),
                                  polyphase_chain_step(d, out_rate, channels, quality));
}

// Builds the cascade of halving_cascade_create once its stages are known to be supported.
stage *build_cascade(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality, uint32_t count,
                     bool use_rules, vorl_status *why) {
    if (count == 0)
        return prefilter_stage_create(in_rate, out_rate, channels, quality,
                                      plan_prefilter(in_rate, out_rate, quality, !use_rules), why);
    stage *left = prefilter_stage_create(in_rate, in_rate / 2, channels, quality,
                                         plan_halving_stage(in_rate, out_rate, quality), why);
    if (!left) return nullptr;
    return composite_stage_create(
        left, build_cascade(in_rate / 2, out_rate, channels, quality, count - 1, use_rules, why));
}

} // namespace

stage *halving_cascade_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                              uint32_t count, bool use_rules, vorl_status *why) {
    // Refuse an unsupported final stage before any halving stage is designed.
    if (!halving_cascade_supported(in_rate, out_rate, quality, count, use_rules)) {
        if (why) *why = VORL_ERR_UNSUPPORTED;
        return nullptr;
    }
    return build_cascade(in_rate, out_rate, channels, quality, count, use_rules, why);
}

stage *polyresample_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                           uint32_t decimate, uint64_t filter_len, bool direct, uint64_t phase_cap,
                           vorl_status *why) {
    if (why) *why = VORL_ERR_NOMEM;
    if (in_rate == 0 || out_rate == 0 || channels < 1 || channels > kMaxChannels) return nullptr;

    const tree_plan plan = plan_tree(in_rate, out_rate, quality, decimate, direct);
    switch (plan.road) {
    case tree_road::polyphase_stage:
        return polyphase_stage_create(in_rate, out_rate, channels, quality, filter_len, phase_cap);
    case tree_road::polyphase_chain:
        return polyphase_chain_create(in_rate, out_rate, channels, quality, decimate, filter_len, phase_cap);
    case tree_road::prefilter:
        return prefilter_stage_create(in_rate, out_rate, channels, quality,
                                      plan_prefilter(in_rate, out_rate, quality, false), why);
    case tree_road::halving_cascade:
        return halving_cascade_create(in_rate, out_rate, channels, quality, plan.halvings, plan.use_rules, why);
    case tree_road::best:
        return best_tree_create(in_rate, out_rate, channels, why);
    }
    return nullptr;
}

stage *stream_tree_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                          uint32_t decimate, uint32_t dither_mode, uint8_t dither_bits, vorl_status *why) {
    stage *tree = polyresample_create(in_rate, out_rate, channels, quality, decimate, /*filter_len=*/0,
                                      /*direct=*/false, /*phase_cap=*/0, why);
    if (!tree) return nullptr;

    // The last node of the chain of right links writes the stream's output and dithers.
    stage *output = tree;
    for (stage *node = tree; node; node = node->right) {
        node->dither_mode = dither_mode;
        node->dither_bits = dither_bits;
        output = node;
    }
    dither_seed(output);
    return tree;
}

} // namespace vorl
