// Conversion speed through the public interface, side by side with zita-resampler when it is
// installed: 60 s of stereo white noise per rate pair, converted in 2048-frame blocks with all
// output collected after each block (as the program does). The runs of one pair alternate
// between the converters (zita, then every preset, five times over) and each figure is the
// median. Prints times real time (input duration / time in the conversion calls), the speed
// of each preset relative to zita-resampler with hlen 96, the plan-creation time and the peak
// heap memory of one stream (plan included).
//
//   bench_conversion [seconds [runs]]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vorl/vorl.h"

#if defined(VORL_BENCH_ZITA)
#include <zita-resampler/resampler.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kBlock = 2048;
constexpr size_t kOutCap = 8192;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Interleaved stereo white noise in [-0.5, 0.5), the same for every converter.
std::vector<float> noise(uint64_t frames, uint32_t seed) {
    std::vector<float> out(frames * 2);
    uint32_t s = seed;
    for (float &x : out) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<double>(s) / 4294967296.0 - 0.5);
    }
    return out;
}

struct preset {
    const char *name;
    uint32_t quality;
};

const preset kPresets[] = {
    {"fast", VORL_QUALITY_FAST},
    {"good", VORL_QUALITY_GOOD},
    {"high", VORL_QUALITY_HIGH},
#if defined(VORL_QUALITY_BEST)
    {"best", VORL_QUALITY_BEST},
#endif
};
constexpr size_t kPresetCount = sizeof kPresets / sizeof kPresets[0];

vorl_config config_for(uint32_t in_rate, uint32_t out_rate, uint32_t quality) {
    vorl_config config;
    vorl_config_init(&config, sizeof config);
    config.in_rate = in_rate;
    config.out_rate = out_rate;
    config.channels = 2;
    config.quality = quality;
    config.max_block = kBlock;
    return config;
}

// Bytes the heap has handed out and not yet taken back, mapped blocks included.
uint64_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

// One whole conversion on a stream of `plan`. Returns the seconds spent in the library's
// process and finish calls, or a negative value on failure. With `peak` set, also tracks the
// largest heap use above `base` after each call (plan and stream).
double convert_once(vorl_plan *plan, const std::vector<float> &input, std::vector<float> &out, uint64_t base,
                    uint64_t *peak) {
    vorl_stream *stream = nullptr;
    if (vorl_stream_open(plan, &stream) != VORL_OK) return -1;
    auto track = [&] {
        if (peak) *peak = std::max(*peak, heap_in_use() - base);
    };
    track();
    const size_t frames = input.size() / 2;
    double elapsed = 0;
    bool ok = true;
    for (size_t done = 0; done < frames && ok; done += kBlock) {
        const size_t n = std::min(kBlock, frames - done);
        size_t produced = 0;
        const auto start = clock_type::now();
        ok = vorl_stream_process(stream, input.data() + 2 * done, n, out.data(), kOutCap, &produced) == VORL_OK;
        while (ok && produced > 0)
            ok = vorl_stream_process(stream, nullptr, 0, out.data(), kOutCap, &produced) == VORL_OK;
        elapsed += seconds_since(start);
        track();
    }
    size_t produced = 1;
    const auto start = clock_type::now();
    while (ok && produced > 0) ok = vorl_stream_finish(stream, out.data(), kOutCap, &produced) == VORL_OK;
    elapsed += seconds_since(start);
    track();
    vorl_stream_destroy(&stream);
    return ok ? elapsed : -1;
}

#if defined(VORL_BENCH_ZITA)
// The same conversion with zita-resampler (hlen 96), the same blocks and the same output
// buffer. Negative when zita-resampler refuses the ratio.
double convert_zita(uint32_t in_rate, uint32_t out_rate, const std::vector<float> &input, std::vector<float> &out) {
    Resampler resampler;
    if (resampler.setup(in_rate, out_rate, 2, 96) != 0) return -1;
    const size_t frames = input.size() / 2;
    double elapsed = 0;
    for (size_t done = 0; done < frames; done += kBlock) {
        const size_t n = std::min(kBlock, frames - done);
        const auto start = clock_type::now();
        resampler.inp_count = static_cast<unsigned>(n);
        resampler.inp_data = const_cast<float *>(input.data() + 2 * done);
        while (resampler.inp_count > 0) {
            resampler.out_count = static_cast<unsigned>(kOutCap);
            resampler.out_data = out.data();
            resampler.process();
        }
        elapsed += seconds_since(start);
    }
    return elapsed;
}
#endif

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    for (double x : v)
        if (x < 0) return -1;
    return v[v.size() / 2];
}

struct pair_result {
    double zita = -1;
    double time[kPresetCount];
    double plan_ms[kPresetCount];
    uint64_t peak[kPresetCount];
};

pair_result measure_pair(uint32_t in_rate, uint32_t out_rate, double seconds, int runs) {
    const std::vector<float> input = noise(static_cast<uint64_t>(in_rate * seconds), in_rate);
    std::vector<float> out(kOutCap * 2);
    std::vector<double> zita_times, times[kPresetCount], plan_times[kPresetCount];
    pair_result result{};
    for (size_t p = 0; p < kPresetCount; ++p) result.peak[p] = 0;
    for (int r = 0; r < runs; ++r) {
#if defined(VORL_BENCH_ZITA)
        zita_times.push_back(convert_zita(in_rate, out_rate, input, out));
#endif
        for (size_t p = 0; p < kPresetCount; ++p) {
            const vorl_config config = config_for(in_rate, out_rate, kPresets[p].quality);
            const uint64_t base = heap_in_use();
            vorl_plan *plan = nullptr;
            const auto start = clock_type::now();
            if (vorl_plan_create(&config, &plan) != VORL_OK) {
                times[p].push_back(-1);
                continue;
            }
            plan_times[p].push_back(seconds_since(start) * 1e3);
            // The first run also measures memory; its heap queries stay out of the timings
            // of the others.
            times[p].push_back(convert_once(plan, input, out, base, r == 0 ? &result.peak[p] : nullptr));
            vorl_plan_release(&plan);
        }
    }
    result.zita = median(zita_times);
    for (size_t p = 0; p < kPresetCount; ++p) {
        result.time[p] = median(times[p]);
        result.plan_ms[p] = median(plan_times[p]);
    }
    return result;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (seconds <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: bench_conversion [seconds [runs]]\n");
        return 2;
    }
    const uint32_t pairs[][2] = {{44100, 48000}, {48000, 44100}, {96000, 44100},
                                 {44100, 96000}, {192000, 48000}, {48000, 8000}};
#if defined(VORL_BENCH_ZITA)
    const bool zita = true;
#else
    const bool zita = false;
#endif
    std::printf("%.0f s of stereo noise, %zu-frame blocks, median of %d runs%s\n", seconds, kBlock, runs,
                zita ? ", zita-resampler hlen 96 in the same runs" : " (zita-resampler not installed)");
    std::printf("%-14s %-5s %12s %10s %10s %10s\n", "pair", "q", "x realtime", "x zita-96", "plan ms",
                "peak KiB");
    for (const auto &pair : pairs) {
        const pair_result r = measure_pair(pair[0], pair[1], seconds, runs);
        char label[32];
        std::snprintf(label, sizeof label, "%u->%u", pair[0], pair[1]);
        if (zita) {
            if (r.zita > 0) std::printf("%-14s %-5s %12.1f %10.2f\n", label, "zita", seconds / r.zita, 1.0);
            else std::printf("%-14s %-5s %12s\n", label, "zita", "refused");
        }
        for (size_t p = 0; p < kPresetCount; ++p) {
            if (r.time[p] <= 0) {
                std::printf("%-14s %-5s %12s\n", label, kPresets[p].name, "failed");
                continue;
            }
            char ratio[16] = "-";
            if (r.zita > 0) std::snprintf(ratio, sizeof ratio, "%.2f", r.zita / r.time[p]);
            std::printf("%-14s %-5s %12.1f %10s %10.2f %10.0f\n", label, kPresets[p].name, seconds / r.time[p], ratio,
                        r.plan_ms[p], static_cast<double>(r.peak[p]) / 1024.0);
        }
    }
    return 0;
}
