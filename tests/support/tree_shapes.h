// Configurations that between them build every shape of stage tree the planner makes: FFT
// prefilters with each kind of trailing stage, halving cascades, polyphase chains, equal
// rates, single direct stages, in single and double precision, with and without dither.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vorl/vorl.h"

struct tree_shape {
    uint32_t in_rate, out_rate, channels, quality, decimate, dither;
    const char *tree; // what the row covers
};

// The rows, each at the quality that gives it its shape.
const std::vector<tree_shape> &tree_shapes();

// Every row at every quality preset (fast, good, high), dither and decimation kept.
std::vector<tree_shape> tree_shapes_all_presets();

// "44100->48000 q1 d0 x0 2ch: prefilter + ..." for messages.
std::string describe(const tree_shape &shape);

// Test parameters print as their description.
void PrintTo(const tree_shape &shape, std::ostream *os);

// A configuration for the row, with max_block as given.
vorl_config shape_config(const tree_shape &shape, uint32_t max_block);
