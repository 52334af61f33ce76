// The command-line program: option handling, validation and the per-input loop.
#pragma once

#include "cli_options.h"
#include "options.h"

// What the options of one run say, besides the settings handed to the driver.
struct command_line {
    cli_options options;
    const char *output_path;  // -o / --output, or null when not given
    bool allow_extreme_rates; // --allow-extreme-rates
};

// Codes the scanner returns for the options that have only a long name.
enum long_only_code : int {
    OPTION_QUALITY = 1000,
    OPTION_ALLOW_EXTREME_RATES = 1001,
    OPTION_LICENSE = 1003,
    OPTION_RAW = 1004,
    OPTION_OVERWRITE = 1005,
    OPTION_NO_CLIP = 1008,
};

// The program's options for the scanner: the short-option letters and the long-option table,
// searched in this order when an abbreviation is resolved.
extern const char vorl_short_options[];
extern const long_option vorl_long_options[];

// Fills line with the defaults and then with the options of argv, handled in command-line
// order; a later option overrides an earlier one. Returns -1 when the program goes on, the
// operands then standing in command-line order from argv[*first_operand] to the end. Otherwise
// the program ends here and the result is its exit status: help, version or licence output was asked
// for and printed, or an invalid value or unusable option was reported. version is the text
// shown in the help header.
int read_options(int argc, char **argv, const char *version, command_line *line,
                 int *first_operand);

// Runs the program with the given argument vector; returns the exit status (0 or 1).
int run_vorl(int argc, char **argv);
