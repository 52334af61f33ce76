// Help and licence texts. The help table drives everything: the label column follows from the
// longest label, and the summaries and paragraphs are word-wrapped to the console width.
#include "help.h"

#include <cctype>
#include <cstring>

#include "platform.h"
#include "vorl/vorl.h"

namespace {

const char kProgramName[] = "VORL";
// The second line's seven blanks match the width of "Usage: ", which print_help writes before this
// text, so both command forms line up.
const char kUsage[] = "vorl [options] <input> [output]\n"
                      "       vorl [options] -o <dir> <input>...";
// Written as it stands, not through print_wrapped, so the line breaks here are the ones the user
// sees at every console width.
const char kExamples[] =
    "\nExamples:\n"
    "  vorl -r 48000 input_96k.wav output_48k.wav\n"
    "  vorl -r 48000 --quality high -d tpdf -f s16le input.wav output.wav\n"
    "  vorl -r 48000 -o converted/ a.wav b.wav c.wav\n"
    "  cat input.raw | vorl --raw -r 48000 -c 2 -f f32le - - | aplay -f FLOAT_LE -r 48000 -c 2\n";

// Wrapped by hand, because print_license writes it without regard to the console width. The
// leading newline leaves a blank line after the library's identification.
const char kLicenseNotice[] =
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

// Applied by print_help only. At 40 columns the label column is limited to 40 - 24 = 16.
constexpr int kMinimumWidth = 40;
// Used when console_width() reports zero or less.
constexpr int kDefaultWidth = 80;
// Nine is the length of "--license", the longest label that print_help writes without taking it
// from a table. The label column is therefore at least 9 + 4 + 2 = 15 before the limit for narrow
// widths applies.
constexpr int kMinimumLabel = 9;  // labels are counted as at least this long
constexpr int kLabelIndent = 4;   // blanks before every label
constexpr int kLabelGap = 2;      // least room between a label and its text
constexpr int kTextRoom = 24;     // the label column leaves at least this much for the text
constexpr int kDetailsRoom = 40;  // paragraphs start at the label column only with this room
constexpr int kNarrowIndent = 8;  // paragraph indent otherwise

// Rows print in this order. The longest usage text sets the label column for the whole help:
// "-D[<factor>], --decimate[=<factor>]" has 35 characters, which gives 35 + 4 + 2 = 41, so a
// longer label moves every summary to the right. Paragraphs need no line breaks of their own, as
// print_wrapped fills the lines; a newline inside one would force a break. The last row must keep
// a null summary, since the loops over the table stop only there.
const help_entry kResamplerEntries[] = {
    {"-r, --rate <Hz>", "Target output sample rate (required)",
     "Choose the output rate in hertz. The CLI accepts 7350 through 192000 Hz; "
     "--allow-extreme-rates extends the upper limit to 384000 Hz. The library must "
     "also have a resampling plan for the selected rate pair."},
    {"-R, --in-rate <Hz>", "Raw input sample rate [default: 44100 Hz]",
     "Sets the sample rate for raw PCM input. WAV input always uses the rate stored in "
     "its header."},
    {"--quality <preset>",
     "Filter profile: fast (lower cost), good (default), high, or best (150 dB clean)",
     "Fast uses less processing at the cost of a narrower passband and weaker alias "
     "rejection. Good is the default profile with a wide passband and strong alias "
     "suppression. High keeps Good's passband while further reducing aliasing, at "
     "greater CPU and setup-memory cost. Best is flat within 0.00001 dB to 0.45 of the "
     "lower rate, removes everything above the lower rate's Nyquist frequency by 150 dB "
     "and filters in double precision, at more CPU cost than Good. Float builds support High with compensated "
     "float arithmetic, which uses more CPU; filter coefficients and FFT twiddles are "
     "still prepared with the existing double-precision calculations."},
    {"-c, --channels <num>", "Raw input channel count [default: 2]",
     "Sets the number of interleaved channels in raw input. The supported range is 1 "
     "through 8, subject to the configured build limit. WAV input uses its header "
     "channel count."},
    {"-f, --format <fmt>", "PCM format: f32le (default), s16le, or s24le",
     "Sets the raw input sample format and output sample format. WAV input format is "
     "read from its header; this option still selects the output format. All raw "
     "formats are little-endian."},
    {"-f s32le|f64le|u8", "More PCM formats: 32-bit integer, 64-bit float, unsigned 8-bit",
     "These work like the other formats of -f, for raw input and for output. Without "
     "-f every output container has a default: f32le for raw, WAV, AIFF, W64, CAF, Ogg "
     "and Opus; s24le for FLAC, which cannot hold float (FLAC holds s16le, s24le and "
     "u8, as signed 8-bit). Every integer format takes --dither; 32-bit output is "
     "dithered at the 24-bit step, the precision of the samples it is made from."},
    {"-t, --type <type>", "Output container: wav, raw, flac, aiff, w64, caf, ogg, or opus",
     "Chooses the container of any output, stdout included; on stdout, wav gives a WAV "
     "stream whose header sizes say \"unknown length\". Without -t, a named output ending "
     "in .flac, .aif, .aiff, .aifc, .w64, .caf, .ogg, .oga or .opus gets that container; "
     "one ending in .wav, or any named output of an input that has a header, is WAV; "
     "everything else is raw PCM. ogg is Vorbis; opus takes 8000, 12000, 16000, 24000 "
     "or 48000 Hz only."},
    {"-d, --dither <type>", "Integer output dither: none (default), tpdf, or shaped",
     "Selects dither for 16-bit or 24-bit integer output. TPDF adds triangular dither; "
     "shaped applies high-pass noise shaping. Dither has no effect on float output."},
    {"-D[<factor>], --decimate[=<factor>]", "Use a multistage filter for downsampling",
     "Forces a cascade of 2:1 decimation stages. The optional factor defaults to 2; "
     "attach it to the option, for example -D4 or --decimate=4. Large downsampling "
     "ratios may select a cascade automatically."},
    {"--allow-extreme-rates", "Permit output rates above 192000 Hz",
     "Raises the CLI output-rate ceiling from 192000 to 384000 Hz. The selected "
     "input/output rate pair must still be supported by the library."},
    {"-I, --ignorelength", "Read WAV audio to EOF, ignoring its data length",
     "Use this when the WAV data chunk length is missing or incorrect. This changes "
     "how the WAV data chunk is read; it does not change raw PCM handling."},
    {"--raw", "Read the input as raw PCM",
     "Disables WAV detection and interprets the input using --in-rate, --channels, and "
     "--format. Required for raw PCM on stdin, because format detection consumes the "
     "start of the stream."},
    {"-v <level>", "Verbosity: 0 quiet, 1 progress, 2 with summary",
     "Level 0 suppresses progress and informational messages. Level 1 (default) shows "
     "progress. Level 2 also prints the completed input and output frame counts. "
     "Errors are always shown."},
    {"-q, --quiet", "Suppress progress and informational messages",
     "Equivalent to -v0. Errors are still written to stderr."},
    {"-j, --jobs <N>", "Use up to N threads (default 1, 0 for all cores)",
     "In batch mode up to N inputs are converted at once; each input's messages are "
     "printed together and in input order, and one progress line shows the whole "
     "batch. A single input file is cut into up to N segments converted side by side; "
     "from or to a pipe, into a container of the format library or with shaped dither "
     "it is converted as a pipeline on up to N threads. The output is identical bit for "
     "bit to that of one thread."},
    {"--overwrite", "Replace an existing output file",
     "Without this option, VORL refuses to replace an existing output. Input and "
     "output paths that refer to the same file are always rejected."},
    {"--no-clip", "Keep float output samples beyond full scale",
     "Float output is clipped to -1.0..1.0 by default. With this option samples beyond "
     "full scale are written as they are, so that a later stage can lower the level "
     "without distortion. Integer output always saturates. Clipped or saturated samples "
     "are reported with the peak level after the conversion."},
    {"--license", "Display copyright and license information",
     "Prints copyright, patent, and LGPL information, then exits."},
    {"-o, --output <path>",
     "Write output to a path or an existing directory; use - for stdout",
     "If omitted, output goes to stdout. Stdout contains raw PCM only; progress and "
     "messages are written to stderr. When the path is an existing directory, every "
     "positional argument is an input and each result is written there under the "
     "input's file name (batch mode)."},
    {"<input> [output]", "Read a WAV or raw PCM file; output defaults to stdout",
     "Use - as the input path for stdin and as the output path for stdout. WAV input "
     "is detected from its header unless --raw is given; a WAV header in an "
     "unsupported format is an error, not raw PCM. A named output is WAV when the "
     "input is WAV or its name ends in .wav (case-insensitive); otherwise it is raw "
     "PCM."},
    {"<input> formats", "WAV, RF64, raw PCM and, through libsndfile, FLAC, AIFF, W64, CAF, Ogg",
     "A named input that is not WAV or RF64 is decoded by libsndfile when the program "
     "is built with it: FLAC, AIFF/AIFC, W64, CAF, Ogg Vorbis and Opus, MP3 where the "
     "library has it, and WAV in A-law, mu-law, 64-bit float or ADPCM. A file that "
     "starts like a known audio format but cannot be decoded is refused, never read as "
     "raw PCM. A WAV stream on a pipe is read to its end when its header gives a "
     "placeholder length or more data than the stream holds."},
    {"-h, --help", "Show short help and exit",
     "Prints the option summary and examples. Use -H for detailed descriptions of all "
     "options."},
    {"-H", "Show detailed help and exit",
     "Prints the option summary with additional descriptions and examples."},
    {"-V, --version", "Show version information and exit",
     "Prints the program's version and the version of the libvorl it runs with on one "
     "line, then exits."},
    {nullptr, nullptr, nullptr},
};

// A section added here is picked up in three places: its option widens the label column if needed,
// its title is listed among the help options, and its entries are printed in the body. The row
// with the null title ends each of those loops and must stay last.
const help_section kSections[] = {
    {"Resampler options", "--help", kResamplerEntries, true},
    {nullptr, nullptr, nullptr, false},
};

// Counts bytes and the layout treats each byte as one column, so the columns line up only for text
// of single-byte characters such as ASCII.
int text_length(const char *text) { return static_cast<int>(std::strlen(text)); }

// "    <label>" and then the text at the label column, or on the next line when the label
// leaves less than two blanks before the column.
void print_label_line(FILE *out, const char *label, const char *text, int label_column, int width) {
    std::fprintf(out, "    %s", label);
    int length = text_length(label);
    int column;
    // With the column at 41, "-h" needs 2 + 4 + 2 = 8 and the text follows on the same line. With
    // the column at 16, "-c, --channels <num>" needs 20 + 6 = 26, so the label keeps a line to
    // itself. Column 0 then tells print_wrapped to write the indent itself.
    if (length + kLabelIndent + kLabelGap > label_column) {
        std::fputc('\n', out);
        column = 0;
    } else {
        // The loop ends with column equal to label_column, which is also the indent passed on
        // below. print_wrapped takes that as the start of a line's text and adds no blank before
        // the first word.
        for (column = length + kLabelIndent; column < label_column; ++column) std::fputc(' ', out);
    }
    print_wrapped(out, text, column, label_column, width);
}

} // namespace

// The result can still be narrower than kMinimumWidth; print_help raises it.
int help_width() {
    int width = console_width();
    return width > 0 ? width : kDefaultWidth;
}

// Measures the section options and all their entry labels, also those of sections the chosen mode
// will not print, so the column is the same in every mode. For a narrow console the limit wins: at
// width 60 the column is min(41, 60 - 24) = 36, and labels that no longer fit get their own line.
// A width below 24 would give a negative column, so callers must raise it first.
int help_label_column(int width) {
    int longest = kMinimumLabel;
    for (const help_section *section = kSections; section->title; ++section) {
        if (text_length(section->option) > longest) longest = text_length(section->option);
        // The usage text is read only after the summary proved non-null, because the closing row
        // has neither.
        for (const help_entry *entry = section->entries; entry->summary; ++entry)
            if (text_length(entry->usage) > longest) longest = text_length(entry->usage);
    }
    int column = longest + kLabelIndent + kLabelGap;
    return column < width - kTextRoom ? column : width - kTextRoom;
}

// Places one word at a time, with column tracking the cursor. Column 0 means that the indent is
// still owed, column equal to indent means that no word stands on the line yet, and anything
// greater means that a blank is needed before the next word. The caller must pass the true cursor
// position, or lines break in the wrong place.
void print_wrapped(FILE *out, const char *text, int column, int indent, int width) {
    // Null or empty text writes nothing, not even the closing newline, so a label line already
    // begun would stay open.
    if (!text || !*text) return;
    const char *p = text;
    while (*p) {
        // Tested before isspace, which also accepts a newline and would swallow the forced break.
        // Two newlines in a row give an empty line.
        if (*p == '\n') {
            std::fputc('\n', out);
            column = 0;
            ++p;
            continue;
        }
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        const char *word = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        int length = static_cast<int>(p - word);
        // The 1 is the blank before the word. At column 70 of 80 a word of 9 still fits, as 70 + 1
        // + 9 = 80, while one of 10 moves to the next line. Requiring column > indent keeps an
        // overlong word from causing a break when it is already first on its line; it simply runs
        // past the width.
        if (column > indent && column + 1 + length > width) {
            std::fputc('\n', out);
            column = 0;
        }
        // The indent is written only once a word is about to follow, so forced breaks leave no
        // trailing blanks.
        if (column == 0) {
            for (int i = 0; i < indent; ++i) std::fputc(' ', out);
            column = indent;
        } else if (column > indent) {
            std::fputc(' ', out);
            ++column;
        }
        std::fwrite(word, 1, static_cast<size_t>(length), out);
        column += length;
    }
    // Ends the last line, unless the text itself ended with a newline and the cursor is already at
    // the start of a line.
    if (column > 0) std::fputc('\n', out);
}

// Each label line ends with a newline, so the paragraph starts at column 0 and print_wrapped
// indents its first line too. Entries must end with a row that has a null summary.
void print_help_entries(FILE *out, const help_entry *entries, bool with_details, int label_column,
                        int width) {
    // At width 80 with the label column at 41, only 39 columns remain, one short of 40, so
    // paragraphs are indented by 8. From width 81 on they start at column 41, below the summaries.
    int details_indent = width - label_column >= kDetailsRoom ? label_column : kNarrowIndent;
    for (const help_entry *entry = entries; entry->summary; ++entry) {
        print_label_line(out, entry->usage, entry->summary, label_column, width);
        if (with_details) {
            print_wrapped(out, entry->details, 0, details_indent, width);
            // Looks ahead to the next row, which exists because the closing row follows the last
            // entry. Paragraphs are thus separated by a blank line, while the last one gets only
            // the blank line written after the loop.
            if (entry[1].summary) std::fputc('\n', out);
        }
    }
    std::fputc('\n', out);
}

// The header, the usage and the list of help options appear in every mode; the tables follow only
// for the short and detailed modes. The examples are not included, so the caller prints them with
// print_examples.
void print_help(FILE *out, int mode, const char *version, int width) {
    // Must come before the label column is computed: an unraised width of 20 would give 20 - 24 =
    // -4.
    if (width < kMinimumWidth) width = kMinimumWidth;
    int label_column = help_label_column(width);

    std::fprintf(out, "%s %s\n", kProgramName, version);
    std::fprintf(out, "Usage: %s\n\n", kUsage);

    std::fputs("Help options:\n", out);
    // Reused for the three lines below; each is printed before the next snprintf overwrites it. A
    // longer program name would be cut at 127 characters rather than overrun the buffer.
    char text[128];
    std::snprintf(text, sizeof text, "Short help on using %s", kProgramName);
    print_label_line(out, "-h", text, label_column, width);
    std::snprintf(text, sizeof text, "Description of all options for %s.", kProgramName);
    print_label_line(out, "-H", text, label_column, width);
    std::snprintf(text, sizeof text, "License terms for %s.", kProgramName);
    print_label_line(out, "--license", text, label_column, width);
    for (const help_section *section = kSections; section->title; ++section)
        print_label_line(out, section->option, section->title, label_column, width);
    std::fputc('\n', out);

    // HELP_MINIMAL ends here, and so does any mode value not known to this function.
    if (mode != HELP_SHORT && mode != HELP_DETAILED) return;
    for (const help_section *section = kSections; section->title; ++section) {
        // Detailed help ignores in_short_help and prints every section.
        if (mode == HELP_SHORT && !section->in_short_help) continue;
        std::fprintf(out, "%s:\n", section->title);
        print_help_entries(out, section->entries, mode == HELP_DETAILED, label_column, width);
    }
}

void print_examples(FILE *out) { std::fputs(kExamples, out); }

// The notice is printed even when the library query fails; only the identification line is then
// left out.
void print_license(FILE *out) {
    vorl_info info;
    std::memset(&info, 0, sizeof info);
    // Set after the memset, which would otherwise clear it, and before the call that receives the
    // structure.
    info.size = VORL_INFO_SIZE;
    if (vorl_get_info(&info) == VORL_OK && info.identification)
        std::fprintf(out, "%s\n", info.identification);
    std::fputs(kLicenseNotice, out);
}
