// Running whole signals through library streams, the way callers use them: blocks of input,
// pending output collected, then the end-of-input drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/signals.h"
#include "vorl/vorl.h"

struct stream_run_options {
    size_t block = 2048;       // input frames per process call
    size_t cap = 8192;         // out_capacity of every process call
    size_t finish_cap = 8192;  // out_capacity of every finish call
    bool collect_each = true;  // collect pending output after every block (else only at the end)
};

struct stream_run {
    std::vector<float> out;          // every frame delivered, interleaved
    vorl_status status = VORL_OK;    // first failure, or VORL_OK
    size_t process_calls = 0;
    size_t finish_calls = 0;
};

// Feeds the interleaved frames of `in` through `stream` and drains it until it delivers
// nothing. Stops at the first failing call.
stream_run run_stream(vorl_stream *stream, const std::vector<float> &in, unsigned channels,
                      const stream_run_options &options = {});

// A configuration from vorl_config_init with the given fields.
vorl_config make_config(uint32_t in_rate, uint32_t out_rate, uint32_t channels, uint32_t quality = 1,
                        uint32_t decimate = 0, uint32_t dither_flags = 0, uint32_t max_block = 0);
