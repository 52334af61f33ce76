// The settings of one run of vorl, handed to the conversion driver for every input.
#pragma once

#include <cstdint>

#include "sample_codec.h"
#include "vorl/vorl.h"

// The modes of --dither, valued as the mode bits of the library's dither_flags.
enum dither_mode : uint32_t {
    DITHER_NONE = 0,
    DITHER_TPDF = VORL_DITHER_TPDF,
    DITHER_SHAPED = VORL_DITHER_SHAPED,
};

// The record's name and its fields, in this order, are the program's documented settings.
struct cli_options {
    uint32_t out_rate;     // target rate in Hz; 0 when no rate was given
    uint32_t in_rate;      // rate assumed for raw input
    uint32_t quality;      // VORL_QUALITY_FAST, _GOOD, _HIGH or _BEST
    uint16_t channels;     // channel count assumed for raw input
    sample_format format;  // the raw input format and always the output format
    dither_mode dither;    // dither of integer output
    uint32_t decimate;     // forced 2:1 decimation factor; 0 when not requested
    uint8_t verbosity;     // 0 quiet, 1 progress, 2 progress and summary
    uint8_t ignore_length; // read WAV audio to end of file
    uint8_t raw;           // treat the input as raw PCM
    uint8_t overwrite;     // allow replacing an existing output
};
