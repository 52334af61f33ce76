// The driver's settings for tests (see program_options.h).
#include "support/program_options.h"

cli_options quiet_options(uint32_t out_rate) {
    cli_options o{};
    o.out_rate = out_rate;
    o.in_rate = 44100;
    o.quality = 1;
    o.channels = 2;
    o.format = FORMAT_F32LE;
    o.verbosity = 0;
    return o;
}
