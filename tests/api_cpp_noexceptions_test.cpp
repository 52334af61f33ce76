// vorl.hpp in a translation unit built without exceptions: the status forms are all there,
// the throwing forms are not, and the owners work.
#include <vector>

#include <gtest/gtest.h>

#include "vorl/vorl.hpp"

static_assert(!VORL_HPP_EXCEPTIONS, "this file is built with -fno-exceptions");
// The member is looked up on a template parameter, so a missing overload makes the concept false
// instead of stopping the build.
template <typename S> concept throwing_latency = requires(S &s) { s.latency(); };
template <typename S> concept status_latency = requires(S &s, vorl_status &status) { s.latency(status); };
static_assert(!throwing_latency<vorl::stream>, "no throwing forms without exceptions");
static_assert(status_latency<vorl::stream>);

TEST(CppWithoutExceptions, StatusFormsConvert) {
    // Starts as a failure, so the check below passes only if the constructor writes the status.
    vorl_status status = VORL_ERR_FAILED;
    vorl::stream s(vorl::make_config(48000, 48000, 1), status);
    ASSERT_EQ(status, VORL_OK);
    std::vector<float> in = {0.5f, -0.25f, 0.125f}, out(8);
    // Equal rates copy the input, so all 3 frames come back at once and finish() has none left to
    // give.
    EXPECT_EQ(s.process(in, out, status), 3u);
    EXPECT_EQ(status, VORL_OK);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[2], 0.125f);
    EXPECT_EQ(s.finish(out, status), 0u);
    EXPECT_EQ(status, VORL_OK);
    EXPECT_EQ(s.output_bound(1, status), 0u);
    EXPECT_EQ(status, VORL_ERR_INVALID); // input after the end
}

template <typename S> concept throwing_start_at = requires(S &s) { s.start_at(uint64_t{1}); };
template <typename S> concept throwing_split = requires(S &s) { s.split(); };
static_assert(!throwing_start_at<vorl::stream> && !throwing_split<vorl::stream>);

TEST(CppWithoutExceptions, SegmentAndSplitStatusForms) {
    const vorl_config config = vorl::make_config(44100, 48000, 1);
    vorl_status status = VORL_ERR_FAILED;
    vorl::stream s(config, status);
    ASSERT_EQ(status, VORL_OK);
    // The cut is an output frame, while start_at returns the input frame to feed from.
    const uint64_t cut = s.cut_point(480000, status);
    EXPECT_EQ(status, VORL_OK);
    EXPECT_GT(cut, 0u);
    const uint64_t from = s.start_at(cut, status);
    EXPECT_EQ(status, VORL_OK);
    EXPECT_GT(from, 0u);
    // Compares from / 44100 with cut / 48000 in whole numbers by multiplying across: reading must
    // begin no later than the time of the cut.
    EXPECT_LE(from * 48000, cut * 44100);
    // A started stream is not cut into a pipeline.
    size_t back_max_block = 99;
    vorl::stream back = s.split(back_max_block, status);
    EXPECT_EQ(status, VORL_ERR_INVALID);
    EXPECT_FALSE(back);
    // The reset takes back the start position, and only then does the split succeed.
    s.reset(status);
    ASSERT_EQ(status, VORL_OK);
    // This overload leaves out the block size, and its result is moved into the owner left empty
    // by the refused split.
    back = s.split(status);
    EXPECT_EQ(status, VORL_OK);
    EXPECT_TRUE(back);
    EXPECT_EQ(back.channels(), 1u);
}
