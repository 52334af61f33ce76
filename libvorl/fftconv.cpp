// The multi-channel FFT block-convolution engine: splits interleaved input among its units,
// extends the signal at both ends, discards the filter's delay and queues planar output.
//
// Time alignment (grid = input rate * up, half = (L - 1) / 2):
//
//   grid      [ half/up copies of first ][ input: N frames ][ half/up copies of last ]
//   units     y[J] = sum h[k] u[down J - k]: causal, centred half grid points late
//   skip      the first 2 half / down outputs (start extension plus delay), so output frame m
//             stands for input position m * down / up, and exactly ceil(N up / down) remain
//
// Output queue: channels rows of queue_cap floats; every row holds the same frames.
//
//   row c     [ taken ... | pending frames: queue_pending | free ]
//             0           queue_read                            queue_cap
//
// Appending needs room behind the pending frames; when there is too little but the row would
// fit them after the read position is reset, the pending frames move to the row start.
// Otherwise the queue grows by doubling from 4096 frames (never in fixed mode).
#include "fftconv.h"

#include <cstring>

#include "fft/fftconv_unit.h"
#include "memory.h"

namespace vorl {

namespace {

constexpr uint64_t kMaxEngineChannels = 8;
constexpr uint64_t kFirstQueueFrames = 4096;

// The largest frame count whose float buffer of `channels` rows fits 64-bit byte sizes.
uint64_t frame_limit(uint64_t channels) { return UINT64_MAX / channels / 4; }

// Input frames of one pass through the units: at most one unit block, so each unit completes
// at most one block per pass and its output always fits gather_buf.
uint64_t chunk_frames(const fftconv *e) { return e->grid_block / e->up; }

int queue_reserve(fftconv *e, uint64_t k) {
    const uint64_t channels = e->channels;
    if (k > UINT64_MAX / channels - e->queue_pending) return -1;
    const uint64_t need = e->queue_pending + k;
    if (need <= e->queue_cap) {
        if (need > e->queue_cap - e->queue_read) {
            for (uint64_t c = 0; c < channels; ++c) {
                float *row = e->queue + c * e->queue_cap;
                std::memmove(row, row + e->queue_read, e->queue_pending * sizeof(float));
            }
            e->queue_read = 0;
        }
        return 0;
    }
    if (e->fixed) return -1;
    uint64_t cap = e->queue_cap > 0 ? e->queue_cap : kFirstQueueFrames;
    while (cap < need) cap = cap > UINT64_MAX / 2 ? need : 2 * cap;
    if (cap > frame_limit(channels)) return -1;
    float *grown = static_cast<float *>(heap_alloc(channels * cap, sizeof(float)));
    if (!grown) return -1;
    for (uint64_t c = 0; c < channels; ++c)
        if (e->queue_pending > 0)
            std::memcpy(grown + c * cap, e->queue + c * e->queue_cap + e->queue_read,
                        e->queue_pending * sizeof(float));
    heap_free(e->queue);
    e->queue = grown;
    e->queue_cap = cap;
    e->queue_read = 0;
    return 0;
}

// Queues k frames per channel from src (channel c at c * stride), dropping the first ones
// while skip lasts.
int queue_append(fftconv *e, const float *src, uint64_t stride, uint64_t k) {
    const uint64_t d = k < e->skip ? k : e->skip;
    e->skip -= d;
    k -= d;
    if (k == 0) return 0;
    if (queue_reserve(e, k) != 0) return -1;
    for (uint64_t c = 0; c < e->channels; ++c)
        std::memcpy(e->queue + c * e->queue_cap + e->queue_read + e->queue_pending, src + c * stride + d,
                    k * sizeof(float));
    e->queue_pending += k;
    e->total_out += k;
    return 0;
}

// Delivers up to cap queued frames: channel c's k frames to dst(c).
template <typename Destination> uint64_t queue_read(fftconv *e, uint64_t cap, Destination dst) {
    const uint64_t k = e->queue_pending < cap ? e->queue_pending : cap;
    if (k == 0) return 0;
    for (uint64_t c = 0; c < e->channels; ++c)
        std::memcpy(dst(c, k), e->queue + c * e->queue_cap + e->queue_read, k * sizeof(float));
    e->queue_read += k;
    e->queue_pending -= k;
    if (e->queue_pending == 0) e->queue_read = 0;
    return k;
}

// Planar destination with channel c's k frames at c * k.
uint64_t read_planar(fftconv *e, float *dst, uint64_t cap) {
    return queue_read(e, cap, [dst](uint64_t c, uint64_t k) { return dst + c * k; });
}

// Rows outside the engine that may take the units' output directly (fftconv_push_into).
struct outside_rows {
    float *const *rows; // channel c's next frame goes to rows[c] + written
    uint64_t room;      // frames the rows can take
    uint64_t written;   // frames written so far
};

// One pass of at most chunk_frames(e) interleaved frames through every unit. Every unit must
// take the whole chunk and give as many frames as unit 0. While nothing is queued, no leading
// frames are left to discard and the outside rows (if any) have room for a whole block, the
// units write there. Otherwise, once no leading frames are left and the queue has room for a
// whole block behind its frames, they write straight into the queue rows; else their block
// goes through gather_buf into the queue.
int feed_chunk(fftconv *e, const float *input, uint64_t chunk, outside_rows *outside) {
    const bool to_outside =
        outside && e->skip == 0 && e->queue_pending == 0 && outside->room - outside->written >= e->out_len;
    const bool direct =
        !to_outside && e->skip == 0 && e->queue_cap - e->queue_read - e->queue_pending >= e->out_len;
    float *rows[kMaxEngineChannels];
    for (uint64_t c = 0; c < e->channels; ++c) {
        if (to_outside) rows[c] = outside->rows[c] + outside->written;
        else if (direct) rows[c] = e->queue + c * e->queue_cap + e->queue_read + e->queue_pending;
        else rows[c] = e->gather_buf + c * e->out_len;
    }
    uint64_t produced0 = 0;
    for (uint64_t i = 0; i < e->unit_count; ++i) {
        // Each unit reads its channels straight from the interleaved frames (and refuses a
        // non-finite sample before it has processed a block holding one).
        fftconv_unit *unit = &e->units[i];
        uint64_t consumed = 0, produced = 0;
        if (fftconv_unit_push_frames(unit, input + i * e->unit_channels, e->channels, chunk, &consumed,
                                     rows + i * e->unit_channels, e->out_len, &produced) != 0)
            return -1;
        if (consumed != chunk) return -1;
        if (i == 0) produced0 = produced;
        else if (produced != produced0) return -1;
    }
    if (to_outside) {
        outside->written += produced0;
        e->total_out += produced0;
        return 0;
    }
    if (!direct) return queue_append(e, e->gather_buf, e->out_len, produced0);
    e->queue_pending += produced0;
    e->total_out += produced0;
    return 0;
}

// Samples of the caller's input requested ahead of the chunk being fed.
constexpr uint64_t kPrefetchAhead = 16384;

// Asks for the cache lines of samples [from, to) of p, without waiting for them.
void prefetch(const float *p, uint64_t from, uint64_t to) {
    const char *bytes = reinterpret_cast<const char *>(p + from);
    for (uint64_t offset = 0; offset < (to - from) * sizeof(float); offset += 64)
        __builtin_prefetch(bytes + offset, 0, 3);
}

int feed(fftconv *e, const float *input, uint64_t n, outside_rows *outside = nullptr) {
    const uint64_t step = chunk_frames(e), channels = e->channels, total = n * channels;
    // The caller's samples are read chunk by chunk with transforms in between, which stop the
    // processor's own streaming: the lines are requested up to kPrefetchAhead samples ahead
    // and arrive meanwhile.
    const float *start = input;
    uint64_t at = 0, requested = total < kPrefetchAhead ? total : kPrefetchAhead;
    prefetch(start, 0, requested);
    while (n > 0) {
        const uint64_t chunk = n < step ? n : step;
        at += chunk * channels;
        const uint64_t want = total - at < kPrefetchAhead ? total : at + kPrefetchAhead;
        if (want > requested) {
            prefetch(start, requested, want);
            requested = want;
        }
        if (feed_chunk(e, input, chunk, outside) != 0) return -1;
        input += chunk * channels;
        n -= chunk;
    }
    return 0;
}

// Feeds `count` copies of one frame, from the scratch or, when it is too small, from a
// temporary block (refused in fixed mode).
int feed_repeat(fftconv *e, const float *frame, uint64_t count) {
    if (count == 0) return 0;
    float *block = e->scratch;
    float *temporary = nullptr;
    if (count > e->scratch_frames) {
        if (e->fixed) return -1;
        if (count > frame_limit(e->channels)) return -1;
        temporary = static_cast<float *>(heap_alloc(count * e->channels, sizeof(float)));
        if (!temporary) return -1;
        block = temporary;
    }
    for (uint64_t f = 0; f < count; ++f) std::memcpy(block + f * e->channels, frame, e->channels * sizeof(float));
    const int rc = feed(e, block, count);
    heap_free(temporary);
    return rc;
}

void release_buffers(fftconv *e) {
    heap_free(e->gather_buf);
    heap_free(e->queue);
    heap_free(e->scratch);
    e->gather_buf = e->queue = e->scratch = nullptr;
}

// gather_buf; the caller has checked the unit geometry.
int alloc_block_buffers(fftconv *e) {
    if (e->out_len > UINT64_MAX / e->channels) return -1;
    e->gather_buf = static_cast<float *>(heap_alloc(e->channels * e->out_len, sizeof(float)));
    return e->gather_buf ? 0 : -1;
}

uint64_t channels_of_unit(const fftconv *e, uint64_t i) {
    const uint64_t rest = e->channels - i * e->unit_channels;
    return rest < e->unit_channels ? rest : e->unit_channels;
}

} // namespace

fftconv *fftconv_create(uint16_t channels, const double *taps, uint64_t L, uint64_t B, uint64_t up, uint64_t down,
                        bool halfband, bool high) {
    if (halfband) {
        if (L > UINT64_MAX - 256) return nullptr;
        B = L + 255;
        up = 1;
        down = 2;
    }
    if (channels < 1 || channels > kMaxEngineChannels || !taps || L < 3 || L % 2 == 0 || B < L) return nullptr;
    if ((up != 1 && up != 2) || (down != 1 && down != 2 && down != 4)) return nullptr;
    const uint64_t grid_block = B - L + 1;
    if (grid_block % up != 0 || grid_block % down != 0 || (L - 1) % down != 0) return nullptr;

    fftconv *e = static_cast<fftconv *>(heap_calloc(1, sizeof(fftconv)));
    if (!e) return nullptr;
    e->half = (L - 1) / 2;
    e->channels = channels;
    e->up = up;
    e->down = down;
    e->grid_block = grid_block;
    e->skip = 2 * e->half / down;
    e->unit_channels = !halfband && channels > 1 ? 2 : 1;
    e->unit_count = static_cast<uint16_t>((channels + e->unit_channels - 1) / e->unit_channels);
    const bool split = channels == 1 && !halfband;
    e->out_len = (split ? 2 : 1) * (grid_block / down);

    e->units = static_cast<fftconv_unit *>(heap_calloc(e->unit_count, sizeof(fftconv_unit)));
    if (!e->units || alloc_block_buffers(e) != 0) {
        fftconv_free(e);
        return nullptr;
    }
    const uint32_t split_flag = split ? 1 : 0;
    int rc;
    if (high)
        rc = fftconv_unit_init_f64(&e->units[0], taps, L, B, up, down, channels_of_unit(e, 0), split_flag, halfband);
    else if (halfband)
        rc = fftconv_unit_init_halfband(&e->units[0], taps, L);
    else
        rc = fftconv_unit_init(&e->units[0], taps, L, B, up, down, channels_of_unit(e, 0), split_flag);
    for (uint64_t i = 1; rc == 0 && i < e->unit_count; ++i)
        rc = fftconv_unit_clone_shared(&e->units[i], &e->units[0], channels_of_unit(e, i), split_flag);
    if (rc != 0) {
        fftconv_free(e);
        return nullptr;
    }
    return e;
}

fftconv *fftconv_clone(const fftconv *prototype) {
    const fftconv *p = prototype;
    if (!p || !p->units || p->unit_count == 0 || p->channels == 0 || p->unit_channels == 0 || p->grid_block == 0 ||
        p->out_len == 0)
        return nullptr;
    fftconv *e = static_cast<fftconv *>(heap_calloc(1, sizeof(fftconv)));
    if (!e) return nullptr;
    e->channels = p->channels;
    e->up = p->up;
    e->down = p->down;
    e->half = p->half;
    e->grid_block = p->grid_block;
    e->unit_channels = p->unit_channels;
    e->unit_count = p->unit_count;
    e->out_len = p->out_len;
    e->skip = 2 * p->half / p->down;

    e->units = static_cast<fftconv_unit *>(heap_calloc(e->unit_count, sizeof(fftconv_unit)));
    if (!e->units || alloc_block_buffers(e) != 0) {
        fftconv_free(e);
        return nullptr;
    }
    int rc = fftconv_unit_clone(&e->units[0], &p->units[0], p->units[0].channels, p->units[0].split_mono);
    for (uint64_t i = 1; rc == 0 && i < e->unit_count; ++i)
        rc = fftconv_unit_clone_shared(&e->units[i], &e->units[0], p->units[i].channels, p->units[i].split_mono);
    if (rc != 0) {
        fftconv_free(e);
        return nullptr;
    }
    return e;
}

void fftconv_free(fftconv *engine) {
    if (!engine) return;
    // Units 1 and up borrow unit 0's plans: last to first.
    if (engine->units)
        for (uint64_t i = engine->unit_count; i-- > 0;) fftconv_unit_destroy(&engine->units[i]);
    heap_free(engine->units);
    release_buffers(engine);
    heap_free(engine);
}

void fftconv_strip(fftconv *engine) {
    if (!engine) return;
    if (engine->units)
        for (uint64_t i = engine->unit_count; i-- > 0;) fftconv_unit_release_work(&engine->units[i]);
    release_buffers(engine);
    engine->skip = engine->down ? 2 * engine->half / engine->down : 0;
    engine->queue_read = engine->queue_pending = engine->queue_cap = 0;
    engine->scratch_frames = 0;
    engine->fixed = 0;
    engine->total_in = engine->total_out = 0;
    engine->has_input = engine->primed = engine->flushing = engine->finished = engine->failed = 0;
    std::memset(engine->first, 0, sizeof engine->first);
    std::memset(engine->last, 0, sizeof engine->last);
}

void fftconv_set_fixed(fftconv *engine, bool fixed) {
    if (engine) engine->fixed = fixed ? 1 : 0;
}

namespace {

// An engine that failed part way through its input (a non-finite sample, no room for its
// output) has taken only part of it: it drops what it had queued and refuses every later call.
int fail(fftconv *e) {
    e->failed = 1;
    e->queue_read = e->queue_pending = 0;
    return -1;
}

// The input side of fftconv_push and fftconv_push_into.
int take_input(fftconv *e, const float *input, uint64_t n, outside_rows *outside) {
    if (n == 0) return 0;
    const uint64_t channels = e->channels;
    // Refusals that change nothing come first.
    if (n > UINT64_MAX / channels) return -1;
    if (n > UINT64_MAX / e->up - e->total_in) return -1;
    if (!e->primed && e->half % e->up != 0) return -1;
    // The samples are checked as the units copy them in, chunk by chunk, which is their first
    // read: a non-finite one fails the engine after the input before it has been taken.
    if (!e->primed) {
        std::memcpy(e->first, input, channels * sizeof(float));
        e->primed = 1;
        if (feed_repeat(e, e->first, e->half / e->up) != 0) return fail(e);
    }
    if (feed(e, input, n, outside) != 0) return fail(e);
    std::memcpy(e->last, input + (n - 1) * channels, channels * sizeof(float));
    e->total_in += n;
    e->has_input = 1;
    return 0;
}

} // namespace

int fftconv_push(fftconv *engine, const float *input, uint64_t n, float *dst, uint64_t cap, uint64_t *count) {
    fftconv *e = engine;
    if (!e || !count || (!input && n > 0) || (!dst && cap > 0) || e->flushing || e->finished) return -1;
    if (!e->gather_buf) return -1; // stripped: only a clone source now
    *count = 0;
    if (e->failed) return -1;
    if (take_input(e, input, n, nullptr) != 0) return -1;
    *count = read_planar(e, dst, cap);
    return 0;
}

int fftconv_push_into(fftconv *engine, const float *input, uint64_t n, float *const *rows, uint64_t room,
                      uint64_t *written) {
    fftconv *e = engine;
    if (!e || !written || (!input && n > 0) || (!rows && room > 0) || e->flushing || e->finished) return -1;
    if (!e->gather_buf) return -1;
    *written = 0;
    if (e->failed) return -1;
    outside_rows outside = {rows, room, 0};
    const int rc = take_input(e, input, n, room > 0 ? &outside : nullptr);
    *written = outside.written;
    return rc;
}

int fftconv_finish(fftconv *engine, float *dst, uint64_t cap, uint64_t *count) {
    fftconv *e = engine;
    if (!e || !count || (!dst && cap > 0)) return -1;
    *count = 0;
    if (e->failed) return -1;
    // A flush that failed leaves `flushing` set: the output is incomplete, and handing out the
    // rest as if all were well would report a broken stream as a finished one.
    if (e->flushing) return -1;
    if (!e->finished) {
        e->flushing = 1;
        if (e->has_input) {
            if (e->half % e->up != 0 || !e->gather_buf) return -1;
            if (feed_repeat(e, e->last, e->half / e->up) != 0) return -1;
            uint64_t produced0 = 0;
            for (uint64_t i = 0; i < e->unit_count; ++i) {
                uint64_t produced = 0;
                if (fftconv_unit_drain(&e->units[i], e->gather_buf + i * e->unit_channels * e->out_len, e->out_len,
                                       &produced) != 0)
                    return -1;
                if (i == 0) produced0 = produced;
                else if (produced != produced0) return -1;
            }
            if (queue_append(e, e->gather_buf, e->out_len, produced0) != 0) return -1;
            // Exactly ceil(total_in * up / down) frames; total_in * up cannot overflow (push
            // refuses that), the rounding is done without adding to it.
            const uint64_t grid = e->total_in * e->up;
            const uint64_t expected = grid / e->down + (grid % e->down != 0 ? 1 : 0);
            if (e->total_out != expected) return -1;
        }
        e->finished = 1;
        e->flushing = 0;
    }
    *count = read_planar(e, dst, cap);
    return 0;
}

uint64_t fftconv_pending(const fftconv *engine) { return engine ? engine->queue_pending : 0; }

uint64_t fftconv_read_into(fftconv *engine, float *const *dsts, uint64_t cap) {
    if (!engine || !dsts) return 0;
    return queue_read(engine, cap, [dsts](uint64_t c, uint64_t) { return dsts[c]; });
}

vorl_status fftconv_reserve(fftconv *engine, uint64_t max_in, uint64_t extra, uint64_t *max_out) {
    fftconv *e = engine;
    if (!e || !max_out) return VORL_ERR_INVALID;
    if (e->primed || e->has_input || e->flushing || e->finished || e->failed || e->half % e->up != 0)
        return VORL_ERR_INVALID;
    if (!e->units || !e->gather_buf) return VORL_ERR_INVALID;
    const uint64_t pre = e->half / e->up;
    const uint64_t m = max_in > pre ? max_in : pre;
    const uint64_t block = e->units[0].in_len;
    if (m > UINT64_MAX - block || m + block > UINT64_MAX / e->up) return VORL_ERR_INVALID;
    // q = ceil((m + block) * up / down) + 2 + extra.
    const uint64_t grid = (m + block) * e->up;
    uint64_t q = grid / e->down + (grid % e->down != 0 ? 1 : 0);
    if (q > UINT64_MAX - 2 || q + 2 > UINT64_MAX - extra) return VORL_ERR_INVALID;
    q += 2 + extra;
    const uint64_t limit = frame_limit(e->channels);
    if (q > limit || pre > limit) return VORL_ERR_INVALID;

    if (queue_reserve(e, q) != 0) return VORL_ERR_NOMEM;
    if (pre > e->scratch_frames) {
        float *grown = static_cast<float *>(heap_realloc(e->scratch, pre * e->channels, sizeof(float)));
        if (!grown) return VORL_ERR_NOMEM;
        e->scratch = grown;
        e->scratch_frames = pre;
    }

    std::memset(e->queue, 0, e->channels * e->queue_cap * sizeof(float));
    if (e->scratch) std::memset(e->scratch, 0, e->scratch_frames * e->channels * sizeof(float));
    std::memset(e->gather_buf, 0, e->channels * e->out_len * sizeof(float));
    for (uint64_t i = 0; i < e->unit_count; ++i) fftconv_unit_reset(&e->units[i]);
    *max_out = q;
    return VORL_OK;
}

} // namespace vorl
