// Forward complex FFT of power-of-two length (16 to 4194304 points) in double and single
// precision, and the single-precision filter spectrum computed in double.
//
// Split arrays: a complex array of N points is 2N values, N real parts followed by N imaginary
// parts. Every array handed to or returned by these calls has this layout.
//
// The transform is unnormalised, X[k] = sum_n x[n] exp(-2 pi i k n / N), in natural order. There
// is no inverse: callers conjugate to get one.
//
// Memory of a plan (T = double or float; "small" means N < 2048 for double, N < 4096 for float):
//
//   data:    [ array 0: 2N ][ array 1: 2N ]  [ own scratch: 4P ]     (arrays = 2)
//            [ array 0: 2N ]                                          (arrays = 1, N not small)
//   scratch: [ A.re : P ][ A.im : P ][ B.re : P ][ B.im : P ]   P = N + s*floor(N/256) + 3s,
//            s = 8 (double) or 32 (float) spare values per padded block
//
// Small sizes ping-pong between the caller's buffer and one data array and never touch the
// scratch. Larger sizes run in the scratch and write their last pass into the caller's buffer.
// The scratch may be the plan's own, borrowed from a larger plan, or (small sizes only) the
// data buffer itself.
//
// Threads: a transform writes the caller's buffer, the data arrays and the scratch, so a plan,
// and every plan sharing its scratch or copied from it, serves one thread at a time. Twiddle
// tables are never written after building; plans that only borrow one may run on any thread.
// A borrowing plan must be freed before the plan it borrows from.
#pragma once

#include <cstdint>

namespace vorl {

struct fft_kernels;

struct fft_plan {
    int32_t len2;           // 2N, values in one split array
    int32_t log2n;          // log2 N
    int32_t arrays;         // split arrays in the data buffer: 2, or 1 (single-array option)
    uint32_t owns_twiddles; // 1: the twiddle table is ours to free; 0: borrowed
    double *twiddles;       // 2N values, read-only once built
    double *data;           // `arrays` split arrays, then the own scratch if there is one
    double *scratch;        // 4P values: own, borrowed, or the data buffer itself
    const fft_kernels *kernels; // the passes of the instruction set chosen when built
};

struct fft_plan_f32 {
    int32_t len2;
    int32_t log2n;
    int32_t arrays;
    uint32_t owns_twiddles;
    float *twiddles;
    float *data;
    float *scratch;
    const fft_kernels *kernels;
};

// All int-returning calls give 0 on success and -1 on failure; a failed builder leaves the
// record cleared (all zero), and a cleared record is safe to free.
// The data arrays and the scratch of a new plan hold no defined values until written or
// cleared (fft_plan_clear); every transform writes what it reads.

// Plan of n points (a power of two, 16 <= n <= 4194304) with its own twiddle table, two data
// arrays and, where needed, its own scratch. Clears the record first.
[[nodiscard]] int fft_plan_init(fft_plan *plan, uint64_t n);
// Plan of n points that borrows the twiddle table of `twiddle_src` (a built plan of n points).
// With `scratch_src` (a plan of at least n points that has a scratch) the scratch is borrowed
// too. `single_array` (one data array instead of two) needs a `scratch_src` strictly larger
// than n. A refused call leaves the record untouched.
[[nodiscard]] int fft_plan_init_shared(fft_plan *plan, uint64_t n, const fft_plan *twiddle_src,
                                       const fft_plan *scratch_src, bool single_array);
// Plan of n points, n smaller than `larger`, with its own twiddle table (its values copied from
// the table of `larger`, which holds every one of them), one data array where the size allows,
// and the scratch of `larger`. The two plans then share one scratch.
[[nodiscard]] int fft_plan_init_sub(fft_plan *plan, uint64_t n, const fft_plan *larger);
// Frees the owned twiddle table and the data buffer (with the own scratch) and clears the
// record. Borrowed tables and scratch are left alone. Null is ignored.
void fft_plan_free(fft_plan *plan);
// Zeroes data array 0, or both arrays when `both_arrays` is set or N is small, and the scratch
// when it is the plan's own (N not small). Null or data-less plans are ignored.
void fft_plan_clear(fft_plan *plan, bool both_arrays);
// Data array 0, or array 1 (2N values further) when `which` is non-zero.
double *fft_plan_array(const fft_plan *plan, int which);
// Transforms the 2N values at `buf` (destroyed) and returns where the result lies: `buf` for
// N >= 2048 and for N = 16, 128, 256; otherwise the plan's data array that `buf` is not (array 0
// unless `buf` is array 0). Allocates nothing; the plan must be built.
double *fft_forward(const fft_plan *plan, double *buf);
// The transform of float input held apart from the work buffer: real parts xr and imaginary
// parts xi (N values each, read only, widened exactly), with buf (2N values, destroyed) taking
// the place of the input buffer above. The result is the one fft_forward gives for buf holding
// the widened input, and lies where fft_forward would leave it for that buf.
double *fft_forward_from_f32(const fft_plan *plan, const float *xr, const float *xi, double *buf);
// For N at or above the small-path limit: the transform of fft_forward_from_f32 multiplied by a
// filter spectrum H (hr, hi) as its values come out, without storing it. Instead of the result
// X, Y (yr, yi: reps * N values each) receives at j + r N, for every value j of X and r < reps,
// the first term of a convolution unit's spectrum product of X[j] and H[j + r N]:
//   Re Y = Hr Xr - Xi Hi        Im Y = -(Xi Hr + Xr Hi)        (in this order)
// Neither the input nor H may overlap Y or the plan's scratch. Returns false, doing nothing,
// below the limit.
[[nodiscard]] bool fft_forward_product_from_f32(const fft_plan *plan, const float *xr, const float *xi,
                                                const double *hr, const double *hi, double *yr, double *yi,
                                                uint64_t reps);
// For N at or above the small-path limit: of the transform of buf (read only), only the values
// [first, first + count), as they come out and without storing the rest: real parts rounded to
// float into dr, imaginary parts negated and rounded to float into di (none when di is null).
// dr and di must not overlap buf or the plan's scratch. Returns false, doing nothing, below
// the limit.
[[nodiscard]] bool fft_forward_window(const fft_plan *plan, const double *buf, float *dr, float *di,
                                      uint64_t first, uint64_t count);

// Single-precision twins. The small-path limit is 4096 instead of 2048, so for float the result
// lies in `buf` for N >= 4096 and for N = 16, 128, 256, 2048.
[[nodiscard]] int fft_plan_init_f32(fft_plan_f32 *plan, uint64_t n);
[[nodiscard]] int fft_plan_init_shared_f32(fft_plan_f32 *plan, uint64_t n,
                                           const fft_plan_f32 *twiddle_src,
                                           const fft_plan_f32 *scratch_src, bool single_array);
[[nodiscard]] int fft_plan_init_sub_f32(fft_plan_f32 *plan, uint64_t n, const fft_plan_f32 *larger);
void fft_plan_free(fft_plan_f32 *plan);
void fft_plan_clear_f32(fft_plan_f32 *plan, bool both_arrays);
float *fft_plan_array_f32(const fft_plan_f32 *plan, int which);
float *fft_forward_f32(const fft_plan_f32 *plan, float *buf);
// The same with the input held apart from the work buffer, as fft_forward_from_f32.
float *fft_forward_split_f32(const fft_plan_f32 *plan, const float *xr, const float *xi, float *buf);
[[nodiscard]] bool fft_forward_window_f32(const fft_plan_f32 *plan, const float *buf, float *dr, float *di,
                                          uint64_t first, uint64_t count);
// Below the small-path limit: the values fft_forward_window_f32 gives above it, with buf (as
// fft_forward_f32 takes it: the transform ping-pongs between buf and the plan's data array
// that buf is not) destroyed. Returns false, doing nothing, at or above the limit.
[[nodiscard]] bool fft_forward_window_small_f32(const fft_plan_f32 *plan, float *buf, float *dr, float *di,
                                                uint64_t first, uint64_t count);
[[nodiscard]] bool fft_forward_product_split_f32(const fft_plan_f32 *plan, const float *xr, const float *xi,
                                                 const float *hr, const float *hi, float *yr, float *yi,
                                                 uint64_t reps);

// Writes scale * DFT_B(taps zero-padded to B points) into `out` (2B floats, split array). The
// transform runs in double (its own radix-2 FFT, independent of fft_plan) and only the scaled
// result is rounded to float. Returns -1, leaving `out` untouched, when B is not a power of two
// at least tap_count or the 3B-double work area cannot be allocated.
[[nodiscard]] int filter_spectrum_f32(float *out, const double *taps, uint64_t tap_count, uint64_t fft_len,
                                      double scale);

} // namespace vorl
