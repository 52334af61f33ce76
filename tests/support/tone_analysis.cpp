// Sine-sum test signals and their least-squares analysis.
#include "tone_analysis.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "reference_fft.h"

namespace {

// Builds sums of sines from a seed and measures how far sampled audio departs from them.
// make_tones fixes the tone list and tone_value_channel evaluates it at any instant; sample_tones,
// compare_with_ideal and error_band_power share that evaluator, so a generated buffer matches its
// own reference down to float rounding. fit_tones instead takes just the frequencies from the list
// and finds amplitude and phase itself, solving its normal equations in solve_spd. Wherever tones
// are involved, frame k stands for time k / rate, so first must be the absolute frame index.
// Callers must keep the analysed range inside the buffer.
constexpr long double kTwoPi = 2 * std::numbers::pi_v<long double>;

// Unsigned wrap-around makes this a linear congruential generator modulo 2^32, so a seed gives the
// same sequence on each platform.
uint32_t next_random(uint32_t &state) {
    state = state * 1664525u + 1013904223u;
    return state;
}

// Solves the symmetric positive definite system a x = b (n x n, row-major) in place by
// Cholesky decomposition; b receives x.
void solve_spd(std::vector<long double> &a, std::vector<long double> &b, size_t n) {
    // Builds the factor L column by column over the lower triangle of a, so that a = L * L^T.
    // Column j needs the finished columns 0 .. j-1, which fixes the loop order.
    for (size_t j = 0; j < n; ++j) {
        long double d = a[j * n + j];
        for (size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        // Written as a negated comparison so that a NaN pivot is refused too; d <= 0 would let it
        // through.
        if (!(d > 0)) throw std::runtime_error("tone fit: singular system (tones too close for the window)");
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (size_t i = j + 1; i < n; ++i) {
            long double s = a[i * n + j];
            for (size_t k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / d;
        }
    }
    // Forward substitution solves L y = b, overwriting b from the top; row i uses the y values
    // already stored above it.
    for (size_t i = 0; i < n; ++i) {
        long double s = b[i];
        for (size_t k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
        b[i] = s / a[i * n + i];
    }
    // Back substitution solves L^T x = y from the last row up, reading L^T as a[k * n + i]. The
    // test decrements after comparing, so the unsigned i runs from n-1 to 0 without wrapping.
    for (size_t i = n; i-- > 0;) {
        long double s = b[i];
        for (size_t k = i + 1; k < n; ++k) s -= a[k * n + i] * b[k];
        b[i] = s / a[i * n + i];
    }
}

} // namespace

std::vector<tone> make_tones(size_t n, double low_hz, double high_hz, double peak, uint32_t seed) {
    std::vector<tone> tones(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        double position = n > 1 ? double(i) / double(n - 1) : 0.0;
        // Detune by up to a third of the spacing so that no tone is a harmonic of another.
        double spacing = n > 1 ? (high_hz - low_hz) / double(n - 1) : 0.0;
        // The random factor lies between -0.5 and 0.499, so a tone moves by at most a sixth of the
        // spacing. With tones 300 Hz apart that is 50 Hz, which keeps neighbours at least 200 Hz
        // apart and in ascending order.
        double detune = (double(next_random(state) % 1000) / 1000.0 - 0.5) * spacing / 3;
        // The first tone may move only up and the last only down, which keeps both inside [low_hz,
        // high_hz].
        if (i == 0) detune = std::fabs(detune);
        if (i + 1 == n) detune = -std::fabs(detune);
        tones[i].frequency = low_hz + position * (high_hz - low_hz) + detune;
        tones[i].amplitude = peak / double(n);
        // This is the second draw for each tone; swapping it with the detune draw would change the
        // signal that a seed produces.
        tones[i].phase = double(next_random(state) % 100000) / 100000.0 * 2 * std::numbers::pi;
    }
    return tones;
}

double tone_value_channel(const std::vector<tone> &tones, double t, unsigned channel) {
    long double sum = 0;
    for (const tone &x : tones) {
        long double cycles = static_cast<long double>(x.frequency) * t;
        cycles -= std::floor(cycles); // keep the argument small for an accurate sine
        // The channel number is added as radians, so channel 0 is the plain multitone.
        sum += x.amplitude * std::sin(kTwoPi * cycles + x.phase + channel);
    }
    return double(sum);
}

double tone_value(const std::vector<tone> &tones, double t) { return tone_value_channel(tones, t, 0); }

std::vector<float> sample_tones(const std::vector<tone> &tones, double rate, uint64_t frames, unsigned channels) {
    std::vector<float> out(frames * channels);
    for (uint64_t k = 0; k < frames; ++k)
        for (unsigned c = 0; c < channels; ++c)
            out[k * channels + c] = float(tone_value_channel(tones, double(k) / rate, c));
    return out;
}

tone_fit fit_tones(const std::vector<float> &interleaved, unsigned channels, unsigned channel, double rate,
                   uint64_t first, uint64_t count, const std::vector<tone> &tones) {
    // Each tone has two unknowns: coefficient 2i multiplies its cosine and 2i+1 its sine. That
    // keeps the problem linear while the phase is unknown.
    const size_t m = 2 * tones.size();
    std::vector<long double> gram(m * m, 0), rhs(m, 0), basis(m);
    long double power = 0;
    for (uint64_t k = first; k < first + count; ++k) {
        const long double t = (long double)k / rate;
        for (size_t i = 0; i < tones.size(); ++i) {
            long double cycles = tones[i].frequency * t;
            cycles -= std::floor(cycles);
            basis[2 * i] = std::cos(kTwoPi * cycles);
            basis[2 * i + 1] = std::sin(kTwoPi * cycles);
        }
        const long double y = interleaved[k * channels + channel];
        power += y * y;
        // Accumulates the normal equations: gram is the sum of basis products and rhs the
        // projection of the samples. An all-zero gram, as with count 0 and at least one tone,
        // makes solve_spd throw.
        for (size_t i = 0; i < m; ++i) {
            rhs[i] += basis[i] * y;
            for (size_t j = 0; j <= i; ++j) gram[i * m + j] += basis[i] * basis[j];
        }
    }
    for (size_t i = 0; i < m; ++i)
        for (size_t j = i + 1; j < m; ++j) gram[i * m + j] = gram[j * m + i];
    // solve_spd overwrites both arguments: gram becomes the factor and coef the solution.
    std::vector<long double> coef = rhs;
    solve_spd(gram, coef, m);

    // The residual is summed directly rather than as power minus explained power, which
    // would cancel catastrophically at the levels these tests look for.
    long double residual = 0;
    for (uint64_t k = first; k < first + count; ++k) {
        const long double t = (long double)k / rate;
        long double model = 0;
        for (size_t i = 0; i < tones.size(); ++i) {
            long double cycles = tones[i].frequency * t;
            cycles -= std::floor(cycles);
            model += coef[2 * i] * std::cos(kTwoPi * cycles) + coef[2 * i + 1] * std::sin(kTwoPi * cycles);
        }
        const long double diff = interleaved[k * channels + channel] - model;
        residual += diff * diff;
    }
    tone_fit fit;
    fit.signal_power = double(power / count);
    fit.residual_power = double(residual / count);
    // c cos + s sin has amplitude sqrt(c^2 + s^2), whatever the phase: 3 and 4 give 5.
    for (size_t i = 0; i < tones.size(); ++i)
        fit.amplitude.push_back(double(std::sqrt(coef[2 * i] * coef[2 * i] + coef[2 * i + 1] * coef[2 * i + 1])));
    return fit;
}

error_power compare_with_ideal(const std::vector<float> &interleaved, unsigned channels, unsigned channel,
                               double rate, uint64_t first, uint64_t count, const std::vector<tone> &tones) {
    long double signal = 0, error = 0;
    for (uint64_t k = first; k < first + count; ++k) {
        // The reference has fixed amplitude and phase, so a gain or delay error counts as error
        // here, whereas fit_tones would absorb it.
        const double ideal = tone_value_channel(tones, double(k) / rate, channel);
        const long double diff = (long double)interleaved[k * channels + channel] - ideal;
        signal += (long double)ideal * ideal;
        error += diff * diff;
    }
    return {double(signal / count), double(error / count)};
}

double error_band_power(const std::vector<float> &interleaved, unsigned channels, unsigned channel, double rate,
                        uint64_t first, uint64_t count, const std::vector<tone> &tones, double low_hz,
                        double high_hz) {
    // Rounds count down to a power of two: 1000 frames give n = 512, and the remaining 488 are not
    // read.
    uint64_t n = 1;
    while (2 * n <= count) n *= 2;
    vorl_test::complex_vector x;
    x.re.resize(n);
    x.im.assign(n, 0);
    long double window_energy = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const long double hann = 0.5L - 0.5L * std::cos(kTwoPi * (long double)k / (long double)n);
        const long double w = hann * hann;
        const uint64_t frame = first + k;
        const double ideal = tone_value_channel(tones, double(frame) / rate, channel);
        x.re[k] = w * ((long double)interleaved[frame * channels + channel] - ideal);
        // Sums the squared window so that the final division undoes the power the window removes.
        window_energy += w * w;
    }
    const vorl_test::complex_vector spectrum = vorl_test::reference_fft(x);
    long double band = 0;
    // Skips the DC and Nyquist bins, which have no mirrored partner for the factor 2 below. At
    // 48000 Hz with n = 1024 bins are 46.875 Hz apart, so a band of 1000 to 2000 Hz takes k = 22
    // to 42.
    for (uint64_t k = 1; k < n / 2; ++k) {
        const double hz = double(k) * rate / double(n);
        if (hz >= low_hz && hz <= high_hz) band += spectrum.re[k] * spectrum.re[k] + spectrum.im[k] * spectrum.im[k];
    }
    // Parseval: the band's positive and negative bins, per windowed sample.
    return double(2 * band / ((long double)n * window_energy));
}

double mean_square(const std::vector<float> &interleaved, unsigned channels, unsigned channel, uint64_t first,
                   uint64_t count) {
    long double sum = 0;
    for (uint64_t k = first; k < first + count; ++k) {
        const long double y = interleaved[k * channels + channel];
        sum += y * y;
    }
    return double(sum / count);
}
