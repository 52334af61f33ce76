// The settings of one run of vorl, handed to the conversion driver for every input.
#pragma once

#include <cstdint>

// Sample format codes: the raw input format and always the output format.
enum sample_format : uint32_t { FORMAT_F32LE = 0, FORMAT_S16LE = 1, FORMAT_S24LE = 2 };

struct cli_options {
    uint32_t out_rate;     // target rate in Hz; 0 when no rate was given
    uint32_t in_rate;      // rate assumed for raw input
    uint32_t quality;      // 0 fast, 1 good, 2 high, 3 best
    uint16_t channels;     // channel count assumed for raw input
    uint32_t format;       // sample_format code
    uint32_t dither;       // 0 none, 1 tpdf, 2 shaped
    uint32_t decimate;     // forced 2:1 decimation factor; 0 when not requested
    uint8_t verbosity;     // 0 quiet, 1 progress, 2 progress and summary
    uint8_t ignore_length; // read WAV audio to end of file
    uint8_t raw;           // treat the input as raw PCM
    uint8_t overwrite;     // allow replacing an existing output
};
