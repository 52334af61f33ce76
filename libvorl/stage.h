// The stage record: one node of a stream's processing tree, and the operations that run a
// tree (push, drain, output limit, error search) and manage its memory.
//
// A node's kind follows from its links alone (stage_kind_of is the one place that reads them):
//   polyphase leaf        fft == nullptr, left/right absent  -> polyresample_process
//   composite             left and right set                 -> left feeds right via link_buf
//   FFT node + right leaf fft set, right = polyphase leaf    -> engine output into right's history
//   FFT node alone        fft set, no right                  -> engine output is the node's output
#pragma once

#include <cstdint>

#include "vorl/vorl.h"

namespace vorl {

struct fftconv;

inline constexpr int kMaxChannels = VORL_MAX_CHANNELS;

struct stage {
    uint32_t in_rate;  // input rate of this node, Hz
    uint32_t out_rate; // output rate of this node, Hz
    uint16_t channels; // 1 to 8
    int32_t quality;   // preset index 0 to 3

    // Output dither (only the node that writes the stream's output uses them).
    uint32_t dither_mode;               // 0 none, VORL_DITHER_TPDF or VORL_DITHER_SHAPED
    uint8_t dither_bits;                // 16 or 24; 0 without dither
    uint32_t dither_state[kMaxChannels]; // per-channel generator state
    float dither_error[kMaxChannels];    // per-channel error feedback

    uint64_t filter_len; // taps per row
    uint64_t phase_res;  // P: fractional-offset steps per input sample
    double ratio;        // out_rate / in_rate
    uint64_t pos;        // next output position in 1/out_rate units of an input sample,
                         // counted from the first history sample
    uint64_t total_in;   // input frames accepted (not counted while draining)
    uint64_t total_out;  // output frames produced

    uint32_t phase_gcd;   // gcd(in_rate, out_rate) of a short stage
    uint8_t exact_phases; // every output falls on a table row
    uint8_t half_offset;  // positions shifted by half an input sample (20-tap design)
    double kaiser_beta;   // window parameter of the rows

    // Coefficient tables, (phase_res / 2 + 3) rows of filter_len taps, 64-byte aligned.
    // Exactly one of coef_f32 / coef_f64 exists in a polyphase stage.
    float *coef_f32;
    float *coef_f32_rev;
    double *coef_f64;
    double *coef_f64_rev;

    float *history[kMaxChannels]; // first unconsumed sample of each channel's block
    float last_in[kMaxChannels];  // most recent input sample per channel
    uint64_t history_front;       // samples consumed since the start of each block
    uint64_t history_fill;        // valid samples after the history pointers
    uint64_t history_capacity;    // size of each history block in samples
    uint8_t fixed_capacity;       // buffers are preallocated and must not grow
    uint64_t max_block;           // largest input block in fixed-capacity mode (root only)
    uint64_t preroll;             // history samples standing before the first input sample
    uint8_t draining;             // end of input has reached this node

    stage *left;          // first child of a composite node
    stage *right;         // second child, or the polyphase leaf behind an FFT node
    float *link_buf;      // buffer between a composite node's children, 64-byte aligned
    uint64_t link_buf_len; // samples in link_buf: channels * 4096

    // `fft` and `up_factor` are the stage record's documented names and are kept: `fft` is the
    // node's block-convolution engine (an fftconv, not a transform), and `up_factor` is the
    // engine's `up`, the same factor as the prefilter plan's `up` and the units' `in_div`.
    fftconv *fft;          // the node's FFT convolution engine, or nullptr
    uint64_t up_factor;    // interpolation factor of the engine, 1 or 2
    float *staging;        // planar engine output of an FFT node without a right child
    uint64_t staging_frames; // capacity of staging in frames

    int32_t error;         // status raised in this node during the current call
    uint8_t shares_tables; // the coefficient tables belong to a plan's prototype
    vorl_plan *plan;       // plan the stream was opened on (stream root only); the stream's
                           // owner drops this reference, the tree's memory functions never do
};

// The four kinds of node. Every operation whose work depends on the kind asks stage_kind_of.
enum class stage_kind {
    polyphase_leaf, // no engine, not both children: runs the polyphase kernel on its history
    composite,      // left and right children joined by link_buf
    fft_with_leaf,  // an engine whose output goes straight into the right polyphase leaf
    fft_alone,      // an engine whose output is the node's output (a halving stage)
};

inline stage_kind stage_kind_of(const stage *node) {
    if (node->fft) return node->right ? stage_kind::fft_with_leaf : stage_kind::fft_alone;
    return node->left && node->right ? stage_kind::composite : stage_kind::polyphase_leaf;
}

// Frames in one pass of a composite node's link buffer: larger passes make fewer calls into
// both children, smaller ones keep the buffer (16 KiB per channel) in cache between them.
// Outputs do not depend on it. Pinned by Planner.TreesOfKnownPairs (link_buf_len).
inline constexpr uint64_t kLinkChunkFrames = 4096;
// Extra frames an FFT node may hand on per call or drain pass, beyond its input times
// up_factor: bounds the staging buffer and the right leaf's history growth per call, while a
// drain still moves the engine's queue in few passes. Outputs do not depend on it
// (StreamSplit.OutputIsIndependentOfBlockSizesCapsAndWhenItIsCollected); the fixed-capacity
// sizing that follows from it is checked by StageFft.FixedCapacityTreesNeverAllocateWhileRunning.
inline constexpr uint64_t kFftPassFrames = 8192;

// The largest frame count whose float buffer size in bytes fits 64 bits.
inline uint64_t max_frames_for(uint32_t channels) {
    return (UINT64_MAX / (channels ? channels : 1)) / 4;
}

// The cap of a node's next output: `cap` itself, or, once the node is draining, no more than
// the frames still missing from ceil(total_in * out_rate / in_rate).
uint64_t stage_output_limit(const stage *node, uint64_t cap);

// Pushes n interleaved frames of `in` (nullptr with n 0 collects pending output only) into
// the node and writes up to `cap` output frames to `out`. Every input frame is taken; output
// that does not fit stays buffered in the tree. Returns the frames written; a failing step
// sets its node's `error` and returns 0.
uint64_t stage_push(stage *node, const float *in, uint64_t n, float *out, uint64_t cap);

// End of input: marks the node draining, flushes it and writes up to `cap` frames of the
// remaining output to `out`. Repeated calls hand out the rest; the node's total is then
// exactly ceil(total_in * out_rate / in_rate). Returns the frames written.
uint64_t stage_drain(stage *node, float *out, uint64_t cap);

// Moves at most `most` frames of an FFT node's queued output straight into its right leaf's
// history, then runs the leaf without input into `out` (at most `cap` frames).
uint64_t fft_feed_right(stage *node, uint64_t most, float *out, uint64_t cap);

// Clears the `error` field of every node of the tree.
void stage_clear_errors(stage *node);
// The first non-zero `error` of the tree in pre-order (node, left subtree, right subtree),
// or 0.
int32_t stage_first_error(const stage *node);

// Input of a polyphase leaf, in two steps so that any producer can write the samples where
// they belong: leaf_input_reserve makes room for n more samples per channel (history_reserve)
// and gives each channel's write position in `dst`; the producer writes n samples there;
// leaf_input_commit then takes them: the leaf's first samples ever replace its pre-roll (the
// signal is extended before its start by copies of its first sample, not by silence), the
// fill grows by n, and, unless the leaf is draining, last_in and total_in follow.
// leaf_input_reserve returns false with the leaf's `error` set when the history cannot grow.
[[nodiscard]] bool leaf_input_reserve(stage *leaf, uint64_t n, float *dst[kMaxChannels]);
void leaf_input_commit(stage *leaf, uint64_t n);

// Drains a polyphase leaf: the first call pads each channel's history with copies of its
// last input sample (none at equal rates) and marks the leaf draining; every call then
// runs the kernel without input. Returns the frames written to `out` (at most `cap`).
uint64_t leaf_drain(stage *node, float *out, uint64_t cap);

} // namespace vorl
