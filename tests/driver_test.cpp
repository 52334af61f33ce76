// The driver's refusals and messages before a resampling stream exists, called directly.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver.h"
#include "support/program_options.h"
#include "support/scratch.h"
#include "support/wav_builder.h"

namespace {

// A valid stereo 16-bit WAV file with a few frames.
bytes small_wav(uint32_t rate = 44100) {
    // 64 zero bytes at 4 bytes per stereo 16-bit frame make 16 frames of silence. The rate goes
    // into the header unchecked, so a caller can pass 0 to build an invalid file.
    bytes audio(64, 0);
    return wav_builder().header().chunk("fmt ", fmt_plain(1, 2, rate, 16)).chunk("data", audio).data;
}

// What one conversion returned, together with the text it wrote to stderr, so that tests can
// compare messages exactly.
struct outcome {
    int result;
    std::string messages;
};

// The capture has to exist before convert_file runs and is emptied after it, so it holds this
// call's messages. Pass the same outputs record to several calls to make them count as one run;
// with null, the calls share no record.
outcome convert(const cli_options &options, const std::string &input, const char *output,
                output_record *outputs = nullptr) {
    stderr_capture capture;
    conversion_stats stats{};
    int result = convert_file(&options, input.c_str(), output, nullptr, &stats, outputs);
    return {result, capture.take()};
}

// The path must be spelled just as it was given to convert, because the message repeats the
// caller's spelling and not a resolved path.
std::string already_exists(const std::string &path) {
    return "Error: Output file " + path + " already exists (use --overwrite)\n";
}

// GoogleTest builds a new fixture for each test, so changes to options or to the scratch files do
// not carry over. dir must stay declared before input, whose initializer uses it.
class Driver : public ::testing::Test {
  protected:
    scratch_dir dir;
    cli_options options = quiet_options();
    std::string input = dir.file("in.wav");
    void SetUp() override { write_file(input, small_wav()); }
};

TEST_F(Driver, InputAsOutputIsRefusedEvenWithOverwrite) {
    // The extra "/./" makes the two strings differ while they still name one file, so comparing
    // path text would not be enough to catch this.
    const std::string other_spelling = dir.path + "/./in.wav";
    for (uint8_t overwrite : {0, 1}) {
        options.overwrite = overwrite;
        outcome o = convert(options, input, other_spelling.c_str());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.messages, "Error: Input and output refer to the same file\n");
        // With overwrite set, opening the output first would have truncated the input, so the
        // contents are checked as well as the message.
        EXPECT_EQ(read_file(input), small_wav());
    }
}

TEST_F(Driver, ExistingOutputIsRefusedBeforeTheInputIsOpenedWhateverItsPermissions) {
    // The input does not exist, so a driver that opened it first would report that instead of the
    // existing output.
    const std::string missing_input = dir.file("missing.wav");
    const std::string plain = dir.file("plain.wav");
    const std::string unreadable = dir.file("unreadable.wav");
    const std::string dangling = dir.file("dangling.wav");
    const bytes old_contents{'o', 'l', 'd'};
    write_file(plain, old_contents);
    write_file(unreadable, old_contents);
    // With no permissions the file cannot be opened by an ordinary user, yet it exists. A check
    // that tried to open it for reading would take it for absent.
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    // The link exists but its target does not. A check that follows links would find nothing
    // there, and opening the output would then create the target.
    ASSERT_EQ(symlink(dir.file("target.wav").c_str(), dangling.c_str()), 0);

    for (const std::string &output : {plain, unreadable, dangling}) {
        SCOPED_TRACE(output);
        outcome o = convert(options, missing_input, output.c_str());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.messages, already_exists(output)); // not the missing input's error
    }
    // Read permission has to come back before read_file can compare the contents.
    ASSERT_EQ(chmod(unreadable.c_str(), 0644), 0);
    EXPECT_EQ(read_file(plain), old_contents);
    EXPECT_EQ(read_file(unreadable), old_contents);
    EXPECT_FALSE(access(dir.file("target.wav").c_str(), F_OK) == 0);
}

// An output that appears after the existence check (while the input is being opened) is not
// truncated either. The input is a FIFO: its open returns only when the writer below opens
// it, which happens after the check; the writer then creates the output before it sends
// the WAV data that the driver must read before it opens the output.
TEST_F(Driver, OutputAppearingAfterTheCheckIsNotTruncated) {
    const std::string fifo = dir.file("in.fifo");
    const std::string output = dir.file("late.wav");
    const bytes precious{'k', 'e', 'e', 'p'};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        // The order matters: the output must exist before the WAV bytes go out, since the driver
        // can move on to opening its output once it has read them.
        write_file(output, precious);
        const bytes wav = small_wav();
        if (write(fd, wav.data(), wav.size()) != static_cast<ssize_t>(wav.size())) ADD_FAILURE() << "fifo write";
        close(fd);
    });
    outcome o = convert(options, fifo, output.c_str());
    // If convert returned without opening the FIFO, the writer is still blocked in open and join
    // would hang. A non-blocking read open returns at once and lets it through. The descriptor
    // stays open until after join so that the writer's write still has a reader.
    int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // frees the writer if the FIFO was never opened
    writer.join();
    if (release >= 0) close(release);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.messages, already_exists(output));
    EXPECT_EQ(read_file(output), precious);
}

TEST_F(Driver, OverwriteTruncatesAnExistingOutput) {
    const std::string output = dir.file("out.wav");
    write_file(output, bytes(1000, 'o'));
    options.overwrite = 1;
    const outcome o = convert(options, input, output.c_str());
    EXPECT_EQ(o.result, 0) << o.messages;
    const bytes after = read_file(output);
    // The bytes up to index 7 are read below, so a file that is too short must stop the test here.
    ASSERT_GE(after.size(), 80u);
    EXPECT_EQ(std::string(after.begin(), after.begin() + 4), "RIFF");
    // Truncated, not overwritten in place: the file is exactly as long as its header says.
    const uint32_t riff_size = uint32_t(after[4]) | uint32_t(after[5]) << 8 | uint32_t(after[6]) << 16 |
                               uint32_t(after[7]) << 24;
    // The RIFF size field leaves out the 8 bytes of the tag and of the field itself. Old bytes
    // left at the end would make the file longer than this sum.
    EXPECT_EQ(after.size(), uint64_t{riff_size} + 8);
}

TEST_F(Driver, DirectoriesAreRefusedLikeFilesThatCannotBeOpened) {
    const std::string subdir = dir.file("sub");
    ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);

    const std::string output = dir.file("out.wav");
    // On Linux a directory can be opened for reading and fails only when it is read, so the driver
    // has to recognise it itself. The expected text has two lines, the reason and then the general
    // failure.
    outcome as_input = convert(options, subdir, output.c_str());
    EXPECT_EQ(as_input.result, 1);
    EXPECT_EQ(as_input.messages, subdir + ": Is a directory\nError: Couldn't open input file " + subdir + "\n");
    EXPECT_NE(access(output.c_str(), F_OK), 0) << "output created although the input failed";

    // Although the directory exists, the message is not the "already exists" one even without
    // overwrite, because --overwrite could not help here.
    for (uint8_t overwrite : {0, 1}) {
        options.overwrite = overwrite;
        outcome as_output = convert(options, input, subdir.c_str());
        EXPECT_EQ(as_output.result, 1);
        EXPECT_EQ(as_output.messages, "Error: Couldn't open output file " + subdir + "\n");
    }
}

TEST_F(Driver, WavInputRefusalsPrintTheirMessageAndCreateNoOutput) {
    auto with_fmt = [](const bytes &fmt) {
        return wav_builder().header().chunk("fmt ", fmt).chunk("data", bytes(8)).data;
    };
    const std::string bad = dir.file("bad.wav");
    const std::string unsupported =
        "Error: " + bad + ": unsupported WAV format (need 8/16/24/32-bit integer or 32-bit float PCM)\n";
    struct refusal {
        const char *name;
        bytes file;
        std::string messages;
    };
    // The expected text shows how far the reader gets: an unknown tag gives a specific line and
    // then the general one, 65 channels give the general one alone, and a broken structure is
    // called malformed. A fmt chunk of 14 bytes is shorter than the 16 that plain PCM needs.
    const refusal cases[] = {
        {"unknown tag", with_fmt(fmt_plain(6, 1, 8000, 8)), bad + ": file format not supported\n" + unsupported},
        {"65 channels", with_fmt(fmt_plain(1, 65, 8000, 16)), unsupported},
        {"RIFF without WAVE", wav_builder().header("RIFF", 0, "AVI ").data, "Error: " + bad + ": malformed WAV file\n"},
        {"fmt of 14 bytes", with_fmt(bytes(14, 1)), "Error: " + bad + ": malformed WAV file\n"},
    };
    const std::string output = dir.file("out.wav");
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse one path, which is why their expected messages can be built before the
        // loop.
        write_file(bad, c.file);
        outcome o = convert(options, bad, output.c_str());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.messages, c.messages);
        EXPECT_NE(access(output.c_str(), F_OK), 0);
    }
}

TEST_F(Driver, StandardInputMustBeWavUnlessRaw) {
    const std::string garbage = dir.file("garbage.bin");
    write_file(garbage, bytes(100, 'g'));
    // This replaces stdin for the whole test process. It is pointed at /dev/null right after the
    // conversion, before the checks, so that later tests do not read the leftover garbage.
    ASSERT_NE(std::freopen(garbage.c_str(), "rb", stdin), nullptr);
    const std::string output = dir.file("out.raw");
    outcome o = convert(options, "-", output.c_str());
    ASSERT_NE(std::freopen("/dev/null", "rb", stdin), nullptr);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.messages, "Error: standard input is not a WAV stream (use --raw for raw PCM)\n");
    EXPECT_NE(access(output.c_str(), F_OK), 0);
}

// A named file without a RIFF header is converted as raw PCM described by the options; the
// configuration check of the stream shows which description was used.
TEST_F(Driver, InvalidConfigurationIsReportedBeforeAnyResamplerIsMade) {
    const std::string garbage = dir.file("garbage.bin");
    write_file(garbage, bytes(100, 'g'));
    const std::string rate0 = dir.file("rate0.wav");
    write_file(rate0, small_wav(0));
    struct config_case {
        const char *name;
        std::string input;
        uint32_t in_rate;
        uint16_t channels;
        uint8_t raw;
    };
    // Each row leaves one description invalid. In the third, the file is a good 44100 Hz WAV, but
    // raw makes the option rate of 0 count. In the fourth, the options say 44100 and the header's
    // 0 wins.
    const config_case cases[] = {
        {"not RIFF, raw rate 0", garbage, 0, 2, 0},
        {"not RIFF, raw channels 0", garbage, 44100, 0, 0},
        {"--raw, rate 0", input, 0, 2, 1},
        {"WAV with rate 0", rate0, 44100, 2, 0},
    };
    int n = 0;
    for (const config_case &c : cases) {
        SCOPED_TRACE(c.name);
        options.in_rate = c.in_rate;
        options.channels = c.channels;
        options.raw = c.raw;
        // Each case needs its own name: a failed conversion leaves its output behind, and the next
        // case would be refused for that file instead of for its configuration.
        const std::string output = dir.file("out" + std::to_string(n++) + ".raw");
        outcome o = convert(options, c.input, output.c_str());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.messages, "Error: Invalid VORL engine configuration\n");
        EXPECT_EQ(access(output.c_str(), F_OK), 0) << "a failed conversion keeps its output file";
    }

    options = quiet_options();
    options.out_rate = 0;
    audio_input in{};
    in.channels = 2;
    in.sample_rate = 44100;
    in.bytes_per_sample = 2;
    // The zeroed settings give an output rate of 0, so convert_stream must refuse by itself,
    // without convert_file in front of it. The position check below shows that nothing was written
    // first.
    driver_settings settings{};
    FILE *out = std::tmpfile();
    stderr_capture capture;
    EXPECT_EQ(convert_stream(&in, out, &settings, nullptr), 1);
    EXPECT_EQ(capture.take(), "Error: Invalid VORL engine configuration\n");
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);
}

// Two inputs with one file name in different folders map to one batch output: the second
// must not replace the first's result, even with --overwrite.
TEST_F(Driver, NoOutputIsOpenedTwiceInOneRun) {
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    // The two inputs differ in sample rate so that their results would differ too, and a replaced
    // output would show in the final comparison.
    write_file(dir.file("a/x.wav"), small_wav(44100));
    write_file(dir.file("b/x.wav"), small_wav(22050));
    const std::string output = dir.file("out/x.wav");

    // The record starts empty and is handed to each convert call below. It is what makes the
    // second use of a path an error although overwrite is set.
    output_record outputs{};
    options.overwrite = 1;
    const outcome first = convert(options, dir.file("a/x.wav"), output.c_str(), &outputs);
    ASSERT_EQ(first.result, 0) << first.messages;
    const bytes first_result = read_file(output);

    // The second spelling names the same file through "/./", so the record has to recognise the
    // file and not just the string. The message still quotes the spelling that was passed.
    for (const std::string &spelling : {output, dir.path + "/out/./x.wav"}) {
        outcome second = convert(options, dir.file("b/x.wav"), spelling.c_str(), &outputs);
        EXPECT_EQ(second.result, 1);
        EXPECT_EQ(second.messages, already_exists(spelling));
    }
    EXPECT_EQ(read_file(output), first_result);

    // Another output of the same run is not affected.
    outcome other = convert(options, dir.file("b/x.wav"), dir.file("out/y.wav").c_str(), &outputs);
    EXPECT_EQ(other.result, 0) << other.messages;
    // Only the two successful outputs, out/x.wav and out/y.wav, are counted; the two refused
    // attempts added nothing.
    EXPECT_EQ(outputs.count, 2u);

    output_record_free(&outputs);
    EXPECT_EQ(outputs.count, 0u);
    EXPECT_EQ(outputs.paths, nullptr);
}

} // namespace

namespace {

TEST(DriverConfig, DitherReachesTheLibraryOnlyForIntegerOutputWithItsWordLength) {
    struct dither_case {
        dither_mode dither;
        sample_format format;
        uint32_t flags;
    };
    // The expected flags combine the mode, 1 for TPDF or 2 for shaped, with 4 for 16-bit or 8 for
    // 24-bit output. Shaped 24-bit is 8 + 2 = 10. Float output or no dither gives 0, with no
    // word-length bit left set.
    const dither_case cases[] = {
        {DITHER_NONE, FORMAT_S16LE, 0},  {DITHER_TPDF, FORMAT_F32LE, 0},  {DITHER_SHAPED, FORMAT_F32LE, 0},
        {DITHER_TPDF, FORMAT_S16LE, 5},  {DITHER_SHAPED, FORMAT_S16LE, 6}, {DITHER_TPDF, FORMAT_S24LE, 9},
        {DITHER_SHAPED, FORMAT_S24LE, 10}, {DITHER_NONE, FORMAT_S24LE, 0},
    };
    audio_input in{};
    in.sample_rate = 22050;
    in.channels = 6;
    for (const dither_case &c : cases) {
        driver_settings settings{};
        settings.out_rate = 96000;
        settings.quality = VORL_QUALITY_HIGH;
        settings.format = c.format;
        settings.dither = c.dither;
        settings.decimate = 4;
        vorl_config config;
        // Filling the struct with 0xEE exposes a checked field that fill_stream_config leaves
        // unwritten. A zeroed struct would hide that for the rows expecting flags of 0.
        std::memset(&config, 0xEE, sizeof config);
        fill_stream_config(&config, &in, &settings);
        EXPECT_EQ(config.dither_flags, c.flags) << "dither " << c.dither << " format " << c.format;
        EXPECT_EQ(config.size, 32u);
        EXPECT_EQ(config.in_rate, 22050u);
        EXPECT_EQ(config.out_rate, 96000u);
        EXPECT_EQ(config.channels, 6u);
        EXPECT_EQ(config.quality, 2u);
        EXPECT_EQ(config.decimate, 4u);
        // Neither the input nor the settings supply a block size, so this value comes from
        // fill_stream_config itself.
        EXPECT_EQ(config.max_block, 2048u);
    }
}

// Every setting of the run reaches the driver unchanged, beside this input's header choice
// and the batch cache.
TEST(DriverConfig, SettingsCarryTheOptionsOfTheRun) {
    struct settings_case {
        uint32_t quality;
        sample_format format;
        dither_mode dither;
        uint32_t decimate;
        uint8_t verbosity;
        bool write_wav;
    };
    const settings_case cases[] = {
        {VORL_QUALITY_FAST, FORMAT_S16LE, DITHER_TPDF, 0, 0, true},
        {VORL_QUALITY_GOOD, FORMAT_F32LE, DITHER_NONE, 2, 1, false},
        {VORL_QUALITY_HIGH, FORMAT_S24LE, DITHER_SHAPED, 8, 2, true},
    };
    plan_cache cache{};
    for (const settings_case &c : cases) {
        // Adding decimate gives output rates of 32000, 32002 and 32008, so a fixed rate in place
        // of the option's would be noticed.
        cli_options options = quiet_options(32000 + c.decimate);
        options.quality = c.quality;
        options.format = c.format;
        options.dither = c.dither;
        options.decimate = c.decimate;
        options.verbosity = c.verbosity;
        // The cache is passed in two rows and null in the other. Only its address is compared, so
        // an empty cache is enough, and the settings must point to the caller's object, not to a
        // copy.
        const driver_settings s = driver_settings_from_options(options, c.write_wav, c.write_wav ? &cache : nullptr);
        EXPECT_EQ(s.out_rate, options.out_rate);
        EXPECT_EQ(s.quality, c.quality);
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.dither, c.dither);
        EXPECT_EQ(s.decimate, c.decimate);
        EXPECT_EQ(s.verbosity, c.verbosity);
        EXPECT_EQ(s.write_wav, c.write_wav ? 1 : 0);
        EXPECT_EQ(s.plan_cache, c.write_wav ? &cache : nullptr);
    }
}

} // namespace
