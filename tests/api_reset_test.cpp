// vorl_stream_reset: a used stream, whatever state it was left in, converts afterwards
// exactly like a new stream of the same configuration, and a stream with a non-zero
// max_block neither allocates in the reset nor in anything after it.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "memory.h"
#include "support/stream_runner.h"
#include "support/tree_shapes.h"
#include "vorl/vorl.h"

namespace {

// How the stream was left before the reset.
enum class history { fresh, mid_input, finished_partly, drained };
const history kHistories[] = {history::fresh, history::mid_input, history::finished_partly, history::drained};

const char *name(history h) {
    switch (h) {
    case history::fresh: return "fresh";
    case history::mid_input: return "mid-input";
    case history::finished_partly: return "partly finished";
    default: return "drained";
    }
}

// Uses the stream in a way that leaves every kind of state behind: odd block sizes, the last
// block's output left in the queues and histories, the dither generators advanced.
void use(vorl_stream *stream, const tree_shape &shape, history h) {
    if (h == history::fresh) return;
    const unsigned channels = shape.channels;
    // The length grows with the input rate: at 48000 Hz it is 48000 / 5 + 101 = 9701 frames, each
    // with one sample per channel.
    const std::vector<float> other = noise_signal(size_t(shape.in_rate / 5 + 101) * channels, 99, 0.9f);
    std::vector<float> out(333 * channels);
    size_t got = 0;
    const size_t frames = other.size() / channels;
    // Block sizes run 1, 4, 13, 40, 121, 364, 1093, 1269 and so on. The remainder plus one stays
    // within 1 to 2011, so no block exceeds the max_block of 2048 used by some modes.
    for (size_t pos = 0, block = 1; pos < frames; pos += block, block = block * 3 % 2011 + 1) {
        const size_t n = frames - pos < block ? frames - pos : block;
        ASSERT_EQ(vorl_stream_process(stream, &other[pos * channels], n, out.data(), 333, &got), VORL_OK);
        // Mid-input, the last block's output stays where it is.
        if (h == history::mid_input && pos + n == frames) break;
        while (got > 0) ASSERT_EQ(vorl_stream_process(stream, nullptr, 0, out.data(), 333, &got), VORL_OK);
    }
    if (h == history::mid_input) return;
    // Room for only 17 frames starts the drain. From here on the stream counts as finished, even
    // with output still pending.
    ASSERT_EQ(vorl_stream_finish(stream, out.data(), 17, &got), VORL_OK);
    if (h == history::finished_partly) return;
    // The drain is over only when a finish call succeeds and hands out 0 frames, so the call has
    // to be made at least once before the count is tested.
    do ASSERT_EQ(vorl_stream_finish(stream, out.data(), 333, &got), VORL_OK);
    while (got > 0);
}

// Compares bit patterns, not values: 0.0f and -0.0f differ here although == calls them equal. The
// size check comes first so that memcmp stays inside both buffers.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One way to obtain a stream: opened on a shared plan or created directly, with the given
// max_block in its configuration.
struct reset_mode {
    bool on_plan;
    uint32_t max_block;
};
const reset_mode kModes[] = {{false, 2048}, {true, 2048}, {false, 0}, {true, 0}};

// With on_plan set, the first call fills the caller's empty plan holder and later calls open
// further streams on that same plan. The holder must therefore not be carried over to another
// shape or max_block. The caller destroys the stream and releases the plan; without on_plan the
// holder is left untouched.
vorl_stream *make_stream(const tree_shape &shape, const reset_mode &mode, vorl_plan **plan) {
    const vorl_config config = shape_config(shape, mode.max_block);
    vorl_stream *stream = nullptr;
    if (mode.on_plan) {
        if (!*plan) {
            EXPECT_EQ(vorl_plan_create(&config, plan), VORL_OK);
        }
        EXPECT_EQ(vorl_stream_open(*plan, &stream), VORL_OK);
    } else {
        EXPECT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    }
    return stream;
}

} // namespace

class StreamReset : public ::testing::TestWithParam<tree_shape> {};

// For each mode, a new stream converts the signal once as the reference. Then one stream per
// history is used, reset and run on the same signal, and must give the same bits. State that
// survives the reset, such as queued output or an advanced dither generator, would show up as a
// difference.
TEST_P(StreamReset, OutputAfterResetIsThatOfANewStream) {
    const tree_shape &shape = GetParam();
    const std::vector<float> signal = noise_signal(size_t(shape.in_rate / 6 + 37) * shape.channels, 4, 0.95f);
    for (const reset_mode &mode : kModes) {
        vorl_plan *plan = nullptr;
        vorl_stream *reference = make_stream(shape, mode, &plan);
        ASSERT_NE(reference, nullptr);
        const stream_run expected = run_stream(reference, signal, shape.channels);
        vorl_stream_destroy(&reference);
        ASSERT_EQ(expected.status, VORL_OK) << describe(shape);

        for (history h : kHistories) {
            SCOPED_TRACE(describe(shape) + (mode.on_plan ? ", on a plan" : ", created") + ", max_block " +
                         std::to_string(mode.max_block) + ", " + name(h));
            vorl_stream *stream = make_stream(shape, mode, &plan);
            ASSERT_NE(stream, nullptr);
            use(stream, shape, h);

            // Read after the stream was made and used, so the later comparison covers just the
            // reset and the complete run that follows it, including its drain.
            const uint64_t allocations = vorl::allocation_count();
            ASSERT_EQ(vorl_stream_reset(stream), VORL_OK);
            const stream_run again = run_stream(stream, signal, shape.channels);
            if (mode.max_block != 0) {
                EXPECT_EQ(vorl::allocation_count(), allocations);
            }
            // Destroyed before the status is asserted, because a failing ASSERT returns from the
            // test at once and would leave the stream behind.
            vorl_stream_destroy(&stream);
            ASSERT_EQ(again.status, VORL_OK);
            EXPECT_TRUE(same_bits(again.out, expected.out));
        }
        // Released only after every history has run, since all streams of this mode that sit on a
        // plan share this one.
        vorl_plan_release(&plan);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryShape, StreamReset, ::testing::ValuesIn(tree_shapes()));

TEST(StreamResetRefusals, NullAndBrokenStreams) {
    EXPECT_EQ(vorl_stream_reset(nullptr), VORL_ERR_INVALID);

    const vorl_config config = make_config(44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0, 2048);
    vorl_stream *stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    std::vector<float> in(1024 * 2, 0.1f), out(8192 * 2);
    // Sample 501 of interleaved stereo is channel 1 of frame 250, so the bad value lies inside the
    // block and not at its edge.
    in[501] = std::numeric_limits<float>::infinity();
    size_t got = 0;
    ASSERT_EQ(vorl_stream_process(stream, in.data(), 1024, out.data(), 8192, &got), VORL_ERR_FAILED);
    // A broken stream stays broken: the reset changes nothing.
    EXPECT_EQ(vorl_stream_reset(stream), VORL_ERR_FAILED);
    // With the infinity removed the input is finite again, so the next failure can come only from
    // the state the stream kept.
    in[501] = 0.0f;
    EXPECT_EQ(vorl_stream_process(stream, in.data(), 1024, out.data(), 8192, &got), VORL_ERR_FAILED);
    vorl_stream_destroy(&stream);
}

TEST(StreamResetRefusals, FinishedStreamTakesInputAgain) {
    const vorl_config config = make_config(48000, 44100, 1, VORL_QUALITY_FAST);
    vorl_stream *stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    std::vector<float> in(100, 0.5f), out(8192);
    size_t got = 0;
    // Finishing without any input still ends the input phase: the next process call with frames is
    // refused until the reset.
    ASSERT_EQ(vorl_stream_finish(stream, out.data(), 8192, &got), VORL_OK);
    ASSERT_EQ(vorl_stream_process(stream, in.data(), 100, out.data(), 8192, &got), VORL_ERR_INVALID);
    ASSERT_EQ(vorl_stream_reset(stream), VORL_OK);
    EXPECT_EQ(vorl_stream_process(stream, in.data(), 100, out.data(), 8192, &got), VORL_OK);
    vorl_stream_destroy(&stream);
}
