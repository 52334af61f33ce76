// The multi-channel FFT block-convolution engine: one long linear-phase FIR over all
// channels of a stream with a rate change of up/down, time-aligned and of exact length.
#pragma once

#include <cstdint>

#include "vorl/vorl.h"

namespace vorl {

struct fftconv_unit;

struct fftconv {
    uint16_t channels;      // channels of the stream, 1 to 8
    uint64_t up;            // interpolation factor, 1 or 2
    uint64_t down;          // decimation factor, 1, 2 or 4
    uint64_t half;          // (L - 1) / 2 for L taps: the filter's centre on the grid
    fftconv_unit *units;    // unit_count units
    uint16_t unit_count;    // ceil(channels / unit_channels)
    uint16_t unit_channels; // 2 in FFT mode with more than one channel, else 1
    float *gather_buf;      // one block of output of all units, planar
    uint64_t out_len;       // output samples per channel per block
    uint64_t grid_block;    // B - L + 1 grid points per block
    uint64_t skip;          // leading output frames still to discard
    float first[8];         // the stream's first input frame
    float last[8];          // the stream's last input frame so far
    float *queue;           // planar output queue: channels rows of queue_cap floats
    uint64_t queue_read;    // index of the oldest queued frame in every row
    uint64_t queue_pending; // frames queued
    uint64_t queue_cap;     // row length
    float *scratch;         // interleaved frames for the start and end extensions
    uint64_t scratch_frames;
    uint32_t fixed;         // buffers must not grow
    uint64_t total_in;      // input frames received, extensions not counted
    uint64_t total_out;     // output frames queued after the discarded ones
    uint32_t has_input;
    uint32_t primed;
    uint32_t flushing;
    uint32_t finished;
    uint32_t failed;        // input was taken only in part: every later call is refused
};

// Builds an engine for `channels` channels filtering with the L taps (the caller keeps
// them) on FFT size B, or a 2:1 half-band decimator when halfband is set (B, up and down
// are then chosen by the engine). high selects double-precision units. nullptr on refusal.
[[nodiscard]] fftconv *fftconv_create(uint16_t channels, const double *taps, uint64_t L, uint64_t B,
                                      uint64_t up, uint64_t down, bool halfband, bool high);
// A fresh engine sharing the prototype's filter data and twiddle tables.
[[nodiscard]] fftconv *fftconv_clone(const fftconv *prototype);
void fftconv_free(fftconv *engine);
// Returns a prototype to the fresh state without per-stream buffers.
void fftconv_strip(fftconv *engine);
void fftconv_set_fixed(fftconv *engine, bool fixed);

// Feeds n interleaved frames (input may be nullptr when n is 0) and delivers up to cap
// queued frames into dst, planar (channel c's k frames at c * k). 0 or -1. A refusal of the
// arguments changes nothing; a failure while feeding (a non-finite sample, no room for the
// output in fixed mode) leaves the input taken in part, so the engine then drops its queue
// and refuses every later push and finish until it is reset.
[[nodiscard]] int fftconv_push(fftconv *engine, const float *input, uint64_t n, float *dst, uint64_t cap,
                               uint64_t *count);
// Feeds n interleaved frames like fftconv_push without delivering from the queue: while nothing
// is queued, every whole block of output that still fits `room` frames goes straight to the
// caller's rows (channel c's frames from rows[c] on), the rest is queued. *written gets the
// frames written to the rows, also when the call fails (-1) part way. 0 or -1.
[[nodiscard]] int fftconv_push_into(fftconv *engine, const float *input, uint64_t n, float *const *rows,
                                    uint64_t room, uint64_t *written);
// End of input: the first call feeds the tail and drains the units; every call delivers up
// to cap queued frames into dst. 0 or -1.
[[nodiscard]] int fftconv_finish(fftconv *engine, float *dst, uint64_t cap, uint64_t *count);
uint64_t fftconv_pending(const fftconv *engine);
// Delivers up to cap queued frames, channel c's into dsts[c]. Returns the count.
uint64_t fftconv_read_into(fftconv *engine, float *const *dsts, uint64_t cap);
// Sizes the engine for input blocks of max_in frames before the first push; max_out gets
// the most frames one such block can queue. VORL_OK, VORL_ERR_INVALID or VORL_ERR_NOMEM.
[[nodiscard]] vorl_status fftconv_reserve(fftconv *engine, uint64_t max_in, uint64_t extra, uint64_t *max_out);

// Returns a used engine to its fresh state without allocating: buffers keep their sizes and
// the fixed flag, contents and counters are those of a new engine.
void fftconv_reset(fftconv *engine);
// Input frames past a position that the engine must have taken before its output up to that
// position is queued: its block length minus one plus its start extension.
uint64_t fftconv_lookahead(const fftconv *engine);
// Input frames of one block of the units (two blocks for split mono, which share one
// transform): the engine computes the same blocks as another engine only when their inputs
// start a whole number of these apart.
uint64_t fftconv_block_input(const fftconv *engine);
// How far back, in input frames, a queued output frame can depend on the input: every output
// of a block depends on the block's whole window, the block and the history before it.
uint64_t fftconv_reach_back(const fftconv *engine);
// The most output frames the engine can have queued in total once it has taken total_in input
// frames (before its end-of-input flush); UINT64_MAX when that does not fit 64 bits.
uint64_t fftconv_output_ceiling(const fftconv *engine, uint64_t total_in);

} // namespace vorl
