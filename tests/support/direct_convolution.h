// The block convolution written as its plain formula, in double: the reference that FFT
// convolution units and engines are checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorl_test {

// y[J] = sum_{k < L} h[k] * u[out_div * J - k] for J < outputs, where u is x stretched by
// in_div (u[t] = x[t / in_div] when in_div divides t, else 0) and x is 0 outside its samples.
std::vector<double> direct_convolution(const std::vector<double> &h, const std::vector<double> &x, uint64_t in_div,
                                       uint64_t out_div, size_t outputs);

// What a block-convolution engine gives for one channel of N >= 1 samples: x extended at the
// start by half / up copies of x[0] and at the end by half / up copies of x[N - 1] (half =
// (L - 1) / 2), filtered as above with in_div = up and out_div = down, the first 2 half / down
// outputs dropped and ceil(N up / down) kept.
std::vector<double> engine_reference(const std::vector<double> &h, const std::vector<double> &x, uint64_t up,
                                     uint64_t down);

// sqrt(mean of v^2).
double rms(const std::vector<double> &v);

// Largest |got - ref| divided by the RMS of ref (over the common length).
double max_error_over_rms(const std::vector<float> &got, const std::vector<double> &ref);

// Outputs of double-precision filtering are rounded once to float and carry no other error
// of that size: the indices (at most `limit`) where |got - ref| exceeds half an ulp of float
// of ref plus 1e-12 of the RMS of ref.
std::vector<size_t> outside_float_rounding(const std::vector<float> &got, const std::vector<double> &ref,
                                           size_t limit = 5);

// Bound on the largest error, relative to the output RMS, of single-precision overlap-save
// filtering on B-point transforms: two float transforms of log2(B) passes and the product.
// The error of a float FFT grows like u log2(N) relative to the signal (u = 2^-24) in the worst
// case; four times that per transform leaves room for the peaks of a random signal.
double float_fft_tolerance(uint64_t B);

// L random taps in [-1, 1), the same for the same seed.
std::vector<double> random_taps(uint64_t L, uint32_t seed);

// A symmetric half-band filter of L = 4q + 1 taps, the same for the same seed: 0.5 at the
// centre, 0 at even offsets from it, random values in [-0.5, 0.5) at the odd offsets.
std::vector<double> halfband_taps(uint64_t L, uint32_t seed);

} // namespace vorl_test
