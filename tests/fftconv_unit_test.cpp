// FFT convolution unit: output against the direct convolution formula for every rate-change
// combination, channel mode and precision; the stated order of operations bit for bit; the
// half-band decimator; block and drain bookkeeping; geometry and argument refusals; clones;
// allocation failures.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fft/fftconv_unit.h"
#include "support/allocation_failures.h"
#include "support/direct_convolution.h"
#include "support/reference_fft.h"

using namespace vorl;
using vorl_test::direct_convolution;
using vorl_test::float_fft_tolerance;
using vorl_test::halfband_taps;
using vorl_test::max_error_over_rms;
using vorl_test::random_taps;
using vorl_test::walk_allocation_failures;

namespace {

using planar = std::vector<std::vector<float>>;


// The generator is seeded by the caller, so a signal repeats from run to run. Channels are filled
// one after the other from the same generator, so channel 0 is the same for a given seed and
// length whatever the channel count.
planar random_signal(uint64_t channels, uint64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    planar x(channels, std::vector<float>(n));
    for (auto &ch : x)
        for (float &v : ch) v = dist(rng);
    return x;
}

// Feeds x (planar, equal lengths) in pieces of the given sizes (cycled), collecting output with
// room for `cap` samples per call, then drains. Fails the test on any refusal.
planar run_unit(fftconv_unit *u, const planar &x, const std::vector<uint64_t> &pieces, uint64_t cap) {
    const uint64_t channels = u->channels, n = x[0].size();
    planar out(channels);
    // The output buffer holds at least one sample per channel, so its data pointer stays usable
    // even when cap is 0.
    std::vector<float> in_buf, out_buf(channels * std::max<uint64_t>(cap, 1));
    // Output rows start cap samples apart, however few samples a call produced. With cap 200 and
    // 56 produced, channel 1 is read from 200 to 255, not from 56.
    auto collect = [&](uint64_t produced) {
        for (uint64_t c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), out_buf.begin() + static_cast<std::ptrdiff_t>(c * cap),
                          out_buf.begin() + static_cast<std::ptrdiff_t>(c * cap + produced));
    };
    // pos moves on by what the unit reports as consumed, not by what was offered. A piece taken in
    // part is therefore offered again from its first unconsumed sample before the next piece size
    // is used.
    uint64_t pos = 0;
    for (size_t p = 0; pos < n; ++p) {
        uint64_t take = std::min<uint64_t>(pieces[p % pieces.size()], n - pos);
        while (take > 0) {
            // The input is packed anew for each call because its planar rows lie take samples
            // apart, and take shrinks whenever the unit accepts a part of the piece.
            in_buf.assign(channels * take, 0.0f);
            for (uint64_t c = 0; c < channels; ++c)
                std::copy(x[c].begin() + static_cast<std::ptrdiff_t>(pos),
                          x[c].begin() + static_cast<std::ptrdiff_t>(pos + take),
                          in_buf.begin() + static_cast<std::ptrdiff_t>(c * take));
            uint64_t consumed = 0, produced = 0;
            if (fftconv_unit_push(u, in_buf.data(), take, &consumed, out_buf.data(), cap, &produced) != 0) {
                ADD_FAILURE() << "push refused";
                return out;
            }
            collect(produced);
            // A call that consumes nothing but hands out pending samples still counts as progress.
            // When neither count moves, the same call would repeat for ever, so the run ends as a
            // failure.
            if (consumed == 0 && produced == 0) {
                ADD_FAILURE() << "push made no progress";
                return out;
            }
            pos += consumed;
            take -= consumed;
        }
    }
    // The loop ends on the unit's own drain_done flag and not on an empty call. The guard bounds
    // it, so a unit that never sets the flag fails the test instead of hanging it.
    for (int guard = 0; !u->drain_done; ++guard) {
        uint64_t produced = 0;
        if (fftconv_unit_drain(u, out_buf.data(), cap, &produced) != 0) {
            ADD_FAILURE() << "drain refused";
            return out;
        }
        collect(produced);
        if (guard > 100000) {
            ADD_FAILURE() << "drain does not finish";
            break;
        }
    }
    return out;
}

// Double units: every output within float rounding of the exact value.
void expect_within_float_rounding(const std::vector<float> &got, const std::vector<double> &ref,
                                  const std::string &what) {
    // Being an assertion in a void helper, this leaves the helper alone on a length mismatch; the
    // calling test goes on.
    ASSERT_EQ(got.size(), ref.size()) << what;
    for (size_t i : vorl_test::outside_float_rounding(got, ref))
        ADD_FAILURE() << what << " output " << i << ": " << got[i] << " vs " << ref[i];
}

// B is the full transform length and L the tap count. The input is raised in rate by in_div and
// each out_div-th point of the result is kept, so the two transforms have B / in_div and B /
// out_div points. With {64, 13, 2, 4} these are 32 and 16.
struct geometry {
    uint64_t B, L, in_div, out_div;
};

// Stereo puts two channels through one unit. Mono and split both carry one channel, but a split
// unit takes twice the input per block: 104 samples instead of 52 for B = 64, L = 13 without rate
// change.
enum class mode { mono, stereo, split };
const char *mode_name(mode m) { return m == mode::mono ? "mono" : m == mode::stereo ? "stereo" : "split-mono"; }

// The init functions take L before B, the reverse of the member order in geometry, so the
// arguments are named one by one here. The last argument of the double version chooses half-band
// mode, which is off for these units.
int init_unit(fftconv_unit *u, bool dbl, const std::vector<double> &h, const geometry &g, mode m) {
    const uint64_t channels = m == mode::stereo ? 2 : 1;
    const uint32_t split = m == mode::split ? 1 : 0;
    return dbl ? fftconv_unit_init_f64(u, h.data(), g.L, g.B, g.in_div, g.out_div, channels, split, false)
               : fftconv_unit_init(u, h.data(), g.L, g.B, g.in_div, g.out_div, channels, split);
}

std::string describe(bool dbl, const geometry &g, mode m) {
    char text[160];
    std::snprintf(text, sizeof text, "%s B=%llu L=%llu in_div=%llu out_div=%llu %s", dbl ? "double" : "float",
                  static_cast<unsigned long long>(g.B), static_cast<unsigned long long>(g.L),
                  static_cast<unsigned long long>(g.in_div), static_cast<unsigned long long>(g.out_div), mode_name(m));
    return text;
}

// Widening a float to double is exact, so the reference is computed from the very samples the unit
// received.
std::vector<double> to_double(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

// Counts the kept points 0, b, 2b, ... below a, which is the output length of a drained unit. For
// a = 7 and b = 4 the points are 0 and 4, and (7 + 3) / 4 gives 2. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// ---- FFT mode against the direct formula --------------------------------------------------

TEST(FftconvUnit, MatchesDirectFormulaForEveryRateChangeModeAndPrecision) {
    // Small blocks on the unpadded transform path; large ones where the plans of both sizes are
    // padded and share one scratch; one tap (no history); blocks shorter than the history.
    const std::vector<std::pair<uint64_t, uint64_t>> sizes = {{64, 13}, {8192, 201}, {64, 1}, {64, 49}};
    // One-sample and seven-sample pieces leave blocks partly filled, while 300 and more span
    // several small blocks in one call, so block edges fall at changing places within the pieces.
    const std::vector<uint64_t> pieces = {1, 7, 300, 2048, 13, 5000};
    // Indexed by the bool dbl: entry 0 gathers the float error and entry 1 the double error.
    double worst[2] = {0, 0};
    // In each size both L - 1 and B - L + 1 are multiples of 4 (12 and 52, 200 and 7992, 0 and 64,
    // 48 and 16), so all six pairs of dividers below give a valid geometry. A new size has to keep
    // this or init refuses it.
    for (auto [B, L] : sizes)
        for (uint64_t in_div : {1, 2})
            for (uint64_t out_div : {1, 2, 4})
                for (mode m : {mode::mono, mode::stereo, mode::split})
                    for (bool dbl : {false, true}) {
                        const geometry g{B, L, in_div, out_div};
                        const std::string what = describe(dbl, g, m);
                        const auto h = random_taps(L, 11);
                        fftconv_unit u{};
                        ASSERT_EQ(init_unit(&u, dbl, h, g, m), 0) << what;
                        // Many blocks and a partial one.
                        const uint64_t blocks = B > 1000 ? 4 : 40;
                        // Whole blocks plus a partial one, so that the drain has samples left to
                        // deliver. For mono with B = 64, L = 13 and in_div 1 this is 52 * 40 + 17
                        // + 5 = 2102 samples, and with out_div 4 the expected output is 526.
                        const uint64_t n = u.in_len * blocks + u.in_len / 3 + 5;
                        const planar x = random_signal(u.channels, n, 5);
                        // Room for three blocks and seven samples is no whole number of blocks, so
                        // a call can stop inside a block and leave the remainder for the next one.
                        const planar y = run_unit(&u, x, pieces, 3 * u.out_len + 7);
                        // The output is already copied out, so the unit is released before the
                        // assertions, which may leave the test early.
                        fftconv_unit_destroy(&u);
                        for (uint64_t c = 0; c < x.size(); ++c) {
                            const auto ref = direct_convolution(h, to_double(x[c]), in_div, out_div,
                                                                ceil_div(n * in_div, out_div));
                            ASSERT_EQ(y[c].size(), ref.size()) << what;
                            const double e = max_error_over_rms(y[c], ref);
                            worst[dbl] = std::max(worst[dbl], e);
                            if (dbl)
                                expect_within_float_rounding(y[c], ref, what);
                            else
                                EXPECT_LE(e, float_fft_tolerance(B)) << what << " channel " << c;
                        }
                    }
    std::printf("largest error / RMS: float %.3g, double %.3g\n", worst[0], worst[1]);
}

// ---- FFT mode in the stated order of operations, bit for bit ------------------------------

// One block of the unit written out plainly: both windows, the transform, the folded product
// in its stated order, the back transform and the output, for a stereo pair.
template <typename T>
void model_stereo(const std::vector<T> &spectrum, const planar &x, const geometry &g, planar &out) {
    // Worked sizes for {64, 13, 2, 4}: the input transform has n = 32 points, the output transform
    // gsize = 16, and grid = 52 points are new per block. That makes 26 input samples and 13
    // outputs per block, with hist = 6 old inputs in front and o = 3 leading outputs to skip.
    const uint64_t n = g.B / g.in_div, gsize = g.B / g.out_div, grid = g.B - g.L + 1;
    const uint64_t in_block = grid / g.in_div, out_block = grid / g.out_div, hist = (g.L - 1) / g.in_div;
    const uint64_t o = (g.L - 1) / g.out_div;
    // Integer division drops an incomplete last block, so the caller has to pass a whole number of
    // blocks for the lengths to agree.
    const uint64_t blocks = x[0].size() / in_block;
    out.assign(2, {});
    for (uint64_t b = 0; b < blocks; ++b) {
        std::vector<T> a(2 * n, T(0));
        // The window holds hist old samples followed by in_block new ones, together exactly n. In
        // block 0 the index t starts at -hist, and entries before the stream stay zero, which is
        // the unit's silent start.
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t t = static_cast<int64_t>(b * in_block + i) - static_cast<int64_t>(hist);
            if (t >= 0) {
                // The left channel is the real half and the right channel the imaginary half of
                // one complex signal. The taps are real, so the filter keeps the two apart and one
                // transform serves both.
                a[i] = static_cast<T>(x[0][static_cast<size_t>(t)]);
                a[n + i] = static_cast<T>(x[1][static_cast<size_t>(t)]);
            }
        }
        const std::vector<T> X = vorl_test::stockham_in_defined_order(a);
        std::vector<T> Y(2 * gsize);
        for (uint64_t k = 0; k < gsize; ++k) {
            // Raising the input rate repeats its n bins along the B bins of the filter, hence hk %
            // n; keeping each out_div-th output adds the bins that lie gsize apart. With n = 32,
            // gsize = 16, out_div = 4 and k = 3, hk runs through 3, 19, 35, 51 and xk through 3,
            // 19, 3, 19.
            for (uint64_t i = 0; i < g.out_div; ++i) {
                const uint64_t hk = k + gsize * i, xk = hk % n;
                const T xr = X[xk], xi = X[n + xk], hr = spectrum[hk], hi = spectrum[g.B + hk];
                // The first term is assigned rather than added to the zero already there, because
                // 0 + (-0) is +0 and the lost sign would show in a comparison of bits.
                if (i == 0) {
                    Y[k] = hr * xr - xi * hi;
                    // The imaginary part is stored negated. A forward transform of the conjugate
                    // gives the conjugate of the unscaled inverse, so the same transform routine
                    // works in both directions, and the right channel is negated back on output.
                    Y[gsize + k] = -(xi * hr + xr * hi);
                } else {
                    Y[k] += hr * xr - xi * hi;
                    Y[gsize + k] -= xi * hr + xr * hi;
                }
            }
        }
        const std::vector<T> R = vorl_test::stockham_in_defined_order(Y);
        // The first o results are spoilt by the wrap-around of the circular convolution and are
        // skipped. The out_block valid ones follow and reach exactly to the end, since o +
        // out_block = gsize, as in 3 + 13 = 16.
        for (uint64_t j = 0; j < out_block; ++j) {
            out[0].push_back(static_cast<float>(R[o + j]));
            out[1].push_back(static_cast<float>(-R[gsize + o + j]));
        }
    }
}

// The last two geometries take fewer new samples per block than the history holds (16 < 48
// and 10 < 22), so that the history moves within itself.
TEST(FftconvUnit, FollowsTheStatedOrderOfOperationsBitForBit) {
    // The geometries cover equal rates, each rate change alone and both together. The last two
    // have histories of 48 and 22 samples against 16 and 10 new ones.
    for (geometry g : {geometry{64, 13, 1, 1}, geometry{64, 13, 2, 4}, geometry{64, 13, 1, 4}, geometry{64, 13, 2, 1},
                       geometry{4096, 1001, 2, 1}, geometry{4096, 1001, 1, 2}, geometry{64, 49, 1, 1},
                       geometry{64, 45, 2, 4}})
        for (bool dbl : {false, true}) {
            const std::string what = describe(dbl, g, mode::stereo);
            const auto h = random_taps(g.L, 3);
            fftconv_unit u{};
            ASSERT_EQ(init_unit(&u, dbl, h, g, mode::stereo), 0) << what;
            // Exactly three blocks, because the model computes whole blocks and nothing for a
            // remainder. Pushing one block at a time with room for one block matches its loop.
            const planar x = random_signal(2, u.in_len * 3, 8);
            const planar y = run_unit(&u, x, {u.in_len}, u.out_len);
            planar model;
            // The double spectrum is built here from its definition: the taps padded with zeros in
            // the real half, zeros in the imaginary half, one transform, then the scale. The
            // factor 1 / B covers both the inverse transform and the fold, since 1 / gsize * 1 /
            // out_div = 1 / B.
            if (dbl) {
                std::vector<double> padded(2 * g.B, 0.0);
                std::copy(h.begin(), h.end(), padded.begin());
                std::vector<double> spec = vorl_test::stockham_in_defined_order(padded);
                for (double &v : spec) v *= 1.0 / static_cast<double>(g.B);
                model_stereo(spec, x, g, model);
            } else {
                // For float the spectrum comes from the library's own function, so this branch
                // checks the block processing on a given spectrum and not how the spectrum itself
                // is made.
                std::vector<float> spec(2 * g.B);
                ASSERT_EQ(filter_spectrum_f32(spec.data(), h.data(), g.L, g.B, 1.0 / static_cast<double>(g.B)), 0);
                model_stereo(spec, x, g, model);
            }
            fftconv_unit_destroy(&u);
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(y[c].size(), model[c].size()) << what;
                // Bit patterns are compared because == would accept +0 for -0, and a changed order
                // of operations may show in nothing but such a sign or the last bit.
                for (size_t i = 0; i < y[c].size(); ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(y[c][i]), std::bit_cast<uint32_t>(model[c][i]))
                        << what << " channel " << c << " output " << i;
            }
        }
}

// ---- Half-band mode -------------------------------------------------------------------------

int init_halfband(fftconv_unit *u, bool dbl, const std::vector<double> &h) {
    // The double init serves both modes, chosen by its last argument. In half-band mode block
    // size, dividers and channel count may be passed as zero, as here; the mode brings its own
    // values.
    return dbl ? fftconv_unit_init_f64(u, h.data(), h.size(), 0, 0, 0, 0, 0, true)
               : fftconv_unit_init_halfband(u, h.data(), h.size());
}

TEST(FftconvUnitHalfband, MatchesItsDirectFormula) {
    double worst[2] = {0, 0};
    // The tap counts have the form 4q + 1, with q = 1, 10 and 75.
    for (uint64_t L : {5, 41, 301})
        for (bool dbl : {false, true}) {
            const std::string what = std::string(dbl ? "double" : "float") + " L=" + std::to_string(L);
            const auto h = halfband_taps(L, 21);
            fftconv_unit u{};
            ASSERT_EQ(init_halfband(&u, dbl, h), 0) << what;
            // Seven blocks of 256 and 101 more give 1893 samples, so the drain completes the
            // stream to 947 outputs.
            const uint64_t n = 256 * 7 + 101;
            const planar x = random_signal(1, n, 9);
            // The first two pieces, 1 and 255, fill one block to the sample; the later ones end
            // inside blocks. Room for 200 is more than one block of 128 but less than two, so
            // output is also cut inside a block.
            const planar y = run_unit(&u, x, {1, 255, 600, 3}, 200);
            fftconv_unit_destroy(&u);
            // A half-band unit is a plain convolution that keeps the outputs at even input
            // positions, so the general formula with dividers 1 and 2 is its reference.
            const auto ref = direct_convolution(h, to_double(x[0]), 1, 2, ceil_div(n, 2));
            ASSERT_EQ(y[0].size(), ref.size()) << what;
            const double e = max_error_over_rms(y[0], ref);
            worst[dbl] = std::max(worst[dbl], e);
            // Double results are held to float rounding of the exact value, sample by sample.
            // Float results get a bound that grows with the filter: for L = 41 it is 4 * 2^-24 *
            // 11 * sqrt(41), about 1.7e-5 of the output RMS.
            if (dbl) {
                expect_within_float_rounding(y[0], ref, what);
            } else {
                // Float accumulation of q + 1 terms, each a product of a float pair sum: a few
                // units of rounding per term relative to the output RMS.
                EXPECT_LE(e, 4.0 * std::ldexp(1.0, -24) * static_cast<double>((L - 1) / 4 + 1) *
                                 std::sqrt(static_cast<double>(L)))
                    << what;
            }
        }
    std::printf("half-band largest error / RMS: float %.3g, double %.3g\n", worst[0], worst[1]);
}

// Floating-point addition is not associative, so fixing the bits means fixing the order of the
// sum. For L = 41 the centre tap is h[20], and the ten pairs use h[1], h[3], ... h[19]; the
// symmetric partners and the other even taps are not read.
TEST(FftconvUnitHalfband, FollowsTheStatedSummationOrderBitForBit) {
    const uint64_t L = 41, q = 10;
    const auto h = halfband_taps(L, 4);
    // Four whole blocks, so that the drain adds nothing and the output length is exactly n / 2.
    const uint64_t n = 256 * 4;
    const planar x = random_signal(1, n, 12);
    for (bool dbl : {false, true}) {
        fftconv_unit u{};
        ASSERT_EQ(init_halfband(&u, dbl, h), 0);
        const planar y = run_unit(&u, x, {256}, 128);
        fftconv_unit_destroy(&u);
        ASSERT_EQ(y[0].size(), n / 2);
        // w[t] is input sample t - (L - 1); the centre term first, then p = 0, 1, ... in order.
        auto w = [&](int64_t t) { return t < int64_t(L - 1) ? 0.0f : x[0][static_cast<size_t>(t - int64_t(L - 1))]; };
        for (uint64_t J = 0; J < n / 2; ++J) {
            // Output J belongs to input position 2J, and its window is w[s] to w[s + 40]. The
            // centre tap meets w[s + 20]; for p = 0, tap h[1] meets both w[s + 39] and w[s + 1],
            // the samples of taps 1 and 39.
            const int64_t s = static_cast<int64_t>(2 * J);
            float expect;
            if (dbl) {
                // The double path uses the taps unrounded and widens the samples before adding the
                // pair, so the one rounding to float comes at the very end.
                double acc = h[2 * q] * static_cast<double>(w(s + int64_t(L - 1) / 2));
                for (uint64_t p = 0; p < q; ++p)
                    acc += h[2 * p + 1] * (static_cast<double>(w(s + int64_t(L - 2 * p - 2))) +
                                           static_cast<double>(w(s + int64_t(2 * p + 1))));
                expect = static_cast<float>(acc);
            } else {
                // The float path rounds each tap to float first and adds the two samples of a pair
                // in float before multiplying. Multiplying each sample by itself would round
                // differently and change bits.
                float acc = static_cast<float>(h[2 * q]) * w(s + int64_t(L - 1) / 2);
                for (uint64_t p = 0; p < q; ++p)
                    acc += static_cast<float>(h[2 * p + 1]) * (w(s + int64_t(L - 2 * p - 2)) + w(s + int64_t(2 * p + 1)));
                expect = acc;
            }
            ASSERT_EQ(std::bit_cast<uint32_t>(y[0][J]), std::bit_cast<uint32_t>(expect))
                << (dbl ? "double" : "float") << " output " << J;
        }
    }
}

TEST(FftconvUnitHalfband, AcceptsOnlyFourQPlusOneTapsAndCountsBlocks) {
    // The count 1 is refused although it is 4 * 0 + 1, so q has to be at least 1. The array holds
    // 16 values, more than any count tried, so the refusals rest on the count and not on a short
    // array.
    for (uint64_t L : {1, 3, 4, 6, 7, 8, 11}) {
        const std::vector<double> h(16, 0.1);
        fftconv_unit u{};
        EXPECT_EQ(fftconv_unit_init_halfband(&u, h.data(), L), -1) << L;
        EXPECT_EQ(fftconv_unit_init_f64(&u, h.data(), L, 0, 0, 0, 0, 0, true), -1) << L;
    }
    fftconv_unit u{};
    // Nine taps would be a valid count, so the refusal here comes from the null pointer.
    EXPECT_EQ(fftconv_unit_init_halfband(&u, nullptr, 9), -1);
    for (uint64_t L : {5, 9, 13}) {
        const auto h = halfband_taps(L, 1);
        ASSERT_EQ(fftconv_unit_init_halfband(&u, h.data(), L), 0) << L;
        // The window is the L - 1 samples of history plus 256 new ones, for L = 5 this is 260.
        EXPECT_EQ(u.fft_len, L + 255);
        EXPECT_EQ(u.in_len, 256u);
        EXPECT_EQ(u.out_len, 128u);
        std::vector<float> in(300, 0.25f), out(300);
        uint64_t consumed = 0, produced = 0;
        // One sample short of a block: all 255 are consumed and held, and no output appears until
        // the next sample completes the block.
        ASSERT_EQ(fftconv_unit_push(&u, in.data(), 255, &consumed, out.data(), 300, &produced), 0);
        EXPECT_EQ(consumed, 255u);
        EXPECT_EQ(produced, 0u);
        ASSERT_EQ(fftconv_unit_push(&u, in.data(), 1, &consumed, out.data(), 300, &produced), 0);
        EXPECT_EQ(produced, 128u) << "256 inputs give one block of 128";
        // These five samples stand at positions 256 to 260 of the stream. The kept outputs are
        // those at 256, 258 and 260, which is where the three of the drain come from.
        ASSERT_EQ(fftconv_unit_push(&u, in.data(), 5, &consumed, out.data(), 300, &produced), 0);
        EXPECT_EQ(produced, 0u);
        ASSERT_EQ(fftconv_unit_drain(&u, out.data(), 300, &produced), 0);
        EXPECT_EQ(produced, 3u) << "a drain after 5 samples gives 3";
        EXPECT_EQ(u.drain_done, 1u);
        fftconv_unit_destroy(&u);
    }
}

// ---- Geometry and arguments ---------------------------------------------------------------

TEST(FftconvUnit, GeometryCheck) {
    struct row {
        uint64_t L, B, in_div, out_div;
        bool ok;
    };
    // Further pairs stand on either side of a limit: L = 64 with B = 64 leaves one new point per
    // block and is allowed, L = 65 is not, and B may reach 2^61 - 1 but not 2^61. The dividers
    // accepted are 1 and 2 for the input and 1, 2 and 4 for the output.
    const row rows[] = {
        {13, 64, 1, 4, true},   {11, 64, 1, 4, false}, // 52 and 12 are multiples of 4; 54 and 10 are not
        {13, 64, 2, 1, true},   {12, 64, 2, 1, false}, // L - 1 odd
        {1, 64, 2, 4, true},    {0, 64, 1, 1, false},  {65, 64, 1, 1, false},
        {13, 64, 3, 1, false},  {13, 64, 0, 1, false}, {13, 64, 1, 3, false}, {13, 64, 1, 8, false},
        {13, 64, 1, 0, false},  {64, 64, 1, 1, true},
        {1, (uint64_t{1} << 61) - 1, 1, 1, true}, {1, uint64_t{1} << 61, 1, 1, false},
    };
    for (const row &r : rows) {
        fftconv_unit u;
        // The fill pattern makes any write visible. It also means that the empty spectrum and plan
        // seen after an accepted row were cleared by the call and were not empty beforehand.
        std::memset(&u, 0xA5, sizeof u);
        fftconv_unit before;
        std::memcpy(&before, &u, sizeof u);
        const int rc = fftconv_unit_set_geometry(&u, r.L, r.B, r.in_div, r.out_div, 1, 1);
        EXPECT_EQ(rc, r.ok ? 0 : -1) << "L=" << r.L << " B=" << r.B << " " << r.in_div << "/" << r.out_div;
        if (rc == 0) {
            EXPECT_EQ(u.grid_block, r.B - r.L + 1);
            // The factor 2 comes from the split mono layout asked for in the call. The first row
            // has a grid block of 52, so in_len is 104 and out_len is 26.
            EXPECT_EQ(u.in_len, 2 * u.grid_block / r.in_div);
            EXPECT_EQ(u.out_len, 2 * u.grid_block / r.out_div);
            EXPECT_EQ(u.spectrum, nullptr);
            EXPECT_EQ(u.in_plan.len2, 0);
        } else {
            EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0) << "a refused check leaves the record alone";
        }
    }
    EXPECT_EQ(fftconv_unit_set_geometry(nullptr, 13, 64, 1, 1, 1, 0), -1);
}

TEST(FftconvUnit, RefusesBadArgumentsAndClearsOnLaterFailure) {
    const auto h = random_taps(13, 1);
    const fftconv_unit zero{};
    for (bool dbl : {false, true}) {
        auto init = [&](fftconv_unit *u, const double *taps, uint64_t B, uint64_t ch, uint32_t split) {
            return dbl ? fftconv_unit_init_f64(u, taps, 13, B, 1, 1, ch, split, false)
                       : fftconv_unit_init(u, taps, 13, B, 1, 1, ch, split);
        };
        // Argument and geometry refusals leave the record as it was.
        struct row {
            const double *taps;
            uint64_t B, channels;
            uint32_t split;
        };
        // Each row breaks one rule: null taps, no channel, three channels, stereo together with
        // split, a split flag other than 0 or 1, and a block shorter than the 13 taps.
        for (const row &r : {row{nullptr, 64, 1, 0}, row{h.data(), 64, 0, 0}, row{h.data(), 64, 3, 0},
                             row{h.data(), 64, 2, 1}, row{h.data(), 64, 1, 2}, row{h.data(), 12, 1, 0}}) {
            fftconv_unit u;
            // The record starts out as garbage, pointers included, so init must neither read nor
            // release what it finds there. A caller who reuses a record has to destroy the old
            // unit first.
            std::memset(&u, 0x5A, sizeof u);
            fftconv_unit before;
            std::memcpy(&before, &u, sizeof u);
            EXPECT_EQ(init(&u, r.taps, r.B, r.channels, r.split), -1);
            EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0);
        }
        // B = 96 passes the geometry check but is no power of two: the build fails, cleared.
        fftconv_unit u;
        // The garbage has to be gone after a failure in the build, in contrast to the argument
        // refusals above. The next call passes the geometry check too, with 12 and 4 both even,
        // and fails because B = 16 with in_div 2 leaves an input transform of 8 points.
        std::memset(&u, 0x5A, sizeof u);
        EXPECT_EQ(init(&u, h.data(), 96, 1, 0), -1);
        EXPECT_EQ(std::memcmp(&u, &zero, sizeof u), 0);
        // Transform sizes below 16 points.
        EXPECT_EQ(dbl ? fftconv_unit_init_f64(&u, h.data(), 13, 16, 2, 1, 1, 0, false)
                      : fftconv_unit_init(&u, h.data(), 13, 16, 2, 1, 1, 0),
                  -1);
    }
}

// ---- Block bookkeeping ----------------------------------------------------------------------

// Rows further apart than the output room: the same samples land at c * stride, nothing
// between the rows is written, and rows closer than the room are refused.
TEST(FftconvUnit, PushIntoRowsGivesThePlanarOutputAtTheStride) {
    const auto h = random_taps(13, 4);
    fftconv_unit a{}, b{};
    ASSERT_EQ(fftconv_unit_init(&a, h.data(), 13, 64, 1, 1, 2, 0), 0);
    ASSERT_EQ(fftconv_unit_init(&b, h.data(), 13, 64, 1, 1, 2, 0), 0);
    // For this unit cap is 52 and the stride 59, which leaves a gap of seven samples after each
    // row.
    const uint64_t n = 3 * a.in_len, cap = a.out_len, stride = cap + 7;
    const planar x = random_signal(2, n, 5);
    std::vector<float> in(2 * n);
    for (int c = 0; c < 2; ++c) std::copy(x[c].begin(), x[c].end(), in.begin() + c * n);
    // The value 9 marks the rows, so a write into a gap can be seen.
    std::vector<float> plain(2 * cap), rows(2 * stride, 9.0f);
    uint64_t consumed = 0, produced = 0;
    // Unit b takes this refused call before any data. The comparison with a below would drift
    // apart if the refusal had consumed something.
    EXPECT_EQ(fftconv_unit_push_rows(&b, in.data(), n, &consumed, rows.data(), cap - 1, cap, &produced), -1);
    for (uint64_t done = 0; done < n; done += a.in_len) {
        // The chunk is packed anew because the planar rows of a push lie as far apart as the count
        // passed, here in_len, while in has its rows n apart.
        std::vector<float> chunk(2 * a.in_len);
        for (int c = 0; c < 2; ++c)
            std::copy(in.begin() + c * n + done, in.begin() + c * n + done + a.in_len, chunk.begin() + c * a.in_len);
        uint64_t pa = 0, pb = 0;
        ASSERT_EQ(fftconv_unit_push(&a, chunk.data(), a.in_len, &consumed, plain.data(), cap, &pa), 0);
        ASSERT_EQ(fftconv_unit_push_rows(&b, chunk.data(), a.in_len, &consumed, rows.data(), stride, cap, &pb), 0);
        ASSERT_EQ(pa, pb);
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(std::memcmp(rows.data() + c * stride, plain.data() + c * cap, pa * sizeof(float)), 0);
            for (uint64_t k = cap; k < stride; ++k) EXPECT_EQ(rows[c * stride + k], 9.0f);
        }
    }
    fftconv_unit_destroy(&a);
    fftconv_unit_destroy(&b);
}

// The unit kinds the engine builds: FFT mono, split mono and stereo in both precisions, and
// half-band decimators.
struct unit_kind {
    // One row describes a unit for init_kind; high chooses the double version. The names appear in
    // the failure traces.
    const char *name;
    uint64_t channels;
    uint32_t split;
    bool halfband, high;
};
constexpr unit_kind kUnitKinds[] = {
    {"mono", 1, 0, false, false},       {"split mono", 1, 1, false, false}, {"stereo", 2, 0, false, false},
    {"stereo double", 2, 0, false, true}, {"half-band", 1, 0, true, false},   {"half-band double", 1, 0, true, true},
};

// The tap count 41 is fixed here, so h must hold at least 41 values. It suits both modes: 41 = 4 *
// 10 + 1 for half-band, and L - 1 = 40 and 256 - 40 = 216 are even, as in_div 2 requires.
int init_kind(fftconv_unit *u, const unit_kind &k, const std::vector<double> &h) {
    if (k.halfband)
        return k.high ? fftconv_unit_init_f64(u, h.data(), 41, 0, 1, 2, 1, 0, true)
                      : fftconv_unit_init_halfband(u, h.data(), 41);
    return k.high ? fftconv_unit_init_f64(u, h.data(), 41, 256, 2, 1, k.channels, k.split, false)
                  : fftconv_unit_init(u, h.data(), 41, 256, 2, 1, k.channels, k.split);
}

// Drains the unit to its end, appending each channel's frames to got.
void drain_into(fftconv_unit *u, planar &got, uint64_t cap) {
    std::vector<float> out(got.size() * cap);
    // The start value 1 lets the loop run once; it ends at the first call that gives nothing,
    // which works because a drain after the end succeeds with zero samples. cap must be above
    // zero, or the first call would already look like the end.
    for (uint64_t produced = 1; produced > 0;) {
        ASSERT_EQ(fftconv_unit_drain(u, out.data(), cap, &produced), 0);
        for (uint64_t c = 0; c < got.size(); ++c)
            got[c].insert(got[c].end(), out.begin() + c * cap, out.begin() + c * cap + produced);
    }
}

void expect_same_bits(const planar &got, const planar &expected) {
    // The lengths are compared first, so that memcmp never reads past the shorter of two channels.
    ASSERT_EQ(got.size(), expected.size());
    for (uint64_t c = 0; c < got.size(); ++c) {
        ASSERT_EQ(got[c].size(), expected[c].size());
        EXPECT_EQ(std::memcmp(got[c].data(), expected[c].data(), got[c].size() * sizeof(float)), 0) << c;
    }
}

// Sets u up as a unit of kind k on a 41-tap filter and gives its output for x fed in one
// piece, the reference of the push tests; u is then reset, ready for the push under test.
bool unit_and_reference(fftconv_unit *u, const unit_kind &k, const planar &x, uint64_t cap, planar *expected) {
    const auto h = k.halfband ? halfband_taps(41, 8) : random_taps(41, 8);
    if (init_kind(u, k, h) != 0) return false;
    *expected = run_unit(u, x, {x[0].size()}, cap);
    // run_unit drains the unit, and a drained unit refuses further input until this reset. The
    // taps in h end with this function while the unit is used on, so the tests rely on init not
    // keeping a pointer to them.
    fftconv_unit_reset(u);
    return true;
}

TEST(FftconvUnit, PushFramesReadsOnlyItsChannelsOfWiderFrames) {
    for (const unit_kind &k : kUnitKinds) {
        SCOPED_TRACE(k.name);
        // The room exceeds the whole output, at most 6000 samples for the kinds with in_div 2, so
        // output never holds back input and each piece must be consumed completely.
        const uint64_t n = 3000, cap = 8192;
        const planar x = random_signal(k.channels, n, 9);
        fftconv_unit u{};
        planar expected;
        ASSERT_TRUE(unit_and_reference(&u, k, x, cap, &expected));

        // Frames of the unit's channels between a channel before and one after them that
        // hold no finite sample: read, they would fail the push.
        const uint64_t width = k.channels + 2;
        std::vector<float> frames(width * n, std::numeric_limits<float>::quiet_NaN());
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t c = 0; c < k.channels; ++c) frames[i * width + 1 + c] = x[c][i];
        planar got(k.channels);
        std::vector<std::vector<float>> rows(k.channels, std::vector<float>(cap));
        std::vector<float *> ptrs;
        // push_frames writes through one pointer per channel, where push uses rows of one buffer.
        for (auto &r : rows) ptrs.push_back(r.data());
        const uint64_t pieces[] = {1, 37, 256, 3, 1000, 129};
        uint64_t pos = 0;
        for (size_t p = 0; pos < n; ++p) {
            const uint64_t take = std::min(pieces[p % std::size(pieces)], n - pos);
            uint64_t consumed = 0, produced = 0;
            // The start pointer skips the leading foreign channel, and width is the step from one
            // frame to the next, so the unit's own samples sit at offsets 0 to channels - 1 of
            // each step.
            ASSERT_EQ(fftconv_unit_push_frames(&u, frames.data() + pos * width + 1, width, take, &consumed,
                                               ptrs.data(), cap, &produced),
                      0);
            ASSERT_EQ(consumed, take) << "room enough for every block";
            for (uint64_t c = 0; c < k.channels; ++c)
                got[c].insert(got[c].end(), rows[c].begin(), rows[c].begin() + static_cast<std::ptrdiff_t>(produced));
            pos += take;
        }
        drain_into(&u, got, cap);
        expect_same_bits(got, expected);
        uint64_t consumed = 0, produced = 0;
        EXPECT_EQ(fftconv_unit_push_frames(&u, frames.data(), k.channels - 1, 1, &consumed, ptrs.data(), cap,
                                           &produced),
                  -1)
            << "frames narrower than the unit";
        fftconv_unit_destroy(&u);
    }
}

TEST(FftconvUnit, NonFiniteSampleStopsThePushBeforeThePieceHoldingIt) {
    // Both infinities and two NaNs, the last given by its bits: exponent all ones and the mantissa
    // not zero. A test for one particular NaN pattern would miss one of them.
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(uint32_t{0x7f800001})};
    // The positions are the very first sample, both sides of the 256-sample block edge of the
    // half-band kinds, and one well inside the stream, after output has already been produced.
    for (const unit_kind &k : kUnitKinds)
        for (uint64_t bad_at : {uint64_t{0}, uint64_t{255}, uint64_t{256}, uint64_t{1301}})
            for (size_t s = 0; s < std::size(specials); ++s) {
                SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(bad_at) + " special " + std::to_string(s));
                const uint64_t n = 2000, cap = 8192;
                const planar x = random_signal(k.channels, n, 10);
                fftconv_unit u{};
                planar expected;
                ASSERT_TRUE(unit_and_reference(&u, k, x, cap, &expected));

                // One call over everything, with one bad sample in the last channel: it stops
                // before that sample's piece, having taken and given exactly what it reports.
                std::vector<float> in(k.channels * n), out(k.channels * cap);
                for (uint64_t c = 0; c < k.channels; ++c) std::copy(x[c].begin(), x[c].end(), in.begin() + c * n);
                // With the bad sample in the last channel, a stereo unit sees a left channel that
                // is finite throughout, so a check of the first channel alone would let it pass.
                in[(k.channels - 1) * n + bad_at] = specials[s];
                uint64_t consumed = 0, produced = 0;
                // The call reports failure, yet both counts remain valid: what was consumed before
                // the bad piece is part of the stream, and the samples produced have to be kept.
                EXPECT_EQ(fftconv_unit_push(&u, in.data(), n, &consumed, out.data(), cap, &produced), -1);
                EXPECT_LE(consumed, bad_at);
                planar got(k.channels);
                for (uint64_t c = 0; c < k.channels; ++c)
                    got[c].assign(out.begin() + c * cap, out.begin() + c * cap + produced);

                // The rest, clean, continues the stream as if nothing had been offered.
                const uint64_t from = consumed;
                std::vector<float> rest(k.channels * (n - from));
                for (uint64_t c = 0; c < k.channels; ++c)
                    std::copy(x[c].begin() + from, x[c].end(), rest.begin() + c * (n - from));
                ASSERT_EQ(fftconv_unit_push(&u, rest.data(), n - from, &consumed, out.data(), cap, &produced), 0);
                ASSERT_EQ(consumed, n - from);
                for (uint64_t c = 0; c < k.channels; ++c)
                    got[c].insert(got[c].end(), out.begin() + c * cap, out.begin() + c * cap + produced);
                drain_into(&u, got, cap);
                // The reference was made from the clean signal in one piece, so equal bits show
                // that the failed call left neither a gap nor a repeated sample and that the cut
                // does not affect the result.
                expect_same_bits(got, expected);
                fftconv_unit_destroy(&u);
            }
}

TEST(FftconvUnit, OutputPendingHoldsBackInputAndDrainEndsTheUnit) {
    const auto h = random_taps(13, 2);
    fftconv_unit u{};
    ASSERT_EQ(fftconv_unit_init(&u, h.data(), 13, 64, 1, 1, 2, 0), 0);
    const uint64_t block = u.in_len; // 52
    const planar x = random_signal(2, 3 * block, 3);
    std::vector<float> in(2 * 3 * block);
    for (int c = 0; c < 2; ++c) std::copy(x[c].begin(), x[c].end(), in.begin() + c * 3 * block);

    // cap 0: at most one block is taken, its output stays pending.
    uint64_t consumed = 0, produced = 0;
    // A null output pointer is accepted because the room is 0; with room for 10 further down, it
    // is refused.
    ASSERT_EQ(fftconv_unit_push(&u, in.data(), 3 * block, &consumed, nullptr, 0, &produced), 0);
    EXPECT_EQ(consumed, block);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(u.out_avail, u.out_len);
    ASSERT_EQ(fftconv_unit_push(&u, in.data() + block, 2 * block, &consumed, nullptr, 0, &produced), 0);
    EXPECT_EQ(consumed, 0u) << "no input while output is pending";

    // The next push with room delivers the pending block first, then continues.
    std::vector<float> out(2 * 10);
    // No input is offered, so the ten samples come purely from the pending block of 52; 42 stay
    // behind and out_taken marks how far the block has been handed out.
    ASSERT_EQ(fftconv_unit_push(&u, in.data(), 0, &consumed, out.data(), 10, &produced), 0);
    EXPECT_EQ(produced, 10u);
    EXPECT_EQ(u.out_taken, 10u);
    const auto ref0 = direct_convolution(h, to_double(x[0]), 1, 1, 3 * block);
    const auto ref1 = direct_convolution(h, to_double(x[1]), 1, 1, 3 * block);
    // The expected values are the first output of channel 0 and the tenth of channel 1. Channel 1
    // starts at index 10 because the rows lie cap apart.
    EXPECT_NEAR(out[0], ref0[0], 1e-5);
    EXPECT_NEAR(out[10 + 9], ref1[9], 1e-5);

    fftconv_unit_destroy(&u);
    ASSERT_EQ(fftconv_unit_init(&u, h.data(), 13, 64, 1, 1, 1, 0), 0);
    // Twenty samples are less than the block of 52, so nothing comes out here and the drain owes
    // all twenty, given in two calls of ten.
    ASSERT_EQ(fftconv_unit_push(&u, in.data(), 20, &consumed, out.data(), 10, &produced), 0);
    ASSERT_EQ(fftconv_unit_drain(&u, out.data(), 10, &produced), 0);
    EXPECT_EQ(produced, 10u);
    EXPECT_EQ(u.drain_done, 0u) << "10 of 20 delivered";
    EXPECT_EQ(fftconv_unit_push(&u, in.data(), 1, &consumed, out.data(), 10, &produced), -1)
        << "push after drain";
    ASSERT_EQ(fftconv_unit_drain(&u, out.data(), 10, &produced), 0);
    EXPECT_EQ(produced, 10u);
    // The flag is set by the call that delivers the last sample; no extra empty call is needed to
    // reach it.
    EXPECT_EQ(u.drain_done, 1u);
    ASSERT_EQ(fftconv_unit_drain(&u, out.data(), 10, &produced), 0);
    EXPECT_EQ(produced, 0u) << "drain after the end";
    EXPECT_EQ(fftconv_unit_push(&u, in.data(), 1, &consumed, out.data(), 10, &produced), -1);

    // Argument refusals.
    EXPECT_EQ(fftconv_unit_push(nullptr, in.data(), 1, &consumed, out.data(), 10, &produced), -1);
    EXPECT_EQ(fftconv_unit_drain(&u, nullptr, 1, &produced), -1);
    EXPECT_EQ(fftconv_unit_drain(&u, out.data(), 1, nullptr), -1);
    fftconv_unit_destroy(&u);
    // A drained unit refuses every push, so a fresh one is needed for the following refusals to
    // come from their arguments.
    ASSERT_EQ(fftconv_unit_init(&u, h.data(), 13, 64, 1, 1, 1, 0), 0);
    EXPECT_EQ(fftconv_unit_push(&u, nullptr, 1, &consumed, out.data(), 10, &produced), -1);
    EXPECT_EQ(fftconv_unit_push(&u, in.data(), 1, &consumed, nullptr, 10, &produced), -1);
    EXPECT_EQ(fftconv_unit_push(&u, in.data(), 1, nullptr, out.data(), 10, &produced), -1);
    fftconv_unit_release_work(&u);
    EXPECT_EQ(fftconv_unit_push(&u, in.data(), 1, &consumed, out.data(), 10, &produced), -1)
        << "a unit without work memory serves only as a clone source";
    fftconv_unit_destroy(&u);
    // Destroying a null unit is allowed and does nothing that needs checking.
    fftconv_unit_destroy(nullptr);
}

TEST(FftconvUnit, PlansOfDifferentSizesShareOneScratch) {
    const auto h = random_taps(13, 2);
    for (bool dbl : {false, true}) {
        // The two geometries swap which transform is the larger, 8192 points against 4096, so
        // sharing is checked in both directions.
        for (geometry g : {geometry{8192, 13, 1, 2}, geometry{8192, 13, 2, 1}}) {
            fftconv_unit u{};
            ASSERT_EQ(init_unit(&u, dbl, h, g, mode::stereo), 0);
            if (dbl) {
                // The side with divider 1 keeps the full 8192 points and is the larger plan. Equal
                // scratch pointers mean one buffer for both, so the two transforms of a unit
                // cannot run at the same time.
                const fft_plan &big = g.in_div == 1 ? u.in_plan : u.out_plan;
                const fft_plan &small = g.in_div == 1 ? u.out_plan : u.in_plan;
                EXPECT_EQ(small.scratch, big.scratch);
                EXPECT_EQ(small.arrays, 1);
            } else {
                const fft_plan_f32 &big = g.in_div == 1 ? u.in_plan_f32 : u.out_plan_f32;
                const fft_plan_f32 &small = g.in_div == 1 ? u.out_plan_f32 : u.in_plan_f32;
                EXPECT_EQ(small.scratch, big.scratch);
                EXPECT_EQ(small.arrays, 1);
                EXPECT_EQ(u.in_plan.len2, 0) << "only the plans of the unit's precision";
            }
            fftconv_unit_destroy(&u);
        }
    }
}

// ---- Clones ---------------------------------------------------------------------------------

TEST(FftconvUnit, ClonesGiveTheSourceOutputBitForBit) {
    struct row {
        bool dbl, halfband;
        geometry g;
        mode m;
    };
    const row rows[] = {
        {false, false, {256, 41, 2, 1}, mode::stereo}, {true, false, {256, 41, 1, 2}, mode::split},
        {false, false, {8192, 201, 2, 4}, mode::split}, {true, false, {4096, 201, 2, 1}, mode::stereo},
        {false, true, {}, mode::mono},                 {true, true, {}, mode::mono},
    };
    for (const row &r : rows) {
        // The half-band rows leave their geometry empty because init_halfband does not read it;
        // their tap count is set here instead.
        const auto h = r.halfband ? halfband_taps(41, 5) : random_taps(r.g.L, 5);
        fftconv_unit source{};
        ASSERT_EQ(r.halfband ? init_halfband(&source, r.dbl, h) : init_unit(&source, r.dbl, h, r.g, r.m), 0);
        const uint64_t channels = source.channels;
        const uint32_t split = source.split_mono;
        const planar x = random_signal(channels, source.in_len * 4 + 17, 6);
        const std::vector<uint64_t> pieces = {100, 3, 4000};

        // A clone sharing the plans runs after the source on the same thread.
        fftconv_unit shared{};
        ASSERT_EQ(fftconv_unit_clone_shared(&shared, &source, channels, split), 0);
        EXPECT_EQ(shared.borrowed_filter, 1u);
        // Each run goes through to the end of its drain before the next begins. The room of 1000
        // is less than one block of the third row, whose out_len is 2 * 7992 / 4 = 3996, so
        // pending output is tested there as well.
        const planar a = run_unit(&source, x, pieces, 1000);
        const planar b = run_unit(&shared, x, pieces, 1000);
        // The shared clone borrows the source's filter and therefore has to go before the source
        // does.
        fftconv_unit_destroy(&shared);

        // A source that has released its work memory still serves clones.
        fftconv_unit_release_work(&source);
        // Work memory is gone but the filter remains, which is all that the following clone can
        // draw on. It gets plans of its own, as shares_plans = 0 shows.
        EXPECT_EQ(source.in_buf, nullptr);
        fftconv_unit clone{};
        ASSERT_EQ(fftconv_unit_clone(&clone, &source, channels, split), 0);
        EXPECT_EQ(clone.shares_plans, 0u);
        const planar c = run_unit(&clone, x, pieces, 1000);
        fftconv_unit_destroy(&clone);
        fftconv_unit_destroy(&source);
        for (uint64_t ch = 0; ch < channels; ++ch) {
            ASSERT_EQ(a[ch].size(), b[ch].size());
            ASSERT_EQ(a[ch].size(), c[ch].size());
            EXPECT_EQ(std::memcmp(a[ch].data(), b[ch].data(), a[ch].size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(a[ch].data(), c[ch].data(), a[ch].size() * sizeof(float)), 0);
        }
    }
}

TEST(FftconvUnit, CloneRefusals) {
    const auto h = random_taps(13, 1);
    const auto hb = halfband_taps(9, 1);
    fftconv_unit fft{}, half{}, u{};
    ASSERT_EQ(fftconv_unit_init(&fft, h.data(), 13, 64, 1, 1, 2, 0), 0);
    ASSERT_EQ(fftconv_unit_init_halfband(&half, hb.data(), 9), 0);
    const fftconv_unit cleared{};
    // Both clone functions have the same signature and the same refusals, so one loop checks them
    // through a pointer.
    for (auto clone : {fftconv_unit_clone, fftconv_unit_clone_shared}) {
        EXPECT_EQ(clone(nullptr, &fft, 1, 0), -1);
        EXPECT_EQ(clone(&u, nullptr, 1, 0), -1);
        // A unit cannot be cloned onto itself. The refusal must leave it intact, since fft is the
        // source of the successful clone below.
        EXPECT_EQ(clone(&fft, &fft, 1, 0), -1);
        EXPECT_EQ(clone(&u, &fft, 3, 0), -1);
        EXPECT_EQ(clone(&u, &fft, 0, 0), -1);
        EXPECT_EQ(clone(&u, &fft, 1, 2), -1);
        EXPECT_EQ(clone(&u, &fft, 2, 1), -1);
        // Half-band units are plain mono, so neither two channels nor the split layout can be
        // asked of a clone.
        EXPECT_EQ(clone(&u, &half, 2, 0), -1);
        EXPECT_EQ(clone(&u, &half, 1, 1), -1);
        EXPECT_EQ(clone(&u, &cleared, 1, 0), -1) << "a source without filter";
        // A differently grouped clone of the same filter is fine.
        ASSERT_EQ(clone(&u, &fft, 1, 1), 0);
        // The channel layout belongs to the clone and not to the source: the stereo source takes
        // 52 samples per channel and block, its split mono clone 104.
        EXPECT_EQ(u.in_len, 2 * fft.in_len);
        fftconv_unit_destroy(&u);
    }
    fftconv_unit_destroy(&half);
    fftconv_unit_destroy(&fft);
}

// ---- Allocation failures --------------------------------------------------------------------

// Makes every allocation of `build` fail in turn; each failure must leave the record cleared
// (nothing leaked shows under the leak checker), and the build must succeed once allowed.
template <typename Build> void fail_each_allocation(const char *what, Build build) {
    SCOPED_TRACE(what);
    const fftconv_unit zero{};
    // The callback returns true once a build got through with all its allocations and false after
    // a failure. A fresh record is used for each attempt, so nothing carries over from the one
    // before.
    const int64_t failing_points = walk_allocation_failures(100, [&] {
        fftconv_unit u{};
        if (build(&u) == 0) {
            fftconv_unit_destroy(&u);
            return true;
        }
        EXPECT_EQ(std::memcmp(&u, &zero, sizeof u), 0);
        return false;
    });
    // Without this the test would pass even if no allocation had ever been made to fail.
    EXPECT_GT(failing_points, 0);
}

TEST(FftconvUnit, AllocationFailureAtEveryStepLeavesNothingBehind) {
    const auto h = random_taps(41, 1);
    const auto hb = halfband_taps(41, 1);
    for (geometry g : {geometry{256, 41, 1, 2}, geometry{256, 41, 2, 1}, geometry{8192, 41, 2, 4}})
        for (bool dbl : {false, true})
            for (mode m : {mode::stereo, mode::split})
                fail_each_allocation(describe(dbl, g, m).c_str(),
                                     [&](fftconv_unit *u) { return init_unit(u, dbl, h, g, m); });
    fail_each_allocation("half-band float", [&](fftconv_unit *u) { return init_halfband(u, false, hb); });
    fail_each_allocation("half-band double", [&](fftconv_unit *u) { return init_halfband(u, true, hb); });

    for (bool dbl : {false, true})
        for (bool half : {false, true}) {
            // The source is built outside the walk, so the failures fall on the clone's
            // allocations alone.
            fftconv_unit source{};
            ASSERT_EQ(half ? init_halfband(&source, dbl, hb) : init_unit(&source, dbl, h, {8192, 41, 2, 4}, mode::stereo),
                      0);
            // The clones are taken from a source without work memory, so they cannot lean on
            // buffers of the source.
            fftconv_unit_release_work(&source);
            fail_each_allocation("clone", [&](fftconv_unit *u) { return fftconv_unit_clone(u, &source, 1, 0); });
            fail_each_allocation("clone_shared",
                                 [&](fftconv_unit *u) { return fftconv_unit_clone_shared(u, &source, 1, 0); });
            // The source goes last, because it serves both walks and the shared clones borrow its
            // filter.
            fftconv_unit_destroy(&source);
        }
}

} // namespace
