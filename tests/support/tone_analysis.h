// Sine-sum test signals and their analysis: evaluating a multitone at any instant, and a
// least-squares fit of a sampled signal onto the tones' frequencies (amplitude and phase of
// each tone, and what is left over).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct tone {
    double frequency; // Hz
    double amplitude;
    double phase; // radians
};

// n tones with frequencies spread evenly over [low_hz, high_hz] (slightly detuned so that no
// two are harmonically related), equal amplitudes summing to `peak`, deterministic phases
// from `seed`.
std::vector<tone> make_tones(size_t n, double low_hz, double high_hz, double peak, uint32_t seed);

// The multitone's value at time t seconds, computed in long double.
double tone_value(const std::vector<tone> &tones, double t);

// Frames [0, frames) of the multitone sampled at `rate`, interleaved over `channels`
// channels; channel c uses the tones with their phases shifted by c (so channels differ).
std::vector<float> sample_tones(const std::vector<tone> &tones, double rate, uint64_t frames, unsigned channels);
double tone_value_channel(const std::vector<tone> &tones, double t, unsigned channel);

struct tone_fit {
    std::vector<double> amplitude; // fitted amplitude per tone
    double signal_power;           // mean square of the analysed samples
    double residual_power;         // mean square of what the tones do not explain
};

// Least-squares fit of samples[first .. first + count) of one channel of an interleaved
// buffer (sampled at `rate`, frame k at time k / rate) onto a cosine and a sine at every
// tone's frequency.
tone_fit fit_tones(const std::vector<float> &interleaved, unsigned channels, unsigned channel, double rate,
                   uint64_t first, uint64_t count, const std::vector<tone> &tones);

// Mean square of (samples - ideal) and of ideal over frames [first, first + count) of one
// channel, where ideal is the multitone evaluated at each frame's instant k / rate.
struct error_power {
    double signal;
    double error;
};
error_power compare_with_ideal(const std::vector<float> &interleaved, unsigned channels, unsigned channel,
                               double rate, uint64_t first, uint64_t count, const std::vector<tone> &tones);

// Mean square, within the band [low_hz, high_hz], of (samples - ideal) over one channel's
// frames [first, first + count') where count' is the largest power of two <= count: the
// periodogram of the difference under a squared Hann window (whose leakage falls fast
// enough that strong components a few hundred bins outside the band do not count), summed
// over the band's bins.
double error_band_power(const std::vector<float> &interleaved, unsigned channels, unsigned channel, double rate,
                        uint64_t first, uint64_t count, const std::vector<tone> &tones, double low_hz,
                        double high_hz);

// Mean square of frames [first, first + count) of one channel.
double mean_square(const std::vector<float> &interleaved, unsigned channels, unsigned channel, uint64_t first,
                   uint64_t count);
