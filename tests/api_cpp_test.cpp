// The C++ layer vorl.hpp: owners that release what they hold, span and planar overloads that
// give the C calls' results, statuses or exceptions as the caller chooses.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/stream_runner.h"
#include "vorl/vorl.hpp"

namespace {

const vorl_config kConfig = vorl::make_config(44100, 48000, 2, VORL_QUALITY_GOOD);

// The whole output of `in` through the C calls, for comparison.
std::vector<float> through_c(const std::vector<float> &in) {
    vorl_stream *stream = nullptr;
    EXPECT_EQ(vorl_stream_create(&kConfig, &stream), VORL_OK);
    const stream_run run = run_stream(stream, in, 2, {1000, 700, 700, true});
    vorl_stream_destroy(&stream);
    return run.out;
}

// The same through a vorl::stream with the status forms.
std::vector<float> through_cpp(vorl::stream &s, const std::vector<float> &in) {
    std::vector<float> out, buf(700 * 2);
    vorl_status status = VORL_ERR_FAILED;
    for (size_t pos = 0; pos < in.size(); pos += 2000) {
        const size_t n = std::min<size_t>(2000, in.size() - pos);
        size_t got = s.process(std::span<const float>(in).subspan(pos, n), buf, status);
        EXPECT_EQ(status, VORL_OK);
        out.insert(out.end(), buf.begin(), buf.begin() + long(got * 2));
        while (got > 0) {
            got = s.collect(buf, status);
            EXPECT_EQ(status, VORL_OK);
            out.insert(out.end(), buf.begin(), buf.begin() + long(got * 2));
        }
    }
    size_t got;
    do {
        got = s.finish(buf, status);
        EXPECT_EQ(status, VORL_OK);
        out.insert(out.end(), buf.begin(), buf.begin() + long(got * 2));
    } while (got > 0);
    return out;
}

} // namespace

TEST(CppOwners, StreamsOnAPlanOutliveTheirOwnerAndConvertLikeTheCCalls) {
    const std::vector<float> in = noise_signal(9000 * 2, 8);
    const std::vector<float> want = through_c(in);
    vorl_status status = VORL_ERR_FAILED;
    vorl::plan plan(kConfig, status);
    ASSERT_EQ(status, VORL_OK);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan.channels(), 2u);
    vorl::stream a(plan, status);
    ASSERT_EQ(status, VORL_OK);
    plan.close(); // the stream keeps the plan alive
    EXPECT_FALSE(plan);
    vorl::stream b = std::move(a);
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(through_cpp(b, in), want);

    // Reset through the layer, then a second conversion; an adopted handle works the same.
    b.reset(status);
    ASSERT_EQ(status, VORL_OK);
    EXPECT_EQ(through_cpp(b, in), want);
    vorl::stream adopted(b.release(), 2);
    EXPECT_FALSE(b);
    adopted.reset(status);
    EXPECT_EQ(through_cpp(adopted, in), want);
}

TEST(CppOwners, StatusFormsReportFailuresWithoutThrowing) {
    vorl_config bad = kConfig;
    bad.channels = 9;
    vorl_status status = VORL_OK;
    vorl::stream s(bad, status);
    EXPECT_EQ(status, VORL_ERR_INVALID);
    EXPECT_FALSE(s);
    vorl::plan p(bad, status);
    EXPECT_EQ(status, VORL_ERR_INVALID);
    EXPECT_FALSE(p);
    // Calls on an empty owner are the C calls' refusals of a null handle.
    std::vector<float> buf(16);
    EXPECT_EQ(s.process(std::span<const float>(buf), buf, status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID);
    EXPECT_EQ(s.latency(status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID);

    vorl::stream good(kConfig, status);
    ASSERT_EQ(status, VORL_OK);
    std::vector<float> odd(3); // one and a half stereo frames
    EXPECT_EQ(good.process(std::span<const float>(odd), buf, status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID);
    EXPECT_EQ(vorl::expected_frames(44100, 0, 5, status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID);
}

TEST(CppOwners, ThrowingFormsCarryTheStatus) {
    vorl_config bad = kConfig;
    bad.quality = 4;
    try {
        vorl::stream s(bad);
        FAIL() << "no exception";
    } catch (const vorl::error &e) {
        EXPECT_EQ(e.status(), VORL_ERR_INVALID);
        EXPECT_STREQ(e.what(), "invalid argument or state");
    }
    vorl::stream s(kConfig);
    std::vector<float> in(512 * 2, 0.25f), out(8192 * 2);
    in[10] = std::numeric_limits<float>::quiet_NaN();
    try {
        s.process(in, out);
        FAIL() << "no exception";
    } catch (const vorl::error &e) {
        EXPECT_EQ(e.status(), VORL_ERR_FAILED);
    }
    EXPECT_THROW(s.reset(), vorl::error);
    EXPECT_THROW(s.output_bound(0), vorl::error);
    EXPECT_THROW(vorl::expected_frames(2, 3, UINT64_MAX), vorl::error);
    EXPECT_EQ(vorl::expected_frames(44100, 48000, 44100), 48000u);
}

TEST(CppBuffers, TypedAndPlanarOverloadsMatchTheBufferCalls) {
    vorl::stream ints(kConfig), planes(kConfig), c_side(kConfig);
    std::vector<int16_t> in(4000 * 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t((i * 7919) % 65536 - 32768);

    // int16 interleaved in and out through the non-template overload.
    std::vector<int16_t> out16(6000 * 2);
    const size_t n16 = ints.process(in, out16);

    // The same input as int16 planes, out as double planes, through the template.
    std::vector<int16_t> left(4000), right(4000);
    for (size_t f = 0; f < 4000; ++f) left[f] = in[2 * f], right[f] = in[2 * f + 1];
    const int16_t *in_planes[2] = {left.data(), right.data()};
    std::vector<double> out_left(6000), out_right(6000);
    double *out_planes[2] = {out_left.data(), out_right.data()};
    const size_t nd = planes.process(vorl::planar<const int16_t>{in_planes, 4000}, vorl::planar<double>{out_planes, 6000});

    // The C buffer call with float output for reference.
    std::vector<float> ref(6000 * 2);
    vorl_buffer ir{sizeof(vorl_buffer), VORL_FORMAT_S16, VORL_LAYOUT_INTERLEAVED, 0, in.data(), nullptr, 4000};
    vorl_buffer orec{sizeof(vorl_buffer), VORL_FORMAT_F32, VORL_LAYOUT_INTERLEAVED, 0, ref.data(), nullptr, 6000};
    size_t nf = 0;
    ASSERT_EQ(vorl_stream_process_buffers(c_side.get(), &ir, &orec, &nf), VORL_OK);

    ASSERT_GT(nf, 1000u);
    EXPECT_EQ(n16, nf);
    EXPECT_EQ(nd, nf);
    uint64_t clipped = 0;
    for (size_t f = 0; f < nf; ++f) {
        EXPECT_EQ(out_left[f], double(ref[2 * f]));
        EXPECT_EQ(out_right[f], double(ref[2 * f + 1]));
        for (size_t c = 0; c < 2; ++c) {
            const long rounded = std::lround(double(ref[2 * f + c]) * 32768.0);
            EXPECT_EQ(out16[2 * f + c], int16_t(std::clamp(rounded, -32768L, 32767L)));
            clipped += rounded != std::clamp(rounded, -32768L, 32767L);
        }
    }
    EXPECT_EQ(ints.latency(), c_side.latency());
    // Full-scale noise overshoots after filtering: the int16 stream counted every clip.
    EXPECT_GT(clipped, 0u);
    EXPECT_EQ(ints.saturated_samples(), clipped);
    EXPECT_EQ(planes.saturated_samples(), 0u);
    // A planar view whose plane count is not the stream's channel count is refused.
    vorl_status status = VORL_OK;
    EXPECT_EQ(planes.finish(vorl::planar<double>{std::span<double *const>(out_planes, 1), 6000}, status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID);
}

namespace {

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace

TEST(CppSegments, StreamsStartedAtACutJoinToTheWholeOutputBitForBit) {
    const std::vector<float> in = noise_signal(40000 * 2, 5);
    const std::vector<float> want = through_c(in);
    const uint64_t total = vorl::expected_frames(44100, 48000, 40000);
    ASSERT_EQ(want.size(), total * 2);

    const vorl::plan plan(kConfig);
    vorl::stream first(plan), second(plan);
    const uint64_t cut = first.cut_point(total / 2);
    ASSERT_GT(cut, 0u);
    ASSERT_LT(cut, total);
    EXPECT_EQ(first.start_at(0), 0u);
    const uint64_t from = second.start_at(cut);
    // It reads from before the position of its first frame, never from after it.
    EXPECT_LE(from * 48000, cut * 44100);

    std::vector<float> joined = through_cpp(first, in);
    joined.resize(cut * 2);
    const std::vector<float> tail = through_cpp(second, std::vector<float>(in.begin() + long(from * 2), in.end()));
    EXPECT_EQ(tail.size(), (total - cut) * 2);
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_TRUE(same_bits(joined, want));

    // A stream that has been started or has taken input is refused, in both forms.
    vorl_status status = VORL_OK;
    EXPECT_EQ(second.start_at(cut, status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID);
    try {
        first.start_at(cut);
        FAIL() << "no exception";
    } catch (const vorl::error &e) {
        EXPECT_EQ(e.status(), VORL_ERR_INVALID);
    }
    // Shaped dither runs through the whole output in one pass: no cut past frame 0.
    vorl_config shaped = kConfig;
    shaped.dither_flags = VORL_DITHER_SHAPED | VORL_OUTPUT_16BIT;
    vorl::stream whole(shaped);
    EXPECT_EQ(whole.cut_point(total / 2, status), 0u);
    EXPECT_EQ(status, VORL_ERR_UNSUPPORTED);
    EXPECT_THROW(whole.start_at(total / 2), vorl::error);
    EXPECT_EQ(whole.start_at(0), 0u);
    // An empty owner is the C calls' null stream.
    vorl::stream empty;
    EXPECT_EQ(empty.cut_point(total / 2, status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID);
}

TEST(CppSegments, SplitPartsRunInTurnGiveTheWholeOutputBitForBit) {
    const std::vector<float> in = noise_signal(9000 * 2, 6);
    const std::vector<float> want = through_c(in);
    vorl::stream front(kConfig);
    size_t max_block = 99;
    vorl::stream back = front.split(max_block);
    ASSERT_TRUE(back);
    ASSERT_TRUE(front);
    EXPECT_EQ(back.channels(), 2u);

    // Everything the front gives goes to the back, in blocks it takes.
    std::vector<float> middle(700 * 2), out, piece(4096 * 2);
    const size_t most = max_block == 0 ? 700 : std::min<size_t>(max_block, 700);
    auto pass_on = [&](size_t frames) {
        for (size_t at = 0; at < frames; at += most) {
            const size_t n = std::min(most, frames - at);
            size_t got = back.process(std::span<const float>(middle).subspan(at * 2, n * 2), piece);
            out.insert(out.end(), piece.begin(), piece.begin() + long(got * 2));
            while ((got = back.collect(piece)) > 0) out.insert(out.end(), piece.begin(), piece.begin() + long(got * 2));
        }
    };
    for (size_t pos = 0; pos < in.size(); pos += 2000) {
        const size_t n = std::min<size_t>(2000, in.size() - pos);
        for (size_t got = front.process(std::span<const float>(in).subspan(pos, n), middle); got > 0;
             got = front.collect(middle))
            pass_on(got);
    }
    for (size_t got = front.finish(middle); got > 0; got = front.finish(middle)) pass_on(got);
    for (size_t got = back.finish(piece); got > 0; got = back.finish(piece))
        out.insert(out.end(), piece.begin(), piece.begin() + long(got * 2));
    ASSERT_GE(out.size(), want.size());
    out.resize(want.size());
    EXPECT_TRUE(same_bits(out, want));

    // A stream that has taken input is no longer cut: the status form leaves an empty owner.
    vorl_status status = VORL_OK;
    max_block = 99;
    const vorl::stream none = front.split(max_block, status);
    EXPECT_EQ(status, VORL_ERR_INVALID);
    EXPECT_FALSE(none);
    EXPECT_EQ(max_block, 0u);
    // Equal rates are one stage: nothing to cut.
    vorl::stream single(vorl::make_config(48000, 48000, 2));
    try {
        (void)single.split();
        FAIL() << "no exception";
    } catch (const vorl::error &e) {
        EXPECT_EQ(e.status(), VORL_ERR_UNSUPPORTED);
    }
    EXPECT_TRUE(single);
}
