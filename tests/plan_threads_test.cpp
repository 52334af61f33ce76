// One plan shared by several threads: streams opened, run and destroyed concurrently, the
// plan released while they run, and freed by whichever thread drops the last reference.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"
#include "support/stream_runner.h"
#include "vorl/vorl.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = VORL_SANITIZED ? 6 : 20;

} // namespace

TEST(PlanThreads, StreamsOpenedAndDestroyedConcurrentlyWhileThePlanIsReleased) {
    const vorl_config config = make_config(192000, 44100, 2, 1, 2, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT, 1024);
    const std::vector<float> in = noise_signal(3000 * 2, 21);
    vorl_stream *reference_stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &reference_stream), VORL_OK);
    const std::vector<float> reference = run_stream(reference_stream, in, 2, {.block = 1024}).out;
    vorl_stream_destroy(&reference_stream);
    ASSERT_EQ(reference.size(), expected_frames(3000, 192000, 44100) * 2);

    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    vorl_plan *shared = plan;

    // Each thread first opens a stream that keeps the plan alive, so that the creator's
    // reference can be released while the threads still open more.
    std::atomic<int> keepers_open{0};
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            vorl_stream *keeper = nullptr;
            if (vorl_stream_open(shared, &keeper) != VORL_OK) ++failures;
            ++keepers_open;
            for (int r = 0; r < kRounds; ++r) {
                vorl_stream *stream = nullptr;
                if (vorl_stream_open(shared, &stream) != VORL_OK) {
                    ++failures;
                    continue;
                }
                const stream_run run = run_stream(stream, in, 2, {.block = 1024});
                if (run.status != VORL_OK) ++failures;
                if (run.out.size() != reference.size() ||
                    std::memcmp(run.out.data(), reference.data(), reference.size() * sizeof(float)) != 0)
                    ++mismatches;
                vorl_stream_destroy(&stream);
            }
            const stream_run run = run_stream(keeper, in, 2, {.block = 1024});
            if (run.out != reference) ++mismatches;
            vorl_stream_destroy(&keeper); // the last of these frees the plan
        });
    while (keepers_open.load() < kThreads) std::this_thread::yield();
    ASSERT_EQ(vorl_plan_release(&plan), VORL_OK);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(PlanThreads, ConcurrentReleaseAndDestructionFreeThePlanOnce) {
    const vorl_config config = make_config(48000, 48000, 1);
    for (int round = 0; round < kRounds; ++round) {
        vorl_plan *plan = nullptr;
        ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
        std::vector<vorl_stream *> streams(kThreads, nullptr);
        for (vorl_stream *&s : streams) ASSERT_EQ(vorl_stream_open(plan, &s), VORL_OK);
        ASSERT_EQ(plan->refcount.load(), kThreads + 1);

        // Every holder lets go at the same moment; exactly one of them frees the plan (a
        // second free or a missing one shows under the sanitizers).
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                vorl_stream_destroy(&streams[size_t(t)]);
            });
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            vorl_plan_release(&plan);
        });
        go = true;
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(plan, nullptr);
        for (vorl_stream *s : streams) EXPECT_EQ(s, nullptr);
    }
}
