// Streams that convert a segment of a longer input: where such a stream must start reading,
// how many of its first outputs it drops, and where segments are cheapest to cut.
//
// A stage tree computes the same values from the same input wherever that input starts, as
// long as every node stands on the same phase and block grid: fed from an input frame G that
// is a multiple of the tree's segment step, the fresh tree's output frame j is output frame
// G * out_rate / in_rate + j of the whole stream, once j is far enough in that nothing before
// G is read (the reach back). Output frame F therefore comes out right from
//
//   G = the largest multiple of the step <= floor(F * in_rate / out_rate) - reach back
//
// after dropping F - G * out_rate / in_rate frames. Only the output node's dither generator
// has to be moved on, over the outputs before G.
#include "dither.h"
#include "handles.h"
#include "stage.h"
#include "stream_state.h"
#include "tree_builder.h"
#include "vorl/vorl.h"

namespace {

// The segment step and reach back of a stream's tree, both in its input frames.
struct segment_geometry {
    uint64_t step;
    uint64_t reach;
};

bool geometry_of(const vorl::stage *root, segment_geometry *g) {
    g->step = vorl::stage_segment_step(root, root->in_rate);
    g->reach = vorl::stage_reach_back(root, root->in_rate);
    return g->step != 0 && g->reach != UINT64_MAX;
}

// The input frame a segment starting at output frame out_frame is fed from.
uint64_t segment_input_start(const vorl::stage *root, const segment_geometry &g, uint64_t out_frame) {
    const uint64_t position = vorl::mul_div_floor(out_frame, root->in_rate, root->out_rate);
    const uint64_t earliest = position > g.reach ? position - g.reach : 0;
    return earliest / g.step * g.step;
}

bool shaped_dither(const vorl::stage *root) {
    const vorl::stage *out = vorl::stream_output_node(const_cast<vorl::stage *>(root));
    return out->dither_mode == VORL_DITHER_SHAPED && out->dither_bits != 0;
}

} // namespace

extern "C" {

vorl_status vorl_stream_start_at(vorl_stream *stream, uint64_t out_frame, uint64_t *in_frame) {
    if (!in_frame) return VORL_ERR_INVALID;
    *in_frame = 0;
    if (!stream) return VORL_ERR_INVALID;
    vorl::stage *root = stream->root;
    if (root->total_in != 0 || root->draining || stream->started_at) return VORL_ERR_INVALID;
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;
    if (out_frame == 0) {
        stream->started_at = 1;
        return VORL_OK;
    }
    if (shaped_dither(root)) return VORL_ERR_UNSUPPORTED;
    segment_geometry g;
    if (!geometry_of(root, &g)) return VORL_ERR_UNSUPPORTED;

    const uint64_t start = segment_input_start(root, g, out_frame);
    // start is a multiple of the step, at which every node's output count is whole: this
    // division is exact, and start <= out_frame * in_rate / out_rate keeps it <= out_frame.
    const uint64_t skipped = vorl::mul_div_floor(start, root->out_rate, root->in_rate);
    vorl::dither_advance(vorl::stream_output_node(root), skipped);
    stream->discard = out_frame - skipped;
    stream->started_at = 1;
    *in_frame = start;
    return VORL_OK;
}

vorl_status vorl_stream_cut_point(const vorl_stream *stream, uint64_t out_frame, uint64_t *cut_frame) {
    if (!cut_frame) return VORL_ERR_INVALID;
    *cut_frame = 0;
    if (!stream) return VORL_ERR_INVALID;
    const vorl::stage *root = stream->root;
    if (out_frame == 0) return VORL_OK;
    if (shaped_dither(root)) return VORL_ERR_UNSUPPORTED;
    segment_geometry g;
    if (!geometry_of(root, &g)) return VORL_ERR_UNSUPPORTED;

    // Output frames a segment fed from a multiple of the step drops at least: those whose
    // inputs reach back before it, rounded up. The cheap cuts are those frames past each
    // multiple of the step; the two around out_frame are compared.
    const uint64_t warm = vorl::mul_div_ceil(g.reach + 1, root->out_rate, root->in_rate);
    if (warm == UINT64_MAX) return VORL_ERR_INVALID;
    const uint64_t need = out_frame > warm ? out_frame - warm : 0;
    const uint64_t below = vorl::mul_div_floor(need, root->in_rate, root->out_rate) / g.step * g.step;
    // low <= out_frame unless out_frame < warm, where the first cheap cut is warm itself.
    const uint64_t low = vorl::mul_div_floor(below, root->out_rate, root->in_rate) + warm;
    if (below > UINT64_MAX - g.step) return VORL_ERR_INVALID;
    const uint64_t high_start = vorl::mul_div_floor(below + g.step, root->out_rate, root->in_rate);
    if (high_start > UINT64_MAX - warm) return VORL_ERR_INVALID;
    const uint64_t high = high_start + warm;
    *cut_frame = low >= out_frame || out_frame - low <= high - out_frame ? low : high;
    return VORL_OK;
}

} // extern "C"
