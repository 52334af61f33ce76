// The vorl program run as a child process: exit status, standard output and standard error of
// help, licence, every option error and the checks made before any input is converted.
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "help.h"
#include "support/run_program.h"
#include "support/scratch.h"

namespace {

// ---- Expected texts (help laid out for 80 columns) -------------------------------------

const std::string kHelpHead =
    "VORL 3.0.1 (3.0.1)\n"
    "Usage: vorl [options] <input> [output]\n"
    "       vorl [options] -o <dir> <input>...\n"
    "\n"
    "Help options:\n"
    "    -h                                   Short help on using VORL\n"
    "    -H                                   Description of all options for VORL.\n"
    "    --license                            License terms for VORL.\n"
    "    --help                               Resampler options\n"
    "\n";

// Descriptions start after 41 columns: 4 of indent, 35 for the longest entry (the one for -D and
// --decimate) and 2 of space. A longer entry would move that column and with it the line breaks of
// the whole list, here and in kDetailedList.
const std::string kShortList =
    "Resampler options:\n"
    "    -r, --rate <Hz>                      Target output sample rate (required)\n"
    "    -R, --in-rate <Hz>                   Raw input sample rate [default: 44100\n"
    "                                         Hz]\n"
    "    --quality <preset>                   Filter profile: fast (lower cost), good\n"
    "                                         (default), high, or best (150 dB clean)\n"
    "    -c, --channels <num>                 Raw input channel count [default: 2]\n"
    "    -f, --format <fmt>                   PCM format: f32le (default), s16le, or\n"
    "                                         s24le\n"
    "    -f s32le|f64le|u8                    More PCM formats: 32-bit integer,\n"
    "                                         64-bit float, unsigned 8-bit\n"
    "    -t, --type <type>                    Output container: wav, raw, flac, aiff,\n"
    "                                         w64, caf, ogg, or opus\n"
    "    -d, --dither <type>                  Integer output dither: none (default),\n"
    "                                         tpdf, or shaped\n"
    "    -D[<factor>], --decimate[=<factor>]  Use a multistage filter for\n"
    "                                         downsampling\n"
    "    --allow-extreme-rates                Permit output rates above 192000 Hz\n"
    "    -I, --ignorelength                   Read WAV audio to EOF, ignoring its\n"
    "                                         data length\n"
    "    --raw                                Read the input as raw PCM\n"
    "    -v <level>                           Verbosity: 0 quiet, 1 progress, 2 with\n"
    "                                         summary\n"
    "    -q, --quiet                          Suppress progress and informational\n"
    "                                         messages\n"
    "    -j, --jobs <N>                       Use up to N threads (default 1, 0 for\n"
    "                                         all cores)\n"
    "    --overwrite                          Replace an existing output file\n"
    "    --no-clip                            Keep float output samples beyond full\n"
    "                                         scale\n"
    "    --license                            Display copyright and license\n"
    "                                         information\n"
    "    -o, --output <path>                  Write output to a path or an existing\n"
    "                                         directory; use - for stdout\n"
    "    <input> [output]                     Read a WAV or raw PCM file; output\n"
    "                                         defaults to stdout\n"
    "    <input> formats                      WAV, RF64, raw PCM and, through\n"
    "                                         libsndfile, FLAC, AIFF, W64, CAF, Ogg\n"
    "    -h, --help                           Show short help and exit\n"
    "    -H                                   Show detailed help and exit\n"
    "    -V, --version                        Show version information and exit\n"
    "\n";

// Has the same entries in the same order as kShortList, each followed by a paragraph indented by 8
// columns and a blank line. The summary lines are written out in both strings, so a change to one
// of them has to be made twice.
const std::string kDetailedList =
    "Resampler options:\n"
    "    -r, --rate <Hz>                      Target output sample rate (required)\n"
    "        Choose the output rate in hertz. The CLI accepts 7350 through 192000 Hz;\n"
    "        --allow-extreme-rates extends the upper limit to 384000 Hz. The library\n"
    "        must also have a resampling plan for the selected rate pair.\n"
    "\n"
    "    -R, --in-rate <Hz>                   Raw input sample rate [default: 44100\n"
    "                                         Hz]\n"
    "        Sets the sample rate for raw PCM input. WAV input always uses the rate\n"
    "        stored in its header.\n"
    "\n"
    "    --quality <preset>                   Filter profile: fast (lower cost), good\n"
    "                                         (default), high, or best (150 dB clean)\n"
    "        Fast uses less processing at the cost of a narrower passband and weaker\n"
    "        alias rejection. Good is the default profile with a wide passband and\n"
    "        strong alias suppression. High keeps Good's passband while further\n"
    "        reducing aliasing, at greater CPU and setup-memory cost. Best is flat\n"
    "        within 0.00001 dB to 0.45 of the lower rate, removes everything above\n"
    "        the lower rate's Nyquist frequency by 150 dB and filters in double\n"
    "        precision, at more CPU cost than Good. Float builds support High with\n"
    "        compensated float arithmetic, which uses more CPU; filter coefficients\n"
    "        and FFT twiddles are still prepared with the existing double-precision\n"
    "        calculations.\n"
    "\n"
    "    -c, --channels <num>                 Raw input channel count [default: 2]\n"
    "        Sets the number of interleaved channels in raw input. The supported\n"
    "        range is 1 through 8, subject to the configured build limit. WAV input\n"
    "        uses its header channel count.\n"
    "\n"
    "    -f, --format <fmt>                   PCM format: f32le (default), s16le, or\n"
    "                                         s24le\n"
    "        Sets the raw input sample format and output sample format. WAV input\n"
    "        format is read from its header; this option still selects the output\n"
    "        format. All raw formats are little-endian.\n"
    "\n"
    "    -f s32le|f64le|u8                    More PCM formats: 32-bit integer,\n"
    "                                         64-bit float, unsigned 8-bit\n"
    "        These work like the other formats of -f, for raw input and for output.\n"
    "        Without -f every output container has a default: f32le for raw, WAV,\n"
    "        AIFF, W64, CAF, Ogg and Opus; s24le for FLAC, which cannot hold float\n"
    "        (FLAC holds s16le, s24le and u8, as signed 8-bit). Every integer format\n"
    "        takes --dither; 32-bit output is dithered at the 24-bit step, the\n"
    "        precision of the samples it is made from.\n"
    "\n"
    "    -t, --type <type>                    Output container: wav, raw, flac, aiff,\n"
    "                                         w64, caf, ogg, or opus\n"
    "        Chooses the container of any output, stdout included; on stdout, wav\n"
    "        gives a WAV stream whose header sizes say \"unknown length\". Without -t,\n"
    "        a named output ending in .flac, .aif, .aiff, .aifc, .w64, .caf, .ogg,\n"
    "        .oga or .opus gets that container; one ending in .wav, or any named\n"
    "        output of an input that has a header, is WAV; everything else is raw\n"
    "        PCM. ogg is Vorbis; opus takes 8000, 12000, 16000, 24000 or 48000 Hz\n"
    "        only.\n"
    "\n"
    "    -d, --dither <type>                  Integer output dither: none (default),\n"
    "                                         tpdf, or shaped\n"
    "        Selects dither for 16-bit or 24-bit integer output. TPDF adds triangular\n"
    "        dither; shaped applies high-pass noise shaping. Dither has no effect on\n"
    "        float output.\n"
    "\n"
    "    -D[<factor>], --decimate[=<factor>]  Use a multistage filter for\n"
    "                                         downsampling\n"
    "        Forces a cascade of 2:1 decimation stages. The optional factor defaults\n"
    "        to 2; attach it to the option, for example -D4 or --decimate=4. Large\n"
    "        downsampling ratios may select a cascade automatically.\n"
    "\n"
    "    --allow-extreme-rates                Permit output rates above 192000 Hz\n"
    "        Raises the CLI output-rate ceiling from 192000 to 384000 Hz. The\n"
    "        selected input/output rate pair must still be supported by the library.\n"
    "\n"
    "    -I, --ignorelength                   Read WAV audio to EOF, ignoring its\n"
    "                                         data length\n"
    "        Use this when the WAV data chunk length is missing or incorrect. This\n"
    "        changes how the WAV data chunk is read; it does not change raw PCM\n"
    "        handling.\n"
    "\n"
    "    --raw                                Read the input as raw PCM\n"
    "        Disables WAV detection and interprets the input using --in-rate,\n"
    "        --channels, and --format. Required for raw PCM on stdin, because format\n"
    "        detection consumes the start of the stream.\n"
    "\n"
    "    -v <level>                           Verbosity: 0 quiet, 1 progress, 2 with\n"
    "                                         summary\n"
    "        Level 0 suppresses progress and informational messages. Level 1\n"
    "        (default) shows progress. Level 2 also prints the completed input and\n"
    "        output frame counts. Errors are always shown.\n"
    "\n"
    "    -q, --quiet                          Suppress progress and informational\n"
    "                                         messages\n"
    "        Equivalent to -v0. Errors are still written to stderr.\n"
    "\n"
    "    -j, --jobs <N>                       Use up to N threads (default 1, 0 for\n"
    "                                         all cores)\n"
    "        In batch mode up to N inputs are converted at once; each input's\n"
    "        messages are printed together and in input order, and one progress line\n"
    "        shows the whole batch. A single input file is cut into up to N segments\n"
    "        converted side by side; from or to a pipe, into a container of the\n"
    "        format library or with shaped dither it is converted as a pipeline on up\n"
    "        to N threads. The output is identical bit for bit to that of one thread.\n"
    "\n"
    "    --overwrite                          Replace an existing output file\n"
    "        Without this option, VORL refuses to replace an existing output. Input\n"
    "        and output paths that refer to the same file are always rejected.\n"
    "\n"
    "    --no-clip                            Keep float output samples beyond full\n"
    "                                         scale\n"
    "        Float output is clipped to -1.0..1.0 by default. With this option\n"
    "        samples beyond full scale are written as they are, so that a later stage\n"
    "        can lower the level without distortion. Integer output always saturates.\n"
    "        Clipped or saturated samples are reported with the peak level after the\n"
    "        conversion.\n"
    "\n"
    "    --license                            Display copyright and license\n"
    "                                         information\n"
    "        Prints copyright, patent, and LGPL information, then exits.\n"
    "\n"
    "    -o, --output <path>                  Write output to a path or an existing\n"
    "                                         directory; use - for stdout\n"
    "        If omitted, output goes to stdout. Stdout contains raw PCM only;\n"
    "        progress and messages are written to stderr. When the path is an\n"
    "        existing directory, every positional argument is an input and each\n"
    "        result is written there under the input's file name (batch mode).\n"
    "\n"
    "    <input> [output]                     Read a WAV or raw PCM file; output\n"
    "                                         defaults to stdout\n"
    "        Use - as the input path for stdin and as the output path for stdout. WAV\n"
    "        input is detected from its header unless --raw is given; a WAV header in\n"
    "        an unsupported format is an error, not raw PCM. A named output is WAV\n"
    "        when the input is WAV or its name ends in .wav (case-insensitive);\n"
    "        otherwise it is raw PCM.\n"
    "\n"
    "    <input> formats                      WAV, RF64, raw PCM and, through\n"
    "                                         libsndfile, FLAC, AIFF, W64, CAF, Ogg\n"
    "        A named input that is not WAV or RF64 is decoded by libsndfile when the\n"
    "        program is built with it: FLAC, AIFF/AIFC, W64, CAF, Ogg Vorbis and\n"
    "        Opus, MP3 where the library has it, and WAV in A-law, mu-law, 64-bit\n"
    "        float or ADPCM. A file that starts like a known audio format but cannot\n"
    "        be decoded is refused, never read as raw PCM. A WAV stream on a pipe is\n"
    "        read to its end when its header gives a placeholder length or more data\n"
    "        than the stream holds.\n"
    "\n"
    "    -h, --help                           Show short help and exit\n"
    "        Prints the option summary and examples. Use -H for detailed descriptions\n"
    "        of all options.\n"
    "\n"
    "    -H                                   Show detailed help and exit\n"
    "        Prints the option summary with additional descriptions and examples.\n"
    "\n"
    "    -V, --version                        Show version information and exit\n"
    "        Prints the program's version and the version of the libvorl it runs with\n"
    "        on one line, then exits.\n"
    "\n";

// Starts with a newline of its own. The texts it is joined to already end in a blank line, so the
// program prints two blank lines before "Examples:".
const std::string kExamples =
    "\n"
    "Examples:\n"
    "  vorl -r 48000 input_96k.wav output_48k.wav\n"
    "  vorl -r 48000 --quality high -d tpdf -f s16le input.wav output.wav\n"
    "  vorl -r 48000 -o converted/ a.wav b.wav c.wav\n"
    "  cat input.raw | vorl --raw -r 48000 -c 2 -f f32le - - | aplay -f FLOAT_LE -r 48000 -c 2\n";

// Compared as a whole with standard output, so a change to the wording or the line breaks of the
// program's licence text has to be repeated here.
const std::string kLicense =
    "VORL sample-rate conversion library\n"
    "Copyright (C) 2026 Vorlund, licensed under the GNU LGPL 2.1 or later.\n"
    "\n"
    "Patents: Vorlund claims no patent on VORL. Using, copying, modifying and\n"
    "distributing VORL under the licence below needs no patent licence from Vorlund.\n"
    "\n"
    "VORL is free software: you may redistribute it and/or modify it under the terms\n"
    "of the GNU Lesser General Public License as published by the Free Software\n"
    "Foundation, either version 2.1 of the License or (at your option) any later\n"
    "version.\n"
    "\n"
    "VORL is distributed in the hope that it will be useful, but WITHOUT ANY\n"
    "WARRANTY; without even the implied warranty of MERCHANTABILITY or FITNESS FOR A\n"
    "PARTICULAR PURPOSE. See the GNU Lesser General Public License for more details;\n"
    "its full text is in the file LICENSE distributed with VORL.\n";

// The three help texts share their head and examples and differ in the list between them. This one
// has no list: it is what a run without a rate or without an input prints, on standard output,
// with status 1 and nothing on standard error.
const std::string kMinimal = kHelpHead + kExamples;
const std::string kShortHelp = kHelpHead + kShortList + kExamples;
const std::string kDetailedHelp = kHelpHead + kDetailedList + kExamples;
// The program's own version comes first, then that of the library it runs with.
const std::string kVersion = "vorl 3.0.1 (libvorl 3.0.1)\n";
// Goes to standard error, ahead of all other messages, unless the run is quiet. The version number
// is also spelled out in kHelpHead, in kVersion and in the print_help call of the terminal width
// test; all of them have to change together.
const std::string kBanner = "Vorlund\nVORL 3.0.1 (3.0.1)\n\n";
// Expected when standard output cannot take the text. After an option error it follows that
// error's own message.
const std::string kWriteError = "Error: Couldn't finish writing output\n";

// The text is quoted exactly as it was typed, so an empty value shows as ''. The upper bound is
// 384000 even without --allow-extreme-rates, because the 192000 Hz ceiling is a separate, later
// check with its own message (above_standard_limit).
std::string rate_error(const std::string &text) {
    return "Error: Invalid target sample rate '" + text + "' (expected 7350 to 384000 Hz)\n";
}
// In the tables below the operand named is the second one on the command line, even when there are
// three. The hint repeats the program name as it was called, path included, which is why it is a
// parameter.
std::string unexpected(const std::string &operand, const std::string &program = "vorl") {
    return "Error: Unexpected argument '" + operand + "'\nTry '" + program + " --help' for usage.\n";
}
// Takes a number, not the typed text: a rate gets this far only after passing the check behind
// rate_error, so it lies in 192001..384000.
std::string above_standard_limit(unsigned rate) {
    return "Error: Target sample rate " + std::to_string(rate) +
           " Hz exceeds standard audio rate limit (192000 Hz).\n"
           "       Use --allow-extreme-rates to permit rates up to 384000 Hz.\n";
}

// ---- The table runner -------------------------------------------------------------------

enum case_flags : unsigned {
    // The run gets as far as converting its (missing) input: the driver reports the failure,
    // so standard error starts with the expected text and continues with the driver's report.
    REACHES_DRIVER = 1,
    // With this variable set, option scanning ends at the first operand, and what follows counts
    // as operands even if it starts with a dash.
    STRICT = 2,    // POSIXLY_CORRECT is set
    // An existing directory given to -o is what selects batch mode, so the batch rows need one to
    // be there before the program starts.
    WITH_DIR = 4,  // the working directory holds an empty directory "dir"
};

// One run and what it must produce. args leaves out the program name, which is argv0. The last two
// fields have defaults, so most rows stop after err; a row that sets argv0 must also give flags,
// hence the 0 in front of the path in such rows.
struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    unsigned flags = 0;
    std::string argv0 = "vorl";
};

// Each argument is put in quotes so that empty ones and ones with spaces stay visible in a failure
// message: {"-v", ""} reads vorl '-v' ''.
std::string describe(const cli_case &c) {
    std::string text = c.argv0;
    for (const auto &a : c.args) text += " '" + a + "'";
    return text;
}

// Runs each case in a fresh, empty working directory and checks that the program created
// nothing there: no output file is touched before the inputs are converted, and missing
// inputs are never converted.
void run_cases(const std::vector<cli_case> &cases) {
    for (const cli_case &c : cases) {
        SCOPED_TRACE(describe(c));
        scratch_dir dir;
        // A failed ASSERT returns from the function it stands in. That is why run_cases returns
        // void, and why a failed mkdir ends the whole table and not just this case.
        if (c.flags & WITH_DIR) {
            ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
        }
        // Read after "dir" has been made, so that the directory belongs to the expected contents.
        std::vector<std::string> before = dir.entries();

        program_run run;
        run.argv0 = c.argv0;
        run.args = c.args;
        // Relative names in the arguments are looked up here, which makes sure that missing.wav
        // and the like do not exist.
        run.working_directory = dir.path;
        // Only strict rows get the variable; the others depend on options being recognised after
        // operands too.
        if (c.flags & STRICT) run.set_env = {{"POSIXLY_CORRECT", "1"}};
        program_result r = run_vorl_program(run);

        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The driver's own wording is not fixed here, only that it follows the expected text.
        // Quiet rows expect an empty text, which matches the start of anything, so for them the
        // other checks count: there must be some report, it must not be the message of
        // above_standard_limit, which starts with "Error: Target", and the empty standard output
        // above rules out an option error that prints the help.
        if (c.flags & REACHES_DRIVER) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_GT(r.err.size(), c.err.size()) << "no report of the failed input";
            EXPECT_EQ(r.err.find("Error: Target"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(dir.entries(), before);
    }
}

// ---- Help and licence ------------------------------------------------------------------

TEST(CliHelp, HelpAndLicenceActAsSoonAsReached) {
    // Arguments are handled from left to right, and the first one that ends the run decides. "-h
    // -r abc" prints help because the bad rate is never looked at, while "-r abc -h" fails on the
    // rate before help is reached. Unique beginnings of long names work (--he, --lic, --vers),
    // short options can be joined (-qV), and an option after the operands still counts.
    run_cases({
        {{"-h"}, 0, kShortHelp, ""},
        {{"--help"}, 0, kShortHelp, ""},
        {{"--he"}, 0, kShortHelp, ""},
        {{"-h", "-r", "abc"}, 0, kShortHelp, ""},
        {{"-r", "abc", "-h"}, 1, "", rate_error("abc")},
        {{"-H"}, 0, kDetailedHelp, ""},
        {{"-q", "-H", "--bogus"}, 0, kDetailedHelp, ""},
        {{"--license"}, 0, kLicense, ""},
        {{"--lic", "-r", "1", "in.wav"}, 0, kLicense, ""},
        {{"-r", "48000", "in.wav", "out.wav", "--license"}, 0, kLicense, ""},
        {{"--version"}, 0, kVersion, ""},
        {{"-V"}, 0, kVersion, ""},
        {{"--vers", "-r", "abc", "in.wav"}, 0, kVersion, ""},
        {{"-qV", "--bogus"}, 0, kVersion, ""},
        {{"-r", "48000", "in.wav", "out.wav", "-V"}, 0, kVersion, ""},
        {{"-r", "abc", "--version"}, 1, "", rate_error("abc")},
        {{"-V", "-h"}, 0, kVersion, ""},
        {{"-h", "-V"}, 0, kShortHelp, ""},
    });
}

TEST(CliHelp, UnusableOptionsPrintTheShortHelpAndFail) {
    // The reason goes to standard error under the name the program was called by, and the short
    // help to standard output, with status 1. --ra is ambiguous because both --rate and --raw
    // start with it. An unknown long option is repeated with its value (name=1), but a known one
    // that takes no value is named without it (help).
    run_cases({
        {{"-x"}, 1, kShortHelp, "vorl: unknown option -- x\n"},
        {{"-r", "48000", "-:"}, 1, kShortHelp, "vorl: unknown option -- :\n"},
        {{"--ra", "48000"}, 1, kShortHelp, "vorl: ambiguous option -- ra\n"},
        {{"--help=x"}, 1, kShortHelp, "vorl: option doesn't take an argument -- help\n"},
        {{"--version=3"}, 1, kShortHelp, "vorl: option doesn't take an argument -- version\n"},
        {{"--name=1"}, 1, kShortHelp, "vorl: unknown option -- name=1\n"},
        {{"-r"}, 1, kShortHelp, "vorl: option requires an argument -- r\n"},
        {{"-r", "48000", "in.wav", "--rate"}, 1, kShortHelp, "vorl: option requires an argument -- rate\n"},
        {{"-x"}, 1, kShortHelp, "./bin/vorl: unknown option -- x\n", 0, "./bin/vorl"},
    });
}

// The expected text comes from the program's own print_help, called in this process, so the loop
// checks that the program finds the terminal's width and passes it on. That the layout itself is
// right is checked against fixed text: by the two runs after the loop and by the -H rows of the
// other tests.
TEST(CliHelp, LaidOutForTheTerminalWidth) {
    for (int width : {80, 120, 50, 30}) {
        SCOPED_TRACE(width);
        program_run run;
        run.args = {"-H"};
        run.terminal_width = width;
        program_result r = run_vorl_program(run);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");

        char *expected = nullptr;
        size_t size = 0;
        // A stream from open_memstream sets the pointer and the size only when it is flushed or
        // closed, so the fclose has to come before expected is read. The buffer then belongs to
        // the caller and is released with free.
        FILE *out = open_memstream(&expected, &size);
        ASSERT_NE(out, nullptr);
        // The version argument has to match the first line of kHelpHead after the word VORL.
        // print_help leaves out the examples, so they are added by a second call in the order the
        // program prints them.
        print_help(out, HELP_DETAILED, "3.0.1 (3.0.1)", width);
        print_examples(out);
        std::fclose(out);
        // An EXPECT, not an ASSERT: a mismatch must not leave the test before the buffer is freed.
        EXPECT_EQ(r.out, std::string(expected, size));
        std::free(expected);
    }
    program_run run;
    run.args = {"-h"};
    run.terminal_width = 50;
    // At 50 columns the descriptions start after 26 columns instead of 41. "Target output sample
    // rate" has 25 characters and would end at column 51, so "rate" moves to the next line.
    EXPECT_NE(run_vorl_program(run).out.find("    -r, --rate <Hz>       Target output sample\n"
                                              "                          rate (required)\n"),
              std::string::npos);
    // A terminal of 80 columns gives the same text that run_cases expects, where no terminal width
    // is set.
    run.terminal_width = 80;
    EXPECT_EQ(run_vorl_program(run).out, kShortHelp);
}

TEST(CliHelp, FailedWritesOfHelpOrLicenceFail) {
    for (const char *option : {"-h", "-H", "--license", "--version"}) {
        SCOPED_TRACE(option);
        program_run full;
        full.args = {option};
        // Every write to /dev/full fails with "no space left on device". Buffered output may meet
        // that error only when it is flushed, so the program has to check the end of its output
        // before it settles on an exit status.
        full.stdout_file = "/dev/full";
        program_result r = run_vorl_program(full);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, kWriteError);

        // A reader that has gone away is a write error too, not a silent death by SIGPIPE.
        program_run closed;
        closed.args = {option};
        closed.stdout_closed_pipe = true;
        r = run_vorl_program(closed);
        // Zero means that no signal ended the child. By default SIGPIPE would kill it at the first
        // write to the closed pipe, before it could print a message or choose its status.
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, kWriteError);
    }
    // Here the help is itself the result of an option error. The status is 1 in either case, so
    // standard error has to show both faults, the option first and the failed write second.
    program_run usage;
    usage.args = {"-x"};
    usage.stdout_file = "/dev/full";
    program_result r = run_vorl_program(usage);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vorl: unknown option -- x\n" + kWriteError);
}

// ---- Option values ---------------------------------------------------------------------

TEST(CliOptions, TargetRate) {
    std::vector<cli_case> cases;
    // Only plain decimal digits are accepted. Several of these are forms that strtoul would let
    // through: a leading space or sign, a hexadecimal prefix, or a number followed by other text.
    // 18446744073709551616 is 2^64, one more than a 64-bit integer can hold, and 7349 and 384001
    // lie just outside the two ends of the range.
    for (const char *bad : {"48000x", "+48000", " 48000", "48000 ", "", "99999999999999999999",
                            "18446744073709551616", "7349", "384001", "-48000", "0x1000", "4.8e4"})
        cases.push_back({{"-r", bad, "in.wav"}, 1, "", rate_error(bad)});
    // "--rate=" does supply a value, an empty one, so it is an invalid rate and not an option that
    // lacks its argument.
    cases.push_back({{"--rate=", "in.wav"}, 1, "", rate_error("")});
    // Accepted by the option check; then the missing operand or the ceiling decides.
    cases.push_back({{"-r", "7350"}, 1, kMinimal, ""});
    // The rate is above the ceiling and the input is missing: the missing input is noticed first,
    // so there is no message about the ceiling.
    cases.push_back({{"-r", "384000"}, 1, kMinimal, ""});
    // Leading zeros do not make the number octal. Read as octal, 007350 would be 3816 and would be
    // refused as too low.
    cases.push_back({{"-r", "007350"}, 1, kMinimal, ""});
    // With an input present the ceiling does apply. The next row uses 192001, the lowest rate it
    // refuses, and the row with 192000 further down shows that the limit itself is allowed.
    cases.push_back({{"-r", "384000", "in.wav"}, 1, "", above_standard_limit(384000)});
    cases.push_back({{"-r", "192001", "in.wav", "out.wav"}, 1, "", above_standard_limit(192001)});
    // An input without a rate and a call with no arguments at all get the same minimal help.
    cases.push_back({{"in.wav"}, 1, kMinimal, ""});
    cases.push_back({{}, 1, kMinimal, ""});
    cases.push_back({{"-q", "-r", "192000", "missing.wav"}, 1, "", "", REACHES_DRIVER});
    cases.push_back({{"-q", "-r", "7350", "missing.wav"}, 1, "", "", REACHES_DRIVER});
    // The ceiling is judged after all options have been read, so the permission works before -r
    // and after it, and in shortened form.
    cases.push_back({{"-q", "--allow-extreme-rates", "-r", "384000", "missing.wav"}, 1, "", "", REACHES_DRIVER});
    cases.push_back({{"-q", "-r", "384000", "--allow-ex", "missing.wav"}, 1, "", "", REACHES_DRIVER});
    run_cases(cases);
}

TEST(CliOptions, NamedValuesAndVerbosity) {
    // These endings start with the closing quote, so a row adds the bad value directly in front of
    // them. An empty value then gives "preset ''".
    const std::string quality = "' (choose fast, good, high, or best)\n";
    const std::string format = "' (choose f32le, s16le, s24le, s32le, f64le, or u8)\n";
    const std::string dither = "' (choose none, tpdf, or shaped)\n";
    const std::string verbosity = "' (choose 0, 1, or 2)\n";
    const std::string jobs = "' (expected 0 for all cores, or 1 to 1024)\n";
    // Values must match in full and in lower case, although option names may be shortened: --qual
    // is accepted, but the value shape is not taken for shaped. Verbosity is matched as text too,
    // so 01 is refused where the rate accepts leading zeros. An option that needs a value takes
    // the next argument even if it starts with a dash, so "-v -q" has the verbosity "-q" and does
    // not turn on quiet mode.
    run_cases({
        {{"--quality", "High", "-r", "48000", "in.wav"}, 1, "", "Error: Invalid quality preset 'High" + quality},
        {{"--quality=", "in.wav"}, 1, "", "Error: Invalid quality preset '" + quality},
        {{"--qual", "goodx"}, 1, "", "Error: Invalid quality preset 'goodx" + quality},
        {{"-f", "S16LE"}, 1, "", "Error: Invalid raw PCM format 'S16LE" + format},
        {{"--format", "s16"}, 1, "", "Error: Invalid raw PCM format 's16" + format},
        {{"-d", "TPDF"}, 1, "", "Error: Invalid dither mode 'TPDF" + dither},
        {{"--dither=shape"}, 1, "", "Error: Invalid dither mode 'shape" + dither},
        {{"-v", "01"}, 1, "", "Error: Invalid verbosity '01" + verbosity},
        {{"-v3"}, 1, "", "Error: Invalid verbosity '3" + verbosity},
        {{"-v", ""}, 1, "", "Error: Invalid verbosity '" + verbosity},
        {{"-v", "-q"}, 1, "", "Error: Invalid verbosity '-q" + verbosity},
        {{"-j", "-1"}, 1, "", "Error: Invalid job count '-1" + jobs},
        {{"--jobs=1025"}, 1, "", "Error: Invalid job count '1025" + jobs},
        {{"-j", "2x"}, 1, "", "Error: Invalid job count '2x" + jobs},
        {{"-j", ""}, 1, "", "Error: Invalid job count '" + jobs},
        {{"-j", "99999999999"}, 1, "", "Error: Invalid job count '99999999999" + jobs},
        // The first invalid value ends the program; nothing after it is examined.
        {{"-f", "bad", "-d", "bad"}, 1, "", "Error: Invalid raw PCM format 'bad" + format},
        {{"-d", "bad", "-f", "bad"}, 1, "", "Error: Invalid dither mode 'bad" + dither},
        {{"-r", "abc", "-x"}, 1, "", rate_error("abc")},
        {{"-d", "bad", "-r", "1", "a", "b", "c"}, 1, "", "Error: Invalid dither mode 'bad" + dither},
        // Valid values, and values checked only later by the driver or the library.
        {{"--quality=high", "--qual", "fast", "-f", "s24le", "-d", "shaped", "-r", "48000", "-q", "missing.wav"},
         1, "", "", REACHES_DRIVER},
        {{"-c", "0", "-r", "48000", "-q", "missing.wav"}, 1, "", "", REACHES_DRIVER},
        {{"-c", "9", "-R", "-5", "-r", "48000", "-q", "missing.wav"}, 1, "", "", REACHES_DRIVER},
        {{"-D-1", "-Dx", "-I7", "--raw", "--overwrite", "-r", "48000", "-q", "missing.wav"}, 1, "", "",
         REACHES_DRIVER},
    });
}

TEST(CliOptions, BannerFollowsVerbosity) {
    // The last verbosity option wins, whichever way it is spelled: -v1 after -q brings the banner
    // back, and --quiet after -v2 removes it.
    run_cases({
        {{"-r", "48000", "missing.wav"}, 1, "", kBanner, REACHES_DRIVER},
        {{"-q", "-v1", "-r", "48000", "missing.wav"}, 1, "", kBanner, REACHES_DRIVER},
        {{"-v", "2", "-r", "48000", "missing.wav", "out.wav"}, 1, "", kBanner, REACHES_DRIVER},
        {{"-v2", "--quiet", "-r", "48000", "missing.wav"}, 1, "", "", REACHES_DRIVER},
    });
    // Quiet: the driver's report is all there is.
    program_run run;
    // An empty expected text in the table would match a report with a banner as well, so the
    // banner's absence needs a search of its own.
    run.args = {"-v0", "-r", "48000", "missing.wav"};
    EXPECT_EQ(run_vorl_program(run).err.find("Vorlund"), std::string::npos);
}

// ---- Operands --------------------------------------------------------------------------

TEST(CliOperands, InputAndOutputOperands) {
    // There is room for an input and an output, and -o takes the output's place, wherever it
    // stands on the line. So "a.wav b.wav -o out.wav" has one operand too many although -o comes
    // last. In the strict row the scan stops at in.wav, which makes "-r" the second operand. After
    // "--" a name may start with a dash.
    run_cases({
        {{"-r", "48000", "a.wav", "b.wav", "c.wav"}, 1, "", unexpected("b.wav")},
        {{"-r", "48000", "-o", "out.wav", "a.wav", "b.wav"}, 1, "", unexpected("b.wav")},
        {{"-r", "48000", "-o", "-", "a.wav", "b.wav"}, 1, "", unexpected("b.wav")},
        {{"a.wav", "b.wav", "-o", "out.wav"}, 1, "", unexpected("b.wav")},
        // -D takes no separate argument: its factor would be the first of three operands.
        {{"-r", "48000", "-D", "4", "in.wav", "out.wav"}, 1, "", unexpected("in.wav")},
        {{"-r", "48000", "a", "b", "c"}, 1, "", unexpected("b", "/opt/bin/vorl"), 0, "/opt/bin/vorl"},
        // An unexpected operand is reported before a missing rate or a rate beyond the ceiling.
        {{"a.wav", "b.wav", "c.wav"}, 1, "", unexpected("b.wav")},
        {{"-r", "384000", "a.wav", "b.wav", "c.wav"}, 1, "", unexpected("b.wav")},
        // Operands after options are collected in order, unless POSIXLY_CORRECT stops the scan.
        {{"in.wav", "-r", "48000", "out.wav"}, 1, "", unexpected("-r"), STRICT},
        {{"-q", "in.wav", "-r", "48000", "out.wav"}, 1, "", "", REACHES_DRIVER},
        {{"-q", "-r", "48000", "--", "-missing.wav"}, 1, "", "", REACHES_DRIVER},
        {{"-q", "-r", "48000", "-o", "out.wav", "missing.wav"}, 1, "", "", REACHES_DRIVER},
        {{"-q", "-r", "48000", "-", "-"}, 1, "", "", REACHES_DRIVER},
    });
}

TEST(CliOperands, BatchChecksComeBeforeAnyConversion) {
    // A "-" anywhere among the inputs stops the batch before its first file is tried, so the first
    // row expects no report on a.wav. The rows also fix the order of the checks: a missing rate or
    // input brings the minimal help, and a rate above the ceiling is reported before the use of
    // stdin.
    run_cases({
        {{"-r", "48000", "-o", "dir", "a.wav", "-", "b.wav"}, 1, "", "Error: Batch mode cannot read stdin\n",
         WITH_DIR},
        {{"-r", "48000", "-o", "dir/", "-"}, 1, "", "Error: Batch mode cannot read stdin\n", WITH_DIR},
        {{"-r", "48000", "-o", "dir"}, 1, kMinimal, "", WITH_DIR},
        {{"-o", "dir", "a.wav", "b.wav"}, 1, kMinimal, "", WITH_DIR},
        {{"-r", "384000", "-o", "dir", "a.wav", "-"}, 1, "", above_standard_limit(384000), WITH_DIR},
        // Three operands are three inputs in batch mode.
        {{"-q", "-r", "48000", "-o", "dir", "a.wav", "b.wav", "c.wav"}, 1, "", "", REACHES_DRIVER | WITH_DIR},
    });
}

// Splits text into lines (without their newlines).
std::vector<std::string> lines_of(const std::string &text) {
    // Empty lines in the middle are kept, but a newline at the end adds no empty last line:
    // "a\n\nb\n" gives "a", "" and "b". A last piece without a newline is kept as well, and an
    // empty text gives no lines.
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TEST(CliOperands, BatchNamesEveryInputAndTriesEachOne) {
    // A naming line shows the input as typed, then the output path: the directory and the part of
    // the input after its last slash or backslash. So sub/m2.wav becomes dir/m2.wav and a\b.wav
    // becomes dir/b.wav. "x/" has nothing after its slash, which leaves just "dir/". A slash at
    // the end of the -o path is not doubled.
    struct {
        std::vector<std::string> args;
        std::vector<std::string> named; // expected naming lines, in order
    } cases[] = {
        {{"-r", "48000", "-o", "dir", "m1.wav", "sub/m2.wav", "m3.wav"},
         {"m1.wav -> dir/m1.wav", "sub/m2.wav -> dir/m2.wav", "m3.wav -> dir/m3.wav"}},
        {{"-v2", "-r", "48000", "-o", "dir/", "a\\b.wav", "x/"}, {"a\\b.wav -> dir/b.wav", "x/ -> dir/"}},
        {{"-r", "48000", "-o", "dir", "solo.wav"}, {"solo.wav -> dir/solo.wav"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named[0]);
        scratch_dir dir;
        ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
        program_run run;
        run.args = c.args;
        run.working_directory = dir.path;
        program_result r = run_vorl_program(run);
        // None of the inputs exists, so the batch fails as a whole. The walk through the lines
        // below shows that it still went on to the inputs after the first failure.
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        // Has to stop the test on failure: the lines are cut out from the banner's length onwards,
        // and substr throws when the text is shorter than that.
        ASSERT_EQ(r.err.substr(0, kBanner.size()), kBanner);

        // After the banner: each naming line, followed by the driver's report of that input.
        std::vector<std::string> lines = lines_of(r.err.substr(kBanner.size()));
        // Index of the next unread line. Each round takes one naming line and then the lines up to
        // the next one that contains an arrow. With a name, a report line, a name and a report
        // line, it goes from 0 to 2 and then to 4.
        size_t at = 0;
        for (const auto &name : c.named) {
            // Keeps lines[at] within bounds when the program named fewer inputs than expected.
            ASSERT_LT(at, lines.size()) << r.err;
            EXPECT_EQ(lines[at], name) << r.err;
            ++at;
            // Where this input's report starts. If the index has not moved past it after the loop,
            // the next naming line or the end of the text came at once and nothing was said about
            // this input.
            size_t report = at;
            while (at < lines.size() && lines[at].find(" -> ") == std::string::npos) ++at;
            EXPECT_GT(at, report) << "no report for " << name << "\n" << r.err;
        }
        // The last round takes in all further lines without an arrow, so a remainder here means a
        // naming line that was not expected.
        EXPECT_EQ(at, lines.size()) << r.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"dir"});
    }

    // Quiet batch: no banner and no naming lines; each input is tried and reported as if it
    // were converted on its own.
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    // Returns the standard error of one quiet batch run in the shared directory. It has to use
    // EXPECT, because an ASSERT can only stand in a function that returns void.
    auto quiet_batch = [&](std::vector<std::string> inputs) {
        program_run run;
        run.args = {"-q", "-r", "48000", "-o", "dir"};
        run.args.insert(run.args.end(), inputs.begin(), inputs.end());
        run.working_directory = dir.path;
        program_result r = run_vorl_program(run);
        EXPECT_EQ(r.exit_status, 1);
        return r.err;
    };
    std::string both = quiet_batch({"m1.wav", "m2.wav"});
    // The messages of a batch must be those of the single runs joined in input order, with no
    // separator and no summary added.
    EXPECT_EQ(both, quiet_batch({"m1.wav"}) + quiet_batch({"m2.wav"}));
    // Without this the comparison above would also hold if the program had reported nothing at
    // all.
    EXPECT_NE(both, "");
    // The comparison would hold as well if each run printed naming lines, so their absence is
    // checked separately, and so is the banner's.
    EXPECT_EQ(both.find(" -> "), std::string::npos) << both;
    EXPECT_EQ(both.find("Vorlund"), std::string::npos) << both;
}

} // namespace
