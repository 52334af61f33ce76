// The direct convolution sums, term by term in double.
#include "support/direct_convolution.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vorl_test {

std::vector<double> direct_convolution(const std::vector<double> &h, const std::vector<double> &x, uint64_t in_div,
                                       uint64_t out_div, size_t outputs) {
    std::vector<double> y(outputs, 0.0);
    // t0 is the output's position on the stretched input grid, and k starts at t0 % in_div so that
    // t stays a multiple of in_div. With in_div 2, out_div 3 and J = 3, t0 is 9, and k = 1, 3, 5,
    // 7, 9 reads x[4] down to x[0].
    for (size_t J = 0; J < outputs; ++J) {
        double sum = 0;
        const int64_t t0 = static_cast<int64_t>(out_div * J);
        // Only the taps that land on input samples: t0 - k a multiple of in_div.
        for (size_t k = static_cast<size_t>(t0 % static_cast<int64_t>(in_div)); k < h.size(); k += in_div) {
            const int64_t t = t0 - static_cast<int64_t>(k);
            // t only falls as k grows, so no later tap can reach a sample.
            if (t < 0) break;
            const uint64_t i = static_cast<uint64_t>(t) / in_div;
            if (i < x.size()) sum += h[k] * x[i];
        }
        y[J] = sum;
    }
    return y;
}

std::vector<double> engine_reference(const std::vector<double> &h, const std::vector<double> &x, uint64_t up,
                                     uint64_t down) {
    const uint64_t half = (h.size() - 1) / 2, pre = half / up;
    std::vector<double> extended(pre, x.front());
    extended.insert(extended.end(), x.begin(), x.end());
    extended.insert(extended.end(), pre, x.back());
    // The copies in front and the filter's own delay each take up to half grid steps. With 9 taps,
    // up 2 and down 1, half is 4, pre is 2 and skip is 8: output 8 puts the centre tap on
    // extended[2], which is x[0].
    const uint64_t skip = 2 * half / down;
    const uint64_t keep = (x.size() * up + down - 1) / down;
    std::vector<double> y = direct_convolution(h, extended, up, down, skip + keep);
    return std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(skip), y.end());
}

double rms(const std::vector<double> &v) {
    double sum = 0;
    for (double s : v) sum += s * s;
    return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

double max_error_over_rms(const std::vector<float> &got, const std::vector<double> &ref) {
    double worst = 0;
    for (size_t i = 0; i < ref.size() && i < got.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - ref[i]));
    return worst / rms(ref);
}

std::vector<size_t> outside_float_rounding(const std::vector<float> &got, const std::vector<double> &ref,
                                           size_t limit) {
    std::vector<size_t> bad;
    // The margin keeps outputs near zero from failing on the reference's own double rounding,
    // where the relative term shrinks to almost nothing.
    const double margin = 1e-12 * rms(ref);
    for (size_t i = 0; i < ref.size() && i < got.size() && bad.size() < limit; ++i)
        if (std::fabs(static_cast<double>(got[i]) - ref[i]) > std::ldexp(std::fabs(ref[i]), -24) + margin)
            bad.push_back(i);
    return bad;
}

double float_fft_tolerance(uint64_t B) {
    // For B = 1024 this is 4 * 2^-24 * 21, about 5.0e-6.
    return 4.0 * std::ldexp(1.0, -24) * (2.0 * std::log2(static_cast<double>(B)) + 1.0);
}

std::vector<double> random_taps(uint64_t L, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> h(L);
    for (double &v : h) v = dist(rng);
    return h;
}

std::vector<double> halfband_taps(uint64_t L, uint32_t seed) {
    const uint64_t c = (L - 1) / 2;
    std::vector<double> h(L, 0.0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    h[c] = 0.5;
    // Writing both sides from one draw keeps the filter symmetric. With L = 9, c is 4 and m takes
    // 1 and 3, so the end taps stay 0.
    for (uint64_t m = 1; m <= c; m += 2) h[c - m] = h[c + m] = dist(rng);
    return h;
}

} // namespace vorl_test
