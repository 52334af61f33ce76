// Running whole signals through library streams (see stream_runner.h).
#include "support/stream_runner.h"

// Drives a whole signal through a stream in three phases: input blocks through process calls, a
// last collection of pending output, then finish calls until one delivers nothing. The status
// field holds the latest call's result, so an early return leaves the failure in it, along with
// the output gathered so far.
stream_run run_stream(vorl_stream *stream, const std::vector<float> &in, unsigned channels,
                      const stream_run_options &options) {
    stream_run run;
    const size_t frames = in.size() / channels;
    // Sized for the larger capacity, as process and finish calls share it; the extra element keeps
    // it non-empty when both capacities are 0.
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

    // 5000 frames in blocks of 2048 are passed as 2048, 2048 and 904; block must not be 0, or pos
    // would never advance.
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
    // Called first so that the assignments below win over its values.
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
