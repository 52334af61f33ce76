// The per-file conversion driver: refusals, the two ends, the read-process-write loop, the
// drain, the WAV header rewrite and the statistics.
#include "driver.h"

#include <cstdlib>
#include <cstring>

#include "audio_output.h"
#include "conversion_session.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "wav_file.h"

namespace {

constexpr uint32_t kInputBlockFrames = 2048;  // largest block handed to the stream
constexpr uint32_t kOutputBlockFrames = 8192; // largest portion collected from it

// True when path ends in ".wav" in any letter case (ASCII letters only).
bool ends_in_wav(const char *path) {
    const size_t n = std::strlen(path);
    if (n < 4) return false;
    const char *suffix = path + n - 4;
    const char wanted[] = ".wav";
    for (int i = 0; i < 4; ++i) {
        const char c = suffix[i] >= 'A' && suffix[i] <= 'Z' ? static_cast<char>(suffix[i] - 'A' + 'a') : suffix[i];
        if (c != wanted[i]) return false;
    }
    return true;
}

// The refusals made before the input is opened. Standard input counts as well: with
// `- out.wav < out.wav` the output would be truncated while it is being read. Whatever its
// permissions, an existing output is refused before the input is opened (a directory is
// left to fail when it is opened, like any output that cannot be).
bool output_is_refused(const cli_options &options, const char *input, const char *output,
                       const output_record *outputs) {
    if (!output || is_standard_stream_path(output)) return false;
    if (is_standard_stream_path(input) ? stream_is_file(stdin, output) : same_file(input, output)) {
        std::fputs("Error: Input and output refer to the same file\n", stderr);
        return true;
    }
    if (output_record_holds(outputs, output) ||
        (!options.overwrite && path_exists(output) && !is_directory(output))) {
        report_output_exists(output);
        return true;
    }
    return false;
}

// ---- the stream --------------------------------------------------------------------------

// Everything one convert_stream call works with; the buffers and the stream go with it.
struct stream_conversion {
    audio_input *input;
    FILE *out;
    const driver_settings *settings;
    vorl_stream *stream;
    float *in_block;       // channels x 2048 floats; raw bytes are decoded in place
    float *out_block;      // channels x 8192 floats
    void *encode_buffer;   // channels x sample bytes x 8192
    uint32_t channels;
    uint32_t sample_bytes; // per output sample
    uint64_t input_frames;
    uint64_t output_bytes;
    uint64_t expected_total;
    progress_state progress;
    double start_time;

    ~stream_conversion() {
        std::free(in_block);
        std::free(out_block);
        std::free(encode_buffer);
        vorl_stream_destroy(&stream);
    }
};

// Encodes and writes frames. Standard output is usually a pipe: it is flushed at once, so
// that a reader that has gone away is noticed at this write rather than at the very end.
bool write_output_frames(stream_conversion &c, size_t frames) {
    if (write_samples(c.out, c.out_block, c.encode_buffer, frames, c.channels, c.settings->format,
                      c.sample_bytes, &c.output_bytes) != 0)
        return false;
    return c.out != stdout || frames == 0 || std::fflush(c.out) == 0;
}

bool read_block(stream_conversion &c, uint64_t *samples) {
    *samples = read_samples(c.input, c.in_block, uint64_t{c.channels} * kInputBlockFrames);
    if (std::ferror(c.input->file)) {
        std::fprintf(stderr, "Error: %s\n", "Input read failed");
        return false;
    }
    return true;
}

void report_progress(stream_conversion &c, bool final) {
    if (c.settings->verbosity >= 1)
        show_progress(&c.progress, c.start_time, c.input_frames, c.expected_total, c.input->sample_rate,
                      static_cast<uint16_t>(c.channels), c.output_bytes, final);
}

// Feeds the whole input through the stream, collecting all pending output after each block.
int run_loop(stream_conversion &c) {
    uint64_t samples = 0;
    if (!read_block(c, &samples)) return 1;
    for (;;) {
        audio_input *in = c.input;
        if (in->length_known && in->remaining_bytes > 0 && (std::feof(in->file) || samples == 0)) {
            std::fprintf(stderr, "Error: %s\n", "Unexpected end of WAV data");
            return 1;
        }
        if (samples == 0) return 0;
        if (samples % c.channels != 0) {
            std::fputs("Error: Input ends with an incomplete audio frame\n", stderr);
            return 1;
        }
        const uint64_t frames = samples / c.channels;
        size_t produced = 0;
        vorl_status status =
            vorl_stream_process(c.stream, c.in_block, frames, c.out_block, kOutputBlockFrames, &produced);
        while (status == VORL_OK && produced > 0) {
            if (!write_output_frames(c, produced)) {
                std::fputs("Error: Couldn't write converted audio to output\n", stderr);
                return 1;
            }
            status = vorl_stream_process(c.stream, nullptr, 0, c.out_block, kOutputBlockFrames, &produced);
        }
        if (status != VORL_OK) {
            std::fprintf(stderr, "Error: Resampling failed: %s\n", vorl_status_string(status));
            return 1;
        }
        c.input_frames += frames;
        report_progress(c, false);
        if (!read_block(c, &samples)) return 1;
    }
}

// Ends the input and writes the stream's remaining output.
int drain(stream_conversion &c) {
    size_t produced = 0;
    vorl_status status = vorl_stream_finish(c.stream, c.out_block, kOutputBlockFrames, &produced);
    while (status == VORL_OK && produced > 0) {
        if (!write_output_frames(c, produced)) {
            std::fputs("Error: Couldn't write final audio to output\n", stderr);
            return 1;
        }
        status = vorl_stream_finish(c.stream, c.out_block, kOutputBlockFrames, &produced);
    }
    if (status != VORL_OK) {
        std::fprintf(stderr, "Error: Resampler finalize failed: %s\n", vorl_status_string(status));
        return 1;
    }
    return 0;
}

bool allocate_buffers(stream_conversion &c) {
    c.in_block = static_cast<float *>(std::malloc(sizeof(float) * c.channels * kInputBlockFrames));
    c.out_block = static_cast<float *>(std::malloc(sizeof(float) * c.channels * kOutputBlockFrames));
    c.encode_buffer = std::malloc(size_t{c.channels} * c.sample_bytes * kOutputBlockFrames);
    if (c.in_block && c.out_block && c.encode_buffer) return true;
    std::fputs("Error: Out of memory while allocating resampler buffers\n", stderr);
    return false;
}

// The 80 zero bytes that hold the header's place until the sizes are known.
bool write_header_placeholder(FILE *out) {
    const unsigned char placeholder[kWavHeaderBytes] = {};
    if (std::fwrite(placeholder, 1, sizeof placeholder, out) == sizeof placeholder) return true;
    std::fputs("Error: Couldn't write WAV header to output\n", stderr);
    return false;
}

bool rewrite_header(const stream_conversion &c) {
    if (!seek_stream_to(c.out, 0)) {
        std::fputs("Error: Couldn't seek to WAV header in output\n", stderr);
        return false;
    }
    if (write_wav_header(c.out, c.settings->out_rate, c.channels, c.settings->format, c.output_bytes) != 0) {
        std::fputs("Error: Couldn't write WAV header to output\n", stderr);
        return false;
    }
    return true;
}

// Buffers, the header placeholder, the loop, the drain and the final header.
int run_conversion(stream_conversion &c) {
    c.expected_total = c.input->length_known && c.input->total_frames > 0
                           ? static_cast<uint64_t>(c.input->total_frames)
                           : 0;
    c.progress = progress_start();
    c.start_time = monotonic_seconds();
    if (!allocate_buffers(c)) return 1;

    const driver_settings *settings = c.settings;
    if (settings->verbosity >= 1)
        std::fprintf(stderr, "Resampling input: %u Hz -> %u Hz (%u channels)\n", c.input->sample_rate,
                     settings->out_rate, c.channels);
    if (settings->write_wav && !write_header_placeholder(c.out)) return 1;

    if (run_loop(c) != 0 || drain(c) != 0) return 1;
    report_progress(c, true);

    if (settings->write_wav && !rewrite_header(c)) return 1;
    return 0;
}

void print_summary(const conversion_stats &stats, uint32_t out_rate) {
    std::fprintf(stderr, "Completed: %llu input frames -> %llu output frames (%.3f s)\n",
                 static_cast<unsigned long long>(stats.input_frames),
                 static_cast<unsigned long long>(stats.output_frames),
                 static_cast<double>(stats.output_frames) / out_rate);
}

} // namespace

driver_settings driver_settings_from_options(const cli_options &options, bool write_wav, plan_cache *cache) {
    driver_settings settings{};
    settings.out_rate = options.out_rate;
    settings.quality = options.quality;
    settings.format = options.format;
    settings.dither = options.dither;
    settings.decimate = options.decimate;
    settings.verbosity = options.verbosity;
    settings.write_wav = write_wav;
    settings.plan_cache = cache;
    return settings;
}

void fill_stream_config(vorl_config *config, const audio_input *input, const driver_settings *settings) {
    vorl_config_init(config, VORL_CONFIG_SIZE);
    config->in_rate = input->sample_rate;
    config->out_rate = settings->out_rate;
    config->channels = input->channels;
    config->quality = settings->quality;
    config->dither_flags = 0;
    if (settings->dither != DITHER_NONE && settings->format != FORMAT_F32LE)
        config->dither_flags =
            settings->dither | (settings->format == FORMAT_S16LE ? VORL_OUTPUT_16BIT : VORL_OUTPUT_24BIT);
    config->decimate = settings->decimate;
    config->max_block = kInputBlockFrames;
}

int convert_stream(audio_input *input, FILE *out, const driver_settings *settings, conversion_stats *stats) {
    if (settings->out_rate == 0 || input->channels == 0 || input->sample_rate == 0) {
        std::fputs("Error: Invalid VORL engine configuration\n", stderr);
        return 1;
    }
    vorl_config config;
    fill_stream_config(&config, input, settings);

    stream_conversion c{};
    c.input = input;
    c.out = out;
    c.settings = settings;
    c.channels = input->channels;
    c.sample_bytes = sample_format_bytes(settings->format);

    vorl_status status = plan_cache_open_stream(settings->plan_cache, &config, &c.stream);
    if (status != VORL_OK) {
        std::fprintf(stderr, "Error: Couldn't create resampler instance for %u Hz -> %u Hz: %s\n",
                     input->sample_rate, settings->out_rate, vorl_status_string(status));
        return 1;
    }
    if (run_conversion(c) != 0) return 1;
    if (stats) {
        stats->input_frames = c.input_frames;
        stats->output_frames = c.output_bytes / (uint64_t{c.channels} * c.sample_bytes);
        stats->elapsed_seconds = monotonic_seconds() - c.start_time;
    }
    return 0;
}

int convert_file(const cli_options *options, const char *input, const char *output, plan_cache *cache,
                 conversion_stats *stats, output_record *outputs) {
    if (output_is_refused(*options, input, output, outputs)) return 1;

    conversion_session session;
    if (!session.open_wav_or_raw_input(*options, input)) return 1;
    if (!session.open_output(output, options->overwrite != 0, outputs)) return 1;

    const bool to_stdout = !output || is_standard_stream_path(output);
    const bool write_wav = !to_stdout && (session.input_is_wav() || ends_in_wav(output));
    const driver_settings settings = driver_settings_from_options(*options, write_wav, cache);

    conversion_stats local_stats{};
    conversion_stats *s = stats ? stats : &local_stats;
    int result = convert_stream(session.input(), session.output(), &settings, s);
    session.close_input();
    if (result != 0) return result;
    if (!session.finish_output()) return 1;

    if (options->verbosity == 2) print_summary(*s, options->out_rate);
    return 0;
}
