// A plain windowed-sinc lowpass for tests and benchmarks. Header-only, so that the benchmark
// programs can use it without linking the test support library.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vorl_test {

// L taps of a Blackman-windowed sinc whose cutoff is `cutoff` cycles per sample of the rate the
// filter runs at, scaled so that the taps sum to `gain` (the passband gain).
inline std::vector<double> blackman_lowpass(uint64_t L, double cutoff, double gain) {
    const double centre = static_cast<double>(L - 1) / 2;
    std::vector<double> h(L);
    double sum = 0;
    for (uint64_t k = 0; k < L; ++k) {
        const double t = static_cast<double>(k) - centre;
        const double sinc = t == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
        const double a = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(L - 1);
        h[k] = sinc * (0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a));
        sum += h[k];
    }
    for (double &v : h) v *= gain / sum;
    return h;
}

} // namespace vorl_test
