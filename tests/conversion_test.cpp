// The vorl program converting real files, run as a child process: the header, length and
// sample format of what it writes, raw input and the standard streams, failures part-way,
// batch runs, dither and a round trip. The audio it writes is compared bit for bit with a
// direct library conversion of the same decoded input, fed in the program's block sizes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_options.h"
#include "driver.h"
#include "support/convert.h"
#include "support/program_options.h"
#include "support/run_program.h"
#include "support/scratch.h"
#include "support/tone_analysis.h"
#include "support/wav_builder.h"

namespace {

// ---- Input audio ------------------------------------------------------------------------

// How an input file stores its samples.
enum class stored { u8, s16, s24, s32, f32 };

unsigned stored_bytes(stored s) {
    switch (s) {
    case stored::u8: return 1;
    case stored::s16: return 2;
    case stored::s24: return 3;
    default: return 4;
    }
}

// A test signal as a file stores it and as the program must decode it.
struct input_audio {
    unsigned channels;
    uint32_t rate;
    bytes encoded;              // interleaved, little-endian
    std::vector<float> decoded; // the value of every stored sample, full scale +-1
    uint64_t frames() const { return decoded.size() / channels; }
};

// Interleaved samples stored as `s`; integer samples become the nearest steps of their word
// length.
input_audio store(stored s, unsigned channels, uint32_t rate, const std::vector<float> &samples) {
    input_audio a{channels, rate, {}, {}};
    for (float x : samples) {
        switch (s) {
        case stored::u8: {
            const long q = std::lround(x * 128.0);
            a.encoded.push_back(static_cast<unsigned char>(q + 128));
            a.decoded.push_back(static_cast<float>(q) / 128.0f);
            break;
        }
        case stored::s16: {
            const long q = std::lround(x * 32768.0);
            put_u16(a.encoded, static_cast<uint16_t>(q));
            a.decoded.push_back(static_cast<float>(q) / 32768.0f);
            break;
        }
        case stored::s24: {
            const long q = std::lround(x * 8388608.0);
            for (int shift : {0, 8, 16}) a.encoded.push_back(static_cast<unsigned char>(q >> shift));
            a.decoded.push_back(static_cast<float>(q) / 8388608.0f);
            break;
        }
        case stored::s32: {
            const long long q = std::llround(x * 2147483648.0);
            put_u32(a.encoded, static_cast<uint32_t>(q));
            // Rounded to single precision first, then scaled by an exact power of two.
            a.decoded.push_back(static_cast<float>(q) / 2147483648.0f);
            break;
        }
        case stored::f32: {
            uint32_t bits;
            std::memcpy(&bits, &x, 4);
            put_u32(a.encoded, bits);
            a.decoded.push_back(x);
            break;
        }
        }
    }
    return a;
}

// `frames` frames of a multitone at `rate` with a peak of 0.5 (so that no conversion reaches
// full scale), stored as `s`.
input_audio make_input(stored s, unsigned channels, uint32_t rate, uint64_t frames, uint32_t seed = 1) {
    const std::vector<tone> tones = make_tones(7, 50.0, 0.4 * rate, 0.5, seed);
    return store(s, channels, rate, sample_tones(tones, rate, frames, channels));
}

void set_riff_size(bytes &file) {
    const auto size = static_cast<uint32_t>(file.size() - 8);
    for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<unsigned char>(size >> (8 * i));
}

// A WAV file holding `a`: the plain or the extensible fmt chunk, optionally with the
// metadata real files carry (an odd-sized LIST chunk before fmt, a fact chunk after it).
bytes wav_file(const input_audio &a, stored s, bool extensible = false, bool metadata = false) {
    const auto bits = static_cast<uint16_t>(8 * stored_bytes(s));
    const auto channels = static_cast<uint16_t>(a.channels);
    const uint16_t tag = s == stored::f32 ? 3 : 1;
    wav_builder w;
    w.header("RIFF", 0);
    if (metadata) {
        bytes list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T'};
        put_u32(list, 5);
        list.insert(list.end(), {'t', 'e', 's', 't', 0});
        w.chunk("LIST", list);
    }
    w.chunk("fmt ", extensible ? fmt_extensible(channels, a.rate, bits, tag) : fmt_plain(tag, channels, a.rate, bits));
    if (metadata) {
        bytes fact;
        put_u32(fact, static_cast<uint32_t>(a.frames()));
        w.chunk("fact", fact);
    }
    w.chunk("data", a.encoded);
    set_riff_size(w.data);
    return w.data;
}

// ---- What the program must write ----------------------------------------------------------

uint32_t format_code(const std::string &name) {
    return name == "s16le" ? FORMAT_S16LE : name == "s24le" ? FORMAT_S24LE : FORMAT_F32LE;
}

unsigned sample_bytes(uint32_t format) {
    return format == FORMAT_S16LE ? 2 : format == FORMAT_S24LE ? 3 : 4;
}

// The header for `audio_bytes` bytes of audio: RIFF, a 28-byte JUNK chunk that keeps room
// for ds64, the plain 16-byte fmt chunk and the data chunk's header; the audio at byte 80.
bytes expected_header(uint32_t rate, unsigned channels, uint32_t format, uint64_t audio_bytes) {
    const auto bits = static_cast<uint16_t>(8 * sample_bytes(format));
    return wav_builder()
        .header("RIFF", static_cast<uint32_t>(audio_bytes + 72))
        .chunk("JUNK", bytes(28, 0))
        .chunk("fmt ", fmt_plain(format == FORMAT_F32LE ? 3 : 1, static_cast<uint16_t>(channels), rate, bits))
        .chunk_header("data", static_cast<uint32_t>(audio_bytes))
        .data;
}

// The library's conversion of `in` with the program's settings: good quality, blocks of
// 2048 frames, output collected 8192 frames at a time.
std::vector<float> library_output(const input_audio &in, uint32_t out_rate, uint32_t dither_flags = 0) {
    vorl_config config = make_config(in.rate, out_rate, in.channels, VORL_QUALITY_GOOD);
    config.dither_flags = dither_flags;
    conversion_result r = convert_all(config, in.decoded, 2048, 8192, true);
    EXPECT_EQ(r.status, VORL_OK) << r.failed_call;
    return r.output;
}

// The stored integer for x: rounded half away from zero in single precision, clamped.
int32_t to_integer(float x, unsigned bytes_per_sample) {
    const float full_scale = bytes_per_sample == 2 ? 32768.0f : 8388608.0f;
    float v = x * full_scale;
    v = v >= 0.0f ? v + 0.5f : v - 0.5f;
    const double q = std::trunc(static_cast<double>(v));
    return static_cast<int32_t>(std::clamp(q, -static_cast<double>(full_scale), full_scale - 1.0));
}

// Decodes the program's output samples (no header) to float.
std::vector<float> decode_output(const bytes &audio, uint32_t format) {
    const unsigned b = sample_bytes(format);
    std::vector<float> samples(audio.size() / b);
    for (size_t i = 0; i < samples.size(); ++i) {
        const unsigned char *p = &audio[i * b];
        uint32_t u = 0;
        for (unsigned k = 0; k < b; ++k) u |= static_cast<uint32_t>(p[k]) << (8 * k);
        if (format == FORMAT_F32LE) std::memcpy(&samples[i], &u, 4);
        else if (b == 2) samples[i] = static_cast<float>(static_cast<int16_t>(u)) / 32768.0f;
        else samples[i] = static_cast<float>(static_cast<int32_t>(u << 8) >> 8) / 8388608.0f;
    }
    return samples;
}

// Checks that `audio` (output without header) is exactly `expected` stored as `format`:
// float clipped to +-1, or integers rounded half away from zero and clamped.
::testing::AssertionResult holds_samples(const bytes &audio, uint32_t format, const std::vector<float> &expected) {
    const unsigned b = sample_bytes(format);
    if (audio.size() != expected.size() * b)
        return ::testing::AssertionFailure()
               << audio.size() << " bytes of audio, expected " << expected.size() * b;
    const std::vector<float> got = decode_output(audio, format);
    size_t mismatches = 0, first = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        bool same;
        if (format == FORMAT_F32LE) {
            const float want = std::clamp(expected[i], -1.0f, 1.0f);
            same = std::memcmp(&got[i], &want, 4) == 0;
        } else {
            const float step = b == 2 ? 32768.0f : 8388608.0f;
            same = static_cast<int32_t>(got[i] * step) == to_integer(expected[i], b);
        }
        if (!same && mismatches++ == 0) first = i;
    }
    if (mismatches)
        return ::testing::AssertionFailure() << mismatches << " of " << expected.size()
                                             << " samples differ, the first at sample " << first << ": got "
                                             << got[first] << ", expected " << expected[first];
    return ::testing::AssertionSuccess();
}

// A complete WAV output of `in` converted to out_rate in `format`.
void expect_wav_conversion(const bytes &file, const input_audio &in, uint32_t out_rate, uint32_t format) {
    const uint64_t frames = expected_frames(in.frames(), in.rate, out_rate);
    const uint64_t audio_bytes = frames * in.channels * sample_bytes(format);
    ASSERT_EQ(file.size(), 80 + audio_bytes);
    EXPECT_EQ(bytes(file.begin(), file.begin() + 80), expected_header(out_rate, in.channels, format, audio_bytes));
    EXPECT_TRUE(holds_samples(bytes(file.begin() + 80, file.end()), format, library_output(in, out_rate)));
}

program_result run_in(const scratch_dir &dir, std::vector<std::string> args) {
    program_run run;
    run.args = std::move(args);
    run.working_directory = dir.path;
    return run_vorl_program(run);
}

// Runs the program and expects a silent success.
void convert_quietly(const scratch_dir &dir, std::vector<std::string> args) {
    args.insert(args.begin(), "-q");
    program_result r = run_in(dir, args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// The progress line as it was drawn last: the text after the last carriage return.
std::string last_progress_line(const std::string &err) {
    const size_t at = err.rfind('\r');
    return at == std::string::npos ? std::string() : err.substr(at + 1);
}

const std::string kBanner = "Vorlund\nVORL 3.0.1 (3.0.1)\n\n";

// ---- WAV in, WAV out ------------------------------------------------------------------------

TEST(ConversionWav, WritesTheChosenFormatWithTheExactLengthAndTheLibrarysSamples) {
    struct wav_case {
        const char *name;
        stored in;
        bool extensible;
        bool metadata;
        unsigned channels;
        uint32_t in_rate, out_rate;
        const char *format; // -f, or nullptr for the default (float)
        const char *output;
    };
    const wav_case cases[] = {
        {"mono s16 to the default float", stored::s16, false, false, 1, 44100, 48000, nullptr, "out.wav"},
        {"stereo s24 with LIST and fact to s24", stored::s24, false, true, 2, 48000, 44100, "s24le", "out.wav"},
        {"stereo s32 to s16", stored::s32, false, false, 2, 32000, 48000, "s16le", "out.wav"},
        {"mono float with metadata, output not named .wav", stored::f32, false, true, 1, 96000, 48000, nullptr,
         "out.raw"},
        {"extensible stereo 24-bit", stored::s24, true, false, 2, 44100, 96000, "s24le", "out.wav"},
        {"extensible stereo float to s16", stored::f32, true, true, 2, 22050, 44100, "s16le", "out.wav"},
        {"mono 8-bit up 24 times, to s16", stored::u8, false, false, 1, 8000, 192000, "s16le", "out.wav"},
        {"stereo s16 down 24 times", stored::s16, false, false, 2, 192000, 8000, nullptr, "out.wav"},
    };
    for (const wav_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const input_audio a = make_input(c.in, c.channels, c.in_rate, 5000);
        write_file(dir.file("in.wav"), wav_file(a, c.in, c.extensible, c.metadata));
        std::vector<std::string> args = {"-r", std::to_string(c.out_rate)};
        if (c.format) args.insert(args.end(), {"-f", c.format});
        args.insert(args.end(), {"in.wav", c.output});
        convert_quietly(dir, args);
        expect_wav_conversion(read_file(dir.file(c.output)), a, c.out_rate, format_code(c.format ? c.format : ""));
    }
}

TEST(ConversionWav, Rf64InputConvertsLikeTheSameAudioInRiff) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s24, 2, 48000, 4000);
    const bytes riff = wav_file(a, stored::s24);
    // ds64 holds the data size, and the size of a LIST chunk whose own field reads 0xFFFFFFFF.
    const bytes rf64 = wav_builder()
                           .header("RF64", 0xFFFFFFFF)
                           .chunk("ds64", ds64_payload(riff.size() + 6 - 8, a.encoded.size(), a.frames(),
                                                       {{"LIST", 6}}))
                           .chunk_header("LIST", 0xFFFFFFFF)
                           .fill(6, 'L')
                           .chunk("fmt ", fmt_plain(1, 2, 48000, 24))
                           .chunk_header("data", 0xFFFFFFFF)
                           .append(a.encoded)
                           .data;
    write_file(dir.file("riff.wav"), riff);
    write_file(dir.file("rf64.wav"), rf64);
    convert_quietly(dir, {"-f", "s24le", "-r", "44100", "riff.wav", "riff.out.wav"});
    convert_quietly(dir, {"-f", "s24le", "-r", "44100", "rf64.wav", "rf64.out.wav"});
    const bytes from_rf64 = read_file(dir.file("rf64.out.wav"));
    expect_wav_conversion(from_rf64, a, 44100, FORMAT_S24LE);
    EXPECT_TRUE(from_rf64 == read_file(dir.file("riff.out.wav")));
}

// The data chunk's length decides what is audio: what follows it is never read, and data
// that ends early is an error unless the length is ignored.
TEST(ConversionWav, TheDataLengthDecidesWhatIsAudio) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s16, 2, 44100, 3000);
    bytes trailing = wav_file(a, stored::s16);
    wav_builder garbage;
    garbage.chunk("LIST", bytes(101, 0x7F)).append({'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    trailing.insert(trailing.end(), garbage.data.begin(), garbage.data.end());
    write_file(dir.file("trailing.wav"), trailing);
    convert_quietly(dir, {"-r", "48000", "trailing.wav", "trailing.out.wav"});
    expect_wav_conversion(read_file(dir.file("trailing.out.wav")), a, 48000, FORMAT_F32LE);

    // The data chunk announces 5000 frames; the file ends after 3000.
    bytes truncated = wav_builder()
                          .header("RIFF", 0)
                          .chunk("fmt ", fmt_plain(1, 2, 44100, 16))
                          .chunk_header("data", 5000 * 4)
                          .append(a.encoded)
                          .data;
    set_riff_size(truncated);
    write_file(dir.file("truncated.wav"), truncated);
    program_result r = run_in(dir, {"-q", "-r", "48000", "truncated.wav", "failed.wav"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Unexpected end of WAV data (-I converts the audio that is there)\n");

    // Read to the end of the file instead: everything there is converted, and the progress
    // line has no total to show.
    r = run_in(dir, {"-I", "-r", "48000", "truncated.wav", "ignored.wav"});
    EXPECT_EQ(r.exit_status, 0);
    expect_wav_conversion(read_file(dir.file("ignored.wav")), a, 48000, FORMAT_F32LE);
    const std::string head = kBanner + "Resampling input: 44100 Hz -> 48000 Hz (2 channels)\n";
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    // " %7u | %7.1f | %7.2fx ": frames, elapsed seconds and speed.
    const std::string short_line = last_progress_line(r.err);
    EXPECT_EQ(short_line.substr(0, 11), "    3000 | ") << r.err;
    EXPECT_EQ(short_line.size(), 31u) << r.err;
    EXPECT_EQ(short_line.substr(short_line.size() - 3), "x \n") << r.err;
    EXPECT_EQ(r.err.find('/'), std::string::npos) << r.err;

    // The same frames with the right length: the total is known.
    r = run_in(dir, {"-r", "48000", "trailing.wav", "known.wav"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(last_progress_line(r.err).substr(0, 25), "   3000/3000    (100%) | ") << r.err;
}

TEST(ConversionReport, CompletedLineGivesTheFrameCountsAndTheOutputDuration) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s16, 1, 48000, 96000);
    write_file(dir.file("in.wav"), wav_file(a, stored::s16));
    program_result r = run_in(dir, {"-v", "2", "-r", "44100", "in.wav", "out.wav"});
    EXPECT_EQ(r.exit_status, 0);
    const std::string head = kBanner + "Resampling input: 48000 Hz -> 44100 Hz (1 channels)\n";
    const std::string tail = "\nCompleted: 96000 input frames -> 88200 output frames (2.000 s)\n";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    expect_wav_conversion(read_file(dir.file("out.wav")), a, 44100, FORMAT_F32LE);

    r = run_in(dir, {"-r", "44100", "--overwrite", "in.wav", "out.wav"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err.find("Completed"), std::string::npos) << "only at verbosity 2";
}

// ---- Raw input and output -----------------------------------------------------------------

TEST(ConversionRaw, WholeFramesAreConvertedAStrayByteIgnoredAndAPartialFrameRefused) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s16, 2, 44100, 2);
    bytes nine = a.encoded;
    nine.push_back(0x5A);
    write_file(dir.file("nine.raw"), nine);
    convert_quietly(dir, {"--raw", "-f", "s16le", "-r", "48000", "nine.raw", "nine.out"});
    const bytes out = read_file(dir.file("nine.out"));
    EXPECT_EQ(out.size(), 3u * 2 * 2); // ceil(2 x 48000 / 44100) frames
    EXPECT_TRUE(holds_samples(out, FORMAT_S16LE, library_output(a, 48000)));

    // Three samples of a stereo stream; without --raw a file that is not RIFF is raw too.
    write_file(dir.file("six.raw"), bytes(a.encoded.begin(), a.encoded.begin() + 6));
    program_result r = run_in(dir, {"-q", "-f", "s16le", "-r", "48000", "six.raw", "six.out"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Input ends with an incomplete audio frame\n");
}

TEST(ConversionRaw, RawInputGetsAHeaderOnlyWhenTheOutputNameEndsInWav) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s24, 1, 32000, 3000);
    write_file(dir.file("empty.raw"), bytes());
    write_file(dir.file("in.raw"), a.encoded);
    const std::vector<std::string> raw = {"-R", "32000", "-c", "1", "-f", "s24le", "-r", "48000"};
    auto convert = [&](const char *input, const char *output) {
        std::vector<std::string> args = raw;
        args.insert(args.end(), {input, output});
        convert_quietly(dir, args);
        return read_file(dir.file(output));
    };
    EXPECT_EQ(convert("empty.raw", "x.wav"), expected_header(48000, 1, FORMAT_S24LE, 0));
    expect_wav_conversion(convert("in.raw", "out.WAV"), a, 48000, FORMAT_S24LE);
    EXPECT_TRUE(holds_samples(convert("in.raw", "out.pcm"), FORMAT_S24LE, library_output(a, 48000)));
    EXPECT_TRUE(convert("empty.raw", "empty.pcm").empty());
}

// ---- Standard streams -----------------------------------------------------------------------

TEST(ConversionStreams, StandardInputAndOutputCarryAudioOnly) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s16, 2, 44100, 3000);
    const bytes wav = wav_file(a, stored::s16, false, true); // chunks to skip on a pipe
    write_file(dir.file("in.wav"), wav);
    const std::vector<float> expected = library_output(a, 48000);
    struct stream_case {
        std::vector<std::string> args;
        bytes stdin_data; // empty: none
        uint32_t format;
    };
    const stream_case cases[] = {
        {{"-", "-"}, wav, FORMAT_F32LE},
        {{"-"}, wav, FORMAT_F32LE},
        {{"-o", "-", "-"}, wav, FORMAT_F32LE},
        {{"in.wav"}, {}, FORMAT_F32LE},
        {{"in.wav", "-"}, {}, FORMAT_F32LE},
        {{"-o", "-", "-f", "s24le", "in.wav"}, {}, FORMAT_S24LE},
        {{"--raw", "-f", "s16le", "-", "-"}, a.encoded, FORMAT_S16LE},
    };
    for (const stream_case &c : cases) {
        program_run run;
        run.args = {"-q", "-r", "48000"};
        run.args.insert(run.args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(run.args));
        run.working_directory = dir.path;
        run.has_stdin = !c.stdin_data.empty();
        run.stdin_data.assign(c.stdin_data.begin(), c.stdin_data.end());
        program_result r = run_vorl_program(run);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(holds_samples(bytes(r.out.begin(), r.out.end()), c.format, expected));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
}

// A named input that is a pipe (here /dev/stdin; a named FIFO or a shell's process
// substitution alike) cannot be read again from its start once the search for a WAV header
// has consumed its first bytes: without a header it must be refused, not converted with its
// start missing. With --raw, or with a header, it converts in full.
TEST(ConversionStreams, ANamedPipeWithoutAHeaderIsRefusedUnlessRaw) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s16, 2, 44100, 30000);
    const bytes wav = wav_file(a, stored::s16, false, true);
    const std::vector<float> expected = library_output(a, 48000);
    struct pipe_case {
        const char *name;
        std::vector<std::string> args;
        const bytes &data;
        int status;
        std::string err;
    };
    const pipe_case cases[] = {
        {"raw without --raw", {"-f", "s16le", "/dev/stdin", "a.raw"}, a.encoded, 1,
         "Error: /dev/stdin is not a WAV stream (use --raw for raw PCM)\n"},
        {"raw with --raw", {"--raw", "-f", "s16le", "/dev/stdin", "b.raw"}, a.encoded, 0, ""},
        {"WAV", {"-f", "s16le", "/dev/stdin", "c.wav"}, wav, 0, ""},
    };
    for (const pipe_case &c : cases) {
        SCOPED_TRACE(c.name);
        program_run run;
        run.args = {"-q", "-r", "48000"};
        run.args.insert(run.args.end(), c.args.begin(), c.args.end());
        run.working_directory = dir.path;
        run.has_stdin = true;
        run.stdin_data.assign(c.data.begin(), c.data.end());
        program_result r = run_vorl_program(run);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::string output = dir.file(run.args.back());
        if (c.status != 0) EXPECT_NE(access(output.c_str(), F_OK), 0) << "no output for a refused input";
        else if (&c.data == &wav) expect_wav_conversion(read_file(output), a, 48000, FORMAT_S16LE);
        else EXPECT_TRUE(holds_samples(read_file(output), FORMAT_S16LE, expected));
    }
}

// A reader that has gone away and a full device are write errors: reported, exit status 1,
// never a death by SIGPIPE.
TEST(ConversionStreams, FailedWritesAreReportedWithExitStatusOne) {
    scratch_dir dir;
    write_file(dir.file("in.wav"), wav_file(make_input(stored::s16, 2, 44100, 20000), stored::s16));
    const std::string write_error = "Error: Couldn't write converted audio to output\n";
    struct failing_output {
        const char *name;
        bool closed_pipe;
        const char *stdout_file;
        std::vector<std::string> output_args;
        const char *reason; // the system's reason, on the line before the message
    };
    const failing_output cases[] = {
        {"closed pipe", true, "", {}, "standard output: Broken pipe\n"},
        {"standard output on /dev/full", false, "/dev/full", {"-"}, "standard output: No space left on device\n"},
        {"named /dev/full", false, "", {"--overwrite", "/dev/full"}, "/dev/full: No space left on device\n"},
    };
    for (const failing_output &c : cases) {
        SCOPED_TRACE(c.name);
        program_run run;
        run.args = {"-q", "-r", "48000", "in.wav"};
        run.args.insert(run.args.end(), c.output_args.begin(), c.output_args.end());
        run.working_directory = dir.path;
        run.stdout_closed_pipe = c.closed_pipe;
        run.stdout_file = c.stdout_file;
        program_result r = run_vorl_program(run);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.reason + write_error);
    }
}

// ---- Existing files -----------------------------------------------------------------------

TEST(ConversionFiles, TheInputIsNeverWrittenAndAnExistingOutputOnlyWithOverwrite) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s16, 2, 44100, 3000);
    const bytes wav = wav_file(a, stored::s16);
    write_file(dir.file("in.wav"), wav);
    ASSERT_EQ(link(dir.file("in.wav").c_str(), dir.file("alias.wav").c_str()), 0);
    for (const char *overwrite : {"-q", "--overwrite"}) {
        for (const char *output : {"in.wav", "./in.wav", "alias.wav"}) {
            SCOPED_TRACE(std::string(overwrite) + " " + output);
            program_result r = run_in(dir, {"-q", overwrite, "-r", "48000", "in.wav", output});
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, "Error: Input and output refer to the same file\n");
            EXPECT_TRUE(read_file(dir.file("in.wav")) == wav);
        }
    }

    const bytes old_contents(100000, 'o'); // longer than the conversion: must be truncated
    write_file(dir.file("out.wav"), old_contents);
    program_result r = run_in(dir, {"-q", "-r", "48000", "in.wav", "out.wav"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Output file out.wav already exists (use --overwrite)\n");
    EXPECT_TRUE(read_file(dir.file("out.wav")) == old_contents);

    convert_quietly(dir, {"--overwrite", "-r", "48000", "in.wav", "out.wav"});
    expect_wav_conversion(read_file(dir.file("out.wav")), a, 48000, FORMAT_F32LE);
}

// Standard input redirected from the output file is that file too: `- in.wav < in.wav`
// must not truncate the file it is reading, --overwrite or not. (In-process: the redirection
// is made with freopen.)
TEST(ConversionFiles, StandardInputReadFromTheOutputFileIsRefusedEvenWithOverwrite) {
    scratch_dir dir;
    const input_audio a = make_input(stored::s16, 2, 44100, 3000);
    const bytes wav = wav_file(a, stored::s16);
    const std::string path = dir.file("in.wav");
    write_file(path, wav);
    cli_options options = quiet_options();
    options.overwrite = 1;
    auto convert_stdin_to = [&](const std::string &output) {
        EXPECT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
        stderr_capture capture;
        const int result = convert_file(&options, "-", output.c_str(), nullptr, nullptr, nullptr);
        std::string messages = capture.take();
        EXPECT_NE(std::freopen("/dev/null", "rb", stdin), nullptr);
        return std::make_pair(result, messages);
    };
    EXPECT_EQ(convert_stdin_to(path), std::make_pair(1, std::string("Error: Input and output refer to the same file\n")));
    EXPECT_TRUE(read_file(path) == wav);

    EXPECT_EQ(convert_stdin_to(dir.file("other.wav")), std::make_pair(0, std::string()));
    expect_wav_conversion(read_file(dir.file("other.wav")), a, 48000, FORMAT_F32LE);
}

// ---- Batch mode -----------------------------------------------------------------------------

TEST(ConversionBatch, AFailingInputDoesNotStopTheOthers) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const input_audio a = make_input(stored::s16, 2, 44100, 3000, 1);
    const input_audio c = make_input(stored::f32, 1, 22050, 2000, 2);
    write_file(dir.file("a.wav"), wav_file(a, stored::s16));
    write_file(dir.file("b.wav"), wav_builder().header("RIFF", 4, "AVI ").data);
    write_file(dir.file("c.wav"), wav_file(c, stored::f32));
    program_result r = run_in(dir, {"-q", "-r", "48000", "-o", "out", "a.wav", "b.wav", "c.wav"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: b.wav: malformed WAV file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(access(dir.file("out/b.wav").c_str(), F_OK), 0) << "no output for a refused input";
    expect_wav_conversion(read_file(dir.file("out/a.wav")), a, 48000, FORMAT_F32LE);
    expect_wav_conversion(read_file(dir.file("out/c.wav")), c, 48000, FORMAT_F32LE);
}

// Seventeen input rates: one more than the plan cache holds.
const uint32_t kBatchRates[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,  37800,  44056,
                                44100, 47250, 48000, 50000, 88200,  96000,  176400, 192000};

std::vector<input_audio> write_rate_inputs(const scratch_dir &dir) {
    std::vector<input_audio> inputs;
    uint32_t seed = 1;
    for (uint32_t rate : kBatchRates) {
        inputs.push_back(make_input(stored::s16, 1, rate, 1000 + rate / 100, seed++));
        write_file(dir.file("r" + std::to_string(rate) + ".wav"), wav_file(inputs.back(), stored::s16));
    }
    return inputs;
}

TEST(ConversionBatch, SeventeenInputRatesAreAllConverted) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const std::vector<input_audio> inputs = write_rate_inputs(dir);
    std::vector<std::string> args = {"-r", "48000", "-o", "out"};
    for (uint32_t rate : kBatchRates) args.push_back("r" + std::to_string(rate) + ".wav");
    convert_quietly(dir, args);
    for (const input_audio &in : inputs) {
        SCOPED_TRACE(in.rate);
        expect_wav_conversion(read_file(dir.file("out/r" + std::to_string(in.rate) + ".wav")), in, 48000,
                              FORMAT_F32LE);
    }
}

// The cache seen from inside: the first sixteen (rate, channels) keys get a plan in order of
// first use; later keys get streams of their own, and a cached key is served by its plan.
TEST(ConversionBatch, SixteenPlansAreCachedAndLaterKeysGetStreamsOfTheirOwn) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const std::vector<input_audio> inputs = write_rate_inputs(dir);
    const input_audio stereo = make_input(stored::s16, 2, kBatchRates[0], 1500, 99);
    write_file(dir.file("stereo.wav"), wav_file(stereo, stored::s16));

    cli_options options = quiet_options();
    plan_cache cache{};
    output_record outputs{};
    conversion_stats stats{};
    auto convert = [&](const std::string &name, const std::string &output) {
        stderr_capture capture;
        const int result = convert_file(&options, dir.file(name).c_str(), dir.file("out/" + output).c_str(), &cache,
                                        &stats, &outputs);
        EXPECT_EQ(capture.take(), "");
        return result;
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string name = "r" + std::to_string(inputs[i].rate) + ".wav";
        SCOPED_TRACE(name);
        EXPECT_EQ(convert(name, name), 0);
        EXPECT_EQ(cache.count, std::min<uint64_t>(i + 1, kPlanCacheEntries));
    }
    for (int i = 0; i < kPlanCacheEntries; ++i) {
        EXPECT_EQ(cache.entries[i].in_rate, kBatchRates[i]);
        EXPECT_EQ(cache.entries[i].channels, 1u);
        EXPECT_NE(cache.entries[i].plan, nullptr);
    }
    // A new key when the cache is full, then cached keys again.
    EXPECT_EQ(convert("stereo.wav", "stereo.wav"), 0);
    EXPECT_EQ(convert("r8000.wav", "again8000.wav"), 0);
    EXPECT_EQ(convert("r192000.wav", "again192000.wav"), 0);
    EXPECT_EQ(cache.count, uint64_t{kPlanCacheEntries});
    EXPECT_EQ(cache.entries[0].channels, 1u);

    for (const input_audio &in : inputs) {
        SCOPED_TRACE(in.rate);
        expect_wav_conversion(read_file(dir.file("out/r" + std::to_string(in.rate) + ".wav")), in, 48000,
                              FORMAT_F32LE);
    }
    expect_wav_conversion(read_file(dir.file("out/stereo.wav")), stereo, 48000, FORMAT_F32LE);
    expect_wav_conversion(read_file(dir.file("out/again8000.wav")), inputs.front(), 48000, FORMAT_F32LE);
    expect_wav_conversion(read_file(dir.file("out/again192000.wav")), inputs.back(), 48000, FORMAT_F32LE);

    for (int i = 0; i < kPlanCacheEntries; ++i) vorl_plan_release(&cache.entries[i].plan);
    output_record_free(&outputs);
}

TEST(ConversionBatch, InputsWithOneFileNameDoNotReplaceEachOthersResult) {
    scratch_dir dir;
    for (const char *sub : {"a", "b", "out"}) ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
    const input_audio first = make_input(stored::s16, 2, 44100, 3000, 1);
    const input_audio second = make_input(stored::s16, 1, 22050, 2000, 2);
    write_file(dir.file("a/x.wav"), wav_file(first, stored::s16));
    write_file(dir.file("b/x.wav"), wav_file(second, stored::s16));
    program_result r = run_in(dir, {"-q", "--overwrite", "-r", "48000", "-o", "out", "a/x.wav", "b/x.wav"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Output file out/x.wav already exists (use --overwrite)\n");
    expect_wav_conversion(read_file(dir.file("out/x.wav")), first, 48000, FORMAT_F32LE);
}

// A batch output is WAV when its input is WAV or its name ends in ".wav" in any case.
TEST(ConversionBatch, OutputNamesKeepTheirCaseAndDecideTheHeaderOfRawInputs) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const input_audio song = make_input(stored::s24, 2, 44100, 2000, 1);
    const input_audio take = make_input(stored::s16, 1, 32000, 2000, 2);
    write_file(dir.file("song.WAV"), wav_file(song, stored::s24));
    write_file(dir.file("take.WAV"), take.encoded);
    write_file(dir.file("take.pcm"), take.encoded);
    write_file(dir.file("song.pcm"), wav_file(song, stored::s24));
    convert_quietly(dir, {"-R", "32000", "-c", "1", "-f", "s16le", "-r", "48000", "-o", "out", "song.WAV",
                          "take.WAV", "take.pcm", "song.pcm"});
    expect_wav_conversion(read_file(dir.file("out/song.WAV")), song, 48000, FORMAT_S16LE);
    expect_wav_conversion(read_file(dir.file("out/take.WAV")), take, 48000, FORMAT_S16LE);
    EXPECT_TRUE(holds_samples(read_file(dir.file("out/take.pcm")), FORMAT_S16LE, library_output(take, 48000)));
    expect_wav_conversion(read_file(dir.file("out/song.pcm")), song, 48000, FORMAT_S16LE);
}

// ---- Dither ---------------------------------------------------------------------------------

TEST(ConversionDither, DitheredOutputIsTheLibrarysGridValuesAndRepeatable) {
    struct dither_case {
        const char *mode;
        const char *format;
        uint32_t flags;
        float steps; // grid steps per unit
    };
    const dither_case cases[] = {{"tpdf", "s16le", 5, 32768.0f}, {"shaped", "s24le", 10, 8388608.0f}};
    scratch_dir dir;
    const input_audio a = make_input(stored::f32, 2, 44100, 5000);
    write_file(dir.file("in.wav"), wav_file(a, stored::f32));
    for (const dither_case &c : cases) {
        SCOPED_TRACE(c.mode);
        const uint32_t format = format_code(c.format);
        auto convert = [&](const char *mode, const std::string &output) {
            convert_quietly(dir, {"-d", mode, "-f", c.format, "-r", "48000", "in.wav", output});
            return read_file(dir.file(output));
        };
        const bytes first = convert(c.mode, std::string(c.mode) + "1.wav");
        EXPECT_TRUE(first == convert(c.mode, std::string(c.mode) + "2.wav"));
        EXPECT_FALSE(first == convert("none", std::string(c.mode) + "-none.wav"));

        // The library leaves every sample on the output's integer grid, within its range, so
        // the program's rounding keeps the library's values exactly.
        const std::vector<float> expected = library_output(a, 48000, c.flags);
        size_t off_grid = 0;
        for (float x : expected) {
            const float v = x * c.steps;
            if (v != std::floor(v) || v < -c.steps || v >= c.steps) ++off_grid;
        }
        EXPECT_EQ(off_grid, 0u);
        const uint64_t frames = expected_frames(a.frames(), 44100, 48000);
        ASSERT_EQ(first.size(), 80 + frames * 2 * sample_bytes(format));
        EXPECT_TRUE(holds_samples(bytes(first.begin() + 80, first.end()), format, expected));
    }
}

// ---- Round trip -----------------------------------------------------------------------------

// 44100 -> 48000 -> 44100 by two runs of the program. The tones reach 0.30 x 44100 Hz, the
// band for which the good preset is designed to keep the error 130 dB below the signal in
// each conversion; two conversions allow 3 dB less, and storing both results in 24 bits adds
// rounding noise 128 dB below this signal, 3 dB less again.
TEST(ConversionRoundTrip, ThereAndBackStaysFarBelowTheSixteenBitStep) {
    const std::vector<tone> tones = make_tones(9, 100.0, 0.30 * 44100, 0.5, 7);
    const uint64_t frames = 44100;
    const uint64_t trim = 8820; // 0.2 s at each end
    const double step16 = 1.0 / 32768.0;
    for (const char *format : {"f32le", "s24le"}) {
        SCOPED_TRACE(format);
        scratch_dir dir;
        const stored kind = format_code(format) == FORMAT_F32LE ? stored::f32 : stored::s24;
        const input_audio original = store(kind, 2, 44100, sample_tones(tones, 44100, frames, 2));
        write_file(dir.file("a.wav"), wav_file(original, kind));
        convert_quietly(dir, {"-f", format, "-r", "48000", "a.wav", "b.wav"});
        convert_quietly(dir, {"-f", format, "-r", "44100", "b.wav", "c.wav"});
        const bytes back = read_file(dir.file("c.wav"));
        ASSERT_GT(back.size(), 80u);
        const std::vector<float> y = decode_output(bytes(back.begin() + 80, back.end()), format_code(format));
        ASSERT_EQ(y.size(), original.decoded.size()); // 44100 -> 48000 -> 44100 frames exactly

        double max_error = 0.0, error_power = 0.0, signal_power = 0.0;
        for (uint64_t i = trim * 2; i < (frames - trim) * 2; ++i) {
            const double x = original.decoded[i];
            const double e = static_cast<double>(y[i]) - x;
            max_error = std::max(max_error, std::fabs(e));
            error_power += e * e;
            signal_power += x * x;
        }
        const double ser_db = 10 * std::log10(signal_power / error_power);
        std::printf("round trip 44100 -> 48000 -> 44100 (%s): max error %.3g (%.4f of a 16-bit step), "
                    "signal to error %.1f dB\n",
                    format, max_error, max_error / step16, ser_db);
        EXPECT_LT(max_error, step16 / 10);
        EXPECT_GE(ser_db, kind == stored::f32 ? 127.0 : 124.0);
    }
}

} // namespace
