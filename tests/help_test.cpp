// Help layout: the label column, word wrapping and the help texts at several widths, printed
// into memory.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "help.h"

namespace {

// Collects what a printer writes to its stream.
template <typename Print> std::string printed(Print print) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (!out) {
        ADD_FAILURE() << "open_memstream failed";
        return {};
    }
    print(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::string help_text(int mode, int width) {
    return printed([&](FILE *out) { print_help(out, mode, "3.0.1 (3.0.1)", width); });
}

std::string wrapped(const char *text, int column, int indent, int width) {
    return printed([&](FILE *out) { print_wrapped(out, text, column, indent, width); });
}

// Every line fits the width unless it is a single word that cannot be split. The usage lines
// of the header are fixed text and not checked.
void expect_fits(const std::string &all, int width) {
    size_t help_options = all.find("Help options:");
    std::istringstream lines(help_options == std::string::npos ? all : all.substr(help_options));
    std::string line;
    while (std::getline(lines, line)) {
        if (static_cast<int>(line.size()) <= width) continue;
        size_t start = line.find_first_not_of(' ');
        EXPECT_EQ(line.find(' ', start), std::string::npos) << "too long for " << width << ": " << line;
    }
}

TEST(HelpLayout, LabelColumnFollowsTheLongestLabelAndTheWidth) {
    const struct {
        int width, column;
    } cases[] = {{80, 41}, {120, 41}, {65, 41}, {64, 40}, {50, 26}, {40, 16}};
    for (const auto &c : cases) EXPECT_EQ(help_label_column(c.width), c.column) << c.width;
}

TEST(HelpLayout, WordWrapping) {
    const struct {
        const char *text;
        int column, indent, width;
        const char *expected;
    } cases[] = {
        {nullptr, 5, 8, 40, ""},
        {"", 5, 8, 40, ""},
        {"one two", 0, 4, 40, "    one two\n"},
        {"  one \t  two  ", 0, 2, 40, "  one two\n"},
        {"one two three", 0, 2, 9, "  one two\n  three\n"},
        {"one two", 0, 2, 10, "  one two\n"}, // a line may fill the width exactly
        {"one\ntwo", 0, 3, 40, "   one\n   two\n"},
        // Continuing a label line: the first word goes where the cursor stands.
        {"alpha beta", 10, 10, 18, "alpha\n          beta\n"},
        // A word longer than the room is printed whole on its own line.
        {"short averyveryverylongword end", 0, 8, 20, "        short\n        averyveryverylongword\n        end\n"},
        {"averyveryverylongword", 0, 8, 20, "        averyveryverylongword\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wrapped(c.text, c.column, c.indent, c.width), c.expected) << (c.text ? c.text : "(null)");
}

TEST(HelpLayout, Width120KeepsColumn41AndIndentsDetailsThere) {
    std::string text = help_text(HELP_DETAILED, 120);
    const std::string pad41(41, ' ');
    // The longest summary fills the 120 columns exactly and stays on one line.
    EXPECT_NE(text.find("    --quality <preset>                   Filter profile: fast (lower cost), good "
                        "(default), high, or best (150 dB clean)\n" +
                        pad41 + "Fast uses less processing at the cost of a narrower passband and weaker alias\n" +
                        pad41 + "rejection. Good is the default profile"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    -q, --quiet                          Suppress progress and informational messages\n" +
                        pad41 + "Equivalent to -v0. Errors are still written to stderr.\n\n"),
              std::string::npos)
        << text;
    expect_fits(text, 120);
}

TEST(HelpLayout, Width50MovesLongLabelsTextToColumn26) {
    std::string text = help_text(HELP_DETAILED, 50);
    const std::string pad26(26, ' ');
    const char *excerpts[] = {
        "    -r, --rate <Hz>       Target output sample\n",
        // 20 characters is the longest label that keeps its text on the same line.
        "    -c, --channels <num>  Raw input channel count\n",
        "    -D[<factor>], --decimate[=<factor>]\n",
        "    --allow-extreme-rates\n",
    };
    for (const char *e : excerpts) EXPECT_NE(text.find(e), std::string::npos) << e << "\n" << text;
    EXPECT_NE(text.find("    -D[<factor>], --decimate[=<factor>]\n" + pad26 + "Use a multistage filter\n" + pad26 +
                        "for downsampling\n        Forces a cascade of 2:1 decimation stages.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("        Choose the output rate in hertz. The CLI\n        accepts 7350 through 192000 Hz;\n"),
              std::string::npos)
        << text;
    expect_fits(text, 50);
}

TEST(HelpLayout, NarrowWidthsAreLaidOutFor40) {
    for (int width : {39, 30, 1, 0, -5}) {
        EXPECT_EQ(help_text(HELP_DETAILED, width), help_text(HELP_DETAILED, 40)) << width;
        EXPECT_EQ(help_text(HELP_SHORT, width), help_text(HELP_SHORT, 40)) << width;
    }
    std::string text = help_text(HELP_SHORT, 40);
    const std::string pad16(16, ' ');
    EXPECT_NE(text.find("    -h          Short help on using VORL\n    -H          Description of all\n" + pad16 +
                        "options for VORL.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    -r, --rate <Hz>\n" + pad16 + "Target output sample\n" + pad16 + "rate (required)\n"),
              std::string::npos)
        << text;
    expect_fits(help_text(HELP_DETAILED, 40), 40);
}

TEST(HelpLayout, ModesDifferOnlyInWhatFollowsTheHelpOptions) {
    std::string minimal = help_text(HELP_MINIMAL, 80);
    std::string brief = help_text(HELP_SHORT, 80);
    std::string detailed = help_text(HELP_DETAILED, 80);
    ASSERT_EQ(minimal.substr(minimal.size() - 2), "\n\n");
    EXPECT_EQ(brief.compare(0, minimal.size(), minimal), 0);
    EXPECT_EQ(detailed.compare(0, minimal.size(), minimal), 0);
    EXPECT_EQ(brief.substr(minimal.size(), 19), "Resampler options:\n");
    EXPECT_EQ(detailed.substr(minimal.size(), 19), "Resampler options:\n");
    // One line per entry in the short help, a paragraph and an empty line between entries in
    // the detailed one, an empty line after the last entry in both.
    EXPECT_NE(brief.find("    -V, --version                        Show version information and exit\n\n"),
              std::string::npos);
    EXPECT_NE(detailed.find("\n" + std::string(41, ' ') + "directory; use - for stdout\n        If omitted"),
              std::string::npos);
    EXPECT_NE(detailed.find("\n        Prints the option summary with additional descriptions and examples.\n\n"),
              std::string::npos);
    EXPECT_NE(detailed.find("\n        on one line, then exits.\n\n"), std::string::npos);
    EXPECT_EQ(detailed.substr(detailed.size() - 2), "\n\n");
    EXPECT_EQ(detailed.substr(detailed.size() - 3), ".\n\n");
}

TEST(HelpLayout, ExamplesAndLicenceText) {
    std::string examples = printed([](FILE *out) { print_examples(out); });
    EXPECT_EQ(examples.rfind("\nExamples:\n  vorl -r 48000 input_96k.wav output_48k.wav\n", 0), 0u);

    std::string licence = printed([](FILE *out) { print_license(out); });
    EXPECT_EQ(licence.rfind("VORL sample-rate conversion library\nCopyright (C) 2026 Vorlund", 0), 0u) << licence;
    EXPECT_NE(licence.find("GNU Lesser General Public License"), std::string::npos);
    EXPECT_NE(licence.find("version 2.1"), std::string::npos);
    EXPECT_NE(licence.find("Patents:"), std::string::npos);
    EXPECT_EQ(licence.find("All rights reserved"), std::string::npos);
    expect_fits(licence, 79);
}

} // namespace
