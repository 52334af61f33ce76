// Conversion speed through the public interface: 60 s of stereo multitone per rate pair and
// quality, in 2048-frame blocks with all output collected after each block (as the program
// does). Prints times real time (input duration / processing time, library calls only,
// median of several runs) and the plan-creation time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vorl/vorl.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::vector<float> multitone(uint32_t rate, uint64_t frames) {
    std::vector<float> out(frames * 2);
    const double lower = rate / 2.0;
    for (uint64_t k = 0; k < frames; ++k) {
        double left = 0, right = 0;
        for (int i = 0; i < 20; ++i) {
            const double f = lower * (0.02 + 0.9 * i / 20.0);
            const double phase = 2 * M_PI * std::fmod(f * double(k) / rate, 1.0);
            left += 0.045 * std::sin(phase + i);
            right += 0.045 * std::sin(phase + 2 * i);
        }
        out[2 * k] = float(left);
        out[2 * k + 1] = float(right);
    }
    return out;
}

vorl_config config_for(uint32_t in_rate, uint32_t out_rate, uint32_t quality) {
    vorl_config config;
    vorl_config_init(&config, sizeof config);
    config.in_rate = in_rate;
    config.out_rate = out_rate;
    config.channels = 2;
    config.quality = quality;
    config.max_block = 2048;
    return config;
}

// Processing time of one whole conversion, library calls only; negative on failure.
double convert_once(const vorl_config &config, const std::vector<float> &input, std::vector<float> &out) {
    vorl_stream *stream = nullptr;
    if (vorl_stream_create(&config, &stream) != VORL_OK) return -1;
    const size_t frames = input.size() / 2;
    double elapsed = 0;
    bool ok = true;
    for (size_t done = 0; done < frames && ok; done += 2048) {
        const size_t n = std::min<size_t>(2048, frames - done);
        size_t produced = 0;
        auto start = clock_type::now();
        ok = vorl_stream_process(stream, input.data() + 2 * done, n, out.data(), 8192, &produced) == VORL_OK;
        while (ok && produced > 0)
            ok = vorl_stream_process(stream, nullptr, 0, out.data(), 8192, &produced) == VORL_OK;
        elapsed += seconds_since(start);
    }
    size_t produced = 1;
    auto start = clock_type::now();
    while (ok && produced > 0) ok = vorl_stream_finish(stream, out.data(), 8192, &produced) == VORL_OK;
    elapsed += seconds_since(start);
    vorl_stream_destroy(&stream);
    return ok ? elapsed : -1;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const uint32_t pairs[][2] = {{44100, 48000}, {48000, 44100}, {96000, 44100}, {44100, 96000},
                                 {192000, 48000}, {48000, 8000}, {8000, 44100}};
    static const char *names[] = {"fast", "good", "high"};
    std::printf("%.0f s of stereo multitone, 2048-frame blocks, median of %d runs\n", seconds, runs);
    std::printf("%-16s %-5s %14s %16s\n", "pair", "q", "x real time", "plan create ms");
    std::vector<float> out(8192 * 2);
    for (const auto &pair : pairs) {
        const std::vector<float> input = multitone(pair[0], uint64_t(pair[0] * seconds));
        for (uint32_t q = 0; q < 3; ++q) {
            const vorl_config config = config_for(pair[0], pair[1], q);
            std::vector<double> times, plan_times;
            for (int r = 0; r < runs; ++r) {
                auto start = clock_type::now();
                vorl_plan *plan = nullptr;
                if (vorl_plan_create(&config, &plan) == VORL_OK) plan_times.push_back(seconds_since(start));
                vorl_plan_release(&plan);
                times.push_back(convert_once(config, input, out));
            }
            std::sort(times.begin(), times.end());
            std::sort(plan_times.begin(), plan_times.end());
            const double t = times[times.size() / 2];
            char label[32];
            std::snprintf(label, sizeof label, "%u->%u", pair[0], pair[1]);
            if (t <= 0 || plan_times.empty()) {
                std::printf("%-16s %-5s %14s\n", label, names[q], "failed");
                continue;
            }
            std::printf("%-16s %-5s %14.1f %16.2f\n", label, names[q], seconds / t,
                        plan_times[plan_times.size() / 2] * 1e3);
        }
    }
    return 0;
}
