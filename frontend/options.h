// The getopt-style option scanner: short options in clusters, long options with "=value" and
// unambiguous abbreviations, operands moved behind the options (unless POSIXLY_CORRECT is set).
#pragma once

// Argument kinds of a long option.
enum option_argument : int { ARGUMENT_NONE = 0, ARGUMENT_REQUIRED = 1, ARGUMENT_OPTIONAL = 2 };

// One row of a long-option table; the table ends with a row whose name is null.
struct long_option {
    const char *name;
    int argument; // option_argument
    int value;    // returned by scan_options when this row is matched
};

// The scanner's state; there is one instance for the process. optind and optarg keep the
// names and meanings of getopt's variables, which the scanner's callers know.
struct option_scanner {
    int optind;              // index of the next vector element; 0 requests a fresh start
    const char *optarg;      // argument of the option just returned, or null
    const char *cluster;     // rest of the short-option cluster being read ("" when none)
    int first_skipped;       // start of the block of operands skipped so far, or -1
    int skipped_end;         // end (exclusive) of that block once options followed it, or -1
    int strict;              // 1 when POSIXLY_CORRECT is set, 0 when not, -1 undetermined
    bool restart;            // set by a fresh start
};

extern option_scanner g_scanner;

// Puts the scanner back into its initial state (optind 1, nothing skipped, strict mode to be
// read from the environment again on the next call).
void reset_option_scanner();

// Returns the next option's code (its letter or the long row's value), -1 when the options are
// exhausted (the operands then stand in command-line order from g_scanner.optind to the end of
// argv), or '?' after printing a message for an unusable option. short_options lists each option
// letter followed by ":" when it needs an argument and by "::" when it takes an optional one
// that must be attached. argv's element references are reordered in place.
int scan_options(int argc, char **argv, const char *short_options, const long_option *long_options);

// Prints "<program>: <message>\n" to standard error, program being the name as invoked.
void report_option_error(const char *program, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Exchanges the operand block [start, end) with the option block [end, current) in place, each
// block keeping its inner order.
void permute_args(char **argv, int start, int end, int current);
