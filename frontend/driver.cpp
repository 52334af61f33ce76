// The per-file conversion driver: refusals, opening both ends, the read-process-write loop,
// the drain, the WAV header rewrite and the statistics.
#include "driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform.h"
#include "progress.h"
#include "sample_io.h"

namespace {

constexpr uint32_t kInputBlockFrames = 2048;  // largest block handed to the stream
constexpr uint32_t kOutputBlockFrames = 8192; // largest portion collected from it

bool is_dash(const char *path) { return std::strcmp(path, "-") == 0; }

bool ends_in_wav(const char *path) {
    size_t n = std::strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".wav") == 0;
}

// ---- the run-wide record of outputs ------------------------------------------------------

// The same spelling, or (only when the output exists, which is rare) the same file under
// another name, e.g. on a case-insensitive volume.
bool already_written(const output_record *outputs, const char *path) {
    if (!outputs) return false;
    const bool exists = path_exists(path);
    for (uint64_t i = 0; i < outputs->count; ++i)
        if (std::strcmp(outputs->paths[i], path) == 0 || (exists && same_file(outputs->paths[i], path)))
            return true;
    return false;
}

// Makes room for one more path and returns a copy of path to store once the output is open;
// nullptr when memory runs out.
char *prepare_record(output_record *outputs, const char *path) {
    if (outputs->count == outputs->capacity) {
        uint64_t capacity = outputs->capacity ? outputs->capacity * 2 : 16;
        auto *paths = static_cast<char **>(std::realloc(outputs->paths, capacity * sizeof(char *)));
        if (!paths) return nullptr;
        outputs->paths = paths;
        outputs->capacity = capacity;
    }
    return strdup(path);
}

// ---- opening both ends -------------------------------------------------------------------

void print_already_exists(const char *output) {
    std::fprintf(stderr, "Error: Output file %s already exists (use --overwrite)\n", output);
}

// Opens the input as WAV, or as raw PCM when asked to or when a named file has no RIFF/RF64
// header. *is_wav tells which.
audio_input *open_the_input(const cli_options *options, const char *input, bool *is_wav) {
    *is_wav = false;
    if (!options->raw) {
        input_status status = INPUT_OPEN_FAILED;
        audio_input *in = open_input(input, false, &status);
        if (in) {
            *is_wav = true;
            if (options->ignore_length) in->length_known = 0;
            return in;
        }
        switch (status) {
        case INPUT_UNSUPPORTED:
            std::fprintf(stderr,
                         "Error: %s: unsupported WAV format (need 8/16/24/32-bit integer or 32-bit float PCM)\n",
                         input);
            return nullptr;
        case INPUT_MALFORMED: std::fprintf(stderr, "Error: %s: malformed WAV file\n", input); return nullptr;
        case INPUT_OPEN_FAILED: std::fprintf(stderr, "Error: Couldn't open input file %s\n", input); return nullptr;
        case INPUT_NOT_WAV:
            // The bytes read while looking for a header cannot be put back, so only a file
            // that can be read again from its start is converted as raw PCM. A named pipe
            // (a FIFO, /dev/stdin, a shell's process substitution) would lose its start.
            if (is_dash(input)) {
                std::fputs("Error: standard input is not a WAV stream (use --raw for raw PCM)\n", stderr);
                return nullptr;
            }
            if (!can_read_again(input)) {
                std::fprintf(stderr, "Error: %s is not a WAV stream (use --raw for raw PCM)\n", input);
                return nullptr;
            }
            break; // read it again from the start as raw PCM
        }
    }
    audio_input *in = open_input(input, true, nullptr);
    if (!in) {
        std::fprintf(stderr, "Error: Couldn't open input file %s\n", input);
        return nullptr;
    }
    in->channels = options->channels;
    in->bytes_per_sample = static_cast<uint8_t>(output_sample_bytes(options->format));
    in->sample_rate = options->in_rate;
    in->is_float = options->format == FORMAT_F32LE;
    return in;
}

// Creates the output file: truncating an existing one only with overwrite; otherwise the
// file is created exclusively, so that a file that appeared since the existence check is
// left alone as well.
FILE *open_output_file(const char *output, bool overwrite) {
    FILE *out = fopen_utf8(output, overwrite ? "wb" : "wbx");
    if (!out && !overwrite && errno == EEXIST && !is_directory(output)) {
        print_already_exists(output);
        return nullptr;
    }
    if (out && stream_is_directory(out)) {
        std::fclose(out);
        out = nullptr;
    }
    if (!out) std::fprintf(stderr, "Error: Couldn't open output file %s\n", output);
    return out;
}

// ---- the stream --------------------------------------------------------------------------

// A stream of its own, or one opened on the cached plan for this input rate and channel
// count (building and caching the plan on first use while the cache has room).
vorl_status obtain_stream(const vorl_config *config, plan_cache *cache, vorl_stream **stream) {
    if (!cache) return vorl_stream_create(config, stream);
    const uint64_t used = cache->count < kPlanCacheEntries ? cache->count : kPlanCacheEntries;
    for (uint64_t i = 0; i < used; ++i) {
        const plan_cache::entry &e = cache->entries[i];
        if (e.in_rate == config->in_rate && e.channels == config->channels) return vorl_stream_open(e.plan, stream);
    }
    if (used == kPlanCacheEntries) return vorl_stream_create(config, stream);
    vorl_plan *plan = nullptr;
    vorl_status status = vorl_plan_create(config, &plan);
    if (status != VORL_OK) return status;
    cache->entries[used] = {config->in_rate, config->channels, plan};
    cache->count = used + 1;
    return vorl_stream_open(plan, stream);
}

// Everything one conversion works with; released by release_session.
struct session {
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
};

void release_session(session &s) {
    std::free(s.in_block);
    std::free(s.out_block);
    std::free(s.encode_buffer);
    vorl_stream_destroy(&s.stream);
}

// Encodes and writes frames. Standard output is usually a pipe: it is flushed at once, so
// that a reader that has gone away is noticed at this write rather than at the very end.
bool emit(session &s, size_t frames) {
    if (write_samples(s.out, s.out_block, s.encode_buffer, frames, s.channels, s.settings->format,
                      s.sample_bytes, &s.output_bytes) != 0)
        return false;
    return s.out != stdout || frames == 0 || std::fflush(s.out) == 0;
}

bool read_block(session &s, uint64_t *samples) {
    *samples = read_samples(s.input, s.in_block, uint64_t{s.channels} * kInputBlockFrames);
    if (std::ferror(s.input->file)) {
        std::fprintf(stderr, "Error: %s\n", "Input read failed");
        return false;
    }
    return true;
}

void report_progress(session &s, bool final) {
    if (s.settings->verbosity >= 1)
        show_progress(&s.progress, s.start_time, s.input_frames, s.expected_total, s.input->sample_rate,
                      static_cast<uint16_t>(s.channels), s.output_bytes, final);
}

// Feeds the whole input through the stream, collecting all pending output after each block.
int run_loop(session &s) {
    uint64_t samples = 0;
    if (!read_block(s, &samples)) return 1;
    for (;;) {
        audio_input *in = s.input;
        if (in->length_known && in->remaining_bytes > 0 && (std::feof(in->file) || samples == 0)) {
            std::fprintf(stderr, "Error: %s\n", "Unexpected end of WAV data");
            return 1;
        }
        if (samples == 0) return 0;
        if (samples % s.channels != 0) {
            std::fputs("Error: Input ends with an incomplete audio frame\n", stderr);
            return 1;
        }
        const uint64_t frames = samples / s.channels;
        size_t produced = 0;
        vorl_status status =
            vorl_stream_process(s.stream, s.in_block, frames, s.out_block, kOutputBlockFrames, &produced);
        while (status == VORL_OK && produced > 0) {
            if (!emit(s, produced)) {
                std::fputs("Error: Couldn't write converted audio to output\n", stderr);
                return 1;
            }
            status = vorl_stream_process(s.stream, nullptr, 0, s.out_block, kOutputBlockFrames, &produced);
        }
        if (status != VORL_OK) {
            std::fprintf(stderr, "Error: Resampling failed: %s\n", vorl_status_string(status));
            return 1;
        }
        s.input_frames += frames;
        report_progress(s, false);
        if (!read_block(s, &samples)) return 1;
    }
}

// Ends the input and writes the stream's remaining output.
int drain(session &s) {
    size_t produced = 0;
    vorl_status status = vorl_stream_finish(s.stream, s.out_block, kOutputBlockFrames, &produced);
    while (status == VORL_OK && produced > 0) {
        if (!emit(s, produced)) {
            std::fputs("Error: Couldn't write final audio to output\n", stderr);
            return 1;
        }
        status = vorl_stream_finish(s.stream, s.out_block, kOutputBlockFrames, &produced);
    }
    if (status != VORL_OK) {
        std::fprintf(stderr, "Error: Resampler finalize failed: %s\n", vorl_status_string(status));
        return 1;
    }
    return 0;
}

// Buffers, the header placeholder, the loop, the drain and the final header.
int run_session(session &s) {
    s.expected_total = s.input->length_known && s.input->total_frames > 0
                           ? static_cast<uint64_t>(s.input->total_frames)
                           : 0;
    s.progress = progress_start();
    s.start_time = monotonic_seconds();

    s.in_block = static_cast<float *>(std::malloc(sizeof(float) * s.channels * kInputBlockFrames));
    s.out_block = static_cast<float *>(std::malloc(sizeof(float) * s.channels * kOutputBlockFrames));
    s.encode_buffer = std::malloc(size_t{s.channels} * s.sample_bytes * kOutputBlockFrames);
    if (!s.in_block || !s.out_block || !s.encode_buffer) {
        std::fputs("Error: Out of memory while allocating resampler buffers\n", stderr);
        return 1;
    }

    const driver_settings *settings = s.settings;
    if (settings->verbosity >= 1)
        std::fprintf(stderr, "Resampling input: %u Hz -> %u Hz (%u channels)\n", s.input->sample_rate,
                     settings->out_rate, s.channels);

    if (settings->write_wav) {
        const unsigned char placeholder[kWavHeaderBytes] = {};
        if (std::fwrite(placeholder, 1, sizeof placeholder, s.out) != sizeof placeholder) {
            std::fputs("Error: Couldn't write WAV header to output\n", stderr);
            return 1;
        }
    }

    if (run_loop(s) != 0 || drain(s) != 0) return 1;
    report_progress(s, true);

    if (settings->write_wav) {
        if (fseeko(s.out, 0, SEEK_SET) != 0) {
            std::fputs("Error: Couldn't seek to WAV header in output\n", stderr);
            return 1;
        }
        if (write_wav_header(s.out, settings->out_rate, s.channels, settings->format, s.output_bytes) != 0) {
            std::fputs("Error: Couldn't write WAV header to output\n", stderr);
            return 1;
        }
    }
    return 0;
}

} // namespace

void output_record_free(output_record *record) {
    if (!record) return;
    for (uint64_t i = 0; i < record->count; ++i) std::free(record->paths[i]);
    std::free(record->paths);
    *record = output_record{};
}

void fill_stream_config(vorl_config *config, const audio_input *input, const driver_settings *settings) {
    vorl_config_init(config, VORL_CONFIG_SIZE);
    config->in_rate = input->sample_rate;
    config->out_rate = settings->out_rate;
    config->channels = input->channels;
    config->quality = settings->quality;
    config->dither_flags = 0;
    if (settings->dither != 0 && settings->format != FORMAT_F32LE)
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

    session s{};
    s.input = input;
    s.out = out;
    s.settings = settings;
    s.channels = input->channels;
    s.sample_bytes = output_sample_bytes(settings->format);

    vorl_status status = obtain_stream(&config, settings->plan_cache, &s.stream);
    if (status != VORL_OK) {
        std::fprintf(stderr, "Error: Couldn't create resampler instance for %u Hz -> %u Hz: %s\n",
                     input->sample_rate, settings->out_rate, vorl_status_string(status));
        vorl_stream_destroy(&s.stream);
        return 1;
    }

    int result = run_session(s);
    if (result == 0 && stats) {
        stats->input_frames = s.input_frames;
        stats->output_frames = s.output_bytes / (uint64_t{s.channels} * s.sample_bytes);
        stats->elapsed_seconds = monotonic_seconds() - s.start_time;
    }
    release_session(s);
    return result;
}

int convert_file(const cli_options *options, const char *input, const char *output, plan_cache *cache,
                 conversion_stats *stats, output_record *outputs) {
    const bool to_stdout = !output || is_dash(output);
    // Standard input counts as well: with `- out.wav < out.wav` the output would be
    // truncated while it is being read.
    if (output && !is_dash(output) &&
        (is_dash(input) ? stream_is_file(stdin, output) : same_file(input, output))) {
        std::fputs("Error: Input and output refer to the same file\n", stderr);
        return 1;
    }
    // Whatever its permissions, an existing output is refused before the input is opened
    // (a directory is left to fail when it is opened, like any output that cannot be).
    if (!to_stdout && (already_written(outputs, output) ||
                       (!options->overwrite && path_exists(output) && !is_directory(output)))) {
        print_already_exists(output);
        return 1;
    }

    bool is_wav = false;
    audio_input *in = open_the_input(options, input, &is_wav);
    if (!in) return 1;

    FILE *out = stdout;
    if (to_stdout) {
        set_binary_mode(stdout);
    } else {
        char *record_copy = outputs ? prepare_record(outputs, output) : nullptr;
        if (outputs && !record_copy) {
            std::fputs("Error: Out of memory\n", stderr);
            close_input(in);
            return 1;
        }
        out = open_output_file(output, options->overwrite != 0);
        if (!out) {
            std::free(record_copy);
            close_input(in);
            return 1;
        }
        if (outputs) outputs->paths[outputs->count++] = record_copy;
    }

    driver_settings settings{};
    settings.out_rate = options->out_rate;
    settings.quality = options->quality;
    settings.format = options->format;
    settings.dither = options->dither;
    settings.decimate = options->decimate;
    settings.verbosity = options->verbosity;
    settings.write_wav = !to_stdout && (is_wav || ends_in_wav(output));
    settings.plan_cache = cache;

    conversion_stats local_stats{};
    conversion_stats *s = stats ? stats : &local_stats;
    int result = convert_stream(in, out, &settings, s);
    close_input(in);
    if (result != 0) {
        if (out != stdout) std::fclose(out);
        return result;
    }

    bool failed = std::ferror(out) != 0;
    if (out == stdout) failed = std::fflush(out) != 0 || failed;
    else failed = std::fclose(out) != 0 || failed;
    if (failed) {
        std::fputs("Error: Couldn't finish writing output\n", stderr);
        return 1;
    }

    if (options->verbosity == 2)
        std::fprintf(stderr, "Completed: %llu input frames -> %llu output frames (%.3f s)\n",
                     static_cast<unsigned long long>(s->input_frames),
                     static_cast<unsigned long long>(s->output_frames),
                     static_cast<double>(s->output_frames) / options->out_rate);
    return 0;
}
