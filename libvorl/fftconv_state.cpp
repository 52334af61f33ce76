// What the engine's block structure says about a stream: how far the engine's output lags
// its input, the most output a given amount of input can have produced, which blocks an
// output depends on, and the return of
// a used engine to its fresh state.
//
// Counts of one engine (h = half / up start-extension frames, B_in = the units' input block,
// B_out = their output block, skip = 2 half / down leading outputs dropped):
//
//   after N >= 1 input frames the units have taken h + N frames and completed
//   floor((h + N) / B_in) blocks, so exactly floor((h + N) / B_in) * B_out - skip output
//   frames have been queued (none before the first full block). Output frame m stands for
//   input position m * down / up, so the engine lags by at most B_in - 1 + h input frames.
#include <cstring>

#include "fft/fftconv_unit.h"
#include "fftconv.h"

namespace vorl {

uint64_t fftconv_lookahead(const fftconv *engine) {
    if (!engine || !engine->units || engine->up == 0) return 0;
    return engine->units[0].in_len - 1 + engine->half / engine->up;
}

uint64_t fftconv_output_ceiling(const fftconv *engine, uint64_t total_in) {
    if (!engine || !engine->units || engine->up == 0 || engine->down == 0 || total_in == 0) return 0;
    const fftconv_unit &unit = engine->units[0];
    const uint64_t start = engine->half / engine->up;
    if (unit.in_len == 0 || total_in > UINT64_MAX - start) return UINT64_MAX;
    const uint64_t blocks = (start + total_in) / unit.in_len;
    if (unit.out_len != 0 && blocks > UINT64_MAX / unit.out_len) return UINT64_MAX;
    const uint64_t queued = blocks * unit.out_len;
    const uint64_t skip = 2 * engine->half / engine->down;
    return queued > skip ? queued - skip : 0;
}

uint64_t fftconv_block_input(const fftconv *engine) {
    return engine && engine->units && engine->unit_count > 0 ? engine->units[0].in_len : 0;
}

uint64_t fftconv_reach_back(const fftconv *engine) {
    // Output frame m stands for input position m * down / up; its block starts at most one
    // block earlier and its window reaches the history, at most L - 1 values, before that.
    return fftconv_block_input(engine) + 2 * engine->half + 1;
}

void fftconv_reset(fftconv *engine) {
    fftconv *e = engine;
    if (!e) return;
    // Buffers keep their sizes (and a fixed engine stays fixed); only contents and counters
    // go back to those of a new engine.
    if (e->queue) std::memset(e->queue, 0, e->channels * e->queue_cap * sizeof(float));
    if (e->scratch) std::memset(e->scratch, 0, e->scratch_frames * e->channels * sizeof(float));
    if (e->gather_buf) std::memset(e->gather_buf, 0, e->channels * e->out_len * sizeof(float));
    if (e->units)
        for (uint64_t i = 0; i < e->unit_count; ++i) fftconv_unit_reset(&e->units[i]);
    e->skip = e->down ? 2 * e->half / e->down : 0;
    e->queue_read = e->queue_pending = 0;
    e->total_in = e->total_out = 0;
    e->has_input = e->primed = e->flushing = e->finished = e->failed = 0;
    std::memset(e->first, 0, sizeof e->first);
    std::memset(e->last, 0, sizeof e->last);
}

} // namespace vorl
