// Plain long-double references for polyphase stages: the closed-form taps of a stage at any
// fractional offset, and output frames computed directly from them on an edge-extended
// signal. Written from the filter formulas, independently of the library's tables.
#pragma once

#include <cstdint>
#include <vector>

namespace vorl_test {

// The filter a stage of these parameters is meant to implement.
struct reference_filter {
    uint64_t len = 0;       // taps
    bool prototype = false; // polyphase component of one long lowpass (not normalised)
    long double t = 0;      // centre, (len - 1) / 2
    long double beta = 0;
    long double fc = 0;     // windowed rows: cutoff, fraction of the input rate
    long double m = 0, M = 0, c = 0; // prototype: oversampling, half length, cutoff
    std::vector<long double> window;  // windowed rows: the Kaiser window over the taps
};

// caller_len: 0 for a preset stage, else 1, 20, 21 or 41; phase_res: the stage's P.
reference_filter reference_filter_for(uint32_t in_rate, uint32_t out_rate, int quality, uint64_t caller_len,
                                      uint64_t phase_res);

// Taps at fractional offset f (the filter centre lies f of a sample past tap t).
std::vector<long double> reference_taps(const reference_filter &filter, long double f);

long double reference_bessel_i0(long double x);

// Output frames 0 .. frames-1 of every channel, for a stage that starts at position pos0
// (in 1/out_rate units, counted from history index 0) with `preroll` leading samples: the
// signals are extended at both ends by copies of their end samples. Offsets above one half
// are computed, as the stage does, from the row of 1 - f read backwards one sample later
// (this matters for windowed rows, whose window stays put).
struct reference_frame {
    long double value;     // the output sample
    long double magnitude; // sum of |tap * sample|, for rounding error bounds
    long double slope;     // sum of |d tap / d f * sample|: sensitivity to a position error
    long double fourth;    // sum of |4th difference of the taps at step 1/phase_res * sample|
    long double interp;    // the output of cubic interpolation between the four closed-form
                           // rows at offsets (u - 1 .. u + 2) / phase_res around the offset,
                           // in exact arithmetic, minus `value`
};
// phase_res: the row spacing of an interpolating stage, for slope, fourth and interp; 0 for
// an exact stage (those fields stay 0). result[c][j] is frame j of channel c.
std::vector<std::vector<reference_frame>> reference_output(const reference_filter &filter, uint32_t in_rate,
                                                           uint32_t out_rate, uint64_t pos0, uint64_t preroll,
                                                           const std::vector<std::vector<float>> &signals,
                                                           uint64_t frames, uint64_t phase_res);

} // namespace vorl_test
