// The public calls about a stream's state and lengths: reset, expected length, look-ahead,
// output bound and the saturation counter. Each checks its arguments before it changes
// anything and clears its out-parameter first.
#include "handles.h"
#include "stage.h"
#include "stream_state.h"
#include "vorl/vorl.h"

extern "C" {

vorl_status vorl_expected_frames(uint32_t in_rate, uint32_t out_rate, uint64_t in_frames, uint64_t *out_frames) {
    if (!out_frames) return VORL_ERR_INVALID;
    *out_frames = 0;
    if (in_rate == 0 || out_rate == 0) return VORL_ERR_INVALID;
    // ceil(in_frames * out_rate / in_rate) = whole * out_rate + ceil(rest * out_rate / in_rate)
    // for in_frames = whole * in_rate + rest: exact without a 128-bit product.
    const uint64_t whole = in_frames / in_rate, rest = in_frames % in_rate;
    const uint64_t part = (rest * out_rate + in_rate - 1) / in_rate; // rest * out_rate < 2^64
    if (whole > (UINT64_MAX - part) / out_rate) return VORL_ERR_INVALID;
    *out_frames = whole * out_rate + part;
    return VORL_OK;
}

vorl_status vorl_stream_reset(vorl_stream *stream) {
    if (!stream) return VORL_ERR_INVALID;
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;
    vorl::stage_reset(stream->root);
    stream->saturated = 0;
    stream->discard = 0;
    stream->started_at = 0;
    return VORL_OK;
}

vorl_status vorl_stream_latency(const vorl_stream *stream, uint64_t *lookahead_frames) {
    if (!lookahead_frames) return VORL_ERR_INVALID;
    *lookahead_frames = 0;
    if (!stream) return VORL_ERR_INVALID;
    *lookahead_frames = vorl::stage_lookahead(stream->root, stream->root->in_rate);
    return VORL_OK;
}

vorl_status vorl_stream_output_bound(const vorl_stream *stream, size_t in_frames, size_t *out_capacity) {
    if (!out_capacity) return VORL_ERR_INVALID;
    *out_capacity = 0;
    if (!stream) return VORL_ERR_INVALID;
    const vorl::stage *root = stream->root;
    const uint64_t limit = vorl::max_frames_for(root->channels);
    // The refusals of vorl_stream_process for the same input.
    if (in_frames > limit || (in_frames > 0 && root->draining) ||
        (root->fixed_capacity && in_frames > root->max_block))
        return VORL_ERR_INVALID;
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;

    uint64_t most;
    if (in_frames == 0) {
        // Everything still to come: the drained total less what has been handed out.
        most = vorl::mul_div_ceil(root->total_in, root->out_rate, root->in_rate);
    } else {
        const uint64_t total_in =
            root->total_in > UINT64_MAX - in_frames ? UINT64_MAX : root->total_in + in_frames;
        most = vorl::stage_output_ceiling(root, total_in);
    }
    const uint64_t bound = most > root->total_out ? most - root->total_out : 0;
    if (bound > limit || bound > SIZE_MAX) return VORL_ERR_INVALID;
    *out_capacity = static_cast<size_t>(bound);
    return VORL_OK;
}

vorl_status vorl_stream_saturated_samples(const vorl_stream *stream, uint64_t *count) {
    if (!count) return VORL_ERR_INVALID;
    *count = 0;
    if (!stream) return VORL_ERR_INVALID;
    *count = stream->saturated;
    return VORL_OK;
}

} // extern "C"
