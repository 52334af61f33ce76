// The status line: its two formats and its throttle, with the clock given explicitly.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "progress.h"

namespace {

struct meter_call {
    double now;
    uint64_t frames_done;
    bool final = false;
};

// Runs the calls against one state (start time 0) and returns everything printed.
std::string run(const std::vector<meter_call> &calls, uint64_t expected_total, uint32_t in_rate = 44100,
                uint16_t channels = 2, uint64_t output_bytes = 0) {
    char *text = nullptr;
    size_t length = 0;
    FILE *dest = open_memstream(&text, &length);
    progress_state state = progress_start();
    for (const meter_call &c : calls)
        show_progress_at(dest, c.now, &state, 0.0, c.frames_done, expected_total, in_rate, channels, output_bytes,
                         c.final);
    std::fclose(dest);
    std::string result(text, length);
    std::free(text);
    return result;
}

TEST(Progress, ShortFormatWhenTheTotalIsUnknown) {
    // 4096 frames at 1092 Hz in 0.3 s: 12.50 times real time.
    EXPECT_EQ(run({{0.3, 4096}}, 0, 1092), "\r    4096 |     0.3 |   12.50x ");
}

TEST(Progress, LongFormatWithPercentageRateAndTimes) {
    // Half of 88200 frames at 44100 Hz after 0.5 s: 2x real time, 0.5 s to go. 384000 bytes for
    // one second of stereo audio: 3072 kbit/s, 1536 per channel.
    EXPECT_EQ(run({{0.5, 44100}}, 88200, 44100, 2, 384000),
              "\r  44100/88200   ( 50%) |  1536.0 |    0.5/1.0    |    2.00x | 0.5    ");
}

TEST(Progress, TotalsBeyond32BitsUseTheShortFormatAndFramesAreCapped) {
    EXPECT_EQ(run({{1.0, 5000000000u}}, 6000000000u, 1000000000u), "\r 4294967295 |     1.0 |    5.00x ");
    // The percentage is computed in 64 bits: 3e9 of 4e9 frames is 75%, not an overflowed value.
    std::string line = run({{1.0, 3000000000u}}, 4000000000u, 1000000000u);
    EXPECT_EQ(line.substr(0, 29), "\r3000000000/4000000000 ( 75%)");
}

TEST(Progress, ThrottlePrintsAtMostEveryQuarterSecondAndNoneInTheFirst) {
    const std::string out = run({{0.10, 100}, {0.30, 200}, {0.40, 300}, {0.54, 400}, {0.56, 500}, {0.70, 600}}, 0);
    EXPECT_EQ(out, "\r     200 |     0.3 |    0.02x "
                   "\r     500 |     0.6 |    0.02x ");
}

TEST(Progress, ReachingTheTotalForcesOneLineButNotInTheFirstQuarterSecond) {
    // At 0.40 the input is complete: printed despite the spacing; once only.
    const std::string complete = run({{0.30, 50}, {0.40, 100}, {0.45, 100}}, 100, 100, 1);
    ASSERT_EQ(complete.rfind('\r'), complete.find('\r', 1));
    EXPECT_EQ(complete.substr(complete.rfind('\r'), 23), "\r    100/100     (100%)");
    // Complete within the first quarter second: nothing until the final line.
    const std::string early = run({{0.10, 100}, {0.20, 100}, {0.24, 100, true}}, 100, 100, 1);
    EXPECT_EQ(early.find('\r'), early.rfind('\r'));
    EXPECT_EQ(early.back(), '\n');
}

TEST(Progress, FinalLineIsNeverThrottledAndEndsTheLine) {
    EXPECT_EQ(run({{0.1, 10}, {0.1, 20, true}}, 0, 100), "\r      20 |     0.1 |    2.00x \n");
    // A clock that cannot be read gives no elapsed time: only the final line, speed 0.
    EXPECT_EQ(run({{0.0, 10}, {0.0, 20}, {0.0, 30, true}}, 0, 100), "\r      30 |     0.0 |    0.00x \n");
}

} // namespace
