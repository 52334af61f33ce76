// Inner loops of the polyphase kernel, as a table of functions per instruction set, so that
// the scalar reference and the vector versions can be swapped per stage. Every version keeps
// the same summation order and gives identical bits. The vector versions live in their own
// files (polyphase_kernel_sse2.cpp, _avx2.cpp, _avx512.cpp), each built with its own flags.
#pragma once

#include <cstdint>

#include "simd_choice.h"

namespace vorl {

// One pending output frame of a single-precision stage: its taps, window start and place in
// the output buffer.
struct pending_frame {
    const float *taps;
    uint64_t v;
    float *out;
};

// Frames are handed over in batches of up to this many, so that the vector loops can run
// the independent sums of several frames side by side.
inline constexpr unsigned kFrameBatch = 4;

// Most frames a phase cycle call computes at once, and the extra positions each cycle table
// carries past its end so that such a call never wraps.
inline constexpr unsigned kCycleLanes = 16;

// The frames of a call of the sixteen-lane loops that pick samples with two-source permutes
// start fewer than this many samples apart (each picks four taps from a 32-sample window).
inline constexpr unsigned kPermuteWindow = 29;

// One call of those loops from a position of the cycle: its frames, the position after them
// and the input samples they move on.
struct cycle_call {
    uint32_t frames;
    uint32_t next;
    int32_t step;
};

// The phase cycle of a stage. Its output positions repeat every `length` frames; position p
// of the cycle has its own taps (a table row, a reversed row or an interpolated row, written
// out once) and its own window start. Tables run to length + kCycleLanes positions (the
// positions past `length` repeat the first ones).
//
//   taps:    [ tap 0 of positions 0 .. stride-1 ][ tap 1 of ... ] ... [ tap len-1 of ... ]
//   start:   window start of position p, in input samples from the cycle's first frame's index
//   advance: index of position p itself (start without the mirrored rows' extra sample)
//
// Frame p0 + f of a call that starts at index idx reads x[idx + start[p0 + f] - advance[p0]].
struct phase_cycle {
    uint32_t length;      // positions in one cycle
    uint32_t stride;      // length + kCycleLanes
    uint64_t len;         // taps per position
    float *taps;          // single-precision stages: len * stride values, 64-byte aligned
    double *taps_f64;     // double-precision stages: the same in double
    float *rows_f32;      // single-precision stages: the taps of position p < length, in
                          // order, at rows_f32 + p * len
    double *rows_f64;     // double-precision stages: the same in double
    int32_t *start;       // stride values
    int32_t *advance;     // stride + 1 values
    uint32_t *rem_at;     // stride values: the position remainder (pos % out_rate) of p
    uint32_t rem_step;    // the remainders of a cycle are congruent modulo rem_step
    uint32_t *position_of; // length values: remainder / rem_step -> position
    uint32_t folded_count; // positions below length whose row is summed in folded form ...
    uint32_t *folded_at;   // ... in increasing order (length values)
    int32_t cycle_advance; // input samples one whole cycle moves on: advance[length]
    // window_low[p], window_high[p]: the smallest and the largest window start of the frames
    // of one whole cycle from position p (positions p .. p + length - 1, wrapping), relative
    // to the index of p itself (length values each).
    int32_t *window_low;
    int32_t *window_high;
    // span[n]: the largest start[p + n - 1] - advance[p] over the cycle, n = 1 .. kCycleLanes.
    int32_t span[kCycleLanes + 1];
    // When length is a multiple of kCycleLanes: the largest span of kCycleLanes frames from a
    // position that is a multiple of kCycleLanes (calls from there tile the cycle); otherwise
    // INT32_MAX.
    int32_t tile_span;
    // calls[p] (length values): the call of the permute loops from position p, as they choose
    // it: the frames whose window starts lie fewer than kPermuteWindow samples after p's (at
    // least calls_min, the frames that fit anywhere in the cycle) and, when calls of
    // kCycleLanes frames tile the cycle, not past the next multiple of kCycleLanes positions.
    // A loop reads the next call's position from here instead of working it out.
    cycle_call *calls;
    unsigned calls_min;
};

struct kernel_ops {
    const char *name; // "scalar", "sse2", "avx2", "avx512"
    // `count` (1 to kFrameBatch) output frames of a single-precision stage: for every frame
    // and channel c, out[c] = dot(taps, history[c] + v) over len taps.
    void (*frames_f32)(const pending_frame *frames, unsigned count, float *const *history, uint64_t len,
                       unsigned channels);
    // The same for a double-precision stage: samples widened to double, one rounding to
    // float per channel when stored.
    void (*frame_f64)(const double *taps, float *const *history, uint64_t v, uint64_t len, unsigned channels,
                      float *out);
    // Four-point Lagrange interpolation between the rows rows[0 .. 4 * len): tap k is
    // ((w[1] * R1[k] + w[0] * R0[k]) + w[2] * R2[k]) + w[3] * R3[k], where Ri is the row
    // at rows + i * len; written to dst[k], or to dst[len - 1 - k] when mirrored.
    void (*interp_f32)(float *dst, const float *rows, uint64_t len, const float *w, bool mirror);
    void (*interp_f64)(double *dst, const double *rows, uint64_t len, const double *w, bool mirror);
    // `count` (1 to cycle_lanes) consecutive frames of a phase cycle from position p0 (below
    // cy->length), the first at history index idx: frame f, channel c goes to
    // out[f * channels + c], summed exactly as frames_f32 sums a row.
    void (*cycle_f32)(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                      unsigned channels, float *out);
    // The same for a double-precision cycle (taps_f64): sums in double as frame_f64 does.
    void (*cycle_f64)(const phase_cycle *cy, uint32_t p0, unsigned count, float *const *history, uint64_t idx,
                      unsigned channels, float *out);
    // Whole calls of `per_call` frames (a count cycle_f32 takes; more where the cycle_window
    // allows it, up to cycle_lanes) one after the other, from
    // position *p at history index *idx: as many as `frames` holds, while a call's last frame
    // ends at or before history index `fill` and, as cycle_f32 needs, cycle_reach samples past
    // the last tap of its first frame lie within the first `readable` ones. Frame f goes to
    // out[f * channels ...] as cycle_f32 writes it; *p and *idx move past the frames written,
    // and their count is returned. nullptr: the caller makes the calls one by one.
    uint64_t (*cycle_run_f32)(const phase_cycle *cy, unsigned per_call, uint64_t frames, uint64_t fill,
                              uint64_t readable, float *const *history, unsigned channels, uint32_t *p,
                              uint64_t *idx, float *out);
    uint64_t (*cycle_run_f64)(const phase_cycle *cy, unsigned per_call, uint64_t frames, uint64_t fill,
                              uint64_t readable, float *const *history, unsigned channels, uint32_t *p,
                              uint64_t *idx, float *out);
    // Splits n interleaved stereo frames into the two channels a and b. nullptr: the caller
    // splits them itself.
    void (*split_pair)(float *a, float *b, const float *in, uint64_t n);
    unsigned cycle_lanes; // most frames per cycle_f32 call
    // The frames of one call must start fewer than cycle_window samples apart (0: no limit),
    // and cycle_reach samples past the last tap of the call's first frame must be readable
    // memory (the vector loops load whole windows).
    unsigned cycle_window;
    unsigned cycle_reach;
};

// The plain loops that define the results.
extern const kernel_ops kScalarKernelOps;

struct stage;

using kernel_variant = simd_level;

// The loops of a variant, or nullptr when this build or this processor lacks it.
const kernel_ops *kernel_ops_for(kernel_variant variant);

// The loops a new stage gets: those of simd_level_wanted(), or of the widest level below it
// that this build has.
const kernel_ops *default_kernel_ops();

// Gives a stage built by polyphase_stage_create other loops (tests and benchmarks compare
// them). False, changing nothing, when the variant is not available.
bool polyphase_use_kernel(stage *st, kernel_variant variant);

// Chooses the stage's loops and, when its cycle is short enough, builds its phase cycle. Called once by the stage builder, after the coefficient
// tables and the start position are set. False when memory runs out.
[[nodiscard]] bool polyphase_prepare_kernel(stage *st);

// Frees a phase cycle; nullptr is fine.
void phase_cycle_free(phase_cycle *cy);

// The vector loops of each instruction set, or nullptr when the build or the processor
// lacks it.
const kernel_ops *sse2_kernel_ops();
const kernel_ops *avx2_kernel_ops();
const kernel_ops *avx512_kernel_ops();

} // namespace vorl
