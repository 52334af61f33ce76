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

} // namespace vorl_test
