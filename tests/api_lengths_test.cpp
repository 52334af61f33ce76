// Lengths and timing of a stream through the public interface: the expected total length,
// the look-ahead (how far the handed-out output trails the input) and the output bound (how
// much room one call needs), checked against real streams of every tree shape and preset.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/stream_runner.h"
#include "support/tree_shapes.h"
#include "vorl/vorl.h"

namespace {

__extension__ typedef unsigned __int128 wide;

struct stream_deleter {
    void operator()(vorl_stream *s) const { vorl_stream_destroy(&s); }
};
using stream_ptr = std::unique_ptr<vorl_stream, stream_deleter>;

stream_ptr create(const vorl_config &config) {
    vorl_stream *stream = nullptr;
    EXPECT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    return stream_ptr(stream);
}

// ceil(frames * out / in) in 128-bit arithmetic.
wide wide_expected(uint64_t frames, uint32_t in, uint32_t out) { return (wide(frames) * out + in - 1) / in; }

void check_expected(uint32_t in, uint32_t out, uint64_t frames) {
    const wide want = wide_expected(frames, in, out);
    uint64_t got = 12345;
    const vorl_status status = vorl_expected_frames(in, out, frames, &got);
    if (want > std::numeric_limits<uint64_t>::max()) {
        EXPECT_EQ(status, VORL_ERR_INVALID) << in << "->" << out << " " << frames;
        EXPECT_EQ(got, 0u);
    } else {
        ASSERT_EQ(status, VORL_OK) << in << "->" << out << " " << frames;
        EXPECT_EQ(got, uint64_t(want)) << in << "->" << out << " " << frames;
    }
}

} // namespace

// ---- expected length ----------------------------------------------------------------------

TEST(ApiExpectedFrames, ExactAtTheEdgesOf64Bits) {
    const uint32_t rates[] = {1, 2, 3, 7350, 44100, 48000, 192000, 384000, 2147483648u, 4294967295u};
    const uint64_t counts[] = {0,
                               1,
                               2,
                               4294967295u,
                               4294967296u,
                               (uint64_t{1} << 53) + 1,
                               uint64_t{1} << 63,
                               std::numeric_limits<uint64_t>::max() / 48000 * 44100,
                               std::numeric_limits<uint64_t>::max() - 1,
                               std::numeric_limits<uint64_t>::max()};
    for (uint32_t in : rates)
        for (uint32_t out : rates)
            for (uint64_t frames : counts) check_expected(in, out, frames);
}

TEST(ApiExpectedFrames, ExactOnRandomInputs) {
    std::mt19937_64 random(20261216);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t in = uint32_t(random()) >> (random() % 32);
        const uint32_t out = uint32_t(random()) >> (random() % 32);
        const uint64_t frames = random() >> (random() % 64);
        if (in == 0 || out == 0) continue;
        check_expected(in, out, frames);
    }
}

TEST(ApiExpectedFrames, LargestRepresentableResultAndRefusals) {
    uint64_t got = 7;
    // 2^64 - 1 itself is representable; one more frame's worth is not.
    ASSERT_EQ(vorl_expected_frames(2, 2, std::numeric_limits<uint64_t>::max(), &got), VORL_OK);
    EXPECT_EQ(got, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(vorl_expected_frames(2, 3, std::numeric_limits<uint64_t>::max(), &got), VORL_ERR_INVALID);
    EXPECT_EQ(got, 0u);
    got = 7;
    EXPECT_EQ(vorl_expected_frames(0, 48000, 10, &got), VORL_ERR_INVALID);
    EXPECT_EQ(got, 0u);
    got = 7;
    EXPECT_EQ(vorl_expected_frames(44100, 0, 10, &got), VORL_ERR_INVALID);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vorl_expected_frames(44100, 48000, 10, nullptr), VORL_ERR_INVALID);
}

TEST(ApiExpectedFrames, IsTheLengthOfADrainedStream) {
    for (const tree_shape &shape : tree_shapes()) {
        const uint64_t frames = shape.in_rate / 7 + 3;
        stream_ptr stream = create(shape_config(shape, 0));
        ASSERT_TRUE(stream);
        const stream_run run = run_stream(stream.get(), noise_signal(frames * shape.channels, 3), shape.channels);
        ASSERT_EQ(run.status, VORL_OK) << describe(shape);
        uint64_t expected = 0;
        ASSERT_EQ(vorl_expected_frames(shape.in_rate, shape.out_rate, frames, &expected), VORL_OK);
        EXPECT_EQ(run.out.size(), expected * shape.channels) << describe(shape);
    }
}

// ---- look-ahead -----------------------------------------------------------------------------

class Lookahead : public ::testing::TestWithParam<tree_shape> {};

// After N input frames, with everything collected, at least ceil(max(0, N - lookahead) * out /
// in) frames are out. Input goes in one frame at a time, so every N is seen, well past the
// look-ahead and past every filter block. The smallest look-ahead that the observed counts
// satisfy is measured too: the reported one may exceed it only by rounding and by how the
// stages' worst cases combine in a cascade.
TEST_P(Lookahead, OutputTrailsInputByAtMostTheLookahead) {
    const tree_shape &shape = GetParam();
    stream_ptr stream = create(shape_config(shape, 0));
    ASSERT_TRUE(stream);
    uint64_t lookahead = 0;
    ASSERT_EQ(vorl_stream_latency(stream.get(), &lookahead), VORL_OK);

    const uint64_t frames = 2 * lookahead + 40000;
    const std::vector<float> in = noise_signal(frames * shape.channels, 11);
    std::vector<float> out(16384 * shape.channels);
    uint64_t handed_out = 0;
    int64_t smallest = 0; // the least look-ahead consistent with every count so far
    for (uint64_t n = 1; n <= frames; ++n) {
        size_t got = 0;
        ASSERT_EQ(vorl_stream_process(stream.get(), &in[(n - 1) * shape.channels], 1, out.data(), 16384, &got),
                  VORL_OK);
        handed_out += got;
        do {
            ASSERT_EQ(vorl_stream_process(stream.get(), nullptr, 0, out.data(), 16384, &got), VORL_OK);
            handed_out += got;
        } while (got > 0);
        const uint64_t behind = n > lookahead ? n - lookahead : 0;
        const wide least = wide_expected(behind, shape.in_rate, shape.out_rate);
        ASSERT_GE(wide(handed_out), least) << describe(shape) << ": after " << n << " frames";
        // Needed: n - d <= handed_out * in / out, i.e. d >= n - floor(handed_out * in / out).
        const int64_t need = int64_t(n) - int64_t(wide(handed_out) * shape.in_rate / shape.out_rate);
        smallest = std::max(smallest, need);
    }
    EXPECT_LE(uint64_t(smallest), lookahead) << describe(shape);
    EXPECT_LE(lookahead - uint64_t(smallest), 2 + lookahead / 100)
        << describe(shape) << ": reported " << lookahead << ", observed at most " << smallest;
}

INSTANTIATE_TEST_SUITE_P(EveryShapeAndPreset, Lookahead, ::testing::ValuesIn(tree_shapes_all_presets()));

TEST(ApiLookahead, DependsOnTheConfigurationOnlyAndRefusesNullArguments) {
    const vorl_config config = make_config(44100, 48000, 2, VORL_QUALITY_GOOD);
    stream_ptr fresh = create(config);
    stream_ptr used = create(config);
    ASSERT_TRUE(fresh && used);
    const stream_run run = run_stream(used.get(), noise_signal(5000 * 2, 1), 2);
    ASSERT_EQ(run.status, VORL_OK);
    uint64_t a = 0, b = 0;
    ASSERT_EQ(vorl_stream_latency(fresh.get(), &a), VORL_OK);
    ASSERT_EQ(vorl_stream_latency(used.get(), &b), VORL_OK);
    EXPECT_EQ(a, b);
    EXPECT_GT(a, 0u);

    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    vorl_stream *opened = nullptr;
    ASSERT_EQ(vorl_stream_open(plan, &opened), VORL_OK);
    uint64_t c = 0;
    EXPECT_EQ(vorl_stream_latency(opened, &c), VORL_OK);
    EXPECT_EQ(c, a);
    vorl_stream_destroy(&opened);
    vorl_plan_release(&plan);

    uint64_t d = 99;
    EXPECT_EQ(vorl_stream_latency(nullptr, &d), VORL_ERR_INVALID);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(vorl_stream_latency(fresh.get(), nullptr), VORL_ERR_INVALID);
}

// ---- output bound ---------------------------------------------------------------------------

struct bound_case {
    tree_shape shape;
    uint32_t max_block;
};

std::vector<bound_case> bound_cases() {
    std::vector<bound_case> cases;
    for (const tree_shape &shape : tree_shapes_all_presets()) {
        cases.push_back({shape, 0});
        cases.push_back({shape, 2048});
    }
    return cases;
}

void PrintTo(const bound_case &c, std::ostream *os) { *os << describe(c.shape) << ", max_block " << c.max_block; }

class OutputBound : public ::testing::TestWithParam<bound_case> {};

// Every process call gets exactly the bound as its capacity: it never gives more, and a
// following call without input finds nothing left. The bound never exceeds the call's
// output by more than a frame or two of rounding in the polyphase stages (a mirrored
// coefficient row reads one sample further than the bound assumes, and a cascade passes
// that on scaled by the later stage's ratio). The drain then fits one finish call.
TEST_P(OutputBound, OneCallWithTheBoundLeavesNothingBehind) {
    const tree_shape &shape = GetParam().shape;
    const uint32_t max_block = GetParam().max_block;
    stream_ptr stream = create(shape_config(shape, max_block));
    ASSERT_TRUE(stream);
    const unsigned channels = shape.channels;
    const uint64_t slack_allowed = 2 + (shape.out_rate + shape.in_rate - 1) / shape.in_rate;

    std::mt19937 random(shape.in_rate + shape.quality + max_block);
    const uint32_t largest = max_block ? max_block : 30000;
    const uint64_t total = uint64_t(shape.in_rate) * 3 / 4;
    const std::vector<float> in = noise_signal(total * channels, 5);
    std::vector<float> out;
    uint64_t pos = 0, handed_out = 0, largest_slack = 0, calls_at_bound = 0;
    while (pos < total) {
        uint64_t n = random() % 4 == 0 ? 0 : 1 + random() % largest;
        if (random() % 8 == 0) n = largest;
        n = std::min(n, total - pos);
        size_t bound = 0;
        ASSERT_EQ(vorl_stream_output_bound(stream.get(), n, &bound), VORL_OK) << describe(shape);
        out.assign((bound + 1) * channels, 0.0f);
        size_t got = 0;
        ASSERT_EQ(vorl_stream_process(stream.get(), n ? &in[pos * channels] : nullptr, n, out.data(), bound, &got),
                  VORL_OK)
            << describe(shape);
        ASSERT_LE(got, bound);
        size_t left = 0;
        ASSERT_EQ(vorl_stream_process(stream.get(), nullptr, 0, out.data(), 1, &left), VORL_OK);
        ASSERT_EQ(left, 0u) << describe(shape) << ": output left behind after " << pos + n << " frames";
        if (n > 0) {
            largest_slack = std::max<uint64_t>(largest_slack, bound - got);
            calls_at_bound += bound == got;
        }
        pos += n;
        handed_out += got;
    }
    EXPECT_LE(largest_slack, slack_allowed) << describe(shape);

    uint64_t expected = 0;
    ASSERT_EQ(vorl_expected_frames(shape.in_rate, shape.out_rate, total, &expected), VORL_OK);
    size_t rest = 0;
    ASSERT_EQ(vorl_stream_output_bound(stream.get(), 0, &rest), VORL_OK);
    EXPECT_EQ(handed_out + rest, expected) << describe(shape);
    out.assign((rest + 1) * channels, 0.0f);
    size_t got = 0;
    ASSERT_EQ(vorl_stream_finish(stream.get(), out.data(), rest, &got), VORL_OK);
    EXPECT_EQ(got, rest) << describe(shape);
    ASSERT_EQ(vorl_stream_finish(stream.get(), out.data(), 1, &got), VORL_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(vorl_stream_output_bound(stream.get(), 0, &rest), VORL_OK);
    EXPECT_EQ(rest, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryShapePresetAndMode, OutputBound, ::testing::ValuesIn(bound_cases()));

TEST(ApiOutputBound, RefusesWhatProcessWouldRefuse) {
    stream_ptr stream = create(make_config(44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0, 2048));
    ASSERT_TRUE(stream);
    size_t bound = 5;
    EXPECT_EQ(vorl_stream_output_bound(stream.get(), 2049, &bound), VORL_ERR_INVALID);
    EXPECT_EQ(bound, 0u);
    EXPECT_EQ(vorl_stream_output_bound(nullptr, 1, &bound), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_output_bound(stream.get(), 1, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_output_bound(stream.get(), 2048, &bound), VORL_OK);

    // Nothing is out before the first input; after finishing, input is refused.
    ASSERT_EQ(vorl_stream_output_bound(stream.get(), 0, &bound), VORL_OK);
    EXPECT_EQ(bound, 0u);
    std::vector<float> buf(8192 * 2);
    size_t got = 0;
    ASSERT_EQ(vorl_stream_finish(stream.get(), buf.data(), 8192, &got), VORL_OK);
    EXPECT_EQ(vorl_stream_output_bound(stream.get(), 1, &bound), VORL_ERR_INVALID);

    // Beyond what a float buffer can hold.
    stream_ptr unlimited = create(make_config(7350, 384000, 8, VORL_QUALITY_FAST));
    ASSERT_TRUE(unlimited);
    const size_t huge = std::numeric_limits<uint64_t>::max() / 8 / 4;
    EXPECT_EQ(vorl_stream_output_bound(unlimited.get(), huge, &bound), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_output_bound(unlimited.get(), huge + 1, &bound), VORL_ERR_INVALID);
}

TEST(ApiOutputBound, BrokenStreamIsRefused) {
    stream_ptr stream = create(make_config(44100, 48000, 2, VORL_QUALITY_GOOD));
    ASSERT_TRUE(stream);
    std::vector<float> in(512 * 2, 0.25f), out(8192 * 2);
    in[77] = std::numeric_limits<float>::quiet_NaN();
    size_t got = 0;
    ASSERT_EQ(vorl_stream_process(stream.get(), in.data(), 512, out.data(), 8192, &got), VORL_ERR_FAILED);
    size_t bound = 5;
    EXPECT_EQ(vorl_stream_output_bound(stream.get(), 0, &bound), VORL_ERR_FAILED);
    EXPECT_EQ(bound, 0u);
}
