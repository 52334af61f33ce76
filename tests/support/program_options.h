// The settings the driver gets from the command line in tests that call it directly.
#pragma once

#include <cstdint>

#include "cli_options.h"

// What `vorl -q -r <out_rate> ...` hands the driver: every other option at its default.
cli_options quiet_options(uint32_t out_rate = 48000);
