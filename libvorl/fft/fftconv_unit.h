// The FFT convolution unit: one long FIR filter over one or two channels with a rate change
// of in_div / out_div, by overlap-save FFT block convolution or, for symmetric half-band
// filters, by a 2:1 decimator in the time domain. Single or double precision.
//
// For every output index J the unit computes
//
//     y[J] = sum_{k=0}^{L-1} h[k] * u[out_div * J - k]
//
// where u is the input stretched by in_div (u[t] = x[t / in_div] when in_div divides t, else
// 0) and x[t] = 0 for t < 0. The filter is causal; the creator scales the taps.
//
// Geometry (B = fft_len, L = tap_count): each block advances the grid by grid_block = B - L + 1
// points, taking in_block = grid_block / in_div input samples and giving out_block =
// grid_block / out_div output samples per signal. A channel keeps hist_len = (L - 1) / in_div
// past input samples ahead of its block. In split-mono mode one channel sends two consecutive
// blocks through one complex transform, so in_len and out_len (the per-channel block sizes)
// are doubled.
//
// Threads: a unit, and every unit sharing its plans through fftconv_unit_clone_shared, serves
// one thread at a time. Clones of other streams share only read-only data (filter arrays,
// twiddle tables) and may run on other threads. A clone must be destroyed before its source.
#pragma once

#include <cstdint>

#include "fft/fft.h"

namespace vorl {

struct fftconv_unit {
    uint32_t borrowed_filter; // spectrum and coefficient arrays belong to another unit
    uint32_t shares_plans;    // the four plan records are copies of another unit's
    uint32_t use_double;      // 1 = double precision, 0 = single precision
    uint32_t halfband;        // 1 = half-band decimator, 0 = FFT mode
    uint64_t fft_len;         // B
    uint64_t tap_count;       // L
    uint64_t in_div;          // 1 or 2
    uint64_t grid_block;      // B - L + 1
    uint64_t out_block;       // grid_block / out_div
    uint64_t in_block;        // grid_block / in_div
    uint64_t out_div;         // 1, 2 or 4
    float *hb_coef;           // half-band: h[1], h[3], ..., h[2q - 1], then the centre tap
    float *hb_work;           // half-band work line split into odd and even samples, B + 2 values
    float *in_buf;            // per channel, hist_len + in_len values: the history, then the block being
                              // collected; none in half-band mode
    float *out_buf;           // per channel, out_len values: the last block's output
    uint32_t split_mono;      // one channel, two consecutive blocks per transform
    uint64_t in_len;          // input samples per channel per block
    uint64_t out_len;         // output samples per channel per block
    uint64_t channels;        // 1 or 2
    fft_plan_f32 in_plan_f32; // single precision, B / in_div points
    fft_plan_f32 out_plan_f32; // single precision, B / out_div points; cleared when equal sizes
    fft_plan in_plan;         // double precision, B / in_div points
    fft_plan out_plan;        // double precision, B / out_div points; cleared when equal sizes
    double *spectrum;         // double: (1/B) DFT_B(h), split array of 2B values
    double *hb_coef_f64;      // half-band coefficients in double
    double *hb_acc;           // double half-band accumulators, grid_block / 2 values
    float *spectrum_f32;      // single: (1/B) DFT_B(h), split array of 2B values
    uint64_t in_fill;         // samples per channel collected in in_buf
    uint64_t out_avail;       // samples per channel of out_buf that belong to the caller
    uint64_t out_taken;       // how many of those the caller has taken
    uint32_t drain_started;   // set by the first drain call
    uint32_t drain_done;      // set when a drain has delivered everything
};

// All int-returning calls give 0 on success and -1 on refusal or failure. A creation or clone
// call that fails after its argument and geometry checks leaves the record destroyed (cleared);
// one refused by those checks leaves the record as it was. A cleared record is safe to destroy.

// Checks L >= 1, L <= B <= 2^61 - 1, in_div in {1, 2}, out_div in {1, 2, 4}, with B - L + 1 and
// L - 1 multiples of both factors; then clears the record and stores the geometry.
[[nodiscard]] int fftconv_unit_set_geometry(fftconv_unit *unit, uint64_t L, uint64_t B, uint64_t in_div,
                                            uint64_t out_div, uint64_t channels, uint32_t split_mono);

// Single-precision FFT-mode unit with its own filter spectrum and plans. B is a power of two;
// channels is 1 or 2; split_mono needs one channel.
[[nodiscard]] int fftconv_unit_init(fftconv_unit *unit, const double *taps, uint64_t L, uint64_t B,
                                    uint64_t in_div, uint64_t out_div, uint64_t channels, uint32_t split_mono);
// Double-precision unit; with halfband set, a half-band unit built from taps and L alone.
[[nodiscard]] int fftconv_unit_init_f64(fftconv_unit *unit, const double *taps, uint64_t L, uint64_t B,
                                        uint64_t in_div, uint64_t out_div, uint64_t channels, uint32_t split_mono,
                                        bool halfband);
// Single-precision half-band 2:1 decimator of one channel: L = 4q + 1 >= 5 taps of a symmetric
// half-band filter (even positions other than the centre are taken to be zero). A block takes
// 256 input samples and gives 128 output samples.
[[nodiscard]] int fftconv_unit_init_halfband(fftconv_unit *unit, const double *taps, uint64_t L);

// A unit with the source's filter (borrowed) and plans of its own that borrow the source plans'
// twiddle tables. The source may have released its work memory.
[[nodiscard]] int fftconv_unit_clone(fftconv_unit *unit, const fftconv_unit *source, uint64_t channels,
                                     uint32_t split_mono);
// A unit with the source's filter and copies of the source's plan records (same twiddles, data
// arrays and scratch): the two must then run one after the other on one thread.
[[nodiscard]] int fftconv_unit_clone_shared(fftconv_unit *unit, const fftconv_unit *source, uint64_t channels,
                                            uint32_t split_mono);

// Takes planar input (channel c's n_in samples at input + c * n_in) while the previous block's
// output has been taken completely, and delivers output planar at output + c * cap. With a
// small cap a call may consume less than n_in; the caller offers the rest again. Refused after
// the first drain call. A non-finite sample (infinity or NaN) stops the call with -1 before
// the piece of input holding it is taken: *consumed and *produced tell what was done before.
[[nodiscard]] int fftconv_unit_push(fftconv_unit *unit, const float *input, uint64_t n_in, uint64_t *consumed,
                                    float *output, uint64_t cap, uint64_t *produced);
// The same with channel c's output at output + c * stride (stride >= cap).
[[nodiscard]] int fftconv_unit_push_rows(fftconv_unit *unit, const float *input, uint64_t n_in, uint64_t *consumed,
                                         float *output, uint64_t stride, uint64_t cap, uint64_t *produced);
// The same with channel c's output at rows[c] (rows may be nullptr when cap is 0).
[[nodiscard]] int fftconv_unit_push_into(fftconv_unit *unit, const float *input, uint64_t n_in, uint64_t *consumed,
                                         float *const *rows, uint64_t cap, uint64_t *produced);
// The same with interleaved input: channel c's sample i at input[i * frame_stride + c]
// (frame_stride >= channels), so that a unit reads its channels straight from a wider frame.
[[nodiscard]] int fftconv_unit_push_frames(fftconv_unit *unit, const float *input, uint64_t frame_stride,
                                           uint64_t n_in, uint64_t *consumed, float *const *rows, uint64_t cap,
                                           uint64_t *produced);
// End of input: flushes the partial block, whose output covers only the grid positions of the
// samples received (ceil(in_fill * in_div / out_div) per channel), and delivers up to cap
// samples per channel (stride cap). Call again until it produces nothing.
[[nodiscard]] int fftconv_unit_drain(fftconv_unit *unit, float *output, uint64_t cap, uint64_t *produced);
// Returns the unit to the state of a new one without allocating: zeroes the history, the
// input and output buffers and the transform arrays, and clears the block counters and the
// drain flags.
void fftconv_unit_reset(fftconv_unit *unit);
// Frees the per-stream work memory; filter, twiddle tables, sizes and flags stay, so the unit
// still serves as a clone source.
void fftconv_unit_release_work(fftconv_unit *unit);
// Frees what the unit owns and clears the record. Null is ignored.
void fftconv_unit_destroy(fftconv_unit *unit);

} // namespace vorl
