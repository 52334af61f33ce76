// The per-file conversion driver: checks and opens both ends, runs the read-process-write
// loop through a libvorl stream, drains it and finishes the WAV header.
#pragma once

#include <cstdint>
#include <cstdio>

#include "audio_input.h"
#include "cli_options.h"
#include "output_record.h"
#include "plan_cache.h"
#include "vorl/vorl.h"

// Filled by a successful conversion.
struct conversion_stats {
    uint64_t input_frames;  // frames pushed into the stream
    uint64_t output_frames; // frames written
    double elapsed_seconds; // time taken by the conversion
};

// What convert_stream needs besides the two ends (see driver_settings_from_options).
struct driver_settings {
    uint32_t out_rate;             // Hz
    uint32_t quality;              // VORL_QUALITY_FAST, _GOOD, _HIGH or _BEST
    sample_format format;          // output format
    dither_mode dither;            // dither of integer output
    uint32_t decimate;             // forced decimation factor; 0 when not requested
    uint8_t verbosity;             // 0, 1 or 2
    uint8_t write_wav;             // the output starts with a WAV header
    struct plan_cache *plan_cache; // batch cache, or nullptr
};

// The settings for one input: the run's options, whether this output gets a WAV header, and
// the batch cache (or nullptr).
driver_settings driver_settings_from_options(const cli_options &options, bool write_wav, plan_cache *cache);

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
