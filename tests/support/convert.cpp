// Whole-buffer conversion through the public interface.
#include "convert.h"

// config arrives by value, so the max_block change stays in this call. block_frames must be at
// least 1, or the input loop would never advance.
conversion_result convert_all(vorl_config config, const std::vector<float> &input, size_t block_frames,
                              size_t out_capacity, bool fixed_capacity) {
    conversion_result result;
    const size_t channels = config.channels;
    if (fixed_capacity) config.max_block = static_cast<uint32_t>(block_frames);
    vorl_stream *stream = nullptr;
    result.status = vorl_stream_create(&config, &stream);
    if (result.status != VORL_OK) {
        result.failed_call = "vorl_stream_create";
        return result;
    }
    std::vector<float> out(out_capacity * channels);
    auto collect = [&](size_t frames) {
        result.output.insert(result.output.end(), out.begin(), out.begin() + frames * channels);
    };

    // Zero channels gives a total of 0 instead of a division by zero, and a trailing partial frame
    // is left out. With 5000 frames and blocks of 2048, the loop feeds 2048, 2048 and 904.
    const size_t total = channels ? input.size() / channels : 0;
    for (size_t done = 0; done < total && result.status == VORL_OK;) {
        const size_t n = total - done < block_frames ? total - done : block_frames;
        size_t produced = 0;
        result.status = vorl_stream_process(stream, input.data() + done * channels, n, out.data(), out_capacity, &produced);
        done += n;
        // Calls with no input fetch what did not fit in out; a call that produces 0 frames ends
        // the round.
        while (result.status == VORL_OK && produced > 0) {
            collect(produced);
            result.status = vorl_stream_process(stream, nullptr, 0, out.data(), out_capacity, &produced);
        }
        if (result.status != VORL_OK) result.failed_call = "vorl_stream_process";
    }
    while (result.status == VORL_OK) {
        size_t produced = 0;
        result.status = vorl_stream_finish(stream, out.data(), out_capacity, &produced);
        if (result.status != VORL_OK) {
            result.failed_call = "vorl_stream_finish";
            break;
        }
        if (produced == 0) break;
        collect(produced);
    }
    // Failures after creation also arrive here, so the stream is released and the output collected
    // so far is returned.
    vorl_stream_destroy(&stream);
    return result;
}
