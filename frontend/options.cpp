// The option scanner. Operands met before further options are remembered as one block and
// moved behind those options by an in-place rotation, so that when scanning ends every operand
// stands, in command-line order, at the end of the vector.
#include "options.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

option_scanner g_scanner = {1, nullptr, "", -1, -1, -1, false};

void reset_option_scanner() { g_scanner = option_scanner{1, nullptr, "", -1, -1, -1, false}; }

void report_option_error(const char *program, const char *format, ...) {
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

namespace {

int gcd(int a, int b) {
    while (b != 0) {
        int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

const char *program_name(int argc, char **argv) {
    return argc > 0 && argv[0] ? argv[0] : "vorl";
}

// Moves the skipped operand block behind the options that followed it; optind then points
// at its first operand.
void move_skipped_block_behind_options(char **argv) {
    option_scanner &s = g_scanner;
    permute_args(argv, s.first_skipped, s.skipped_end, s.optind);
    s.optind -= s.skipped_end - s.first_skipped;
}

// Parses text (what follows the "-" that introduced a long option) against the table.
int scan_long_option(int argc, char **argv, const char *text, const long_option *long_options) {
    option_scanner &s = g_scanner;
    const char *program = program_name(argc, argv);
    ++s.optind;

    const char *equals = std::strchr(text, '=');
    size_t name_length = equals ? static_cast<size_t>(equals - text) : std::strlen(text);
    const char *attached = equals ? equals + 1 : nullptr;
    int shown_length = static_cast<int>(name_length);

    const long_option *match = nullptr;
    bool exact = false, ambiguous = false;
    for (const long_option *row = long_options; row && row->name; ++row) {
        if (std::strncmp(row->name, text, name_length) != 0) continue;
        if (std::strlen(row->name) == name_length) {
            match = row;
            exact = true;
            break;
        }
        if (!match)
            match = row;
        else if (match->argument != row->argument || match->value != row->value)
            ambiguous = true;
    }

    if (!exact && ambiguous) {
        report_option_error(program, "ambiguous option -- %.*s", shown_length, text);
        return '?';
    }
    if (!match) {
        report_option_error(program, "unknown option -- %s", text);
        return '?';
    }
    if (match->argument == ARGUMENT_NONE) {
        if (attached) {
            report_option_error(program, "option doesn't take an argument -- %.*s", shown_length, text);
            return '?';
        }
    } else if (attached) {
        s.optarg = attached;
    } else if (match->argument == ARGUMENT_REQUIRED) {
        if (s.optind >= argc) {
            report_option_error(program, "option requires an argument -- %s", text);
            --s.optind;
            return '?';
        }
        s.optarg = argv[s.optind++];
    }
    return match->value;
}


// Moves optind to the next option word, stepping over operands (gathered into one block that
// is moved behind the options that follow it) and consuming "--". True with cluster at the
// word's text after its "-"; false when the options are exhausted, the operands then standing
// from optind on.
bool advance_to_next_option_word(int argc, char **argv) {
    option_scanner &s = g_scanner;
    for (;;) {
        if (s.optind >= argc) {
            s.cluster = "";
            if (s.first_skipped >= 0 && s.skipped_end >= 0)
                move_skipped_block_behind_options(argv);
            else if (s.first_skipped >= 0)
                s.optind = s.first_skipped;
            s.first_skipped = s.skipped_end = -1;
            return false;
        }
        const char *word = argv[s.optind];
        bool operand = word[0] != '-' || word[1] == '\0';
        if (!operand) break;
        if (s.strict) return false;
        if (s.first_skipped < 0) {
            s.first_skipped = s.optind;
        } else if (s.skipped_end >= 0) {
            int length = s.skipped_end - s.first_skipped;
            permute_args(argv, s.first_skipped, s.skipped_end, s.optind);
            s.first_skipped = s.optind - length;
            s.skipped_end = -1;
        }
        ++s.optind;
    }

    const char *word = argv[s.optind];
    if (s.first_skipped >= 0 && s.skipped_end < 0) s.skipped_end = s.optind;
    if (std::strcmp(word, "--") == 0) {
        ++s.optind;
        s.cluster = "";
        if (s.first_skipped >= 0) move_skipped_block_behind_options(argv);
        s.first_skipped = s.skipped_end = -1;
        return false;
    }
    s.cluster = word + 1;
    return true;
}

// Takes the next letter of the cluster being read, with its argument when it needs one.
int scan_short_option(int argc, char **argv, const char *short_options) {
    option_scanner &s = g_scanner;
    const char *program = program_name(argc, argv);
    char c = *s.cluster++;
    const char *declared = c == ':' ? nullptr : std::strchr(short_options, c);
    if (!declared) {
        if (*s.cluster == '\0') ++s.optind;
        report_option_error(program, "unknown option -- %c", c);
        return '?';
    }
    if (declared[1] != ':') {
        if (*s.cluster == '\0') ++s.optind;
        return static_cast<unsigned char>(c);
    }
    if (*s.cluster != '\0') {
        s.optarg = s.cluster;
    } else if (declared[2] != ':') {
        ++s.optind;
        if (s.optind >= argc) {
            s.cluster = "";
            report_option_error(program, "option requires an argument -- %c", c);
            return '?';
        }
        s.optarg = argv[s.optind];
    }
    s.cluster = "";
    ++s.optind;
    return static_cast<unsigned char>(c);
}

} // namespace

void permute_args(char **argv, int start, int end, int current) {
    int n = end - start;
    int m = current - end;
    if (n <= 0 || m <= 0) return;
    int cycles = gcd(n, m);
    int steps = (current - start) / cycles;
    for (int i = 0; i < cycles; ++i) {
        int cycle_start = end + i;
        int pos = cycle_start;
        for (int j = 0; j < steps; ++j) {
            pos += pos >= end ? -n : m;
            char *swap = argv[pos];
            argv[pos] = argv[cycle_start];
            argv[cycle_start] = swap;
        }
    }
}

int scan_options(int argc, char **argv, const char *short_options, const long_option *long_options) {
    option_scanner &s = g_scanner;
    if (s.optind == 0) {
        s.optind = 1;
        s.restart = true;
    }
    if (s.strict < 0 || s.restart) s.strict = std::getenv("POSIXLY_CORRECT") ? 1 : 0;
    s.optarg = nullptr;
    if (s.restart) {
        s.first_skipped = -1;
        s.skipped_end = -1;
    }

    if (s.restart || !s.cluster || *s.cluster == '\0') {
        s.restart = false;
        if (!advance_to_next_option_word(argc, argv)) return -1;
    }

    if (*s.cluster == '-') {
        const char *text = s.cluster + 1;
        s.cluster = "";
        return scan_long_option(argc, argv, text, long_options);
    }
    return scan_short_option(argc, argv, short_options);
}
