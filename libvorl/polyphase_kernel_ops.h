// Inner loops of the polyphase kernel, as a table of functions so that the scalar reference
// and the vector versions can be swapped at run time. Every version keeps the same
// summation order and gives identical bits.
#pragma once

#include <cstdint>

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

struct kernel_ops {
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
};

// The plain loops that define the results.
extern const kernel_ops kScalarKernelOps;

// The vector loops for this processor, or nullptr when there are none.
const kernel_ops *simd_kernel_ops();

} // namespace vorl
