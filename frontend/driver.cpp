// The per-file conversion driver: refusals, the two ends, the read-process-write loop, the
// drain, the WAV header rewrite and the statistics.
#include "driver.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio_output.h"
#include "conversion_session.h"
#include "message_sink.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "segment_conversion.h"
#include "stream_pipeline.h"
#include "wav_file.h"

namespace {

constexpr uint32_t kInputBlockFrames = 2048;  // largest block handed to the stream
constexpr uint32_t kOutputBlockFrames = 8192; // largest portion collected from it

// The refusals made before the input is opened. Standard input counts as well: with
// `- out.wav < out.wav` the output would be truncated while it is being read. Whatever its
// permissions, an existing output is refused before the input is opened (a directory is
// left to fail when it is opened, like any output that cannot be).
bool output_is_refused(const cli_options &options, const char *input, const char *output,
                       const output_record *outputs) {
    if (!output || is_standard_stream_path(output)) return false;
    if (is_standard_stream_path(input) ? stream_is_file(stdin, output) : same_file(input, output)) {
        std::fputs("Error: Input and output refer to the same file\n", message_stream());
        return true;
    }
    if (output_record_holds(outputs, output) ||
        (!options.overwrite && path_exists(output) && !is_directory(output))) {
        report_output_exists(output);
        return true;
    }
    return false;
}

// The output format: -f when given and the container holds it, else the container's default.
bool choose_output_format(const cli_options &options, output_container container, sample_format *format) {
    if (!options.format_given) {
        *format = container_default_format(container);
        return true;
    }
    if (container_holds(container, options.format)) {
        *format = options.format;
        return true;
    }
    std::fprintf(message_stream(), "Error: %s output cannot hold %s samples (choose %s)\n", container_name(container),
                 sample_format_name(options.format), container_format_list(container));
    return false;
}

// ---- the stream --------------------------------------------------------------------------

// Everything one convert_stream call works with; the buffers and the stream go with it.
struct stream_conversion {
    audio_input *input;
    FILE *out;
    const driver_settings *settings;
    vorl_plan *plan;       // the stream's plan, kept when segments may open more streams on it
    vorl_stream *stream;
    float *in_block;       // channels x 2048 floats; raw bytes are decoded in place
    float *out_block;      // channels x 8192 floats
    void *encode_buffer;   // channels x sample bytes x 8192
    uint32_t channels;
    uint32_t sample_bytes; // per output sample
    uint64_t input_frames;
    uint64_t frames_reported; // input frames already added to a batch's count
    uint64_t output_bytes;
    uint64_t expected_total;
    clip_report clip;       // of everything written
    bool header_rewritable; // the WAV header can be completed at the end
    progress_state progress;
    double start_time;

    ~stream_conversion() {
        std::free(in_block);
        std::free(out_block);
        std::free(encode_buffer);
        vorl_stream_destroy(&stream);
        vorl_plan_release(&plan);
    }
};

// Prints the system's reason for a failed write of the output, when the system gave one.
void report_write_failure(const stream_conversion &c) {
    if (errno != 0) report_output_reason(c.settings->output_name, errno);
}

// Encodes and writes frames. Standard output is usually a pipe: it is flushed at once, so
// that a reader that has gone away is noticed at this write rather than at the very end.
bool write_frames(stream_conversion &c, const float *block, uint64_t frames) {
    errno = 0;
    const bool clip_float = !c.settings->no_clip;
    if (c.settings->container) {
        // The library's containers take samples coded as -f says, clipped like any coding.
        encode_samples(block, static_cast<unsigned char *>(c.encode_buffer), frames * c.channels, c.settings->format);
        if (!formats_write(c.settings->container, static_cast<const unsigned char *>(c.encode_buffer), frames))
            return false;
        c.output_bytes += frames * c.channels * c.sample_bytes;
        measure_clipping(block, frames * c.channels, c.settings->format, true, &c.clip);
        return true;
    }
    if (write_samples(c.out, block, c.encode_buffer, frames, c.channels, c.settings->format, c.sample_bytes,
                      &c.output_bytes, clip_float) != 0)
        return false;
    measure_clipping(block, frames * c.channels, c.settings->format, clip_float, &c.clip);
    return c.out != stdout || frames == 0 || std::fflush(c.out) == 0;
}

bool write_output_frames(stream_conversion &c, size_t frames) { return write_frames(c, c.out_block, frames); }

bool read_block(stream_conversion &c, uint64_t *samples) {
    *samples = read_samples(c.input, c.in_block, uint64_t{c.channels} * kInputBlockFrames);
    if (input_failed(c.input)) {
        std::fprintf(message_stream(), "Error: %s\n", "Input read failed");
        return false;
    }
    return true;
}

// The input's own progress line, or its share of a batch's line when a batch counts.
void report_progress(stream_conversion &c, bool final, uint64_t output_bytes) {
    if (batch_progress *batch = current_batch_progress()) {
        batch->frames_done.fetch_add(c.input_frames - c.frames_reported, std::memory_order_relaxed);
        c.frames_reported = c.input_frames;
        return;
    }
    if (c.settings->verbosity >= 1)
        show_progress(&c.progress, c.start_time, c.input_frames, c.expected_total, c.input->sample_rate,
                      static_cast<uint16_t>(c.channels), output_bytes, final);
}

// Feeds the whole input through the stream, collecting all pending output after each block.
int run_loop(stream_conversion &c) {
    uint64_t samples = 0;
    if (!read_block(c, &samples)) return 1;
    for (;;) {
        audio_input *in = c.input;
        if (in->length_known && in->remaining_bytes > 0 && (input_at_end(in) || samples == 0)) {
            std::fprintf(message_stream(), "Error: %s\n", "Unexpected end of WAV data (-I converts the audio that is there)");
            return 1;
        }
        if (samples == 0) return 0;
        if (samples % c.channels != 0) {
            std::fputs("Error: Input ends with an incomplete audio frame\n", message_stream());
            return 1;
        }
        const uint64_t frames = samples / c.channels;
        size_t produced = 0;
        vorl_status status =
            vorl_stream_process(c.stream, c.in_block, frames, c.out_block, kOutputBlockFrames, &produced);
        while (status == VORL_OK && produced > 0) {
            if (!write_output_frames(c, produced)) {
                report_write_failure(c);
                std::fputs("Error: Couldn't write converted audio to output\n", message_stream());
                return 1;
            }
            status = vorl_stream_process(c.stream, nullptr, 0, c.out_block, kOutputBlockFrames, &produced);
        }
        if (status != VORL_OK) {
            std::fprintf(message_stream(), "Error: Resampling failed: %s\n", vorl_status_string(status));
            return 1;
        }
        c.input_frames += frames;
        report_progress(c, false, c.output_bytes);
        if (!read_block(c, &samples)) return 1;
    }
}

// Ends the input and writes the stream's remaining output.
int drain(stream_conversion &c) {
    size_t produced = 0;
    vorl_status status = vorl_stream_finish(c.stream, c.out_block, kOutputBlockFrames, &produced);
    while (status == VORL_OK && produced > 0) {
        if (!write_output_frames(c, produced)) {
            report_write_failure(c);
            std::fputs("Error: Couldn't write final audio to output\n", message_stream());
            return 1;
        }
        status = vorl_stream_finish(c.stream, c.out_block, kOutputBlockFrames, &produced);
    }
    if (status != VORL_OK) {
        std::fprintf(message_stream(), "Error: Resampler finalize failed: %s\n", vorl_status_string(status));
        return 1;
    }
    return 0;
}

bool allocate_buffers(stream_conversion &c) {
    c.in_block = static_cast<float *>(std::malloc(sizeof(float) * c.channels * kInputBlockFrames));
    c.out_block = static_cast<float *>(std::malloc(sizeof(float) * c.channels * kOutputBlockFrames));
    c.encode_buffer = std::malloc(size_t{c.channels} * c.sample_bytes * kOutputBlockFrames);
    if (c.in_block && c.out_block && c.encode_buffer) return true;
    std::fputs("Error: Out of memory while allocating resampler buffers\n", message_stream());
    return false;
}

// The header written before the audio: 80 zero bytes that hold its place until the sizes
// are known, or, where the output cannot be rewritten later, the header for a stream of
// unknown length.
bool write_first_header(const stream_conversion &c) {
    errno = 0;
    bool written;
    if (c.header_rewritable) {
        const unsigned char placeholder[kWavHeaderBytes] = {};
        written = std::fwrite(placeholder, 1, sizeof placeholder, c.out) == sizeof placeholder;
    } else {
        written = write_wav_streaming_header(c.out, c.settings->out_rate, c.channels, c.settings->format) == 0;
    }
    if (written) return true;
    report_write_failure(c);
    std::fputs("Error: Couldn't write WAV header to output\n", message_stream());
    return false;
}

bool rewrite_header(const stream_conversion &c) {
    errno = 0;
    if (!seek_stream_to(c.out, 0)) {
        report_write_failure(c);
        std::fputs("Error: Couldn't seek to WAV header in output\n", message_stream());
        return false;
    }
    if (write_wav_header(c.out, c.settings->out_rate, c.channels, c.settings->format, c.output_bytes) != 0) {
        report_write_failure(c);
        std::fputs("Error: Couldn't write WAV header to output\n", message_stream());
        return false;
    }
    return true;
}

// The loop and the drain on several threads (see stream_pipeline.h); the same checks and
// messages as run_loop and drain.
int run_pipelined(stream_conversion &c) {
    pipeline_ends ends;
    ends.read = [&c](float *block, uint64_t *frames) -> std::string {
        *frames = 0;
        audio_input *in = c.input;
        const uint64_t samples = read_samples(in, block, uint64_t{c.channels} * kInputBlockFrames);
        if (input_failed(in)) return "Error: Input read failed\n";
        if (in->length_known && in->remaining_bytes > 0 && (input_at_end(in) || samples == 0))
            return "Error: Unexpected end of WAV data (-I converts the audio that is there)\n";
        if (samples % c.channels != 0) return "Error: Input ends with an incomplete audio frame\n";
        *frames = samples / c.channels;
        return {};
    };
    ends.write = [&c](const float *frames, uint64_t count, bool final) -> std::string {
        if (write_frames(c, frames, count)) return {};
        // Printed later by the calling thread, the system's reason first.
        std::string message;
        if (errno != 0) {
            const char *name = c.settings->output_name;
            message.append(name ? name : "standard output").append(": ").append(std::strerror(errno)).append("\n");
        }
        message += final ? "Error: Couldn't write final audio to output\n"
                         : "Error: Couldn't write converted audio to output\n";
        return message;
    };
    ends.progress = [&c](uint64_t input_frames, uint64_t output_frames) {
        c.input_frames = input_frames;
        report_progress(c, false, output_frames * c.channels * c.sample_bytes);
    };
    const pipeline_result result = run_stream_pipeline(&c.stream, c.channels, c.input->sample_rate,
                                                       c.settings->out_rate, c.settings->threads,
                                                       kInputBlockFrames, ends);
    c.input_frames = result.input_frames;
    return result.status;
}

// Whether the ends allow a conversion in segments: several threads, input and output regular
// files of our own coding (read and written at offsets), and an output that is not
// noise-shaped (its rounding error runs through every sample in order).
bool segments_possible(const stream_conversion &c) {
    const audio_input *in = c.input;
    const driver_settings *s = c.settings;
    if (s->threads < 2 || s->container || s->dither == DITHER_SHAPED || !in->file || in->container) return false;
    return c.out != stdout && stream_is_regular_file(c.out) && (!s->write_wav || c.header_rewritable);
}

// The files of a conversion in segments, when it can run so: the ends allow it and the
// input's length is exact (a truncated or ragged input takes the ordinary path, which reports
// it).
bool segment_files_of(const stream_conversion &c, segment_files *f) {
    const audio_input *in = c.input;
    const driver_settings *s = c.settings;
    if (!segments_possible(c)) return false;
    const uint64_t bytes_per_sample = in->bytes_per_sample;
    if (bytes_per_sample < 1 || (bytes_per_sample > 4 && bytes_per_sample != 8)) return false;
    const int64_t position = stream_position(in->file), size = stream_file_size(in->file);
    if (position < 0 || size < position) return false;
    const uint64_t available = static_cast<uint64_t>(size - position);
    const uint64_t data = in->length_known ? in->remaining_bytes : available;
    const uint64_t frame_bytes = bytes_per_sample * c.channels;
    if (data > available || data % frame_bytes != 0) return false;
    if (std::fflush(c.out) != 0) return false;
    const int64_t out_position = stream_position(c.out);
    if (out_position < 0) return false;
    *f = segment_files{in->file, static_cast<uint64_t>(position), data / frame_bytes,
                       stored_sample{in->bytes_per_sample, in->is_float != 0}, c.channels, c.out,
                       static_cast<uint64_t>(out_position), s->format, c.sample_bytes, !s->no_clip, s->output_name,
                       in->sample_rate, s->out_rate};
    return true;
}

// The conversion in segments, one thread each (see segment_conversion.h). *ran is false, with
// nothing done, when it cannot run so or the output is too short to cut.
int run_segmented(stream_conversion &c, bool *ran) {
    *ran = false;
    segment_files files;
    if (!segment_files_of(c, &files)) return 0;
    uint64_t total_out = 0;
    if (vorl_expected_frames(c.input->sample_rate, c.settings->out_rate, files.input_frames, &total_out) != VORL_OK)
        return 0;
    const std::vector<uint64_t> bounds = segment_bounds(c.stream, files.input_frames, total_out, c.settings->threads);
    if (bounds.size() < 3) return 0;

    // The first segment runs on the stream already open; each other one on a stream of the
    // same configuration that its own thread opens, on the plan of the first (or on the
    // batch's cached plan).
    vorl_config config;
    fill_stream_config(&config, c.input, c.settings);
    const segment_stream_opener open = [&c, &config](vorl_stream **stream) {
        return c.plan ? vorl_stream_open(c.plan, stream) : plan_cache_open_stream(c.settings->plan_cache, &config, stream);
    };
    *ran = true;
    const segment_result result = run_segments(c.stream, open, bounds, files, [&c](uint64_t input_frames) {
        c.input_frames = input_frames;
        // The output written so far, as far as the input converted so far gives it.
        const double out_frames = double(input_frames) * c.settings->out_rate / c.input->sample_rate;
        report_progress(c, false, static_cast<uint64_t>(out_frames) * c.channels * c.sample_bytes);
    });
    if (result.status != 0) return 1;
    c.input_frames = files.input_frames;
    c.output_bytes = result.output_frames * c.channels * c.sample_bytes;
    c.clip = result.clip;
    // The stream itself has written nothing: its position goes to the end of the audio.
    if (!seek_stream_to(c.out, static_cast<int64_t>(files.output_offset + c.output_bytes))) {
        report_write_failure(c);
        std::fputs("Error: Couldn't write converted audio to output\n", message_stream());
        return 1;
    }
    return 0;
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
        std::fprintf(message_stream(), "Resampling input: %u Hz -> %u Hz (%u channels)\n", c.input->sample_rate,
                     settings->out_rate, c.channels);
    if (settings->write_wav && !write_first_header(c)) return 1;

    if (settings->threads > 1) {
        bool segmented = false;
        if (run_segmented(c, &segmented) != 0) return 1;
        if (!segmented && run_pipelined(c) != 0) return 1;
    } else if (run_loop(c) != 0 || drain(c) != 0) {
        return 1;
    }
    report_progress(c, true, c.output_bytes);

    if (settings->write_wav && c.header_rewritable && !rewrite_header(c)) return 1;
    return 0;
}

// A sample magnitude in decibels relative to full scale.
double dbfs(float magnitude) { return 20.0 * std::log10(static_cast<double>(magnitude)); }

// After a conversion: a warning about clipped samples (verbosity 1 and up), then at verbosity
// 2 the peak level and the summary.
void print_report(const conversion_stats &stats, uint32_t out_rate, uint8_t verbosity) {
    if (verbosity >= 1 && stats.clipped_samples > 0)
        std::fprintf(message_stream(), "Warning: %llu samples clipped (peak %+.1f dBFS)\n",
                     static_cast<unsigned long long>(stats.clipped_samples), dbfs(stats.peak));
    if (verbosity < 2) return;
    if (stats.peak > 0.0f) std::fprintf(message_stream(), "Peak level: %+.1f dBFS\n", dbfs(stats.peak));
    else std::fputs("Peak level: silence\n", message_stream());
    std::fprintf(message_stream(), "Completed: %llu input frames -> %llu output frames (%.3f s)\n",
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
    settings.threads = options.jobs > 1 ? options.jobs : 1;
    return settings;
}

void fill_stream_config(vorl_config *config, const audio_input *input, const driver_settings *settings) {
    vorl_config_init(config, VORL_CONFIG_SIZE);
    config->in_rate = input->sample_rate;
    config->out_rate = settings->out_rate;
    config->channels = input->channels;
    config->quality = settings->quality;
    config->dither_flags = 0;
    // Integer output of every width is dithered; 32-bit words at the 24-bit step, which is
    // the precision of the float samples they are made from.
    const unsigned bits = sample_format_integer_bits(settings->format);
    if (settings->dither != DITHER_NONE && bits != 0)
        config->dither_flags = settings->dither | (bits == 8    ? VORL_OUTPUT_8BIT
                                                   : bits == 16 ? VORL_OUTPUT_16BIT
                                                                : VORL_OUTPUT_24BIT);
    config->decimate = settings->decimate;
    config->max_block = kInputBlockFrames;
}

int convert_stream(audio_input *input, FILE *out, const driver_settings *settings, conversion_stats *stats) {
    if (settings->out_rate == 0 || input->channels == 0 || input->sample_rate == 0) {
        std::fputs("Error: Invalid VORL engine configuration\n", message_stream());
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
    // Standard output always gets the header of a stream of unknown length; a named output
    // that cannot seek back (a FIFO, a device) gets it too.
    c.header_rewritable = !settings->wav_streaming && stream_can_seek(out);

    // Where the input may be converted in segments, the stream is opened on a plan of its own
    // that the segments' streams share (a batch's cached plan serves them all already).
    vorl_status status = VORL_OK;
    if (!settings->plan_cache && segments_possible(c)) {
        status = vorl_plan_create(&config, &c.plan);
        if (status == VORL_OK) status = vorl_stream_open(c.plan, &c.stream);
    } else {
        status = plan_cache_open_stream(settings->plan_cache, &config, &c.stream);
    }
    if (status != VORL_OK) {
        std::fprintf(message_stream(), "Error: Couldn't create resampler instance for %u Hz -> %u Hz: %s\n",
                     input->sample_rate, settings->out_rate, vorl_status_string(status));
        return 1;
    }
    if (run_conversion(c) != 0) return 1;
    if (stats) {
        stats->input_frames = c.input_frames;
        stats->output_frames = c.output_bytes / (uint64_t{c.channels} * c.sample_bytes);
        stats->elapsed_seconds = monotonic_seconds() - c.start_time;
        stats->clipped_samples = c.clip.clipped;
        stats->peak = c.clip.peak;
    }
    return 0;
}

int convert_file(const cli_options *options, const char *input, const char *output, plan_cache *cache,
                 conversion_stats *stats, output_record *outputs) {
    if (output_is_refused(*options, input, output, outputs)) return 1;

    conversion_session session;
    if (!session.open_wav_or_raw_input(*options, input)) return 1;

    const bool to_stdout = !output || is_standard_stream_path(output);
    const output_container container =
        choose_output_container(options->container_given, options->container, to_stdout ? nullptr : output,
                                session.input_is_wav());
    driver_settings settings = driver_settings_from_options(*options, container == CONTAINER_WAV, cache);
    if (!choose_output_format(*options, container, &settings.format)) return 1;
    if (!session.open_output(output, options->overwrite != 0, outputs)) return 1;
    settings.wav_streaming = container == CONTAINER_WAV && to_stdout;
    settings.output_name = to_stdout ? nullptr : output;
    settings.no_clip = options->no_clip;
    if (container_uses_library(container)) {
        const audio_input *in = session.input();
        if (in->channels == 0 || !session.start_container(container, settings.out_rate, in->channels, settings.format))
            return 1;
        settings.container = session.container();
    }

    conversion_stats local_stats{};
    conversion_stats *s = stats ? stats : &local_stats;
    int result = convert_stream(session.input(), session.output(), &settings, s);
    session.close_input();
    if (result != 0) return result;
    if (!session.finish_output()) return 1;

    print_report(*s, options->out_rate, options->verbosity);
    return 0;
}
