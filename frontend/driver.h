// The per-file conversion driver: checks and opens both ends, runs the read-process-write
// loop through a libvorl stream, drains it and finishes the WAV header.
#pragma once

#include <cstdint>

#include "cli_options.h"
#include "vorl/vorl.h"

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

// Filled by a successful conversion.
struct conversion_stats {
    uint64_t input_frames;  // frames pushed into the stream
    uint64_t output_frames; // frames written
    double elapsed_seconds; // wall-clock time of the conversion
};

// Converts input ("-" for standard input) to output (nullptr or "-" for standard output).
// Returns 0 on success, 1 on failure after printing the message.
int convert_file(const cli_options *options, const char *input, const char *output,
                 plan_cache *cache, conversion_stats *stats);
