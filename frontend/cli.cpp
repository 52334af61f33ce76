// Option handling and the per-input loop of the vorl program.
#include "cli.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "batch.h"
#include "driver.h"
#include "help.h"
#include "options.h"
#include "paths.h"
#include "plan_cache.h"
#include "platform.h"
#include "version.h"
#include "vorl/vorl.h"

namespace {

constexpr uint32_t kMinimumRate = 7350;
constexpr uint32_t kStandardRateCeiling = 192000;
constexpr uint32_t kExtremeRateCeiling = 384000;
constexpr uint32_t kDefaultDecimation = 2;
constexpr uint32_t kMaxJobs = 1024; // more threads than any machine has cores serves nothing

// The keywords accepted by --quality, -f and -d, with the value each one stands for.
template <typename Value> struct keyword {
    const char *name;
    Value value;
};
const keyword<uint32_t> kQualityKeywords[] = {
    {"fast", VORL_QUALITY_FAST}, {"good", VORL_QUALITY_GOOD}, {"high", VORL_QUALITY_HIGH},
    {"best", VORL_QUALITY_BEST}};
const keyword<sample_format> kFormatKeywords[] = {
    {"f32le", FORMAT_F32LE}, {"s16le", FORMAT_S16LE}, {"s24le", FORMAT_S24LE},
    {"s32le", FORMAT_S32LE}, {"f64le", FORMAT_F64LE}, {"u8", FORMAT_U8}};
const keyword<dither_mode> kDitherKeywords[] = {
    {"none", DITHER_NONE}, {"tpdf", DITHER_TPDF}, {"shaped", DITHER_SHAPED}};

const char *program_name(int argc, char **argv) {
    return argc > 0 && argv[0] ? argv[0] : "vorl";
}

// Looks text up among the keywords (exact, case-sensitive): false when it is none of them.
template <typename Value, size_t count>
bool find_keyword(const keyword<Value> (&keywords)[count], const char *text, Value *value) {
    for (const keyword<Value> &k : keywords) {
        if (std::strcmp(k.name, text) == 0) {
            *value = k.value;
            return true;
        }
    }
    return false;
}

// A target rate: decimal digits only, no overflow, within the widest accepted range.
bool parse_rate(const char *text, uint32_t *rate) {
    if (*text < '0' || *text > '9') return false;
    uint64_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value < kMinimumRate || value > kExtremeRateCeiling) return false;
    *rate = static_cast<uint32_t>(value);
    return true;
}

// A thread count: decimal digits only, at most kMaxJobs; 0 stands for all cores.
bool parse_job_count(const char *text, uint32_t *jobs) {
    if (*text == '\0') return false;
    uint32_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > kMaxJobs) return false;
    }
    *jobs = value;
    return true;
}

// The threads -j 0 stands for: every core the system reports, or 1 when it reports none.
uint32_t all_cores() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores > kMaxJobs ? kMaxJobs : cores;
}

// The lenient number of -R, -c and -D: leading blanks, an optional sign, digits up to the
// first other character, 0 without digits; saturates on overflow. Callers reduce it to their
// field's width.
long long lenient_number(const char *text) { return std::strtoll(text, nullptr, 10); }

// Flushes standard output and checks that everything printed there arrived.
int finish_standard_output(int status) {
    bool failed = std::ferror(stdout) != 0;
    if (std::fflush(stdout) != 0) failed = true;
    if (failed) {
        std::fputs("Error: Couldn't finish writing output\n", stderr);
        return 1;
    }
    return status;
}

int show_help(int mode, const char *version, int status) {
    print_help(stdout, mode, version, help_width());
    print_examples(stdout);
    return finish_standard_output(status);
}

// "vorl <program version> (libvorl <library version>)": the program's version is the one of
// the header it was built with, the library's the one of the library it runs with.
int show_version() {
    vorl_info info;
    std::memset(&info, 0, sizeof info);
    info.size = VORL_INFO_SIZE;
    const char *library = vorl_get_info(&info) == VORL_OK && info.version ? info.version : "unknown";
    std::printf("vorl %s (libvorl %s)\n", kFrontendVersion, library);
    return finish_standard_output(0);
}

// Prints the message about an invalid option value; the status to exit with.
int report_invalid_value(const char *format, const char *argument) {
    std::fprintf(stderr, format, argument);
    return 1;
}

void set_defaults(command_line *line) {
    cli_options &o = line->options;
    o.out_rate = 0;
    o.in_rate = 44100;
    o.quality = VORL_QUALITY_GOOD;
    o.channels = 2;
    o.format = FORMAT_F32LE;
    o.dither = DITHER_NONE;
    o.decimate = 0;
    o.verbosity = 1;
    o.ignore_length = 0;
    o.raw = 0;
    o.overwrite = 0;
    o.jobs = 1;
    o.no_clip = 0;
    o.format_given = 0;
    o.container_given = 0;
    o.container = CONTAINER_RAW;
    line->output_path = nullptr;
    line->allow_extreme_rates = false;
}

// Handles one option returned by the scanner: -1 to go on, or the exit status.
int handle_option(int code, const char *arg, const char *version, command_line *line) {
    cli_options &o = line->options;
    switch (code) {
    case 'r':
        if (!parse_rate(arg, &o.out_rate))
            return report_invalid_value("Error: Invalid target sample rate '%s' (expected 7350 to 384000 Hz)\n", arg);
        return -1;
    case 'R':
        o.in_rate = static_cast<uint32_t>(lenient_number(arg));
        return -1;
    case 'c':
        o.channels = static_cast<uint16_t>(lenient_number(arg));
        return -1;
    case OPTION_QUALITY:
        if (!find_keyword(kQualityKeywords, arg, &o.quality))
            return report_invalid_value("Error: Invalid quality preset '%s' (choose fast, good, high, or best)\n", arg);
        return -1;
    case 'f':
        if (!find_keyword(kFormatKeywords, arg, &o.format))
            return report_invalid_value(
                "Error: Invalid raw PCM format '%s' (choose f32le, s16le, s24le, s32le, f64le, or u8)\n", arg);
        o.format_given = 1;
        return -1;
    case 't':
        if (!parse_container_name(arg, &o.container))
            return report_invalid_value(
                "Error: Invalid output type '%s' (choose wav, raw, flac, aiff, w64, caf, ogg, or opus)\n", arg);
        o.container_given = 1;
        return -1;
    case 'd':
        if (!find_keyword(kDitherKeywords, arg, &o.dither))
            return report_invalid_value("Error: Invalid dither mode '%s' (choose none, tpdf, or shaped)\n", arg);
        return -1;
    case 'D': {
        // The sign is judged on the full value, before it is reduced to 32 bits, so that a
        // negative factor falls back to the default instead of wrapping to a huge one.
        long long factor = arg ? lenient_number(arg) : 0;
        o.decimate = factor > 0 ? static_cast<uint32_t>(factor) : kDefaultDecimation;
        return -1;
    }
    case 'v':
        if (arg[0] < '0' || arg[0] > '2' || arg[1] != '\0')
            return report_invalid_value("Error: Invalid verbosity '%s' (choose 0, 1, or 2)\n", arg);
        o.verbosity = static_cast<uint8_t>(arg[0] - '0');
        return -1;
    case 'q': o.verbosity = 0; return -1;
    case 'I': o.ignore_length = 1; return -1;
    case OPTION_RAW: o.raw = 1; return -1;
    case OPTION_OVERWRITE: o.overwrite = 1; return -1;
    case OPTION_NO_CLIP: o.no_clip = 1; return -1;
    case OPTION_ALLOW_EXTREME_RATES: line->allow_extreme_rates = true; return -1;
    case 'o': line->output_path = arg; return -1;
    case 'j':
        if (!parse_job_count(arg, &o.jobs))
            return report_invalid_value("Error: Invalid job count '%s' (expected 0 for all cores, or 1 to 1024)\n",
                                        arg);
        return -1;
    case 'h': return show_help(HELP_SHORT, version, 0);
    case 'H': return show_help(HELP_DETAILED, version, 0);
    case 'V': return show_version();
    case OPTION_LICENSE:
        print_license(stdout);
        return finish_standard_output(0);
    default: return show_help(HELP_SHORT, version, 1);
    }
}

// Checks the target rate against the ceiling in force: 0 when it is acceptable.
int check_rate_ceiling(const command_line &line) {
    uint32_t rate = line.options.out_rate;
    uint32_t ceiling = line.allow_extreme_rates ? kExtremeRateCeiling : kStandardRateCeiling;
    if (rate >= kMinimumRate && rate <= ceiling) return 0;
    if (rate > kStandardRateCeiling && !line.allow_extreme_rates)
        std::fprintf(stderr,
                     "Error: Target sample rate %u Hz exceeds standard audio rate limit (192000 Hz).\n"
                     "       Use --allow-extreme-rates to permit rates up to 384000 Hz.\n",
                     rate);
    else
        std::fprintf(stderr, "Error: Target sample rate %u Hz is outside valid range (7350 Hz to %u Hz).\n",
                     rate, ceiling);
    return 1;
}

// Converts every input in order; a failed input makes the status 1 but the loop goes on,
// except when a batch output path cannot be built.
int convert_inputs(const command_line &line, char **inputs, int input_count, bool batch,
                   plan_cache *cache) {
    if (batch && line.options.jobs > 1 && input_count > 1)
        return convert_batch_in_parallel(line.options, line.output_path, inputs, input_count, cache);
    int status = 0;
    conversion_stats stats = {};
    // Every output path written in this run, so that no input overwrites another's result.
    output_record outputs = {};
    for (int i = 0; i < input_count; ++i) {
        const char *input = inputs[i];
        char *batch_path = nullptr;
        const char *output = line.output_path;
        if (batch) {
            batch_path = batch_output_path(line.output_path, input);
            if (!batch_path) {
                std::fputs("Error: Out of memory\n", stderr);
                output_record_free(&outputs);
                return 1;
            }
            output = batch_path;
            if (line.options.verbosity >= 1) std::fprintf(stderr, "%s -> %s\n", input, output);
        }
        if (convert_file(&line.options, input, output, cache, &stats, &outputs) != 0) status = 1;
        std::free(batch_path);
    }
    output_record_free(&outputs);
    return status;
}

// Everything after the options: what the operands mean, the checks that need them, the banner
// and the conversions. list holds the operands in command-line order.
int run_with_operands(command_line line, const char *program, const char *version, char **list,
                      int operand_count) {
    bool batch = line.output_path && !is_standard_stream_path(line.output_path) &&
                 is_directory(line.output_path);
    int input_count = operand_count;
    if (!batch) {
        if (operand_count > 2 || (operand_count == 2 && line.output_path)) {
            std::fprintf(stderr, "Error: Unexpected argument '%s'\n", list[1]);
            std::fprintf(stderr, "Try '%s --help' for usage.\n", program);
            return 1;
        }
        if (operand_count == 2) {
            line.output_path = list[1];
            input_count = 1;
        }
    }
    if (operand_count == 0 || line.options.out_rate == 0) return show_help(HELP_MINIMAL, version, 1);
    if (check_rate_ceiling(line) != 0) return 1;
    if (batch) {
        for (int i = 0; i < input_count; ++i) {
            if (is_standard_stream_path(list[i])) {
                std::fputs("Error: Batch mode cannot read stdin\n", stderr);
                return 1;
            }
        }
    }

    if (line.options.verbosity >= 1) std::fprintf(stderr, "Vorlund\nVORL %s\n\n", version);
    if (line.options.jobs == 0) line.options.jobs = all_cores();

    // Plans are shared between the inputs of a batch; a cache that cannot be allocated only
    // costs the sharing.
    plan_cache *cache = nullptr;
    if (batch && input_count > 1) cache = plan_cache_create();
    int status = convert_inputs(line, list, input_count, batch, cache);
    plan_cache_release(cache);
    return status;
}

} // namespace

const char vorl_short_options[] = "r:R:c:f:t:d:v:I::D::o:hHqj:V";

// Abbreviations are resolved in this order.
const long_option vorl_long_options[] = {
    {"rate", ARGUMENT_REQUIRED, 'r'},
    {"in-rate", ARGUMENT_REQUIRED, 'R'},
    {"quality", ARGUMENT_REQUIRED, OPTION_QUALITY},
    {"channels", ARGUMENT_REQUIRED, 'c'},
    {"format", ARGUMENT_REQUIRED, 'f'},
    {"type", ARGUMENT_REQUIRED, 't'},
    {"dither", ARGUMENT_REQUIRED, 'd'},
    {"decimate", ARGUMENT_OPTIONAL, 'D'},
    {"allow-extreme-rates", ARGUMENT_NONE, OPTION_ALLOW_EXTREME_RATES},
    {"ignorelength", ARGUMENT_NONE, 'I'},
    {"raw", ARGUMENT_NONE, OPTION_RAW},
    {"output", ARGUMENT_REQUIRED, 'o'},
    {"quiet", ARGUMENT_NONE, 'q'},
    {"overwrite", ARGUMENT_NONE, OPTION_OVERWRITE},
    {"jobs", ARGUMENT_REQUIRED, 'j'},
    {"no-clip", ARGUMENT_NONE, OPTION_NO_CLIP},
    {"license", ARGUMENT_NONE, OPTION_LICENSE},
    {"help", ARGUMENT_NONE, 'h'},
    {"version", ARGUMENT_NONE, 'V'},
    {nullptr, ARGUMENT_NONE, 0},
};

int read_options(int argc, char **argv, const char *version, command_line *line,
                 int *first_operand) {
    set_defaults(line);
    reset_option_scanner();
    for (;;) {
        int code = scan_options(argc, argv, vorl_short_options, vorl_long_options);
        if (code == -1) break;
        int status = handle_option(code, g_scanner.optarg, version, line);
        if (status >= 0) return status;
    }
    *first_operand = g_scanner.optind < argc ? g_scanner.optind : argc;
    return -1;
}

int run_vorl(int argc, char **argv) {
    // A file opened later must never land on a closed standard descriptor: messages would be
    // written into it.
    open_closed_standard_streams();
    // A write to a closed pipe must fail with EPIPE and be reported, not end the process.
    ignore_broken_pipe_signal();
    // Ctrl-C, kill and a closed terminal remove the output written so far under its
    // temporary name.
    install_interrupt_cleanup();

    vorl_info info;
    std::memset(&info, 0, sizeof info);
    info.size = VORL_INFO_SIZE;
    if (vorl_get_info(&info) != VORL_OK) {
        std::fputs("Wrong libvorl version!\n", stderr);
        return 1;
    }
    char version[128];
    std::snprintf(version, sizeof version, "%s (%s)", info.version, kFrontendVersion);

    command_line line;
    int first_operand = 0;
    int status = read_options(argc, argv, version, &line, &first_operand);
    if (status >= 0) return status;

    int operand_count = argc - first_operand;
    char **list = static_cast<char **>(std::malloc(sizeof(char *) * static_cast<size_t>(argc > 0 ? argc : 1)));
    if (!list) {
        std::fputs("Error: Out of memory\n", stderr);
        return 1;
    }
    for (int i = 0; i < operand_count; ++i) list[i] = argv[first_operand + i];
    status = run_with_operands(line, program_name(argc, argv), version, list, operand_count);
    std::free(list);
    return status;
}
