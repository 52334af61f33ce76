// FFT block-convolution engine: output against the direct formula on the extended signal,
// time alignment, exact totals, independence from how input is split and output read,
// clones of a stripped prototype, refusals, fixed capacity and allocation failures.
#include <algorithm>
#include <bit>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fft/fftconv_unit.h"
#include "fftconv.h"
#include "support/allocation_failures.h"
#include "support/direct_convolution.h"
#include "support/guard_page.h"
#include "support/lowpass.h"

using namespace vorl;
using vorl_test::blackman_lowpass;
using vorl_test::engine_reference;
using vorl_test::failing_allocations;
using vorl_test::float_fft_tolerance;
using vorl_test::halfband_taps;
using vorl_test::max_error_over_rms;
using vorl_test::random_taps;
using vorl_test::walk_allocation_failures;

namespace {

using planar = std::vector<std::vector<float>>;

// Interleaved noise, frames * channels samples.
std::vector<float> random_frames(uint64_t channels, uint64_t frames, uint32_t seed) {
    // The seed fixes the sequence, so two calls with the same arguments in one build give the same
    // noise. The values lie in [-1, 1), which keeps them finite; zero frames give an empty vector.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(channels * frames);
    for (float &s : v) s = dist(rng);
    return v;
}

// Takes one channel out of interleaved frames by starting at c and stepping by the channel count:
// with 3 channels, c = 2 picks indices 2, 5, 8. The values are widened to double because the
// direct formula they feed is the reference.
std::vector<double> channel_of(const std::vector<float> &frames, uint64_t channels, uint64_t c) {
    std::vector<double> x;
    for (size_t i = c; i < frames.size(); i += channels) x.push_back(frames[i]);
    return x;
}

// Rounds up without a branch: 5 frames at half rate give (5 + 2 - 1) / 2 = 3, and a = 0 gives 0. b
// must not be 0, and a + b - 1 must fit in 64 bits.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// One engine geometry, with the fields create passes on to fftconv_create. With halfband set, the
// tests expect a rate of 1/2 whatever up and down say, so code that works out expected lengths
// replaces them with 1 and 2.
struct config {
    uint16_t channels;
    uint64_t L, B, up, down;
    bool halfband, high;
};

std::string describe(const config &c) {
    char text[160];
    // Output is cut at 160 bytes rather than running past the array. The casts are needed because
    // %llu takes unsigned long long, while uint64_t may be a different type of the same width.
    std::snprintf(text, sizeof text, "%s%s channels=%u L=%llu B=%llu up=%llu down=%llu", c.high ? "double" : "float",
                  c.halfband ? " half-band" : "", c.channels, static_cast<unsigned long long>(c.L),
                  static_cast<unsigned long long>(c.B), static_cast<unsigned long long>(c.up),
                  static_cast<unsigned long long>(c.down));
    return text;
}

// The caller owns the result and releases it with fftconv_free; null means the geometry was
// refused or memory ran out. h must hold at least c.L taps, since its own size is not passed on.
fftconv *create(const config &c, const std::vector<double> &h) {
    return fftconv_create(c.channels, h.data(), c.L, c.B, c.up, c.down, c.halfband, c.high);
}

// How a run feeds input and collects output.
struct feeding {
    // Sizes are in frames, not samples. A list of nothing but zeros would keep run_engine from
    // ever reaching the end of the input.
    std::vector<uint64_t> pieces; // push sizes, cycled; empty: everything in one call
    // An empty list stands for a cap of 2^20 frames. A cap of 0 takes nothing during the pushes,
    // so output piles up in the queue; the finishing loop raises it to 1 so that it can still
    // drain.
    std::vector<uint64_t> caps;   // read caps, cycled
    bool read_into = false;       // collect with fftconv_read_into instead of through push
    std::vector<uint64_t> rooms = {}; // with read_into: push through fftconv_push_into with rows of
                                      // these many frames, cycled; empty: plain fftconv_push
};

// Bits no output sample has (the engine only writes finite values): marks untouched row space.
constexpr uint32_t kUntouched = 0x7fc0dead;

// Runs the whole stream through the engine; fails the test on any refusal.
planar run_engine(fftconv *e, const std::vector<float> &input, const feeding &how) {
    const uint64_t channels = e->channels, frames = input.size() / channels;
    planar out(channels);
    std::vector<float> dst;
    // One counter picks the entry from all three lists, and it goes on counting through the
    // finishing loop. Lists of different lengths therefore pair up differently on each pass: with
    // 64 pieces and 66 rooms the pairing shifts by two every round.
    size_t call = 0;
    auto cap_now = [&]() { return how.caps.empty() ? uint64_t{1} << 20 : how.caps[call % how.caps.size()]; };
    // Push and finish pack the channels by the number of frames delivered, not by the cap. With 30
    // frames delivered, channel 1 starts at dst[30] even if the cap was 500, so k must be the
    // count just returned.
    auto collect_planar = [&](uint64_t k) {
        for (uint64_t c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), dst.begin() + static_cast<std::ptrdiff_t>(c * k),
                          dst.begin() + static_cast<std::ptrdiff_t>(c * k + k));
    };
    // Unlike push, this path hands over one pointer per channel, so where a row starts does not
    // depend on how many frames arrive. The frame count is returned because the finishing loop
    // needs it to tell when the queue is empty.
    auto read_rows = [&](uint64_t cap) {
        std::vector<std::vector<float>> rows(channels, std::vector<float>(cap));
        std::vector<float *> ptrs;
        for (auto &r : rows) ptrs.push_back(r.data());
        const uint64_t k = fftconv_read_into(e, ptrs.data(), cap);
        for (uint64_t c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), rows[c].begin(), rows[c].begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    };
    uint64_t pos = 0;
    while (pos < frames) {
        // The last piece is cut to what is left, so the input pointer never passes the end.
        // Without a list, n covers the whole input and the loop runs once; with no frames at all
        // the loop is skipped and only the finish calls run.
        const uint64_t n = how.pieces.empty() ? frames : std::min(how.pieces[call % how.pieces.size()], frames - pos);
        const uint64_t cap = cap_now();
        uint64_t count = 0;
        if (how.read_into && !how.rooms.empty()) {
            // Whole blocks land in the rows, nothing past what is reported; the rest is queued.
            const uint64_t room = how.rooms[call % how.rooms.size()], spare = 5;
            // The rows are longer than the room told to the engine, and the spare frames make an
            // overrun visible. A room of 0 still gives rows of 5 marked frames, so that case is
            // checked for stray writes too.
            std::vector<std::vector<float>> rows(channels, std::vector<float>(room + spare, std::bit_cast<float>(kUntouched)));
            std::vector<float *> ptrs;
            for (auto &r : rows) ptrs.push_back(r.data());
            uint64_t written = 0;
            if (fftconv_push_into(e, input.data() + pos * channels, n, ptrs.data(), room, &written) != 0) {
                ADD_FAILURE() << "push_into refused";
                return out;
            }
            EXPECT_LE(written, room);
            // A written count of 0 also passes, which is what a room smaller than one block must
            // produce. With out_len 128 and room 300, for example, 0, 128 and 256 are the
            // acceptable values.
            EXPECT_EQ(written % e->out_len, 0u) << "only whole blocks go to the rows";
            for (uint64_t c = 0; c < channels; ++c) {
                out[c].insert(out[c].end(), rows[c].begin(), rows[c].begin() + static_cast<std::ptrdiff_t>(written));
                uint64_t touched = 0;
                // The marker is a NaN, which compares unequal to itself as a float, so the test
                // compares bit patterns. The scan starts at written, so it covers unused room as
                // well as the spare frames.
                for (uint64_t i = written; i < room + spare; ++i) touched += std::bit_cast<uint32_t>(rows[c][i]) != kUntouched;
                EXPECT_EQ(touched, 0u) << "row " << c << " written past the " << written << " frames reported";
            }
            // The rows were appended first and the queue is read second, because the queued frames
            // follow them in the stream. Swapping the two would put the output out of order.
            read_rows(cap);
        } else if (how.read_into) {
            // A null destination with a cap of 0 feeds input without taking output. Whatever the
            // push produced has to wait in the queue for read_rows, so the count must come back as
            // 0.
            if (fftconv_push(e, input.data() + pos * channels, n, nullptr, 0, &count) != 0) {
                ADD_FAILURE() << "push refused";
                return out;
            }
            EXPECT_EQ(count, 0u);
            read_rows(cap);
        } else {
            // The buffer is sized again for the current cap, since caps change from call to call.
            // It holds the worst case, cap frames for every channel.
            dst.assign(channels * cap, 0.0f);
            if (fftconv_push(e, input.data() + pos * channels, n, dst.data(), cap, &count) != 0) {
                ADD_FAILURE() << "push refused";
                return out;
            }
            collect_planar(count);
        }
        pos += n;
        ++call;
    }
    // The first finish call feeds the end of the stream, and later ones hand out what remains
    // queued. The loop ends once a call yields no frames and nothing is pending; the guard turns
    // an engine that never drains into a failure instead of a hang.
    for (int guard = 0;; ++guard) {
        const uint64_t cap = std::max<uint64_t>(cap_now(), 1);
        uint64_t count = 0;
        // The comma expression resizes dst before finish writes to it. On the read_into path
        // finish only moves the tail to the queue and reports 0 frames, so count is replaced
        // afterwards by what read_rows took.
        const int rc = how.read_into ? fftconv_finish(e, nullptr, 0, &count)
                                     : (dst.assign(channels * cap, 0.0f), fftconv_finish(e, dst.data(), cap, &count));
        if (rc != 0) {
            ADD_FAILURE() << "finish refused";
            return out;
        }
        if (how.read_into)
            count = read_rows(cap);
        else
            collect_planar(count);
        ++call;
        if (count == 0 && fftconv_pending(e) == 0) break;
        if (guard > 100000) {
            ADD_FAILURE() << "finish does not end";
            break;
        }
    }
    return out;
}

// Runs one fresh engine from creation to release. A failed creation is reported here and gives an
// empty result without channel rows; a run that stops early still returns what it had collected,
// and the engine is freed either way.
planar run_config(const config &c, const std::vector<double> &h, const std::vector<float> &input, const feeding &how) {
    fftconv *e = create(c, h);
    EXPECT_NE(e, nullptr) << describe(c);
    if (!e) return {};
    planar out = run_engine(e, input, how);
    fftconv_free(e);
    return out;
}

// Compares bits, not values, so even 0.0 against -0.0 counts as a difference. The sizes are
// asserted first because memcmp would otherwise read past the shorter row. A failed assertion
// leaves this helper but not the test that called it.
void expect_identical(const planar &a, const planar &b, const std::string &what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t c = 0; c < a.size(); ++c) {
        ASSERT_EQ(a[c].size(), b[c].size()) << what << " channel " << c;
        EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)), 0) << what << " channel " << c;
    }
}

// ---- Structure ------------------------------------------------------------------------------

TEST(Fftconv, GroupsChannelsIntoUnits) {
    struct row {
        uint16_t channels;
        bool halfband;
        uint16_t units, unit_channels;
        bool split;
    };
    // In FFT mode channels go in pairs, so 3 channels need units of 2 and 1, and 8 need four
    // units. A lone channel gets one unit that works in split mono. Half-band mode uses one unit
    // per channel and never splits.
    const row rows[] = {{1, false, 1, 1, true},  {2, false, 1, 2, false}, {3, false, 2, 2, false},
                        {8, false, 4, 2, false}, {1, true, 1, 1, false},  {3, true, 3, 1, false}};
    for (const row &r : rows) {
        // The half-band rows also get B = 256, up 2 and down 1. The expected values below still
        // use a rate of 1/2 for them, so up and down must have no effect there.
        const config c{r.channels, 41, 256, 2, 1, r.halfband, false};
        const auto h = r.halfband ? halfband_taps(41, 1) : random_taps(41, 1);
        fftconv *e = create(c, h);
        ASSERT_NE(e, nullptr) << describe(c);
        EXPECT_EQ(e->unit_count, r.units) << describe(c);
        EXPECT_EQ(e->unit_channels, r.unit_channels) << describe(c);
        // The centre of 41 taps is tap (41 - 1) / 2 = 20.
        EXPECT_EQ(e->half, 20u);
        // A 256-point block with 41 taps has 256 - 41 + 1 = 216 points where the filter lies
        // wholly inside the block; only these are valid output, so the grid advances by 216. The
        // half-band engine has no such loss and keeps 256.
        const uint64_t grid = r.halfband ? 256 : 256 - 41 + 1;
        const uint64_t down = r.halfband ? 2 : 1;
        EXPECT_EQ(e->grid_block, grid);
        // Split mono handles two grid blocks in one step, so one channel at down 1 delivers 2 *
        // 216 = 432 frames. A half-band unit delivers 256 / 2 = 128.
        EXPECT_EQ(e->out_len, (r.split ? 2 : 1) * grid / down) << describe(c);
        // The skip is counted in output frames, not grid points: the L - 1 = 40 points come to 40
        // frames at down 1 and to 20 in half-band mode.
        EXPECT_EQ(e->skip, 40u / down);
        // With an odd channel count the last FFT unit serves fewer channels than unit_channels
        // says. Adding up the units' own counts shows that no channel is left out or served twice:
        // 3 channels must come to 2 + 1.
        uint64_t served = 0;
        for (uint16_t i = 0; i < e->unit_count; ++i) {
            EXPECT_EQ(e->units[i].split_mono, r.split ? 1u : 0u);
            // Only FFT units after the first are expected to share plans. The first has nothing to
            // borrow from, and half-band units have no transform.
            EXPECT_EQ(e->units[i].shares_plans, i > 0 && !r.halfband ? 1u : 0u);
            served += e->units[i].channels;
        }
        EXPECT_EQ(served, r.channels);
        fftconv_free(e);
    }
}

// ---- Output against the direct formula ------------------------------------------------------

TEST(Fftconv, MatchesTheDirectFormulaOnTheExtendedSignal) {
    // The loops give 36 FFT geometries and 6 half-band ones, with 1, 2 and 3 channels so that
    // split mono, a full pair and a pair plus a single unit all occur. Two larger block sizes
    // follow.
    std::vector<config> configs;
    for (bool high : {false, true})
        for (uint64_t up : {1, 2})
            for (uint64_t down : {1, 2, 4})
                for (uint16_t channels : {1, 2, 3}) configs.push_back({channels, 41, 256, up, down, false, high});
    for (bool high : {false, true})
        for (uint16_t channels : {1, 2, 3}) configs.push_back({channels, 41, 0, 1, 2, true, high});
    configs.push_back({2, 541, 4096, 2, 1, false, false});
    configs.push_back({1, 1001, 8192, 2, 4, false, true});

    double worst[2] = {0, 0};
    for (const config &c : configs) {
        const auto h = c.halfband ? halfband_taps(c.L, 7) : random_taps(c.L, 7);
        // The large geometries get three blocks and a bit, 3 * 4096 + 123 = 12411 frames for B =
        // 4096, so that the stream ends in a partly filled block. The small ones pass through many
        // blocks in 2500 frames.
        const uint64_t frames = c.B > 1000 ? 3 * c.B + 123 : 2500;
        const auto input = random_frames(c.channels, frames, 17);
        const planar y = run_config(c, h, input, {{2048}, {}, false});
        ASSERT_EQ(y.size(), c.channels) << describe(c);
        for (uint64_t ch = 0; ch < c.channels; ++ch) {
            // Half-band configurations carry up 1 and down 2 already, but the choice is spelled
            // out so that the reference follows the mode and not the fields.
            const auto ref = engine_reference(h, channel_of(input, c.channels, ch), c.halfband ? 1 : c.up,
                                              c.halfband ? 2 : c.down);
            // The lengths must agree before the values are compared, since the error measure and
            // the failure report index both rows together.
            ASSERT_EQ(y[ch].size(), ref.size()) << describe(c);
            const double err = max_error_over_rms(y[ch], ref);
            // The bool picks the slot: 0 collects the float engines, 1 the double ones. The two
            // are kept apart because their limits differ widely.
            worst[c.high] = std::max(worst[c.high], err);
            // Double engines are held to a stricter rule, sample by sample: the float output may
            // differ from the reference only by float rounding. Float engines are judged by their
            // largest error against the RMS, with a limit that depends on the block size.
            if (c.high) {
                for (size_t i : vorl_test::outside_float_rounding(y[ch], ref))
                    ADD_FAILURE() << describe(c) << " channel " << ch << " output " << i << ": " << y[ch][i]
                                  << " vs " << ref[i];
            } else {
                // Half-band mode has no transform; the FFT bound of a 256-point block covers
                // its 11-term sums with a wide margin.
                EXPECT_LE(err, float_fft_tolerance(c.halfband ? 256 : c.B)) << describe(c) << " channel " << ch;
            }
        }
    }
    std::printf("largest error / RMS: float %.3g, double %.3g\n", worst[0], worst[1]);
}

// A unit-gain lowpass (Blackman-windowed sinc, scaled by up) passes a slow sine unchanged, so
// output frame m must show the input at position m * down / up: the start extension and the
// discarded delay cancel exactly.
TEST(Fftconv, OutputIsTimeAlignedWithTheInput) {
    for (uint64_t up : {1, 2})
        for (uint64_t down : {1, 2, 4}) {
            const uint64_t L = 201;
            // The larger of the two factors sets the cutoff, so both the images made by up 2 and
            // the bands that would fold at down 4 are removed. At down 4 it is 0.2 / 4 = 0.05,
            // still far above the sine's 0.003.
            const double cutoff = 0.2 / static_cast<double>(std::max(up, down)); // of the grid rate
            const std::vector<double> h = blackman_lowpass(L, cutoff, static_cast<double>(up));
            const double f = 0.003; // cycles per input frame
            const uint64_t frames = 6000;
            std::vector<float> input(frames);
            for (uint64_t i = 0; i < frames; ++i)
                input[i] = static_cast<float>(std::sin(2 * std::numbers::pi * f * static_cast<double>(i)));
            const config c{1, L, 2048, up, down, false, true};
            const planar y = run_config(c, h, input, {{1000}, {}, false});
            ASSERT_EQ(y[0].size(), ceil_div(frames * up, down));
            // Away from the ends, where the extensions are constant rather than the sine.
            double worst = 0;
            // The margin is the filter length in output frames: 201 * 2 / 1 = 402 at up 2 and down
            // 1, and 201 / 4 = 50 at up 1 and down 4. Adding it to m, rather than subtracting it
            // from the size, keeps the unsigned arithmetic from wrapping.
            for (uint64_t m = L * up / down; m + L * up / down < y[0].size(); ++m) {
                // Output positions may fall between input frames: at up 2 and down 1, frame 7
                // belongs to position 3.5. The sine is evaluated there directly, so a shift of
                // even half a frame would show up as an error.
                const double pos = static_cast<double>(m * down) / static_cast<double>(up);
                worst = std::max(worst, std::fabs(y[0][m] - std::sin(2 * std::numbers::pi * f * pos)));
            }
            EXPECT_LT(worst, 1e-3) << "up " << up << " down " << down;
        }
}

// ---- Lengths ----------------------------------------------------------------------------------

TEST(Fftconv, DeliversExactlyCeilOfNTimesUpOverDown) {
    std::vector<config> configs;
    for (uint64_t up : {1, 2})
        for (uint64_t down : {1, 2, 4}) configs.push_back({2, 41, 256, up, down, false, false});
    configs.push_back({1, 41, 256, 2, 4, false, true});
    configs.push_back({3, 41, 0, 1, 2, true, false});
    for (const config &c : configs) {
        const auto h = c.halfband ? halfband_taps(c.L, 3) : random_taps(c.L, 3);
        const uint64_t up = c.halfband ? 1 : c.up, down = c.halfband ? 2 : c.down;
        // The lengths sit on both sides of the places where the engine changes step: the 20-frame
        // reach of 41 taps, the 216-point grid block, and 108 frames, which fill that block at up
        // 2. Length 0 must give no output at all.
        for (uint64_t frames : {0, 1, 2, 3, 5, 19, 20, 21, 107, 108, 109, 215, 216, 217, 256, 257, 1000, 4097}) {
            const auto input = random_frames(c.channels, frames, 4);
            // A zero-frame run gets a piece size of 1 because the list must hold a usable size,
            // though the push loop is not entered. The cap of 333 makes longer outputs come out
            // over several calls.
            const planar y = run_config(c, h, input, {{frames > 0 ? frames : 1}, {333}, false});
            for (const auto &ch : y)
                EXPECT_EQ(ch.size(), ceil_div(frames * up, down)) << describe(c) << " N=" << frames;
        }
    }
    // One frame with up 2 and down 1 gives two.
    const auto h = random_taps(41, 3);
    fftconv *e = fftconv_create(1, h.data(), 41, 256, 2, 1, false, false);
    ASSERT_NE(e, nullptr);
    const float one = 0.5f;
    float out[8];
    // The count starts at a value the call cannot produce here, so the check for 0 shows that push
    // wrote it.
    uint64_t count = 9;
    ASSERT_EQ(fftconv_push(e, &one, 1, out, 8, &count), 0);
    EXPECT_EQ(count, 0u);
    // One frame is far too short to fill a block, so both outputs, 1 * 2 / 1 = 2, appear only when
    // finish extends the end of the signal.
    ASSERT_EQ(fftconv_finish(e, out, 8, &count), 0);
    EXPECT_EQ(count, 2u);
    fftconv_free(e);
}

TEST(Fftconv, FinishWithoutInputAndRepeatedFinish) {
    const auto h = random_taps(41, 3);
    fftconv *e = fftconv_create(2, h.data(), 41, 256, 1, 1, false, false);
    ASSERT_NE(e, nullptr);
    // Starts non-zero so that the expected 0 must come from the call itself.
    uint64_t count = 7;
    float out[64];
    ASSERT_EQ(fftconv_finish(e, out, 32, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(e->finished, 1u);
    // The buffers and sizes are valid, so the refusal can only come from the finished state. That
    // state is set even though no input ever arrived.
    ASSERT_EQ(fftconv_push(e, out, 1, out, 32, &count), -1) << "push after finish";
    ASSERT_EQ(fftconv_finish(e, out, 32, &count), 0);
    EXPECT_EQ(count, 0u);
    fftconv_free(e);

    // A second finish hands out the rest of the queue without feeding the tail again.
    e = fftconv_create(2, h.data(), 41, 256, 1, 1, false, false);
    ASSERT_NE(e, nullptr);
    const auto input = random_frames(2, 100, 1);
    // 100 frames are less than the 216 of one grid block, so the output has to wait for finish to
    // push the rest through.
    ASSERT_EQ(fftconv_push(e, input.data(), 100, nullptr, 0, &count), 0);
    // The first finish produces all 100 frames and hands out 30, leaving 70 queued. The calls
    // after it yield 30, 30, 10 and 0. If the tail were fed again, the total would pass 100.
    ASSERT_EQ(fftconv_finish(e, out, 30, &count), 0);
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(fftconv_pending(e), 70u);
    ASSERT_EQ(fftconv_finish(e, out, 30, &count), 0);
    EXPECT_EQ(count, 30u);
    ASSERT_EQ(fftconv_finish(e, out, 30, &count), 0);
    EXPECT_EQ(count, 30u);
    ASSERT_EQ(fftconv_finish(e, out, 30, &count), 0);
    EXPECT_EQ(count, 10u);
    ASSERT_EQ(fftconv_finish(e, out, 30, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(e->total_out, 100u);
    fftconv_free(e);
}

// ---- Independence from the split of the input ---------------------------------------------

TEST(Fftconv, OutputDoesNotDependOnHowInputIsSplitOrRead) {
    const std::vector<config> configs = {
        {1, 41, 256, 2, 1, false, false}, {2, 541, 4096, 2, 1, false, false}, {3, 41, 256, 1, 4, false, true},
        {2, 41, 0, 1, 2, true, false},    {1, 41, 0, 1, 2, true, true},
    };
    std::mt19937 rng(99);
    // The rooms open with two fixed extremes: 0, where nothing can go to the rows, and 2^20, where
    // every whole block fits. Random rooms then cover the cases between.
    std::vector<uint64_t> small_pieces, small_caps, rooms = {0, uint64_t{1} << 20};
    for (int i = 0; i < 64; ++i) {
        // Pieces are at least 1 frame so that each push makes progress. The caps below may be 0,
        // which leaves that call's output in the queue.
        small_pieces.push_back(1 + rng() % 700);
        small_caps.push_back(rng() % 500);
        rooms.push_back(rng() % 3000);
    }
    for (const config &c : configs) {
        const auto h = c.halfband ? halfband_taps(c.L, 5) : random_taps(c.L, 5);
        const auto input = random_frames(c.channels, 12000, 8);
        // A single push of all 12000 frames is the baseline. The other runs must match it bit for
        // bit, not just closely, so block boundaries and arithmetic may not depend on how the
        // calls are cut.
        const planar whole = run_config(c, h, input, {{}, {}, false});
        expect_identical(whole, run_config(c, h, input, {{2048}, {}, false}), describe(c) + " 2048-frame blocks");
        expect_identical(whole, run_config(c, h, input, {small_pieces, small_caps, false}),
                         describe(c) + " random blocks and caps");
        expect_identical(whole, run_config(c, h, input, {small_pieces, small_caps, true}),
                         describe(c) + " random blocks, read_into");
        expect_identical(whole, run_config(c, h, input, {small_pieces, small_caps, true, rooms}),
                         describe(c) + " random blocks, push_into rows of random room, read_into");
        // With a cap of 0, frames left in the queue stay there during the pushes. In the finishing
        // loop the cap becomes 1, so the tail is read one frame at a time.
        expect_identical(whole, run_config(c, h, input, {{2048}, {0}, true, {uint64_t{1} << 20}}),
                         describe(c) + " 2048-frame blocks, everything through push_into rows");
    }
}

// Reading less than each push queues: the pending frames drift towards the end of the rows
// and must move back to the row start instead of running past it or growing the queue.
TEST(Fftconv, QueueCompactsInPlaceBeforeGrowing) {
    const config c{3, 41, 256, 1, 1, false, false};
    const auto h = random_taps(41, 4);
    const auto input = random_frames(3, 2048 * 12, 6);
    const planar plain = run_config(c, h, input, {{2048}, {}, false});

    fftconv *e = create(c, h);
    ASSERT_NE(e, nullptr);
    uint64_t max_out = 0;
    ASSERT_EQ(fftconv_reserve(e, 2048, 0, &max_out), VORL_OK);
    // From here on the queue cannot grow. A push that needed more space than was reserved would
    // return -1 and stop the test, so going on depends on reusing the space at the front.
    fftconv_set_fixed(e, true);
    const uint64_t cap = e->queue_cap;
    planar out(3);
    // Taking at most 1900 frames for every 2048 pushed leaves up to 148 more in the queue each
    // round, so frames stay pending while the read position moves on.
    std::vector<float> dst(3 * 1900);
    bool compacted = false;
    for (uint64_t pos = 0; pos + 2048 <= 2048 * 12; pos += 2048) {
        uint64_t count = 0;
        const uint64_t read_before = e->queue_read;
        ASSERT_EQ(fftconv_push(e, input.data() + pos * 3, 2048, dst.data(), 1900, &count), 0) << pos;
        // Without a move, the read position would advance by exactly count, so a smaller value
        // means the frames were shifted back. Requiring pending frames excludes a queue that was
        // simply emptied, and a read position above 0 means there was something to gain by moving.
        compacted |= e->queue_read < read_before + count && e->queue_pending > 0 && read_before > 0;
        // The pending frames must lie wholly inside the rows, whether or not this call moved them.
        ASSERT_LE(e->queue_read + e->queue_pending, e->queue_cap);
        for (uint64_t ch = 0; ch < 3; ++ch) out[ch].insert(out[ch].end(), dst.begin() + ch * count, dst.begin() + ch * count + count);
        if (e->queue_pending + 2048 > e->queue_cap) break; // a further push would need growth
    }
    EXPECT_TRUE(compacted);
    EXPECT_EQ(e->queue_cap, cap);
    for (uint64_t ch = 0; ch < 3; ++ch) {
        // The engine is not finished and the loop may stop early, so its output is only the start
        // of the plain run. The length check keeps memcmp inside the plain rows.
        ASSERT_LE(out[ch].size(), plain[ch].size());
        EXPECT_EQ(std::memcmp(out[ch].data(), plain[ch].data(), out[ch].size() * sizeof(float)), 0);
    }
    fftconv_free(e);
}

// ---- Clones -----------------------------------------------------------------------------------

TEST(Fftconv, StreamsClonedFromAStrippedPrototypeMatchAFreshEngine) {
    const std::vector<config> configs = {
        {1, 41, 256, 2, 1, false, false}, {3, 41, 256, 2, 4, false, true}, {2, 541, 4096, 2, 1, false, false},
        {2, 41, 0, 1, 2, true, false},    {3, 41, 0, 1, 2, true, true},
    };
    for (const config &c : configs) {
        const auto h = c.halfband ? halfband_taps(c.L, 6) : random_taps(c.L, 6);
        const auto input = random_frames(c.channels, 9000, 2);
        const feeding how{{2048}, {}, false};
        const planar fresh = run_config(c, h, input, how);

        fftconv *prototype = create(c, h);
        ASSERT_NE(prototype, nullptr);
        fftconv_strip(prototype);
        EXPECT_EQ(prototype->gather_buf, nullptr);
        // The two modes keep their working memory in different fields, so the one this mode uses
        // has to be checked; the other could be null without any stripping.
        EXPECT_EQ(c.halfband ? prototype->units[0].hb_work : prototype->units[0].in_buf, nullptr);
        uint64_t count;
        EXPECT_EQ(fftconv_push(prototype, input.data(), 1, nullptr, 0, &count), -1) << "a stripped engine";

        // Two streams of one prototype, run in turns: they share only read-only data.
        fftconv *a = fftconv_clone(prototype);
        fftconv *b = fftconv_clone(prototype);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        planar out_a(c.channels), out_b(c.channels);
        std::vector<float> dst(c.channels * 8192);
        auto take = [&](fftconv *e, planar &out, uint64_t k) {
            for (uint64_t ch = 0; ch < c.channels; ++ch)
                out[ch].insert(out[ch].end(), dst.begin() + static_cast<std::ptrdiff_t>(ch * k),
                               dst.begin() + static_cast<std::ptrdiff_t>(ch * k + k));
            (void)e;
        };
        const uint64_t frames = input.size() / c.channels;
        for (uint64_t pos = 0; pos < frames; pos += 2048) {
            const uint64_t n = std::min<uint64_t>(2048, frames - pos);
            // The two clones are fed alternately with the same input. If they shared any working
            // state, the second push would feed on what the first left behind and the outputs
            // would differ from the fresh engine's.
            ASSERT_EQ(fftconv_push(a, input.data() + pos * c.channels, n, dst.data(), 8192, &count), 0);
            take(a, out_a, count);
            ASSERT_EQ(fftconv_push(b, input.data() + pos * c.channels, n, dst.data(), 8192, &count), 0);
            take(b, out_b, count);
        }
        // Finish is repeated until it delivers nothing, because one call hands out at most 8192
        // frames. The last round, with a count of 0, appends nothing.
        do {
            ASSERT_EQ(fftconv_finish(a, dst.data(), 8192, &count), 0);
            take(a, out_a, count);
        } while (count > 0);
        do {
            ASSERT_EQ(fftconv_finish(b, dst.data(), 8192, &count), 0);
            take(b, out_b, count);
        } while (count > 0);
        // Both clones go before the prototype whose read-only data they use, so nothing still
        // refers to that data when the prototype is released.
        fftconv_free(a);
        fftconv_free(b);
        fftconv_free(prototype);
        expect_identical(fresh, out_a, describe(c) + " first clone");
        expect_identical(fresh, out_b, describe(c) + " second clone");
    }
    // There is nothing to copy from a null pointer or from a zeroed engine that was never created;
    // both must give null rather than a broken clone.
    EXPECT_EQ(fftconv_clone(nullptr), nullptr);
    fftconv empty{};
    EXPECT_EQ(fftconv_clone(&empty), nullptr);
}

// ---- Refusals -------------------------------------------------------------------------------

TEST(Fftconv, CreateRefusesBadGeometry) {
    // 64 taps cover the ordinary filter lengths in the table. The huge half-band length has to be
    // refused before that many taps are read.
    const auto h = random_taps(64, 1);
    struct row {
        uint16_t channels;
        const double *taps;
        uint64_t L, B, up, down;
        bool halfband;
    };
    // The early rows break one rule at a time: channel counts of 0 and 9, no taps, L of 1 or even,
    // B below L, up other than 1 or 2, down other than 1, 2 or 4. For B = 260 both 260 - 41 + 1 =
    // 220 and L - 1 = 40 divide by 4, so the size itself is the reason.
    const row rows[] = {
        {0, h.data(), 41, 256, 1, 1, false},  {9, h.data(), 41, 256, 1, 1, false},
        {1, nullptr, 41, 256, 1, 1, false},   {1, h.data(), 1, 256, 1, 1, false},
        {1, h.data(), 40, 256, 1, 1, false},  {1, h.data(), 41, 40, 1, 1, false},
        {1, h.data(), 41, 256, 3, 1, false},  {1, h.data(), 41, 256, 0, 1, false},
        {1, h.data(), 41, 256, 1, 3, false},  {1, h.data(), 41, 256, 1, 8, false},
        {1, h.data(), 41, 257, 2, 1, false},  // 217 grid points: not a multiple of 2
        {1, h.data(), 43, 258, 1, 4, false},  // L - 1 = 42: not a multiple of 4
        {1, h.data(), 41, 260, 1, 4, false},  // no power of two
        {1, h.data(), 43, 0, 1, 1, true},     // half-band needs L = 4q + 1
        {1, h.data(), 3, 0, 1, 1, true},
        {1, h.data(), UINT64_MAX - 200, 0, 1, 1, true},
    };
    for (const row &r : rows)
        for (bool high : {false, true})
            EXPECT_EQ(fftconv_create(r.channels, r.taps, r.L, r.B, r.up, r.down, r.halfband, high), nullptr)
                << "channels " << r.channels << " L " << r.L << " B " << r.B << " up " << r.up << " down " << r.down
                << (r.halfband ? " half-band" : "") << (high ? " double" : " float");

    // The filter's centre must fall on an input sample when up is 2: L = 43 gives half = 21.
    fftconv *e = fftconv_create(1, h.data(), 43, 256, 2, 1, false, false);
    // Creation succeeds, as 256 - 43 + 1 = 214 is a multiple of 2. The refusal comes from reserve
    // and from the first push, since 21 grid points at up 2 would be 10.5 input frames.
    ASSERT_NE(e, nullptr);
    uint64_t max_out = 0, count = 0;
    EXPECT_EQ(fftconv_reserve(e, 2048, 0, &max_out), VORL_ERR_INVALID);
    const float frame = 0.0f;
    EXPECT_EQ(fftconv_push(e, &frame, 1, nullptr, 0, &count), -1);
    fftconv_free(e);
    // Null is accepted by these three calls. They return nothing, so getting past them is the
    // whole check.
    fftconv_free(nullptr);
    fftconv_strip(nullptr);
    fftconv_set_fixed(nullptr, true);
}

TEST(Fftconv, ReadsNothingPastTheCallersLastFrame) {
    // The caller's frames end where an inaccessible page begins: a unit that reads even one
    // value past its last sample faults.
    const config configs[] = {
        {2, 41, 0, 1, 2, true, false},    // two half-band units, the second one reads channel 1
        {2, 41, 256, 2, 1, false, false}, // one stereo unit
        {1, 41, 256, 1, 2, false, false}, // split mono
        {3, 41, 256, 1, 1, false, false}, // the second unit reads channel 2 of 3
    };
    // Lengths from 1 to 300 let the input stop at many points of a block, before and after the 216
    // frames that 41 taps leave of 256. A read too far in the loop that handles leftover samples
    // may show at only a few of these lengths.
    for (const config &c : configs)
        for (uint64_t frames = 1; frames <= 300; ++frames) {
            SCOPED_TRACE(describe(c) + " frames " + std::to_string(frames));
            const auto h = c.halfband ? halfband_taps(c.L, 4) : random_taps(c.L, 4);
            const auto input = random_frames(c.channels, frames, 5);
            const size_t bytes = input.size() * sizeof(float);
            const vorl_test::guarded_block block(bytes);
            ASSERT_NE(block.data(), nullptr);
            float *at_end = static_cast<float *>(block.data());
            // The copy fills the block to its last byte, so the sample after the caller's last one
            // lies on the inaccessible page.
            std::memcpy(at_end, input.data(), bytes);
            // The same output as from frames with room behind them.
            fftconv *e = create(c, h), *reference = create(c, h);
            ASSERT_NE(e, nullptr);
            ASSERT_NE(reference, nullptr);
            std::vector<float> dst(c.channels * 8192), expected(c.channels * 8192);
            uint64_t count = 0, expected_count = 0;
            EXPECT_EQ(fftconv_push(reference, input.data(), frames, expected.data(), 8192, &expected_count), 0);
            EXPECT_EQ(fftconv_push(e, at_end, frames, dst.data(), 8192, &count), 0);
            // Equal counts are needed for the comparison below: the channels are packed by count,
            // so a different count would also move where they start.
            EXPECT_EQ(count, expected_count);
            EXPECT_EQ(std::memcmp(dst.data(), expected.data(), c.channels * count * sizeof(float)), 0);
            fftconv_free(e);
            fftconv_free(reference);
        }
}

TEST(Fftconv, NonFiniteSampleFailsTheEngineForGood) {
    // The samples are checked as the units take them in, so a bad sample deep in a large call
    // is found after part of the call has been fed: the engine must then refuse everything,
    // and nothing it queued before may come out as good output.
    const config configs[] = {
        {3, 41, 256, 2, 1, false, false}, // two units, the second one sees channel 2
        {1, 41, 256, 1, 2, false, false}, // split mono
        {2, 41, 0, 1, 2, true, false},    // two half-band units
        {1, 41, 0, 1, 2, true, true},     // half-band in double precision
    };
    // All of these have an exponent field of all ones and differ in sign and mantissa. A check
    // that looked for just one sign, or for just one kind of NaN, would let some of them through.
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::bit_cast<float>(uint32_t{0x7f800001}), // signalling NaN
                              std::bit_cast<float>(uint32_t{0xffffffff})};
    // The sizes leave room for a clean push after the bad one: 1000 good frames, 4000 with the bad
    // sample and another 1000 add up to exactly 6000.
    constexpr uint64_t kFrames = 6000, kBadFrames = 4000;
    // A good call of `before` frames, then one of kBadFrames with the bad sample at `frame`.
    struct placement {
        uint64_t before, frame;
        bool into; // the bad call through fftconv_push_into
    };
    // The bad sample sits first, second, deep inside and last in its call, once on a new engine
    // and once after 1000 good frames. Each of these positions is tried through both push and
    // push_into.
    const placement placements[] = {{0, 0, false},   {0, 1, true},     {0, 1777, false},   {0, 3999, true},
                                    {1000, 0, true}, {1000, 1, false}, {1000, 1777, true}, {1000, 3999, false}};
    for (const config &c : configs) {
        const auto h = c.halfband ? halfband_taps(c.L, 2) : random_taps(c.L, 2);
        const auto input = random_frames(c.channels, kFrames, 3);
        const planar clean = run_config(c, h, input, {{1000}, {}, false});
        const uint64_t channels = c.channels;
        for (size_t s = 0; s < std::size(specials); ++s)
            for (const auto &[before, frame, into] : placements) {
                SCOPED_TRACE(describe(c) + " special " + std::to_string(s) + " frame " + std::to_string(frame) +
                             " after " + std::to_string(before) + (into ? " push_into" : " push"));
                fftconv *e = create(c, h);
                ASSERT_NE(e, nullptr);
                std::vector<float> bad = input;
                // The channel changes with the frame and the special value, so that units beyond
                // the first meet bad samples too. With 3 channels, frame 1 and s = 1 it is (1 + 1)
                // % 3 = 2; after 1000 good frames that is index 1001 * 3 + 2 = 3005.
                bad[(before + frame) * channels + (frame + s) % channels] = specials[s];
                std::vector<float> dst(channels * 8192);
                uint64_t count = 0;
                // Without a good call before it, count stays 0 and the comparison below covers no
                // bytes.
                if (before > 0) {
                    ASSERT_EQ(fftconv_push(e, bad.data(), before, dst.data(), 8192, &count), 0);
                }
                // What came out before the bad call is the clean output's start.
                for (uint64_t ch = 0; ch < channels; ++ch)
                    EXPECT_EQ(std::memcmp(dst.data() + ch * count, clean[ch].data(), count * sizeof(float)), 0);

                std::vector<std::vector<float>> rows(channels, std::vector<float>(8192));
                std::vector<float *> ptrs;
                for (auto &r : rows) ptrs.push_back(r.data());
                const float *at = bad.data() + before * channels;
                if (into) {
                    uint64_t written = 99;
                    EXPECT_EQ(fftconv_push_into(e, at, kBadFrames, ptrs.data(), 8192, &written), -1);
                } else {
                    // A refused push must still store 0, or a caller that ignored the return value
                    // would take 99 stale frames as output.
                    count = 99;
                    EXPECT_EQ(fftconv_push(e, at, kBadFrames, dst.data(), 8192, &count), -1);
                    EXPECT_EQ(count, 0u);
                }
                EXPECT_EQ(e->failed, 1u);
                EXPECT_EQ(fftconv_pending(e), 0u) << "queued output of a partly fed call";
                EXPECT_EQ(fftconv_read_into(e, ptrs.data(), 8192), 0u);

                // Clean input, the end of input and reservations are refused from now on.
                const float *rest = input.data() + (before + kBadFrames) * channels;
                // The input from here on is the clean copy, so the refusals come from the failed
                // state and not from another bad sample.
                count = 99;
                EXPECT_EQ(fftconv_push(e, rest, 1000, dst.data(), 8192, &count), -1);
                EXPECT_EQ(count, 0u);
                uint64_t written = 99;
                EXPECT_EQ(fftconv_push_into(e, rest, 1000, ptrs.data(), 8192, &written), -1);
                EXPECT_EQ(written, 0u);
                // Finish is called twice because the first refusal must not leave the engine
                // looking finished, which would let the second call report a normal end with no
                // frames.
                for (int call = 0; call < 2; ++call) {
                    count = 99;
                    EXPECT_EQ(fftconv_finish(e, dst.data(), 8192, &count), -1);
                    EXPECT_EQ(count, 0u);
                }
                EXPECT_EQ(fftconv_pending(e), 0u);
                uint64_t max_out = 0;
                EXPECT_EQ(fftconv_reserve(e, 2048, 0, &max_out), VORL_ERR_INVALID);

                // A reset gives back a working engine.
                fftconv_reset(e);
                // Running the whole stream again and comparing bits shows that the reset clears
                // the failure and also the filter history, the queue and the position in the
                // stream; a trace of the bad call in any of them would change the output.
                expect_identical(clean, run_engine(e, input, {{1000}, {}, false}), "after a reset");
                fftconv_free(e);
            }
    }
    // Extreme finite values pass.
    const auto h = random_taps(41, 2);
    fftconv *e = fftconv_create(3, h.data(), 41, 256, 2, 1, false, false);
    ASSERT_NE(e, nullptr);
    // The largest float and the smallest denormal lie at the two ends of the finite range. One
    // frame does not fill a block, so the check is whether the samples are accepted, not what they
    // produce.
    const float big[3] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::denorm_min(), 0.0f};
    uint64_t count = 0;
    EXPECT_EQ(fftconv_push(e, big, 1, nullptr, 0, &count), 0);
    fftconv_free(e);
}

TEST(Fftconv, RefusesBadArguments) {
    const auto h = random_taps(41, 2);
    fftconv *e = fftconv_create(2, h.data(), 41, 256, 1, 1, false, false);
    ASSERT_NE(e, nullptr);
    float buf[16] = {};
    uint64_t count = 0;
    EXPECT_EQ(fftconv_push(nullptr, buf, 1, buf, 1, &count), -1);
    EXPECT_EQ(fftconv_push(e, buf, 1, buf, 1, nullptr), -1);
    EXPECT_EQ(fftconv_push(e, nullptr, 1, buf, 1, &count), -1);
    EXPECT_EQ(fftconv_push(e, buf, 1, nullptr, 1, &count), -1);
    // Zero frames need no input pointer, and a cap of 0 needs no destination. Such a call succeeds
    // but must leave the engine as it was, so the start extension still waits for the first real
    // frame.
    EXPECT_EQ(fftconv_push(e, nullptr, 0, nullptr, 0, &count), 0);
    EXPECT_EQ(e->primed, 0u) << "no input, no start extension";
    EXPECT_EQ(fftconv_finish(nullptr, buf, 1, &count), -1);
    EXPECT_EQ(fftconv_finish(e, buf, 1, nullptr), -1);
    EXPECT_EQ(fftconv_finish(e, nullptr, 1, &count), -1);
    EXPECT_EQ(fftconv_read_into(e, nullptr, 4), 0u);
    EXPECT_EQ(fftconv_pending(nullptr), 0u);
    uint64_t max_out = 0;
    EXPECT_EQ(fftconv_reserve(nullptr, 2048, 0, &max_out), VORL_ERR_INVALID);
    EXPECT_EQ(fftconv_reserve(e, 2048, 0, nullptr), VORL_ERR_INVALID);
    // Sizes this close to the top of the 64-bit range wrap when anything is added: UINT64_MAX - 10
    // plus 2048 becomes 2037. A reservation worked out from the wrapped value would be far too
    // small, so both arguments must be refused.
    EXPECT_EQ(fftconv_reserve(e, UINT64_MAX - 10, 0, &max_out), VORL_ERR_INVALID);
    EXPECT_EQ(fftconv_reserve(e, 2048, UINT64_MAX - 10, &max_out), VORL_ERR_INVALID);
    // Eight stereo frames use all 16 values of buf. Once input has been taken in, it is too late
    // to reserve, even though nothing has come out yet.
    ASSERT_EQ(fftconv_push(e, buf, 8, nullptr, 0, &count), 0);
    EXPECT_EQ(fftconv_reserve(e, 2048, 0, &max_out), VORL_ERR_INVALID) << "reserve after input";
    fftconv_free(e);
}

// ---- Fixed capacity ---------------------------------------------------------------------------

TEST(Fftconv, FixedModeAllocatesNothingAfterReserveAndRefusesGrowth) {
    for (const config &c : {config{2, 541, 4096, 2, 1, false, false}, config{1, 41, 256, 1, 4, false, true},
                            config{3, 41, 0, 1, 2, true, false}}) {
        const auto h = c.halfband ? halfband_taps(c.L, 1) : random_taps(c.L, 1);
        const auto input = random_frames(c.channels, 20000, 5);
        const planar plain = run_config(c, h, input, {{2048}, {}, false});

        fftconv *e = create(c, h);
        ASSERT_NE(e, nullptr);
        uint64_t max_out = 0;
        ASSERT_EQ(fftconv_reserve(e, 2048, 3, &max_out), VORL_OK);
        const uint64_t up = c.halfband ? 1 : c.up, down = c.halfband ? 2 : c.down;
        // Frames held back by earlier pushes can come out together with a new one, so the bound
        // counts one unit's in_len on top of the 2048. The final 3 is the extra room requested
        // from reserve; it must be passed through unchanged.
        EXPECT_EQ(max_out, ceil_div((2048 + e->units[0].in_len) * up, down) + 2 + 3) << describe(c);
        fftconv_set_fixed(e, true);
        std::vector<float> dst(c.channels * max_out);
        std::vector<float *> rows(c.channels);
        planar out(c.channels);
        // The reading comes after reserve and after the buffers are set up. The output vectors
        // keep growing while the engine runs, so the counter must cover the engine's allocations
        // and not those of the test's own containers.
        const uint64_t before = allocation_count();
        uint64_t count = 0;
        // Half the blocks read through push, half through read_into.
        for (uint64_t pos = 0, i = 0; pos < 20000; pos += 2048, ++i) {
            const uint64_t n = std::min<uint64_t>(2048, 20000 - pos);
            if (i % 2 == 0) {
                ASSERT_EQ(fftconv_push(e, input.data() + pos * c.channels, n, dst.data(), max_out, &count), 0);
                for (uint64_t ch = 0; ch < c.channels; ++ch)
                    out[ch].insert(out[ch].end(), dst.begin() + ch * count, dst.begin() + ch * count + count);
            } else {
                ASSERT_EQ(fftconv_push(e, input.data() + pos * c.channels, n, nullptr, 0, &count), 0);
                // Here the rows start max_out apart, while push packs them by the count delivered.
                // Mixing up the two layouts would garble every channel after the first.
                for (uint64_t ch = 0; ch < c.channels; ++ch) rows[ch] = dst.data() + ch * max_out;
                count = fftconv_read_into(e, rows.data(), max_out);
                for (uint64_t ch = 0; ch < c.channels; ++ch)
                    out[ch].insert(out[ch].end(), rows[ch], rows[ch] + count);
            }
            // A destination of max_out frames must be enough to empty the queue after any push of
            // the reserved size; otherwise the leftovers would build up until a fixed engine
            // refused input.
            EXPECT_EQ(fftconv_pending(e), 0u);
        }
        do {
            ASSERT_EQ(fftconv_finish(e, dst.data(), max_out, &count), 0);
            for (uint64_t ch = 0; ch < c.channels; ++ch)
                out[ch].insert(out[ch].end(), dst.begin() + ch * count, dst.begin() + ch * count + count);
        } while (count > 0);
        EXPECT_EQ(allocation_count(), before) << describe(c) << ": no allocation while running";
        fftconv_free(e);
        expect_identical(plain, out, describe(c) + " fixed");

        // Without reading, the queue would have to grow: refused.
        e = create(c, h);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(fftconv_reserve(e, 2048, 0, &max_out), VORL_OK);
        fftconv_set_fixed(e, true);
        int rc = 0;
        // Nothing is read, so the output adds up in the queue until a push no longer fits. The
        // loop stops at that first refusal; reaching the end of the 20000 frames with rc still 0
        // fails the test.
        for (uint64_t pos = 0; pos < 20000 && rc == 0; pos += 2048)
            rc = fftconv_push(e, input.data() + pos * c.channels, std::min<uint64_t>(2048, 20000 - pos), nullptr, 0,
                              &count);
        EXPECT_EQ(rc, -1) << describe(c);
        fftconv_free(e);
    }
}

TEST(Fftconv, FixedModeWithoutReserveRefusesTheExtensions) {
    const auto h = random_taps(41, 1);
    const auto input = random_frames(2, 300, 5);
    uint64_t count = 0;
    // The start extension needs a scratch block that was never reserved.
    fftconv *e = fftconv_create(2, h.data(), 41, 256, 1, 1, false, false);
    ASSERT_NE(e, nullptr);
    fftconv_set_fixed(e, true);
    // Even 100 frames, fewer than one block, are refused: the first push has to feed the start
    // extension before the caller's samples.
    EXPECT_EQ(fftconv_push(e, input.data(), 100, nullptr, 0, &count), -1);
    fftconv_free(e);

    // The end extension likewise; the failed flush is not forgotten by later calls.
    e = fftconv_create(2, h.data(), 41, 256, 1, 1, false, false);
    ASSERT_NE(e, nullptr);
    // This push runs before the mode is fixed, so the start extension can still allocate. The 150
    // frames and the 20 of the extension stay below the 216 of a block, so the output still
    // depends on the flush in finish.
    ASSERT_EQ(fftconv_push(e, input.data(), 150, nullptr, 0, &count), 0);
    fftconv_set_fixed(e, true);
    std::vector<float> dst(2 * 1000);
    EXPECT_EQ(fftconv_finish(e, dst.data(), 1000, &count), -1);
    // If the second call returned 0 with no frames, the caller would take the stream for complete
    // although its tail was lost. The error therefore has to stay, and the push below must be
    // refused as well.
    EXPECT_EQ(fftconv_finish(e, dst.data(), 1000, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fftconv_push(e, input.data(), 1, nullptr, 0, &count), -1);
    fftconv_free(e);
}

// ---- Allocation failures ------------------------------------------------------------------

template <typename Build> void fail_each_allocation(const std::string &what, Build build) {
    SCOPED_TRACE(what);
    // The builder runs under failing allocations and reports whether an engine came back. It frees
    // the result first, and null is accepted there, so failed and successful builds leave by the
    // same path.
    const int64_t failing_points = walk_allocation_failures(200, [&] {
        fftconv *e = build();
        fftconv_free(e);
        return e != nullptr;
    });
    // At least one attempt must have failed, or the walk would pass without having tested
    // anything.
    EXPECT_GT(failing_points, 0);
}

TEST(Fftconv, AllocationFailureAtEveryStepLeavesNothingBehind) {
    // The 5-channel engine needs units of 2, 2 and 1, so a failure can strike when earlier units
    // are already built and later ones are not. The half-band entries take the other construction
    // path.
    const std::vector<config> configs = {
        {1, 41, 256, 2, 1, false, false}, {2, 541, 4096, 2, 1, false, false}, {3, 41, 256, 2, 4, false, true},
        {5, 1001, 8192, 1, 2, false, true}, {3, 41, 0, 1, 2, true, false},   {2, 41, 0, 1, 2, true, true},
    };
    for (const config &c : configs) {
        const auto h = c.halfband ? halfband_taps(c.L, 1) : random_taps(c.L, 1);
        fail_each_allocation(describe(c) + " create", [&] { return create(c, h); });
        fftconv *prototype = create(c, h);
        ASSERT_NE(prototype, nullptr);
        fftconv_strip(prototype);
        // Cloning is walked separately because it allocates the working memory that strip removed,
        // while the prototype stays intact and serves again for the next attempt.
        fail_each_allocation(describe(c) + " clone", [&] { return fftconv_clone(prototype); });

        // A reservation that cannot allocate reports it and leaves a usable engine.
        fftconv *e = fftconv_clone(prototype);
        ASSERT_NE(e, nullptr);
        uint64_t max_out = 0;
        // Reserve has to allocate at least twice for both rounds to fail: k = 0 stops it at the
        // first allocation and k = 1 at the second, when part of the work is already done. The
        // failure mode ends with the loop body.
        for (int64_t k = 0; k < 2; ++k) {
            failing_allocations failing(k);
            EXPECT_EQ(fftconv_reserve(e, 2048, 0, &max_out), VORL_ERR_NOMEM) << describe(c) << " after " << k;
        }
        // The same engine is used after both failures, so a half-made reservation must not block a
        // later one or count as already complete.
        EXPECT_EQ(fftconv_reserve(e, 2048, 0, &max_out), VORL_OK);
        fftconv_free(e);
        fftconv_free(prototype);
    }
}

} // namespace
