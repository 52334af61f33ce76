// The option scanner, run directly on argument vectors with the program's option tables, and
// the reading of option values into the run's settings.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "options.h"

namespace {

// An argument vector whose element references the scanner may reorder.
struct arg_vector {
    // The program name takes slot 0, as in a real argv. The pointers are collected only once texts
    // has its final size: growing the vector could move the strings and leave earlier data()
    // pointers dangling. For the same reason texts must not change afterwards, and a copied
    // arg_vector would still point into the strings of its source. The closing nullptr stands at
    // argv[argc].
    explicit arg_vector(std::vector<std::string> words, std::string program = "vorl") {
        texts.push_back(std::move(program));
        texts.insert(texts.end(), words.begin(), words.end());
        for (auto &t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
    // Taken from texts, so the closing nullptr in pointers is not counted.
    int argc() const { return static_cast<int>(texts.size()); }
    char **argv() { return pointers.data(); }
    // Owns the characters and keeps the original order; a scan reorders pointers alone, which lets
    // check_cases compare the two afterwards.
    std::vector<std::string> texts;
    std::vector<char *> pointers;
};

struct scan_outcome {
    std::string events;                 // "r=48000 q D ?" : code, "=" and optarg when present
    std::vector<std::string> operands;  // argv from optind on, after the final -1
    std::string err;                    // what the scanner printed
};

// Codes from 1000 up have no letter and are written in decimal, so 1004 (--raw) becomes "1004"
// while 'r' becomes "r".
std::string code_name(int code) {
    if (code >= 1000) return std::to_string(code);
    return std::string(1, static_cast<char>(code));
}

// Scans like the program does: until -1, or until the first '?' (which ends the program).
scan_outcome scan(arg_vector &args, const char *short_options = vorl_short_options,
                  const long_option *long_options = vorl_long_options) {
    scan_outcome outcome;
    // The scanner keeps its position in the global g_scanner, so whatever an earlier scan left
    // there has to go before a new vector is read.
    reset_option_scanner();
    testing::internal::CaptureStderr();
    // The bound turns a scanner that never reports an end into a failed comparison instead of a
    // hang; the longest case here needs far fewer calls.
    for (int calls = 0; calls < 100; ++calls) {
        int code = scan_options(args.argc(), args.argv(), short_options, long_options);
        if (code == -1) {
            // Read through argv(), not texts, because the operands stand behind optind only in the
            // reordered pointers.
            for (int i = g_scanner.optind; i < args.argc(); ++i) outcome.operands.push_back(args.argv()[i]);
            break;
        }
        if (!outcome.events.empty()) outcome.events += ' ';
        outcome.events += code_name(code);
        // A null optarg and an empty one are told apart: "--decimate" gives "D", while
        // "--decimate=" gives "D=".
        if (g_scanner.optarg) outcome.events += std::string("=") + g_scanner.optarg;
        if (code == '?') break;
    }
    // GoogleTest allows one capture of stderr at a time, so each path out of the loop has to reach
    // this line before another scan starts.
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

class ScannerTest : public testing::Test {
protected:
    // Clears a value inherited from the caller's environment, which would switch the scanner to
    // strict mode and break the tests that expect reordering. TearDown does the same for a value
    // set by the test itself.
    void SetUp() override { unsetenv("POSIXLY_CORRECT"); }
    void TearDown() override { unsetenv("POSIXLY_CORRECT"); }
};

struct scan_case {
    std::vector<std::string> words;
    const char *events;
    std::vector<std::string> operands;
    const char *err;
};

// Runs each row through scan with the program's own option tables, and names the row's words in
// brackets in any failure message.
void check_cases(const std::vector<scan_case> &cases) {
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &w : c.words) joined += "[" + w + "]";
        SCOPED_TRACE(joined);
        arg_vector args(c.words);
        scan_outcome outcome = scan(args);
        EXPECT_EQ(outcome.events, c.events);
        // After '?' scan collects no operands, so there is nothing to compare with the row.
        if (std::string(c.events).find('?') == std::string::npos) {
            EXPECT_EQ(outcome.operands, c.operands);
        }
        EXPECT_EQ(outcome.err, c.err);
        // The vector keeps every element, only reordered.
        std::vector<std::string> before = args.texts, after(args.argv(), args.argv() + args.argc());
        // Sorting both sides leaves order out of the comparison, so a lost or doubled argument
        // shows up even in rows that end in an error.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after);
    }
}

// A required argument is the rest of the cluster or, failing that, the whole next word, even one
// starting with "-": "-r -q" gives r the value "-q". The optional argument of D must be attached,
// so "-D 4" leaves "4" as an operand.
TEST_F(ScannerTest, ShortOptionsClustersAndArguments) {
    check_cases({
        {{"-qI"}, "q I", {}, ""},
        {{"-r48000"}, "r=48000", {}, ""},
        {{"-r", "48000"}, "r=48000", {}, ""},
        {{"-r", "-q"}, "r=-q", {}, ""},
        {{"-qr48000"}, "q r=48000", {}, ""},
        {{"-qr", "48000", "-v2"}, "q r=48000 v=2", {}, ""},
        {{"-D4"}, "D=4", {}, ""},
        {{"-D", "4"}, "D", {"4"}, ""},
        {{"-I5"}, "I=5", {}, ""},
        {{"-qD"}, "q D", {}, ""},
        // A "-" inside a cluster starts a long option.
        {{"-q-quiet"}, "q q", {}, ""},
        {{"-x"}, "?", {}, "vorl: unknown option -- x\n"},
        {{"-qx"}, "q ?", {}, "vorl: unknown option -- x\n"},
        {{"-:"}, "?", {}, "vorl: unknown option -- :\n"},
        {{"-r"}, "?", {}, "vorl: option requires an argument -- r\n"},
        {{"-q", "-o"}, "q ?", {}, "vorl: option requires an argument -- o\n"},
    });
}

// An abbreviation has to single out one option: "--rat" can only be rate, but "--ra" also fits
// raw. Messages quote the name as typed, not the full one. The ambiguous and no-argument messages
// drop the "=" part, so "--ra=5" reports "ra", whereas an unknown option is quoted whole, as in
// "name=1".
TEST_F(ScannerTest, LongOptionsAbbreviationsAndTheirMessages) {
    check_cases({
        {{"--rate=48000"}, "r=48000", {}, ""},
        {{"--rate", "48000"}, "r=48000", {}, ""},
        {{"--rat", "48000"}, "r=48000", {}, ""},
        {{"--rate", "--quiet"}, "r=--quiet", {}, ""},
        {{"--rate="}, "r=", {}, ""},
        {{"--decimate=4"}, "D=4", {}, ""},
        {{"--decimate", "4"}, "D", {"4"}, ""},
        {{"--decimate="}, "D=", {}, ""},
        {{"--qua", "high"}, "1000=high", {}, ""},
        {{"--he"}, "h", {}, ""},
        {{"--raw"}, "1004", {}, ""},
        {{"--allow"}, "1001", {}, ""},
        {{"--lic", "--overw", "--ig", "--in", "5"}, "1003 1005 I R=5", {}, ""},
        {{"--ra"}, "?", {}, "vorl: ambiguous option -- ra\n"},
        {{"--ra=5"}, "?", {}, "vorl: ambiguous option -- ra\n"},
        {{"--r"}, "?", {}, "vorl: ambiguous option -- r\n"},
        {{"--q"}, "?", {}, "vorl: ambiguous option -- q\n"},
        {{"--d"}, "?", {}, "vorl: ambiguous option -- d\n"},
        {{"--o"}, "?", {}, "vorl: ambiguous option -- o\n"},
        {{"--i"}, "?", {}, "vorl: ambiguous option -- i\n"},
        {{"--help=x"}, "?", {}, "vorl: option doesn't take an argument -- help\n"},
        {{"--he=x"}, "?", {}, "vorl: option doesn't take an argument -- he\n"},
        {{"--name=1"}, "?", {}, "vorl: unknown option -- name=1\n"},
        {{"--rates"}, "?", {}, "vorl: unknown option -- rates\n"},
        {{"--rate"}, "?", {}, "vorl: option requires an argument -- rate\n"},
        {{"--rat"}, "?", {}, "vorl: option requires an argument -- rat\n"},
    });
}

// Operands keep their relative order while options and their arguments move ahead of them. A lone
// "-" is an operand. "--" ends the options and is left out of the operands, so in "a -- -r b" the
// result is a, -r, b and no option is seen.
TEST_F(ScannerTest, OperandsAreMovedBehindTheOptionsInOrder) {
    check_cases({
        {{"in.wav", "-r", "48000", "out.wav"}, "r=48000", {"in.wav", "out.wav"}, ""},
        {{"a", "-q", "b", "c", "-r", "48000", "d", "--", "e", "-f"},
         "q r=48000",
         {"a", "b", "c", "d", "e", "-f"},
         ""},
        {{"a", "b", "c", "-o", "dir", "d"}, "o=dir", {"a", "b", "c", "d"}, ""},
        {{"a", "b", "-qI", "c", "d", "e", "-v", "1"}, "q I v=1", {"a", "b", "c", "d", "e"}, ""},
        {{"-", "-q"}, "q", {"-"}, ""},
        {{"--", "-r"}, "", {"-r"}, ""},
        {{"a", "--", "-r", "b"}, "", {"a", "-r", "b"}, ""},
        {{"-q", "--"}, "q", {}, ""},
        {{"a", "b"}, "", {"a", "b"}, ""},
        {{}, "", {}, ""},
    });
}

TEST_F(ScannerTest, StrictModeStopsAtTheFirstOperand) {
    // Has to come before check_cases, whose scans start afresh and pick the setting up. From then
    // on the first operand, a lone "-" included, ends the scan, and options after it stay in place
    // as operands.
    setenv("POSIXLY_CORRECT", "", 1);
    check_cases({
        {{"in.wav", "-r", "48000", "out.wav"}, "", {"in.wav", "-r", "48000", "out.wav"}, ""},
        {{"-q", "-", "-r", "1"}, "q", {"-", "-r", "1"}, ""},
        {{"-q", "--", "-r"}, "q", {"-r"}, ""},
    });
}

// The prefix of a message is argv[0] unchanged, directory part included.
TEST_F(ScannerTest, MessagesCarryTheProgramNameAsInvoked) {
    arg_vector args({"-x"}, "./build/vorl");
    EXPECT_EQ(scan(args).err, "./build/vorl: unknown option -- x\n");
}

TEST_F(ScannerTest, ExactNameWinsAndIdenticalRowsAreNotAmbiguous) {
    // No row count is passed along with the table, so the row with the null name has to stay last.
    // "out" is a prefix of "output" yet must be found by its exact name. "colour" and "color"
    // agree in argument kind and value, so "--colo" may stand for either.
    const long_option table[] = {
        {"output", ARGUMENT_REQUIRED, 'o'},
        {"out", ARGUMENT_NONE, 'u'},
        {"colour", ARGUMENT_REQUIRED, 'c'},
        {"color", ARGUMENT_REQUIRED, 'c'},
        {"column", ARGUMENT_NONE, 'c'},
        {nullptr, ARGUMENT_NONE, 0},
    };
    struct {
        std::vector<std::string> words;
        const char *events;
        const char *err;
    } cases[] = {
        {{"--out"}, "u", ""},
        {{"--outp", "x"}, "o=x", ""},
        {{"--colo", "red"}, "c=red", ""},
        // "column" returns the same value as "colour" but differs in its argument kind.
        {{"--col", "red"}, "?", "vorl: ambiguous option -- col\n"},
    };
    for (auto &c : cases) {
        arg_vector args(c.words);
        scan_outcome outcome = scan(args, "", table);
        EXPECT_EQ(outcome.events, c.events) << c.words[0];
        EXPECT_EQ(outcome.err, c.err) << c.words[0];
    }
}

TEST_F(ScannerTest, FreshStartRereadsTheEnvironmentAndForgetsSkippedOperands) {
    // This scan is abandoned after one call, with "a" already skipped as an operand and "b"
    // unread, so the scanner holds positions that mean nothing for the second vector.
    arg_vector first({"a", "-q", "b"});
    reset_option_scanner();
    ASSERT_EQ(scan_options(first.argc(), first.argv(), vorl_short_options, vorl_long_options), 'q');

    setenv("POSIXLY_CORRECT", "1", 1);
    arg_vector second({"-r", "5", "x", "-q"});
    // Zero in optind requests the fresh start here, in place of reset_option_scanner. Without it
    // the scanner would go on from its place in the first vector and miss the newly set variable.
    g_scanner.optind = 0;
    EXPECT_EQ(scan_options(second.argc(), second.argv(), vorl_short_options, vorl_long_options), 'r');
    EXPECT_STREQ(g_scanner.optarg, "5");
    EXPECT_EQ(scan_options(second.argc(), second.argv(), vorl_short_options, vorl_long_options), -1);
    // "-r" and "5" fill slots 1 and 2, so the scan stops at "x" in slot 3 and leaves the "-q"
    // behind it unread.
    EXPECT_EQ(g_scanner.optind, 3);
    EXPECT_STREQ(second.argv()[3], "x");
}

// Lengths 1 to 7 on both sides cover equal blocks, lengths with a common divisor such as 4 and 6,
// and lengths without one. With start 1, n 2 and m 3, the elements 0 1 2 3 4 5 6 must become 0 3 4
// 5 1 2 6.
TEST(PermuteArgs, SwapsTheTwoBlocksForEveryLengthPair) {
    for (int start = 0; start <= 2; ++start) {
        for (int n = 1; n <= 7; ++n) {
            for (int m = 1; m <= 7; ++m) {
                // One element more than the blocks need: it and the first start elements lie
                // outside the swap and must stay where they are.
                std::vector<std::string> texts(static_cast<size_t>(start + n + m + 1));
                for (size_t i = 0; i < texts.size(); ++i) texts[i] = std::to_string(i);
                std::vector<char *> argv;
                for (auto &t : texts) argv.push_back(t.data());
                std::vector<std::string> expected = texts;
                // std::rotate serves as the independent reference, bringing the block at start + n
                // to the front.
                std::rotate(expected.begin() + start, expected.begin() + start + n, expected.begin() + start + n + m);

                permute_args(argv.data(), start, start + n, start + n + m);
                std::vector<std::string> got(argv.begin(), argv.end());
                EXPECT_EQ(got, expected) << "start " << start << " n " << n << " m " << m;
            }
        }
    }
}

// ---- Reading option values into the settings -------------------------------------------

struct read_outcome {
    // -1 means that the options were read and the operands can be used; for other values the
    // operands stay empty.
    int status;
    command_line line; // output_path is cleared: it pointed into the vector, which is gone
    std::string output_path;
    // Keeps a missing output path apart from an empty one, which output_path alone could not do.
    bool has_output_path;
    std::vector<std::string> operands;
    std::string out, err;
};

// Runs read_options on a vector that lives only for this call, so everything the tests need is
// copied out before returning.
read_outcome read(std::vector<std::string> words) {
    arg_vector args(std::move(words));
    read_outcome r{};
    int first = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = read_options(args.argc(), args.argv(), "3.0.1 (3.0.1)", &r.line, &first);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    // first is used as an index only after status -1; otherwise it may still hold its starting
    // value of -1.
    if (r.status == -1)
        for (int i = first; i < args.argc(); ++i) r.operands.push_back(args.argv()[i]);
    r.has_output_path = r.line.output_path != nullptr;
    // The path's characters belong to args, so they are copied while args still exists.
    if (r.has_output_path) r.output_path = r.line.output_path;
    r.line.output_path = nullptr;
    return r;
}

// Inherits the clearing of POSIXLY_CORRECT, since these tests too put operands ahead of options or
// expect them reordered.
class ReadOptionsTest : public ScannerTest {};

TEST_F(ReadOptionsTest, Defaults) {
    read_outcome r = read({"in.wav"});
    ASSERT_EQ(r.status, -1);
    const cli_options &o = r.line.options;
    EXPECT_EQ(o.out_rate, 0u);
    EXPECT_EQ(o.in_rate, 44100u);
    EXPECT_EQ(o.quality, 1u);
    EXPECT_EQ(o.channels, 2u);
    EXPECT_EQ(o.format, 0u);
    EXPECT_EQ(o.dither, 0u);
    EXPECT_EQ(o.decimate, 0u);
    EXPECT_EQ(o.verbosity, 1u);
    EXPECT_EQ(o.ignore_length, 0u);
    EXPECT_EQ(o.raw, 0u);
    EXPECT_EQ(o.overwrite, 0u);
    EXPECT_FALSE(r.has_output_path);
    EXPECT_FALSE(r.line.allow_extreme_rates);
    EXPECT_EQ(r.operands, std::vector<std::string>{"in.wav"});
    // Joining both streams checks in one step that neither received any text.
    EXPECT_EQ(r.out + r.err, "");
}

// Mixes short, long, attached and abbreviated spellings in one command line, with values that
// differ from the defaults so that an ignored option shows. The table below then ties each name to
// its number, for example fast, good, high and best to 0, 1, 2 and 3; its last row leaves out -f
// and -d and expects their defaults of 0.
TEST_F(ReadOptionsTest, EveryOptionSetsItsField) {
    read_outcome r = read({"-r", "7350", "--in-rate=96000", "--qual", "high", "-c", "6", "-f", "s24le",
                           "--dither", "shaped", "-D8", "-v2", "-I", "--raw", "--overwrite",
                           "--allow-extreme-rates", "--output", "out dir", "x.wav"});
    ASSERT_EQ(r.status, -1) << r.err;
    const cli_options &o = r.line.options;
    EXPECT_EQ(o.out_rate, 7350u);
    EXPECT_EQ(o.in_rate, 96000u);
    EXPECT_EQ(o.quality, 2u);
    EXPECT_EQ(o.channels, 6u);
    EXPECT_EQ(o.format, 2u);
    EXPECT_EQ(o.dither, 2u);
    EXPECT_EQ(o.decimate, 8u);
    EXPECT_EQ(o.verbosity, 2u);
    EXPECT_EQ(o.ignore_length, 1u);
    EXPECT_EQ(o.raw, 1u);
    EXPECT_EQ(o.overwrite, 1u);
    EXPECT_TRUE(r.line.allow_extreme_rates);
    EXPECT_EQ(r.output_path, "out dir");

    struct {
        std::vector<std::string> words;
        uint32_t quality, format, dither, out_rate;
    } names[] = {
        {{"--quality=fast", "-f", "f32le", "-d", "none", "-r", "384000"}, 0, 0, 0, 384000},
        {{"--quality", "good", "-f", "s16le", "-d", "tpdf", "--rate=192000"}, 1, 1, 1, 192000},
        {{"--quality=high", "-f", "s24le", "-d", "shaped", "-r", "48000"}, 2, 2, 2, 48000},
        {{"--quality", "best", "-r", "44100"}, 3, 0, 0, 44100},
    };
    for (auto &c : names) {
        read_outcome n = read(c.words);
        ASSERT_EQ(n.status, -1) << n.err;
        EXPECT_EQ(n.line.options.quality, c.quality);
        EXPECT_EQ(n.line.options.format, c.format);
        EXPECT_EQ(n.line.options.dither, c.dither);
        EXPECT_EQ(n.line.options.out_rate, c.out_rate);
    }
}

// Quiet and verbose write the same field, -q as 0, so the last one on the line decides: "-v2 -q"
// ends at 0 and "-q -v2" at 2. Nothing is added up.
TEST_F(ReadOptionsTest, LaterOptionsOverrideEarlierOnes) {
    EXPECT_EQ(read({"-q", "-v2"}).line.options.verbosity, 2u);
    EXPECT_EQ(read({"-v2", "-q"}).line.options.verbosity, 0u);
    EXPECT_EQ(read({"-v2", "--quiet", "-v", "1"}).line.options.verbosity, 1u);
    EXPECT_EQ(read({"-r", "48000", "--rate", "44100"}).line.options.out_rate, 44100u);
    EXPECT_EQ(read({"-o", "a", "-o", "b"}).output_path, "b");
}

// A missing, zero, negative or unreadable factor becomes 2. The sign has to be judged on the full
// value before it is cut to 32 bits, or -4294967295 would pass as 1. A factor in a separate word
// is an operand, so "-D 4 in.wav" still decimates by 2.
TEST_F(ReadOptionsTest, DecimationFactor) {
    struct {
        std::vector<std::string> words;
        uint32_t factor;
        std::vector<std::string> operands;
    } cases[] = {
        {{"-D"}, 2, {}},
        {{"-D0"}, 2, {}},
        {{"-D-1"}, 2, {}},
        {{"-D-4294967295"}, 2, {}}, // negative even though its low 32 bits are 1
        {{"-Dx"}, 2, {}},
        {{"--decimate"}, 2, {}},
        {{"--decimate="}, 2, {}},
        {{"-D4"}, 4, {}},
        {{"--decimate=4"}, 4, {}},
        {{"--dec=16"}, 16, {}},
        {{"-D", "4", "in.wav", "out.wav"}, 2, {"4", "in.wav", "out.wav"}},
        {{"--decimate", "4"}, 2, {"4"}},
        {{"-D99999999999999999999"}, 0xFFFFFFFFu, {}}, // saturates, then keeps the low 32 bits
    };
    for (auto &c : cases) {
        read_outcome r = read(c.words);
        ASSERT_EQ(r.status, -1) << c.words[0];
        EXPECT_EQ(r.line.options.decimate, c.factor) << c.words[0];
        EXPECT_EQ(r.operands, c.operands) << c.words[0];
    }
}

// Leading blanks and a sign are accepted, reading stops at the first non-digit, and text without
// digits gives 0. The value is then cut to the field's width: 65537 fits the 32-bit rate but
// leaves 1 in the 16-bit channel count, and 4294967297 leaves 1 in both.
TEST_F(ReadOptionsTest, LenientNumbersOfInputRateAndChannels) {
    struct {
        const char *text;
        uint32_t in_rate;
        uint16_t channels;
    } cases[] = {
        {"48000", 48000, 48000},
        {"  +22050", 22050, 22050},
        {"\t-1", 0xFFFFFFFFu, 0xFFFF},
        {"48k", 48, 48},
        {"abc", 0, 0},
        {"", 0, 0},
        {"65537", 65537, 1},
        {"4294967297", 1, 1},
        {"99999999999999999999", 0xFFFFFFFFu, 0xFFFF},  // saturated high
        {"-99999999999999999999", 0, 0},                // saturated low
    };
    for (auto &c : cases) {
        // The same text goes to both options as a separate word, which also shows that a required
        // argument may be empty or begin with "-".
        read_outcome r = read({"-R", c.text, "--channels", c.text});
        ASSERT_EQ(r.status, -1) << c.text;
        EXPECT_EQ(r.line.options.in_rate, c.in_rate) << c.text;
        EXPECT_EQ(r.line.options.channels, c.channels) << c.text;
        // Odd numbers pass without a message at this stage.
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
