// Streams through the library interface: exact lengths, time alignment, independence of how
// input and output are split into calls, plans shared by streams, fixed capacity without
// allocation, failures that stay failures, dither, and allocation failures at every step.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"
#include "support/allocation_failures.h"
#include "support/stream_runner.h"
#include "vorl/vorl.h"

using vorl_test::failing_allocations;
using vorl_test::walk_allocation_failures;

namespace {

// Destroys the stream when a test leaves its scope, including the early return of a failed ASSERT.
// After a failed creation the pointer is null, and the destroy call is still made with it.
struct stream_holder {
    vorl_stream *stream = nullptr;
    ~stream_holder() { vorl_stream_destroy(&stream); }
};

// Counterpart for a plan's creation reference. Release gives back just that reference, so a
// plan_holder and the stream_holders opened from its plan can go out of scope in either order.
struct plan_holder {
    vorl_plan *plan = nullptr;
    ~plan_holder() { vorl_plan_release(&plan); }
};

// Bitwise, so stricter than comparing floats: 0.0f and -0.0f differ here. The size test comes
// first because memcmp reads a.size() elements from both buffers.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Makes a fresh stream for one conversion, so two results share no history or dither state. It
// uses EXPECT because ASSERT needs a void function. A failed creation yields an empty vector, so
// callers also check a size or compare with a known result.
std::vector<float> convert(const vorl_config &config, const std::vector<float> &in,
                           const stream_run_options &options = {}) {
    stream_holder h;
    EXPECT_EQ(vorl_stream_create(&config, &h.stream), VORL_OK);
    if (!h.stream) return {};
    stream_run run = run_stream(h.stream, in, config.channels, options);
    EXPECT_EQ(run.status, VORL_OK);
    return run.out;
}

// Rate pairs served by polyphase stages alone: equal rates, and any pair with decimate >= 2
// (a chain of 2:1-or-more reductions, or a single stage when the rate does not fall).
struct conversion_case {
    uint32_t in_rate, out_rate, decimate, channels, quality;
};

const conversion_case kConversions[] = {
    {44100, 44100, 0, 2, 1},  {48000, 48000, 0, 1, 2},  {192000, 44100, 2, 2, 1},
    {96000, 48000, 2, 1, 0},  {48000, 16000, 3, 3, 1},  {44100, 8000, 4, 1, 2},
    {48000, 44100, 7, 8, 1},  {44100, 48000, 2, 2, 1},  {8000, 192000, 2, 1, 0},
};

} // namespace

// ---- lengths and alignment ------------------------------------------------------------------

TEST(StreamLength, DrainedTotalIsExactForEveryFrameCount) {
    // 0 asks for an empty result from an empty stream, and 1 and 2 are far below the block size.
    // 12347 leaves a partial last block: 12 * 1000 + 347.
    const uint64_t counts[] = {0, 1, 2, 1000, 12347};
    for (const conversion_case &c : kConversions)
        for (uint64_t n : counts) {
            SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " d" << c.decimate << " ch"
                                            << c.channels << " q" << c.quality << " n " << n);
            const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, c.quality, c.decimate);
            const std::vector<float> in = noise_signal(n * c.channels, 3);
            const std::vector<float> out = convert(config, in, {.block = 1000});
            EXPECT_EQ(out.size(), expected_frames(n, c.in_rate, c.out_rate) * c.channels);
        }
}

TEST(StreamLength, EqualRatesCopyFrameForFrame) {
    const std::vector<float> in = noise_signal(5000 * 3, 4);
    // 777 does not divide 5000 (6 * 777 = 4662, leaving 338), so the copy has to stay exact across
    // call boundaries and through a short last block.
    EXPECT_TRUE(same_bits(convert(make_config(32000, 32000, 3), in, {.block = 777}), in));
}

TEST(StreamAlignment, DecimationChainFollowsTheSineAtTheOutputInstants) {
    // 192000 -> 96000 -> 48000 -> 44100. A one-sample slip at any rate in the chain would
    // move the 997 Hz sine by at least 0.016 (at 192 kHz); the filters' passband error is
    // orders of magnitude below the tolerance.
    const double f = 997.0, amplitude = 0.5;
    const uint32_t in_rate = 192000, out_rate = 44100;
    // Half a second of input: 96000 frames in, and 96000 * 147 / 640 = 22050 frames out.
    const size_t n = 192000 / 2;
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i)
        in[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * f * double(i) / in_rate));
    const std::vector<float> out = convert(make_config(in_rate, out_rate, 1, 1, 2), in);
    ASSERT_EQ(out.size(), expected_frames(n, in_rate, out_rate));
    double worst = 0;
    // Skips 500 frames, about 11 ms, at both ends, where the filters reach past the abrupt start
    // and stop of the sine. Writing k + 500 < size instead of k < size - 500 avoids unsigned
    // wraparound on a short result; the ASSERT above keeps a short result from passing with worst
    // still 0.
    for (size_t k = 500; k + 500 < out.size(); ++k) {
        // Output frame k is compared with the sine at time k / out_rate, without any offset, so
        // the delay of the filters must already be removed from the output.
        const double want = amplitude * std::sin(2.0 * M_PI * f * double(k) / out_rate);
        worst = std::max(worst, std::fabs(double(out[k]) - want));
    }
    EXPECT_LT(worst, 1e-3);
}

// ---- splitting input and output into calls --------------------------------------------------

TEST(StreamSplit, OutputIsIndependentOfBlockSizesCapsAndWhenItIsCollected) {
    for (const conversion_case &c : kConversions) {
        SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " d" << c.decimate);
        const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, c.quality, c.decimate);
        const std::vector<float> in = noise_signal(9000 * c.channels, 5);
        stream_holder h;
        ASSERT_EQ(vorl_stream_create(&config, &h.stream), VORL_OK);
        // Reference run: the whole input in one push, with room for 1048576 frames. The longest
        // result in the table is far smaller, 9000 * 24 = 216000 frames for 8000 -> 192000, so the
        // cap cannot be what splits the output.
        const stream_run one = run_stream(h.stream, in, c.channels, {.block = 9000, .cap = 1 << 20, .finish_cap = 1 << 20, .collect_each = false});
        ASSERT_EQ(one.status, VORL_OK);
        const std::vector<float> &whole = one.out;
        ASSERT_EQ(whole.size(), expected_frames(9000, c.in_rate, c.out_rate) * c.channels);
        // With room enough, one call delivers everything its input allows (a composite node
        // runs as many 4096-frame passes as its left child fills): the next call finds nothing.
        EXPECT_EQ(one.process_calls, 2u);

        // The variants set input block, output cap and finish cap independently. Caps of 5, 3 and
        // 1 frames force output to be carried over between calls, and a cap of 0 holds it back
        // until later.
        const stream_run_options variants[] = {
            {.block = 1, .cap = 8192, .finish_cap = 8192, .collect_each = true},
            {.block = 37, .cap = 5, .finish_cap = 3, .collect_each = true},
            // Pushes with no output room take all their input; the output comes later.
            {.block = 2048, .cap = 0, .finish_cap = 8192, .collect_each = false},
            {.block = 4096, .cap = 4096, .finish_cap = 1, .collect_each = true},
        };
        for (const stream_run_options &v : variants) {
            // One-frame pushes are slow on large outputs, so they are skipped above 40000 samples.
            // That drops 8000 -> 192000 (216000 samples) and the 8-channel 48000 -> 44100 case
            // (about 8269 * 8 = 66150); the other table entries stay below 20000.
            if (v.block == 1 && c.channels * expected_frames(9000, c.in_rate, c.out_rate) > 40000) continue;
            SCOPED_TRACE(testing::Message() << "block " << v.block << " cap " << v.cap << " finish " << v.finish_cap);
            // convert makes a new stream for the variant, since h has already been run to its end.
            EXPECT_TRUE(same_bits(convert(config, in, v), whole));
        }
    }
}

TEST(StreamSplit, CapZeroPushesTakeEverythingThenCollectionDelivers) {
    const vorl_config config = make_config(192000, 44100, 2, 1, 2);
    stream_holder h;
    ASSERT_EQ(vorl_stream_create(&config, &h.stream), VORL_OK);
    const std::vector<float> in = noise_signal(3 * 5000 * 2, 6);
    float dummy[2];
    // Starts at a value the call must overwrite, so the check for 0 shows that got is written even
    // when there is no room for output.
    size_t got = 99;
    for (int b = 0; b < 3; ++b) {
        // Frame counts and caps are per channel, while pointers step in samples: 5000 stereo
        // frames are 10000 floats.
        ASSERT_EQ(vorl_stream_process(h.stream, in.data() + b * 10000, 5000, dummy, 0, &got), VORL_OK);
        EXPECT_EQ(got, 0u);
    }
    std::vector<float> buf(2 * 1000);
    size_t total = 0;
    // A push of zero frames with null input only collects. The loop ends at the first call that
    // delivers nothing; finish then brings out the tail that process was still holding back. The
    // two totals together must match the full length, since 15000 * 147 / 640 is about 3445
    // frames.
    do {
        ASSERT_EQ(vorl_stream_process(h.stream, nullptr, 0, buf.data(), 1000, &got), VORL_OK);
        total += got;
    } while (got > 0);
    do {
        ASSERT_EQ(vorl_stream_finish(h.stream, buf.data(), 1000, &got), VORL_OK);
        total += got;
    } while (got > 0);
    EXPECT_EQ(total, expected_frames(15000, 192000, 44100));
    // Once drained, nothing more comes from either call.
    ASSERT_EQ(vorl_stream_finish(h.stream, buf.data(), 1000, &got), VORL_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(vorl_stream_process(h.stream, nullptr, 0, buf.data(), 1000, &got), VORL_OK);
    EXPECT_EQ(got, 0u);
}

// ---- plans -------------------------------------------------------------------------------------

TEST(StreamPlan, StreamsOfOnePlanMatchADirectStreamBitForBit) {
    // Plain output and both dither modes are compared, because dither adds per-stream state (the
    // noise sequence and, when shaped, the error feedback) that streams of one plan must not
    // share.
    const uint32_t dithers[] = {0, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT, VORL_DITHER_SHAPED | VORL_OUTPUT_24BIT};
    const uint32_t max_blocks[] = {0, 2048};
    for (uint32_t dither : dithers)
        for (uint32_t max_block : max_blocks) {
            SCOPED_TRACE(testing::Message() << "dither " << dither << " max_block " << max_block);
            const vorl_config config = make_config(192000, 44100, 2, 1, 2, dither, max_block);
            const std::vector<float> in = noise_signal(20000 * 2, 7);
            const std::vector<float> direct = convert(config, in);
            // convert returns an empty vector on failure, and two empty results would compare
            // equal below.
            ASSERT_FALSE(direct.empty());

            plan_holder p;
            ASSERT_EQ(vorl_plan_create(&config, &p.plan), VORL_OK);
            stream_holder a, b;
            ASSERT_EQ(vorl_stream_open(p.plan, &a.stream), VORL_OK);
            ASSERT_EQ(vorl_stream_open(p.plan, &b.stream), VORL_OK);
            // Interleave the two streams' calls: they must share no mutable state.
            std::vector<float> out_a, out_b;
            std::vector<float> out(8192 * 2);
            size_t got = 0;
            // The pairs are copies, but they hold pointers, so r writes into out_a and out_b
            // themselves. Both streams get their first 2000 frames before either gets more, which
            // leaves both part way through when the next loop starts.
            for (auto [s, r] : {std::pair{a.stream, &out_a}, std::pair{b.stream, &out_b}}) {
                ASSERT_EQ(vorl_stream_process(s, in.data(), 2000, out.data(), 8192, &got), VORL_OK);
                r->assign(out.begin(), out.begin() + long(got * 2));
            }
            // Drops the 2000 frames (4000 samples) already pushed. Output still pending from that
            // push is picked up by run_stream and appended after the first part.
            const std::vector<float> rest(in.begin() + 2000 * 2, in.end());
            // Here a is run to its end before b continues, so draining one stream must not disturb
            // the half-finished state of the other.
            for (auto [s, r] : {std::pair{a.stream, &out_a}, std::pair{b.stream, &out_b}}) {
                const stream_run more = run_stream(s, rest, 2);
                ASSERT_EQ(more.status, VORL_OK);
                r->insert(r->end(), more.out.begin(), more.out.end());
            }
            EXPECT_TRUE(same_bits(out_a, direct));
            EXPECT_TRUE(same_bits(out_b, direct));
        }
}

TEST(StreamPlan, ReleasedPlanLivesUntilItsLastStreamIsDestroyed) {
    const vorl_config config = make_config(96000, 48000, 1, 1, 2, 0, 512);
    // Raw pointers instead of holders, because the order of release and destruction is what is
    // being tested.
    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    vorl_stream *a = nullptr, *b = nullptr;
    ASSERT_EQ(vorl_stream_open(plan, &a), VORL_OK);
    ASSERT_EQ(vorl_stream_open(plan, &b), VORL_OK);
    // One reference for the creator and one for each of the two open streams. The count then goes
    // 3 -> 2 at the release, 2 -> 1 when a is destroyed and 1 -> 0 with b.
    EXPECT_EQ(plan->refcount.load(), 3);
    ASSERT_EQ(vorl_plan_release(&plan), VORL_OK);
    EXPECT_EQ(plan, nullptr);

    // The tables the streams share are still there (AddressSanitizer would see them freed).
    const std::vector<float> in = noise_signal(5000, 8);
    stream_run ra = run_stream(a, in, 1, {.block = 512});
    ASSERT_EQ(ra.status, VORL_OK);
    EXPECT_TRUE(same_bits(ra.out, convert(config, in, {.block = 512})));
    ASSERT_EQ(vorl_stream_destroy(&a), VORL_OK);
    // The release set plan to null, so the count is read through the reference that b's root stage
    // holds.
    EXPECT_EQ(b->root->plan->refcount.load(), 1);
    stream_run rb = run_stream(b, in, 1, {.block = 512});
    EXPECT_TRUE(same_bits(rb.out, ra.out));
    ASSERT_EQ(vorl_stream_destroy(&b), VORL_OK); // frees the plan (a leak would show under ASan)
}

TEST(StreamPlan, DestroyingAStreamDropsItsPlanReferenceOnce) {
    const vorl_config config = make_config(48000, 48000, 2);
    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    // Repeats the cycle 1 -> 2 -> 1 on the same plan. A destroy that dropped two references would
    // reach 0 and free the plan under its creator; one that dropped none would show as 2 after the
    // first round.
    for (int i = 0; i < 3; ++i) {
        vorl_stream *stream = nullptr;
        ASSERT_EQ(vorl_stream_open(plan, &stream), VORL_OK);
        EXPECT_EQ(plan->refcount.load(), 2);
        ASSERT_EQ(vorl_stream_destroy(&stream), VORL_OK);
        EXPECT_EQ(stream, nullptr);
        ASSERT_EQ(plan->refcount.load(), 1) << "round " << i;
    }
    EXPECT_EQ(vorl_plan_release(&plan), VORL_OK);
}

TEST(StreamPlan, OpenRefusesAFullReferenceCountWithoutChangingIt) {
    const vorl_config config = make_config(48000, 48000, 1);
    plan_holder p;
    ASSERT_EQ(vorl_plan_create(&config, &p.plan), VORL_OK);
    // Puts the count at its limit directly, since opening that many streams is not practical. One
    // more increment would overflow the 32-bit count, so open has to refuse, and must not leave
    // the count altered.
    p.plan->refcount.store(INT32_MAX);
    vorl_stream *stream = nullptr;
    EXPECT_EQ(vorl_stream_open(p.plan, &stream), VORL_ERR_NOMEM);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(p.plan->refcount.load(), INT32_MAX);
    // Restores the real count. Otherwise the release in p's destructor would leave a large count
    // behind and the plan would not be freed.
    p.plan->refcount.store(1);
}

TEST(StreamPlan, OpenedStreamStartsFreshAndLeavesThePlanIntact) {
    const vorl_config config = make_config(192000, 44100, 2, 1, 2, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT);
    plan_holder p;
    ASSERT_EQ(vorl_plan_create(&config, &p.plan), VORL_OK);
    // The prototype belongs to the plan, so this pointer is good for as long as p holds its
    // reference.
    const vorl::stage *proto = p.plan->prototype;
    // An ASSERT, because the children are dereferenced next. This rate pair with decimation builds
    // a composite root with two children.
    ASSERT_TRUE(proto->left && proto->right);
    EXPECT_EQ(proto->left->history[0], nullptr) << "the prototype keeps no per-stream buffers";
    EXPECT_EQ(proto->link_buf, nullptr);

    stream_holder s;
    ASSERT_EQ(vorl_stream_open(p.plan, &s.stream), VORL_OK);
    const vorl::stage *leaf = s.stream->root->left;
    EXPECT_EQ(leaf->history_capacity, proto->left->history_capacity);
    // A new stream does not start with an empty history: it counts preroll frames as present, and
    // the loop below checks that they read as silence. This is what gives the filter a past to
    // reach into at the first input frame.
    EXPECT_EQ(leaf->history_fill, leaf->preroll);
    EXPECT_TRUE(leaf->shares_tables);
    // Equal addresses, not just equal values: the coefficients are used from the prototype and not
    // copied, which is why the stream must keep the plan alive.
    EXPECT_EQ(leaf->coef_f32, proto->left->coef_f32);
    for (uint64_t i = 0; i < leaf->history_capacity; ++i) ASSERT_EQ(leaf->history[1][i], 0.0f);
    EXPECT_EQ(s.stream->root->plan, p.plan);
    EXPECT_EQ(s.stream->root->left->plan, nullptr) << "only the root holds the reference";
}

// ---- fixed capacity ----------------------------------------------------------------------------

TEST(StreamFixedCapacity, ProcessAndFinishNeverAllocate) {
    // on_plan chooses between a stream opened from a plan and one created directly, since the two
    // get their buffers by different routes and both must have reserved enough beforehand.
    struct fixed_case {
        uint32_t in_rate, out_rate, decimate, channels;
        bool on_plan;
    };
    const fixed_case cases[] = {
        {44100, 44100, 0, 2, false}, {192000, 44100, 2, 2, false}, {192000, 44100, 2, 2, true},
        {44100, 48000, 2, 1, true},  {48000, 16000, 3, 8, false},
    };
    for (const fixed_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << (c.on_plan ? " on a plan" : ""));
        const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, 1, c.decimate, 5, 2048);
        plan_holder p;
        stream_holder s;
        if (c.on_plan) {
            ASSERT_EQ(vorl_plan_create(&config, &p.plan), VORL_OK);
            ASSERT_EQ(vorl_stream_open(p.plan, &s.stream), VORL_OK);
        } else {
            ASSERT_EQ(vorl_stream_create(&config, &s.stream), VORL_OK);
        }
        // Ten blocks of exactly 2048 frames, the limit given in the configuration, so the reserved
        // buffers are used at full block size.
        const std::vector<float> in = noise_signal(20480 * c.channels, 9);
        // Read after creation, whose allocations are allowed. The result vector of run_stream is
        // filled inside the measured window, so this count covers the library's allocations and
        // not those of the test's own containers.
        const uint64_t before = vorl::allocation_count();
        const stream_run run = run_stream(s.stream, in, c.channels, {.block = 2048, .cap = 8192, .finish_cap = 8192});
        EXPECT_EQ(vorl::allocation_count(), before);
        ASSERT_EQ(run.status, VORL_OK);
        EXPECT_EQ(run.out.size(), expected_frames(20480, c.in_rate, c.out_rate) * c.channels);
    }
}

TEST(StreamFixedCapacity, OddBlockSizesUpToTheLimitNeverAllocate) {
    const vorl_config config = make_config(96000, 48000, 2, 2, 2, 0, 2048);
    stream_holder s;
    ASSERT_EQ(vorl_stream_create(&config, &s.stream), VORL_OK);
    const std::vector<float> in = noise_signal(2048 * 2, 10);
    std::vector<float> out(8192 * 2);
    // Mixes tiny, odd and full blocks so that the fill levels do not stay aligned to the block
    // size. The sum is 7923 frames, an odd number, so halving the rate gives 3961.5 and the
    // rounding of the final length matters too.
    const size_t sizes[] = {1, 2048, 777, 2, 2048, 2047, 1000};
    size_t got = 0, total = 0, total_in = 0;
    const uint64_t before = vorl::allocation_count();
    for (size_t n : sizes) {
        // Every push reads from the start of the same buffer. Only frame counts are checked here,
        // so the repeated content does not matter.
        ASSERT_EQ(vorl_stream_process(s.stream, in.data(), n, out.data(), 8192, &got), VORL_OK);
        total_in += n;
        // Adds before it calls: the first pass counts what the push itself delivered, later passes
        // what the previous collection did. The loop leaves with got at 0, so nothing is counted
        // twice. The finish loop below calls first and adds afterwards.
        do {
            total += got;
            ASSERT_EQ(vorl_stream_process(s.stream, nullptr, 0, out.data(), 8192, &got), VORL_OK);
        } while (got > 0);
    }
    do {
        ASSERT_EQ(vorl_stream_finish(s.stream, out.data(), 8192, &got), VORL_OK);
        total += got;
    } while (got > 0);
    EXPECT_EQ(vorl::allocation_count(), before);
    EXPECT_EQ(total, expected_frames(total_in, 96000, 48000));
}

// ---- failures inside a stream --------------------------------------------------------------

TEST(StreamFailure, UncollectedOutputOverflowsAFixedStreamAndTheFailureSticks) {
    const vorl_config config = make_config(44100, 44100, 1, 1, 0, 0, 2048);
    stream_holder s;
    ASSERT_EQ(vorl_stream_create(&config, &s.stream), VORL_OK);
    const std::vector<float> in = noise_signal(2048, 11);
    std::vector<float> out(8192);
    size_t got = 0;
    vorl_status status = VORL_OK;
    int pushes = 0;
    // The output cap is 0, so uncollected frames pile up inside the stream until its fixed
    // capacity is used up. The limit of 100 pushes ends the test if the stream accepts input
    // without end; the ASSERT after the loop then fails.
    while (status == VORL_OK && pushes < 100) {
        status = vorl_stream_process(s.stream, in.data(), 2048, out.data(), 0, &got);
        ++pushes;
    }
    ASSERT_EQ(status, VORL_ERR_NOMEM);
    // The count includes the refused push, so at least 2 means that one full block was accepted
    // first.
    EXPECT_GE(pushes, 2);
    EXPECT_EQ(got, 0u);

    // The stream's position is undefined now: every later call says so, with no frames.
    got = 5;
    // The overflow itself reports VORL_ERR_NOMEM once; from then on the code is VORL_ERR_FAILED,
    // even for a call that would only collect. Setting got to 5 beforehand shows that a failing
    // call still writes 0.
    EXPECT_EQ(vorl_stream_process(s.stream, nullptr, 0, out.data(), 8192, &got), VORL_ERR_FAILED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vorl_stream_process(s.stream, in.data(), 16, out.data(), 8192, &got), VORL_ERR_FAILED);
    got = 5;
    EXPECT_EQ(vorl_stream_finish(s.stream, out.data(), 8192, &got), VORL_ERR_FAILED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vorl_stream_finish(s.stream, out.data(), 8192, &got), VORL_ERR_FAILED);
    // Argument errors are still reported as such.
    EXPECT_EQ(vorl_stream_process(s.stream, nullptr, 3, out.data(), 8192, &got), VORL_ERR_INVALID);
}

TEST(StreamFailure, NonFiniteSampleDeepInALargeCallFailsItAndEveryLaterCall) {
    // Part of such a call has been filtered before the sample is met: nothing of it, and
    // nothing later, may come out as good output.
    struct row {
        uint32_t in_rate, out_rate, quality;
    };
    const row rows[] = {{44100, 48000, 0}, {48000, 44100, 0}, {48000, 8000, 0}, {48000, 8000, 2}, {44100, 96000, 1}};
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
    for (const row &r : rows)
        for (const float special : specials) {
            SCOPED_TRACE(std::to_string(r.in_rate) + " -> " + std::to_string(r.out_rate) + " quality " +
                         std::to_string(r.quality));
            const vorl_config config = make_config(r.in_rate, r.out_rate, 2, r.quality);
            stream_holder s;
            ASSERT_EQ(vorl_stream_create(&config, &s.stream), VORL_OK);
            const size_t frames = 60000;
            std::vector<float> in = noise_signal(2 * frames, 12);
            // Room for 200000 frames. The largest result, 60000 frames at 44100 -> 96000, is about
            // 130612, so a full output buffer cannot stop the call before it reaches the bad
            // sample.
            std::vector<float> out(2 * 200000);
            size_t got = 0;
            // A good call comes first, so the failure hits a running stream and not a fresh one.
            ASSERT_EQ(vorl_stream_process(s.stream, in.data(), 3000, out.data(), 200000, &got), VORL_OK);
            // Second channel of frame 44000, which is frame 41000 of the 57000 passed in the next
            // call. The vector is rebuilt for each special value, so no earlier one is left in it.
            in[2 * 3000 + 2 * 41000 + 1] = special;
            got = 5;
            EXPECT_EQ(vorl_stream_process(s.stream, in.data() + 2 * 3000, frames - 3000, out.data(), 200000, &got),
                      VORL_ERR_FAILED);
            EXPECT_EQ(got, 0u);
            got = 5;
            EXPECT_EQ(vorl_stream_process(s.stream, nullptr, 0, out.data(), 200000, &got), VORL_ERR_FAILED);
            EXPECT_EQ(got, 0u);
            got = 5;
            // The first 100 frames are finite, so this failure comes from the stream's remembered
            // state and not from its input.
            EXPECT_EQ(vorl_stream_process(s.stream, in.data(), 100, out.data(), 200000, &got), VORL_ERR_FAILED);
            EXPECT_EQ(got, 0u);
            got = 5;
            EXPECT_EQ(vorl_stream_finish(s.stream, out.data(), 200000, &got), VORL_ERR_FAILED);
            EXPECT_EQ(got, 0u);
        }
}

TEST(StreamFailure, FailedGrowthIsReportedAndSticks) {
    const vorl_config config = make_config(192000, 44100, 2, 1, 2);
    stream_holder s;
    ASSERT_EQ(vorl_stream_create(&config, &s.stream), VORL_OK);
    const std::vector<float> in = noise_signal(50000 * 2, 12); // more than any history holds yet
    std::vector<float> out(8192 * 2);
    size_t got = 0;
    // Refuses the first allocation from here on. It starts after creation, so what fails is the
    // growth needed for 50000 frames.
    failing_allocations failing(0);
    const vorl_status status = vorl_stream_process(s.stream, in.data(), 50000, out.data(), 8192, &got);
    // Injection ends before the later calls, so their VORL_ERR_FAILED can only come from the
    // sticky failure and not from another refused allocation.
    failing.end();
    EXPECT_EQ(status, VORL_ERR_NOMEM);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vorl_stream_process(s.stream, in.data(), 100, out.data(), 8192, &got), VORL_ERR_FAILED);
    EXPECT_EQ(vorl_stream_finish(s.stream, out.data(), 8192, &got), VORL_ERR_FAILED);
}

// ---- dither ------------------------------------------------------------------------------------

namespace {

// One step of a 16-bit word when full scale is 1.0.
constexpr double kQ16 = 1.0 / 32768.0;

// First output sample of a fresh 16-bit TPDF stream at equal rates fed one sample x.
float first_dithered(float x) {
    const std::vector<float> out = convert(make_config(48000, 48000, 1, 1, 0, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT), {x});
    // NAN compares unequal to everything, so a failed conversion cannot pass as a sample of 0.
    return out.empty() ? NAN : out[0];
}

bool on_grid(float v, double step) {
    // The steps used here are powers of two, so the division is exact in double and the comparison
    // needs no tolerance. A value of 3 steps gives n = 3, half a step more gives 3.5 and is off
    // the grid.
    const double n = double(v) / step;
    return n == std::floor(n);
}

} // namespace

TEST(StreamDither, FirstNoiseValueOfChannelZero) {
    // Rounding x + d to the 16-bit grid: 0.3300 q + d stays below q / 2 and 0.3310 q + d
    // reaches it, so the first noise value d lies between 0.1690 q and 0.1700 q.
    EXPECT_EQ(first_dithered(float(0.3300 * kQ16)), 0.0f);
    EXPECT_EQ(first_dithered(float(0.3310 * kQ16)), float(kQ16));
}

TEST(StreamDither, OutputLiesOnTheWordGrid) {
    struct grid_case {
        uint32_t flags;
        double step;
    };
    const grid_case cases[] = {
        {VORL_DITHER_TPDF | VORL_OUTPUT_16BIT, kQ16},
        {VORL_DITHER_SHAPED | VORL_OUTPUT_16BIT, kQ16},
        {VORL_DITHER_TPDF | VORL_OUTPUT_24BIT, 1.0 / 8388608.0},
        {VORL_DITHER_SHAPED | VORL_OUTPUT_24BIT, 1.0 / 8388608.0},
    };
    const std::vector<float> in = noise_signal(8000 * 2, 13, 0.3f);
    for (const grid_case &c : cases) {
        SCOPED_TRACE(c.flags);
        // The same conversion without dither serves as the reference, so the difference measured
        // below is dither and rounding alone and not the filters' error.
        const std::vector<float> plain = convert(make_config(96000, 44100, 2, 1, 2), in);
        const std::vector<float> out = convert(make_config(96000, 44100, 2, 1, 2, c.flags), in);
        ASSERT_EQ(out.size(), plain.size());
        // Off-grid samples are counted and checked once, so a broken mode gives one failure and
        // not thousands.
        size_t off_grid = 0;
        double worst = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            off_grid += on_grid(out[i], c.step) ? 0 : 1;
            worst = std::max(worst, std::fabs(double(out[i]) - double(plain[i])));
        }
        EXPECT_EQ(off_grid, 0u);
        // Dither and rounding move a sample by a few steps at most, never more.
        EXPECT_LE(worst, 4 * c.step);
    }
}

TEST(StreamDither, SilenceGivesTheNoiseOfTheOutputNodeAlone) {
    // Silent input stays exactly 0 through every filter, so a chain's dithered output must be
    // the dither sequence of one output node: the same as an equal-rate stream's.
    const uint32_t flags = VORL_DITHER_TPDF | VORL_OUTPUT_16BIT;
    // 19200 * 147 / 640 = 4410 exactly, so the equal-rate stream can be given the same number of
    // output frames without any rounding.
    const size_t frames_in = 19200;
    const std::vector<float> chain = convert(make_config(192000, 44100, 2, 1, 2, flags),
                                             std::vector<float>(frames_in * 2, 0.0f));
    const size_t frames_out = chain.size() / 2;
    ASSERT_EQ(frames_out, expected_frames(frames_in, 192000, 44100));
    const std::vector<float> single = convert(make_config(44100, 44100, 2, 1, 0, flags),
                                              std::vector<float>(frames_out * 2, 0.0f));
    EXPECT_TRUE(same_bits(chain, single));

    // TPDF noise is at most one step: -q, 0 or +q, all three present.
    size_t counts[3] = {0, 0, 0};
    for (float v : chain) {
        if (v == float(-kQ16)) ++counts[0];
        else if (v == 0.0f) ++counts[1];
        else if (v == float(kQ16)) ++counts[2];
        else ADD_FAILURE() << "level " << v;
    }
    EXPECT_GT(counts[0], 0u);
    EXPECT_GT(counts[1], 0u);
    EXPECT_GT(counts[2], 0u);
}

TEST(StreamDither, ShapedNoiseLeansToHighFrequencies) {
    // With silence the output is the total error: white for TPDF, shaped by 1 - 0.75 z^-1
    // for the shaped mode, whose lag-1 correlation is -0.75 / 1.5625 = -0.48.
    auto lag1 = [](uint32_t flags) {
        const std::vector<float> out = convert(make_config(48000, 48000, 1, 1, 0, flags), std::vector<float>(40000, 0.0f));
        double r0 = 0, r1 = 0;
        for (size_t i = 1; i < out.size(); ++i) {
            r0 += double(out[i]) * out[i];
            r1 += double(out[i]) * out[i - 1];
        }
        return r1 / r0;
    };
    // Over 40000 samples white noise scatters around 0 by about 1 / sqrt(40000) = 0.005, so 0.05
    // leaves a tenfold margin.
    EXPECT_LT(std::fabs(lag1(VORL_DITHER_TPDF | VORL_OUTPUT_16BIT)), 0.05);
    EXPECT_LT(lag1(VORL_DITHER_SHAPED | VORL_OUTPUT_16BIT), -0.4);
}

// ---- allocation failures --------------------------------------------------------------------

namespace {

// Runs `attempt` with the n-th allocation failing, for n = 0, 1, 2, ... until it succeeds.
// Every failed attempt must report VORL_ERR_NOMEM and leave nothing allocated behind (the
// leak check of AddressSanitizer sees what `attempt` does not free). Returns the number of
// failing points found.
template <typename Attempt> int sweep_allocation_failures(Attempt attempt) {
    bool refused_wrongly = false;
    // The callback returns true to stop the walk: on success, or on a wrong status, where going on
    // would only repeat the error. VORL_ERR_NOMEM returns false and moves to the next failing
    // point. The -1 returned after a wrong status also fails the callers' checks on the number of
    // points.
    const int64_t points = walk_allocation_failures(10000, [&] {
        const vorl_status status = attempt();
        if (status == VORL_OK) return true;
        EXPECT_EQ(status, VORL_ERR_NOMEM);
        refused_wrongly = status != VORL_ERR_NOMEM;
        return refused_wrongly;
    });
    return refused_wrongly ? -1 : static_cast<int>(points);
}

} // namespace

TEST(StreamAllocation, CreationFailsCleanlyAtEveryAllocation) {
    const vorl_config configs[] = {
        make_config(192000, 44100, 2, 1, 2, 5, 2048),
        make_config(44100, 48000, 3, 2, 2, 0, 0),
    };
    for (const vorl_config &config : configs) {
        int points = sweep_allocation_failures([&] {
            // Starts as a non-null junk pointer, so the test sees whether a failed creation really
            // writes null. The value must not survive, because it is handed to the destroy call
            // below.
            vorl_stream *stream = reinterpret_cast<vorl_stream *>(1);
            const vorl_status status = vorl_stream_create(&config, &stream);
            EXPECT_EQ(stream != nullptr, status == VORL_OK);
            vorl_stream_destroy(&stream);
            return status;
        });
        // More than two points shows that the injection reached several allocations inside
        // creation. A sweep that succeeded at once would have tested nothing.
        EXPECT_GT(points, 2);
        points = sweep_allocation_failures([&] {
            vorl_plan *plan = reinterpret_cast<vorl_plan *>(1);
            const vorl_status status = vorl_plan_create(&config, &plan);
            EXPECT_EQ(plan != nullptr, status == VORL_OK);
            vorl_plan_release(&plan);
            return status;
        });
        EXPECT_GT(points, 2);
    }
}

TEST(StreamAllocation, OpeningFailsCleanlyAndGivesBackItsReference) {
    const vorl_config config = make_config(192000, 44100, 2, 1, 2, 5, 2048);
    plan_holder p;
    ASSERT_EQ(vorl_plan_create(&config, &p.plan), VORL_OK);
    const int points = sweep_allocation_failures([&] {
        vorl_stream *stream = reinterpret_cast<vorl_stream *>(1);
        const vorl_status status = vorl_stream_open(p.plan, &stream);
        EXPECT_EQ(stream != nullptr, status == VORL_OK);
        // Checked before the destroy call, while a successful stream still holds its reference: 2
        // with the stream open, 1 when the failed open has given its reference back.
        EXPECT_EQ(p.plan->refcount.load(), status == VORL_OK ? 2 : 1);
        vorl_stream_destroy(&stream);
        return status;
    });
    EXPECT_GT(points, 2);
    EXPECT_EQ(p.plan->refcount.load(), 1);
}

TEST(StreamAllocation, FailedOpenOnAReleasedPlanKeepsItForItsLastStream) {
    // The creator's reference is gone while a stream keeps the plan; a failed open on it must
    // not free it, and destroying the last stream must.
    const vorl_config config = make_config(96000, 48000, 1, 1, 2, 0, 1024);
    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    vorl_stream *keeper = nullptr;
    ASSERT_EQ(vorl_stream_open(plan, &keeper), VORL_OK);
    // The release nulls the pointer passed to it, so a copy is kept. It owns no reference and is
    // usable only while keeper is alive.
    vorl_plan *shared = plan;
    ASSERT_EQ(vorl_plan_release(&plan), VORL_OK);
    failing_allocations failing(0);
    vorl_stream *stream = nullptr;
    EXPECT_EQ(vorl_stream_open(shared, &stream), VORL_ERR_NOMEM);
    failing.end();
    // The one reference left is keeper's. The run below then shows that the tables are still
    // usable: 3000 frames at 2:1 give 1500.
    EXPECT_EQ(shared->refcount.load(), 1);
    const std::vector<float> in = noise_signal(3000, 14);
    EXPECT_EQ(run_stream(keeper, in, 1, {.block = 1024}).out.size(), expected_frames(3000, 96000, 48000));
    EXPECT_EQ(vorl_stream_destroy(&keeper), VORL_OK);
}

TEST(StreamAllocation, GrowthFailsCleanlyAtEveryAllocation) {
    const vorl_config config = make_config(192000, 44100, 2, 1, 2);
    const std::vector<float> in = noise_signal(30000 * 2, 15);
    std::vector<float> out(8192 * 2);
    // A failed stream cannot be used again, so the walk needs a new one for each failing point.
    // Creation must succeed and is therefore kept apart from the injected failure. The unique_ptr
    // hands the holder on without copying it, since a copy would destroy the same stream twice.
    auto fresh_stream = [&] {
        auto s = std::make_unique<stream_holder>();
        EXPECT_EQ(vorl_stream_create(&config, &s->stream), VORL_OK);
        return s;
    };
    // 30000 frames give about 6891 frames of output, which fits the cap of 8192, so the growth
    // comes from the size of the push and not from a lack of output room.
    const int64_t failures = walk_allocation_failures(1000, fresh_stream, [&](auto &s, failing_allocations &failing) {
        size_t got = 0;
        const vorl_status status = vorl_stream_process(s->stream, in.data(), 30000, out.data(), 8192, &got);
        // Ended before the checks, so the finish call below runs with allocation working again and
        // still has to report the failure.
        failing.end();
        if (status == VORL_OK) return true;
        EXPECT_EQ(status, VORL_ERR_NOMEM);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(vorl_stream_finish(s->stream, out.data(), 8192, &got), VORL_ERR_FAILED);
        // False after VORL_ERR_NOMEM lets the walk go on to the next allocation; a wrong status
        // stops it.
        return status != VORL_ERR_NOMEM;
    });
    // At least two separate allocations must have been refused, so a failure after one buffer has
    // already grown is covered as well as a failure of the first.
    EXPECT_GT(failures, 1);
}
