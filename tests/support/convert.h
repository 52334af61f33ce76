// Whole-buffer conversion through the public interface, the way the program drives a
// stream: fixed-size input blocks, all pending output collected after each block, then the
// drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/stream_runner.h" // make_config, noise_signal, expected_frames
#include "vorl/vorl.h"

struct conversion_result {
    vorl_status status = VORL_OK; // first failure, or VORL_OK
    const char *failed_call = nullptr;
    std::vector<float> output; // interleaved frames
};

// Converts `input` (interleaved, config.channels per frame) in blocks of `block_frames`
// (sets max_block to it when `fixed_capacity`), collecting output `out_capacity` frames at a
// time.
conversion_result convert_all(vorl_config config, const std::vector<float> &input, size_t block_frames = 2048,
                              size_t out_capacity = 8192, bool fixed_capacity = true);
