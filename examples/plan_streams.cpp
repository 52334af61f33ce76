// plan_streams.cpp - one plan shared by several streams: the filter tables are built once,
// each stream keeps its own state. Converts the same mono signal from 48000 Hz to 44100 Hz
// through a stream opened on the plan and through a stream created on its own, in differently
// sized blocks, and checks that both give the same samples. Exit status 0 on success.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <vorl/vorl.h>

namespace {

// The library releases objects through the address of the caller's pointer.
struct plan_release {
    void operator()(vorl_plan *plan) const { vorl_plan_release(&plan); }
};
struct stream_destroy {
    void operator()(vorl_stream *stream) const { vorl_stream_destroy(&stream); }
};
using plan_ptr = std::unique_ptr<vorl_plan, plan_release>;
using stream_ptr = std::unique_ptr<vorl_stream, stream_destroy>;

bool check(const char *call, vorl_status status) {
    if (status != VORL_OK) std::fprintf(stderr, "plan_streams: %s: %s\n", call, vorl_status_string(status));
    return status == VORL_OK;
}

// Runs the whole signal through the stream in blocks of block_frames; false on a failure.
bool convert(vorl_stream *stream, const std::vector<float> &signal, size_t block_frames, std::vector<float> *result) {
    std::vector<float> out(8192);
    size_t got = 0;
    for (size_t start = 0; start < signal.size(); start += block_frames) {
        size_t frames = std::min(block_frames, signal.size() - start);
        if (!check("vorl_stream_process", vorl_stream_process(stream, &signal[start], frames, out.data(), out.size(), &got)))
            return false;
        while (got > 0) {
            result->insert(result->end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
            if (!check("vorl_stream_process", vorl_stream_process(stream, nullptr, 0, out.data(), out.size(), &got)))
                return false;
        }
    }
    do {
        if (!check("vorl_stream_finish", vorl_stream_finish(stream, out.data(), out.size(), &got))) return false;
        result->insert(result->end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
    } while (got > 0);
    return true;
}

} // namespace

int main() {
    vorl_config config;
    if (!check("vorl_config_init", vorl_config_init(&config, sizeof config))) return 1;
    config.in_rate = 48000;
    config.out_rate = 44100;
    config.channels = 1;
    config.quality = VORL_QUALITY_HIGH;

    std::vector<float> signal(24000);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float>(0.25 * std::sin(0.05 * static_cast<double>(i)) + 0.25 * std::sin(0.7 * static_cast<double>(i)));

    vorl_plan *raw_plan = nullptr;
    if (!check("vorl_plan_create", vorl_plan_create(&config, &raw_plan))) return 1;
    plan_ptr plan(raw_plan);

    vorl_stream *raw_stream = nullptr;
    if (!check("vorl_stream_open", vorl_stream_open(plan.get(), &raw_stream))) return 1;
    stream_ptr from_plan(raw_stream);
    plan.reset(); // the stream keeps the plan alive
    if (!check("vorl_stream_create", vorl_stream_create(&config, &raw_stream))) return 1;
    stream_ptr on_its_own(raw_stream);

    std::vector<float> a, b;
    if (!convert(from_plan.get(), signal, 700, &a) || !convert(on_its_own.get(), signal, 4096, &b)) return 1;

    const size_t expected = (signal.size() * 44100 + 47999) / 48000;
    std::printf("plan_streams: %zu frames at 48000 Hz -> %zu and %zu frames at 44100 Hz\n", signal.size(), a.size(),
                b.size());
    if (a.size() != expected || a != b) {
        std::fprintf(stderr, "plan_streams: expected %zu identical frames from both streams\n", expected);
        return 1;
    }
    return 0;
}
