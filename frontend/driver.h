// The per-file conversion driver: checks and opens both ends, runs the read-process-write
// loop through a libvorl stream, drains it and finishes the WAV header.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli_options.h"
#include "vorl/vorl.h"
#include "wav_input.h"

inline constexpr int kPlanCacheEntries = 16;

// Plans shared by the inputs of one batch run, keyed by input rate and channel count.
// Entries are appended in order of first use and never replaced.
struct plan_cache {
    uint64_t count;
    struct entry {
        uint32_t in_rate;
        uint32_t channels;
        vorl_plan *plan; // one counted reference
    } entries[kPlanCacheEntries];
};

// The output files opened so far in one run. An output on this list is never opened again,
// not even with --overwrite: in batch mode two inputs with the same file name in different
// folders map to one output path, and the second must not replace the first's result.
// Start it zeroed; release it with output_record_free after the last input.
struct output_record {
    uint64_t count;
    uint64_t capacity;
    char **paths; // malloc'd copies
};

// Frees the paths and the list and leaves the record empty; nullptr is fine.
void output_record_free(output_record *record);

// Filled by a successful conversion.
struct conversion_stats {
    uint64_t input_frames;  // frames pushed into the stream
    uint64_t output_frames; // frames written
    double elapsed_seconds; // time taken by the conversion
};

// What convert_stream needs besides the two ends, built by convert_file from cli_options.
struct driver_settings {
    uint32_t out_rate;                // Hz
    uint32_t quality;                 // 0 fast, 1 good, 2 high, 3 best
    uint32_t format;                  // output sample_format code
    uint32_t dither;                  // 0 none, 1 tpdf, 2 shaped
    uint32_t decimate;                // forced decimation factor; 0 when not requested
    uint8_t verbosity;                // 0, 1 or 2
    uint8_t write_wav;                // the output starts with a WAV header
    struct plan_cache *plan_cache;    // batch cache, or nullptr
};

// Converts input ("-" for standard input) to output (nullptr or "-" for standard output).
// cache (batch mode with several inputs) and outputs are owned by the caller for the whole
// run and may be nullptr; stats may be nullptr. Returns 0 on success, 1 on failure after
// printing the message.
int convert_file(const cli_options *options, const char *input, const char *output,
                 plan_cache *cache, conversion_stats *stats, output_record *outputs);

// The library configuration for one input: rates and channels, the quality, the dither
// mode with the output word length (none for float output), the forced decimation, and
// blocks of at most 2048 frames.
void fill_stream_config(vorl_config *config, const audio_input *input, const driver_settings *settings);

// Runs one opened input through a resampling stream into out. Returns 0 on success, 1 on
// failure after printing the message; what was written so far stays in out.
int convert_stream(audio_input *input, FILE *out, const driver_settings *settings,
                   conversion_stats *stats);
