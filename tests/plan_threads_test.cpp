// One plan shared by several threads: streams opened, run and destroyed concurrently, the
// plan released while they run, and freed by whichever thread drops the last reference. A
// batch's plan cache filled by several threads at once.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"
#include "plan_cache.h"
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

// Threads that open streams through one plan cache for eight keys at once, each in its own
// order, and for one configuration that cannot be built: every key ends with one plan of its
// own, every stream converts as a stream made without the cache does, and the failing
// configuration fails each time and leaves no entry.
TEST(PlanThreads, PlanCacheFilledBySeveralThreadsBuildsEachPlanOnce) {
    struct key {
        uint32_t rate, channels;
    };
    const key keys[] = {{44100, 2}, {48000, 2}, {22050, 1}, {96000, 2}, {8000, 1}, {32000, 2}, {44100, 1}, {11025, 2}};
    constexpr size_t kKeys = sizeof keys / sizeof keys[0];
    const std::vector<float> in = noise_signal(1500 * 2, 31);
    std::vector<std::vector<float>> reference(kKeys);
    for (size_t k = 0; k < kKeys; ++k) {
        const vorl_config config = make_config(keys[k].rate, 48000, keys[k].channels, VORL_QUALITY_HIGH);
        vorl_stream *stream = nullptr;
        ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
        reference[k] = run_stream(stream, in, keys[k].channels).out;
        vorl_stream_destroy(&stream);
    }

    plan_cache *cache = plan_cache_create();
    ASSERT_NE(cache, nullptr);
    std::atomic<int> mismatches{0}, failures{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t n = 0; n <= kKeys; ++n) {
                const size_t k = (n * 4 + size_t(t) * 2) % (kKeys + 1); // kKeys: the one that fails
                const vorl_config config = k == kKeys ? make_config(0, 48000, 2)
                                                      : make_config(keys[k].rate, 48000, keys[k].channels,
                                                                    VORL_QUALITY_HIGH);
                vorl_stream *stream = nullptr;
                const vorl_status status = plan_cache_open_stream(cache, &config, &stream);
                if (k == kKeys) {
                    refusals += status != VORL_OK && stream == nullptr ? 1 : 0;
                    continue;
                }
                if (status != VORL_OK) {
                    ++failures;
                    continue;
                }
                if (run_stream(stream, in, keys[k].channels).out != reference[k]) ++mismatches;
                vorl_stream_destroy(&stream);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(refusals.load(), kThreads);
    ASSERT_EQ(cache->count, kKeys);
    for (const key &k : keys) {
        int found = 0;
        for (uint64_t i = 0; i < cache->count; ++i) {
            const plan_cache::entry &e = cache->entries[i];
            if (e.in_rate == k.rate && e.channels == k.channels) {
                ++found;
                EXPECT_NE(e.plan, nullptr);
            }
        }
        EXPECT_EQ(found, 1) << k.rate << " Hz, " << k.channels << " channels";
    }
    plan_cache_release(cache);
}
