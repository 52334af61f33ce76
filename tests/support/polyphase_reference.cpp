// Closed-form polyphase filters in long double (see polyphase_reference.h).
#include "polyphase_reference.h"

#include <cmath>

namespace vorl_test {

namespace {
const long double kPi = 3.141592653589793238462643383279502884L;
}

// Sums the power series, each term being the previous one times (x / 2k)^2. The loop stops once a
// term is below 1e-22 of the sum, too small to matter in long double; x = 0 stops at the first
// term and gives 1.
long double reference_bessel_i0(long double x) {
    long double sum = 1, term = 1;
    for (int k = 1; k < 500; ++k) {
        long double r = x / (2 * k);
        term *= r * r;
        sum += term;
        if (term < 1e-22L * sum) break;
    }
    return sum;
}

reference_filter reference_filter_for(uint32_t in_rate, uint32_t out_rate, int quality, uint64_t caller_len,
                                      uint64_t phase_res) {
    static const uint64_t preset_len[3] = {127, 255, 511};
    static const double preset_beta[3] = {28.0, 32.0, 38.0};
    // A quality outside 0 to 2 selects the middle preset.
    const int q = quality >= 0 && quality <= 2 ? quality : 1;
    reference_filter f;
    f.len = caller_len == 0 ? preset_len[q] : caller_len;
    f.beta = caller_len == 0 || caller_len == 1 ? preset_beta[q] : 19.60632601597565L;
    f.t = (static_cast<long double>(f.len) - 1) / 2;
    const long double ratio = static_cast<long double>(out_rate) / in_rate;
    // Only preset stages scale the cutoff with the ratio when reducing the rate: 96000 to 48000
    // gives 0.24 of the input rate. Caller lengths use a fixed 0.49 there.
    f.fc = out_rate < in_rate ? (caller_len == 0 ? 0.48L * ratio : 0.49L) : 0.48L;
    f.prototype = caller_len == 20 || (caller_len == 21 && 2.0L * out_rate > in_rate && phase_res >= 2);
    if (caller_len == 20) {
        f.m = 147;
        f.M = 1469;
        f.c = 0.006075233237773342L;
    } else {
        // For 21 taps and phase_res 256, m is 128 and M is 21 * 128 / 2 - 1 = 1343. A phase_res
        // below 2 makes m zero, but then prototype is false and these fields go unread.
        f.m = static_cast<long double>(phase_res / 2);
        f.M = f.len * f.m / 2 - 1;
        f.c = 0.8974169926015577L / f.m;
    }
    // This window does not move with the offset, so it is computed once here. z runs from -1 to 1
    // across the taps, which makes both end values 0; the length check avoids dividing by zero.
    if (!f.prototype && f.len > 1) {
        const long double i0_beta = reference_bessel_i0(f.beta);
        for (uint64_t k = 0; k < f.len; ++k) {
            long double z = 2.0L * k / (f.len - 1) - 1;
            long double J = 1 - z * z;
            f.window.push_back(J <= 0 ? 0 : reference_bessel_i0(f.beta * std::sqrt(J)) / i0_beta);
        }
    }
    return f;
}

std::vector<long double> reference_taps(const reference_filter &filter, long double f) {
    std::vector<long double> taps(filter.len);
    if (filter.len == 1) {
        taps[0] = 1;
        return taps;
    }
    if (filter.prototype) {
        const long double i0_beta = reference_bessel_i0(filter.beta);
        for (uint64_t k = 0; k < filter.len; ++k) {
            // Distance from the prototype's centre in oversampled steps. It includes f, so the
            // window moves with the offset here, unlike in the windowed rows.
            long double x = filter.m * (filter.t - k + f);
            long double rho = x / (filter.M + 0.75L);
            long double J = 1 - rho * rho;
            long double w = J <= 0 ? 0 : reference_bessel_i0(filter.beta * std::sqrt(J)) / i0_beta;
            // At the centre the quotient would be 0 / 0, so its limit is used instead.
            long double s = std::fabs(x) < 1e-14L ? filter.c : std::sin(filter.c * kPi * x) / (kPi * x);
            taps[k] = w * s * filter.m;
        }
        return taps;
    }
    long double sum = 0;
    for (uint64_t k = 0; k < filter.len; ++k) {
        long double x = k - filter.t - f;
        long double s = std::fabs(x) < 1e-9L ? 2 * filter.fc : std::sin(2 * kPi * filter.fc * x) / (kPi * x);
        taps[k] = s * filter.window[k];
        sum += taps[k];
    }
    // Dividing by the sum gives a gain of exactly one at DC, up to rounding, for every offset.
    for (auto &tap : taps) tap /= sum;
    return taps;
}

std::vector<std::vector<reference_frame>> reference_output(const reference_filter &filter, uint32_t in_rate,
                                                           uint32_t out_rate, uint64_t pos0, uint64_t preroll,
                                                           const std::vector<std::vector<float>> &signals,
                                                           uint64_t frames, uint64_t phase_res) {
    std::vector<std::vector<reference_frame>> out(signals.size());
    // Maps a history index to a signal sample, repeating the first sample through the preroll and
    // the last one past the end. Each signal must hold at least one sample.
    auto sample = [&](const std::vector<float> &signal, uint64_t history_index) -> long double {
        const int64_t n = static_cast<int64_t>(signal.size());
        int64_t i = static_cast<int64_t>(history_index) - static_cast<int64_t>(preroll);
        if (i < 0) i = 0;
        if (i >= n) i = n - 1;
        return signal[static_cast<size_t>(i)];
    };
    auto taps_at = [&](long double g, bool mirror) {
        std::vector<long double> taps = reference_taps(filter, g);
        if (mirror)
            for (uint64_t k = 0; k < filter.len / 2; ++k) std::swap(taps[k], taps[filter.len - 1 - k]);
        return taps;
    };
    const bool interpolated = phase_res >= 2;
    const long double step = interpolated ? 1.0L / phase_res : 0;
    for (uint64_t j = 0; j < frames; ++j) {
        // With in_rate 2, out_rate 3 and pos0 0, frame 1 is at position 2, so rem is 2 and mirror
        // is true. v becomes 1 and g 1/3: the taps for 1/3 are read backwards from sample 1. An
        // offset of exactly one half is not mirrored.
        const uint64_t position = pos0 + j * in_rate;
        const uint64_t rem = position % out_rate;
        const bool mirror = 2 * rem > out_rate;
        const uint64_t v = position / out_rate + (mirror ? 1 : 0);
        const uint64_t num = mirror ? out_rate - rem : rem; // offset g = num / out_rate <= 1/2
        const long double g = static_cast<long double>(num) / out_rate;
        const std::vector<long double> taps = taps_at(g, mirror);
        // For interpolated stages: the taps around g at the row spacing, and the cubic
        // through the rows at (u - 1 .. u + 2) / P evaluated at F = g * P - u.
        std::vector<long double> around[5], rows[4];
        long double w[4] = {0, 0, 0, 0};
        if (interpolated) {
            // Five sets of taps centred on g, mirrored like taps so that index k means the same
            // sample in all of them.
            for (int i = 0; i < 5; ++i) around[i] = taps_at(g + (i - 2) * step, mirror);
            uint64_t u = num * phase_res / out_rate;
            long double F = static_cast<long double>(num * phase_res - u * out_rate) / out_rate;
            // For an even phase_res this happens at g = 1/2. Stepping back one row with F = 1
            // names the same point, and the weights then pick rows[2] alone, so no row beyond
            // phase_res / 2 + 1 is needed.
            if (u >= phase_res / 2) {
                u = phase_res / 2 - 1;
                F = 1;
            }
            for (int i = 0; i < 4; ++i) rows[i] = taps_at((static_cast<long double>(u) + i - 1) / phase_res, mirror);
            // Lagrange weights for rows at -1, 0, 1 and 2. They sum to 1, and F = 0 gives rows[1]
            // the whole weight.
            w[0] = -F * (F - 1) * (F - 2) / 6;
            w[1] = (F + 1) * (F - 1) * (F - 2) / 2;
            w[2] = -(F + 1) * F * (F - 2) / 2;
            w[3] = (F + 1) * F * (F - 1) / 6;
        }

        for (size_t c = 0; c < signals.size(); ++c) {
            reference_frame frame{0, 0, 0, 0, 0};
            for (uint64_t k = 0; k < filter.len; ++k) {
                const long double x = sample(signals[c], v + k);
                frame.value += taps[k] * x;
                frame.magnitude += std::fabs(taps[k] * x);
                if (!interpolated) continue;
                // A central difference across two steps. Absolute values are summed so that terms
                // of opposite sign cannot cancel and hide the sensitivity.
                frame.slope += std::fabs((around[3][k] - around[1][k]) / (2 * step) * x);
                const long double d4 =
                    around[0][k] - 4 * around[1][k] + 6 * around[2][k] - 4 * around[3][k] + around[4][k];
                frame.fourth += std::fabs(d4 * x);
                const long double cubic = w[0] * rows[0][k] + w[1] * rows[1][k] + w[2] * rows[2][k] + w[3] * rows[3][k];
                // Kept signed, unlike slope and fourth, because this is the actual interpolation
                // error of the frame and not a bound.
                frame.interp += (cubic - taps[k]) * x;
            }
            out[c].push_back(frame);
        }
    }
    return out;
}

} // namespace vorl_test
