// Running whole signals through library streams (see stream_runner.h).
#include "support/stream_runner.h"

stream_run run_stream(vorl_stream *stream, const std::vector<float> &in, unsigned channels,
                      const stream_run_options &options) {
    stream_run run;
    const size_t frames = in.size() / channels;
    std::vector<float> buf((options.cap > options.finish_cap ? options.cap : options.finish_cap) * channels + 1);
    size_t got = 0;

    auto collect = [&](const float *input, size_t n) {
        ++run.process_calls;
        run.status = vorl_stream_process(stream, input, n, buf.data(), options.cap, &got);
        if (run.status != VORL_OK) return false;
        run.out.insert(run.out.end(), buf.begin(), buf.begin() + static_cast<long>(got * channels));
        return true;
    };
    auto collect_pending = [&]() {
        do {
            if (!collect(nullptr, 0)) return false;
        } while (got > 0);
        return true;
    };

    for (size_t pos = 0; pos < frames; pos += options.block) {
        const size_t n = frames - pos < options.block ? frames - pos : options.block;
        if (!collect(in.data() + pos * channels, n)) return run;
        if (options.collect_each && !collect_pending()) return run;
    }
    if (!collect_pending()) return run;
    do {
        ++run.finish_calls;
        run.status = vorl_stream_finish(stream, buf.data(), options.finish_cap, &got);
        if (run.status != VORL_OK) return run;
        run.out.insert(run.out.end(), buf.begin(), buf.begin() + static_cast<long>(got * channels));
    } while (got > 0);
    return run;
}

vorl_config make_config(uint32_t in_rate, uint32_t out_rate, uint32_t channels, uint32_t quality,
                        uint32_t decimate, uint32_t dither_flags, uint32_t max_block) {
    vorl_config config;
    vorl_config_init(&config, VORL_CONFIG_SIZE);
    config.in_rate = in_rate;
    config.out_rate = out_rate;
    config.channels = channels;
    config.quality = quality;
    config.decimate = decimate;
    config.dither_flags = dither_flags;
    config.max_block = max_block;
    return config;
}

std::vector<float> noise_signal(size_t samples, uint32_t seed, float amplitude) {
    std::vector<float> v(samples);
    uint32_t s = seed * 2654435761u + 12345u;
    for (float &x : v) {
        s = s * 1664525u + 1013904223u;
        x = amplitude * static_cast<float>(static_cast<int32_t>(s) / 2147483648.0);
    }
    return v;
}

uint64_t expected_frames(uint64_t frames, uint64_t in_rate, uint64_t out_rate) {
    return (frames * out_rate + in_rate - 1) / in_rate;
}
