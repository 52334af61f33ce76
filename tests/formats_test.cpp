// Files written by real tools, converted end to end: what vorl decodes must equal what
// libsndfile decodes from the same file, bit for bit (at equal rates the conversion passes
// samples through unchanged), with exact lengths; containers written by vorl must read back
// as the same samples; files that start like audio but cannot be decoded are refused by name
// and leave no output; WAV streams with placeholder sizes convert through pipes.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sniffing.h"
#include "support/run_program.h"
#include "support/scratch.h"

#if VORL_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

using bytes = std::vector<unsigned char>;

// ---- sniffing ------------------------------------------------------------------------------

bytes text_bytes(const char *text, size_t n) { return bytes(text, text + n); }

// Two MPEG-1 layer III frames of 128 kbit/s at 44100 Hz (417 bytes each, no padding).
bytes two_mpeg_frames() {
    // Frame length is 144 * 128000 / 44100 = 417.96, cut to 417, so the second header has to start
    // at offset 417 for the two frames to chain. The filler 0x55 contains no 0xFF byte and so
    // cannot pass for a frame sync; the last 8 bytes keep data behind the second header.
    bytes b(2 * 417 + 8, 0x55);
    const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x00};
    std::memcpy(b.data(), header, 4);
    std::memcpy(b.data() + 417, header, 4);
    return b;
}

// Checks both directions: known starts must give their exact name, and everything else must give
// nullptr. The second half matters because raw PCM may begin with any bytes. One MPEG header is
// therefore not enough to be called audio; another must follow where the first frame ends.
TEST(Sniffing, NamesEveryKnownStartAndLeavesSamplesAlone) {
    bytes lone_frame = two_mpeg_frames();
    // Clearing the first byte of the second header destroys its sync, while the header at offset 0
    // stays valid.
    lone_frame[417] = 0x00; // no second frame where the first ends
    bytes adts(2 * 100 + 8, 0x11);
    for (size_t at : {size_t{0}, size_t{100}}) {
        // The 13-bit length is spread over three bytes: the low 2 bits of 0x80 give 0, 0x0C
        // shifted left by 3 gives 96, and the top 3 bits of 0x9F give 4, together 100. That
        // matches the offset of the second copy; changing the spacing means changing these bytes
        // too.
        const unsigned char header[7] = {0xFF, 0xF1, 0x50, 0x80, 0x0C, 0x9F, 0xFC}; // frame length 100
        std::memcpy(adts.data() + at, header, 7);
    }
    // 2048 samples, stored low byte first. The peak of 12000 stays inside the 16-bit range, so the
    // cast loses only the fraction.
    bytes sine(4096);
    for (size_t i = 0; i < sine.size() / 2; ++i) {
        const int16_t v = static_cast<int16_t>(12000 * std::sin(0.01 * static_cast<double>(i)));
        sine[2 * i] = static_cast<unsigned char>(v & 0xFF);
        sine[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    }
    // The lengths are passed by hand because the heads contain zero bytes, at which a C string
    // would end. The MP4 literal is split in two because the f of ftyp is a hex digit and would
    // otherwise be read as part of the \x20 escape.
    const struct {
        const char *name;
        bytes head;
        const char *found; // nullptr: raw samples
    } cases[] = {
        {"RIFX", text_bytes("RIFX\0\0\0\0WAVE", 12), "big-endian RIFX WAV"},
        {"W64", text_bytes("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB", 12), "W64"},
        {"AIFF", text_bytes("FORM\0\0\0\0AIFF", 12), "AIFF"},
        {"AIFC", text_bytes("FORM\0\0\0\0AIFC", 12), "AIFC"},
        {"FLAC", text_bytes("fLaC\0\0\0\x22", 8), "FLAC"},
        {"Ogg", text_bytes("OggS\0\2\0\0", 8), "Ogg"},
        {"CAF", text_bytes("caff\0\1\0\0", 8), "CAF"},
        {"ID3", text_bytes("ID3\3\0\0\0\0\0\0", 10), "ID3-tagged audio, such as MP3"},
        {"MPEG frames", two_mpeg_frames(), "MPEG audio"},
        {"ADTS frames", adts, "AAC (ADTS)"},
        {"AU", text_bytes(".snd\0\0\0\x18", 8), "Sun/NeXT AU"},
        {"MP4", text_bytes("\0\0\0\x20" "ftypM4A ", 12), "MP4/M4A"},
        {"one MPEG header", lone_frame, nullptr},
        {"silence", bytes(4096, 0), nullptr},
        {"16-bit sine", sine, nullptr},
        {"FORM of another kind", text_bytes("FORM\0\0\0\0ILBM", 12), nullptr},
        {"empty", bytes(), nullptr},
    };
    for (const auto &c : cases) {
        // For the empty row the size is 0 and data() may be null, so the sniffer must not read
        // through the pointer there.
        const char *found = sniff_audio_bytes(c.head.data(), c.head.size());
        if (c.found) {
            EXPECT_STREQ(found, c.found) << c.name;
        } else {
            // The message is streamed only when the check fails, and found is then a real string,
            // so a null pointer is never printed.
            EXPECT_EQ(found, nullptr) << c.name << ": " << found;
        }
    }
}

// ---- end to end ----------------------------------------------------------------------------

#if VORL_HAVE_SNDFILE

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = 12345; // not a multiple of any block size

// A stereo test signal as 32-bit integers: two sines and a little deterministic noise, so
// that every bit of a 24-bit sample is used.
std::vector<int> test_signal() {
    // Samples are interleaved, left then right: 12345 frames make 24690 values.
    std::vector<int> s(size_t{kFrames} * kChannels);
    uint32_t noise = 12345;
    for (int i = 0; i < kFrames; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, and the seed is fixed, so each call
        // returns the same signal. Tests rely on this when they build the signal more than once.
        noise = noise * 1664525u + 1013904223u;
        const double t = i;
        // The shift leaves 20 bits of noise, at most 1048575. Added to a sine peak of about 1.29e9
        // it stays below 2147483647, so the sum cannot overflow. A 24-bit sample drops the lowest
        // 8 bits and still keeps 12 bits of noise.
        s[2 * i] = static_cast<int>(0.6 * 2147483647.0 * std::sin(0.031 * t)) + static_cast<int>(noise >> 12);
        // A different level, sign and frequency from the left channel, so swapped or duplicated
        // channels would show up in a comparison.
        s[2 * i + 1] = static_cast<int>(-0.4 * 2147483647.0 * std::sin(0.0071 * t));
    }
    return s;
}

// Writes the signal with libsndfile; false when this libsndfile cannot write the format.
bool write_with_libsndfile(const std::string &path, int format, int rate = kRate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = kChannels;
    info.format = format;
    // Tests the combination of container, encoding, rate and channels before anything is created
    // on disk. Opening can still fail afterwards, which is reported to the caller in the same way.
    if (!sf_format_check(&info)) return false;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_command(f, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE); // float files hold -1..1
    const std::vector<int> s = test_signal();
    // The count is in frames, not single values, both here and in the final comparison. Closing
    // the file before returning completes its header, so callers can read it straight away.
    const sf_count_t written = sf_writef_int(f, s.data(), kFrames);
    sf_close(f);
    return written == kFrames;
}

// The defaults describe a file that could not be opened: ok is false and format is 0. The samples
// are interleaved. After a read error ok is false as well, but samples keeps what was decoded up
// to then, so check ok before trusting them.
struct decoded {
    bool ok = false;
    int format = 0;
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
};

// Reads blocks until libsndfile delivers no more instead of relying on the frame count in the
// header, so the length found is the length that really decodes.
decoded decode_with_libsndfile(const std::string &path) {
    decoded d;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return d;
    d.format = info.format;
    d.rate = info.samplerate;
    d.channels = info.channels;
    std::vector<float> block(4096 * size_t(info.channels));
    for (;;) {
        const sf_count_t n = sf_readf_float(f, block.data(), 4096);
        if (n <= 0) break;
        // n counts frames, so n * channels values are valid; the last block is usually shorter,
        // and the rest of the buffer still holds older samples.
        d.samples.insert(d.samples.end(), block.begin(), block.begin() + n * info.channels);
    }
    // The error state belongs to the open handle and has to be fetched before sf_close releases
    // it.
    d.ok = sf_error(f) == SF_ERR_NO_ERROR;
    sf_close(f);
    return d;
}

// Returns the samples as 32-bit integers, so that integer files are compared without passing
// through float. Failure gives an empty vector, and two failures would compare equal; callers need
// to check the size first.
std::vector<int> decode_ints_with_libsndfile(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int> s(size_t(info.frames) * size_t(info.channels));
    const sf_count_t n = sf_readf_int(f, s.data(), info.frames);
    sf_close(f);
    // Shrinks the buffer to the frames actually read; a zero or negative result leaves it empty.
    s.resize(size_t(n > 0 ? n : 0) * size_t(info.channels));
    return s;
}

// Bit for bit, with the first difference in the message.
::testing::AssertionResult same_samples(const std::vector<float> &a, const std::vector<float> &b) {
    // Equal lengths are established first, so the loop can index both vectors with one counter.
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
    // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while two NaNs with
    // the same bits count as equal.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " and " << b[i];
    return ::testing::AssertionSuccess();
}

// Runs the program with -q in front of the given arguments, so progress output does not mix with
// the error text that tests compare exactly.
program_result vorl(const std::vector<std::string> &args) {
    program_run run;
    run.args = {"-q"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    return run_vorl_program(run);
}

// Looks in three fixed directories, in this order, and ignores PATH. An empty result means that no
// executable of that name was found, which the caller turns into a skipped row.
std::string tool_path(const char *name) {
    for (const char *dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

struct file_kind {
    const char *name;
    const char *extension;
    int format; // as written by libsndfile
};

// Lossy kinds can stand beside lossless ones because the test compares two decodings of one file,
// never the decoding with the original signal. Any padding or delay added by an encoder is then on
// both sides. The Opus row depends on kRate being a rate that Opus supports, such as 48000.
const file_kind kInputKinds[] = {
    {"FLAC 16-bit", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"FLAC 24-bit", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    {"AIFF 16-bit", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"AIFC float", "aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    {"W64 24-bit", "w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24},
    {"CAF 32-bit", "caf", SF_FORMAT_CAF | SF_FORMAT_PCM_32},
    {"Ogg Vorbis", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"Ogg Opus", "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"RIFX 16-bit", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG},
    {"WAV A-law", "wav", SF_FORMAT_WAV | SF_FORMAT_ALAW},
    {"WAV mu-law", "wav", SF_FORMAT_WAV | SF_FORMAT_ULAW},
    {"WAV 64-bit float", "wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    {"WAV IMA ADPCM", "wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM},
    {"MP3", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

// For each kind, libsndfile writes the input and decodes it for reference, then vorl converts the
// same file and its output is decoded for comparison. The rate given to -r equals the input rate;
// with any other rate the samples would be resampled and could not match bit for bit.
TEST(FormatsEndToEnd, DecodedSamplesEqualLibsndfilesOwnDecoding) {
    scratch_dir dir;
    for (const file_kind &k : kInputKinds) {
        SCOPED_TRACE(k.name);
        const std::string in = dir.file(std::string("in.") + k.extension);
        const std::string out = dir.file("out.wav");
        // All rows share out.wav, so a leftover from the previous row must not be mistaken for
        // this row's result.
        std::remove(out.c_str());
        // What can be written depends on how libsndfile was built, so a missing encoder skips one
        // row and not the whole test.
        if (!write_with_libsndfile(in, k.format)) {
            std::printf("[ SKIPPED  ] %s: this libsndfile does not write it\n", k.name);
            continue;
        }
        const decoded expected = decode_with_libsndfile(in);
        ASSERT_TRUE(expected.ok);
        const program_result r = vorl({"-r", std::to_string(kRate), in, out});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const decoded got = decode_with_libsndfile(out);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << "a named output of a container input is WAV";
        EXPECT_EQ(got.rate, kRate);
        EXPECT_EQ(got.channels, kChannels);
        EXPECT_TRUE(same_samples(got.samples, expected.samples));
    }
}

TEST(FormatsEndToEnd, OutputContainersHoldWhatTheCodecEncoded) {
    // The same conversion to WAV (our own writer) and to each container must read back
    // (through libsndfile) as the same samples.
    scratch_dir dir;
    const std::string in = dir.file("in.wav");
    ASSERT_TRUE(write_with_libsndfile(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    // Some containers store 8-bit audio signed, so u8 is reported as PCM_S8 for FLAC and CAF but
    // as PCM_U8 for W64. The values still agree once read as float: unsigned 200 is (200 - 128) /
    // 128 = 0.5625, the same as signed 72 / 128.
    const struct {
        const char *type;
        const char *format;
        int expected_format; // as libsndfile reports it
    } cases[] = {
        {"flac", "s16le", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},   {"flac", "s24le", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"flac", "u8", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8},      {"aiff", "s16le", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"aiff", "f32le", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},    {"aiff", "s32le", SF_FORMAT_AIFF | SF_FORMAT_PCM_32},
        {"w64", "s24le", SF_FORMAT_W64 | SF_FORMAT_PCM_24},     {"w64", "u8", SF_FORMAT_W64 | SF_FORMAT_PCM_U8},
        {"w64", "f64le", SF_FORMAT_W64 | SF_FORMAT_DOUBLE},     {"caf", "f32le", SF_FORMAT_CAF | SF_FORMAT_FLOAT},
        {"caf", "s32le", SF_FORMAT_CAF | SF_FORMAT_PCM_32},     {"caf", "u8", SF_FORMAT_CAF | SF_FORMAT_PCM_S8},
    };
    for (const auto &c : cases) {
        for (const char *dither : {"none", "tpdf"}) {
            SCOPED_TRACE(std::string(c.type) + " " + c.format + " dither " + dither);
            // Type, format and dither all go into the names, so no combination reads a file left
            // by another one.
            const std::string reference = dir.file(std::string("ref.") + c.type + "." + c.format + "." + dither + ".wav");
            const std::string out = dir.file(std::string("out.") + c.format + "." + dither + "." + c.type);
            const std::string rate = "44100"; // resampled, so that dither and rounding matter
            // The reference run uses the same rate, format and dither as the container run, which
            // leaves the container as the only difference. With tpdf this also requires the dither
            // noise to repeat exactly from run to run.
            program_result r = vorl({"-r", rate, "-f", c.format, "-d", dither, in, reference});
            ASSERT_EQ(r.exit_status, 0) << r.err;
            r = vorl({"-r", rate, "-f", c.format, "-d", dither, "-t", c.type, in, out});
            ASSERT_EQ(r.exit_status, 0) << r.err;
            const decoded want = decode_with_libsndfile(reference);
            const decoded got = decode_with_libsndfile(out);
            // Both decodings must have succeeded before they are compared, since two failed ones
            // would both be empty and count as equal.
            ASSERT_TRUE(got.ok && want.ok);
            EXPECT_EQ(got.format, c.expected_format);
            EXPECT_EQ(got.rate, 44100);
            EXPECT_TRUE(same_samples(got.samples, want.samples));
        }
    }
}

TEST(FormatsEndToEnd, WavToFlacToWavKeeps24BitSamplesExactly) {
    scratch_dir dir;
    const std::string in = dir.file("in.wav"), flac = dir.file("mid.flac"), back = dir.file("back.wav");
    ASSERT_TRUE(write_with_libsndfile(in, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    program_result r = vorl({"-r", std::to_string(kRate), in, flac}); // FLAC defaults to s24le
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(decode_with_libsndfile(flac).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    // The format is named here because a WAV made from a container input is otherwise 32-bit
    // float, and the file would no longer have the sample type of the original.
    r = vorl({"-r", std::to_string(kRate), "-f", "s24le", flac, back});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<int> original = decode_ints_with_libsndfile(in);
    const std::vector<int> returned = decode_ints_with_libsndfile(back);
    // Rules out a failed read, which gives an empty vector; without this check two empty vectors
    // would pass as an exact round trip.
    ASSERT_EQ(original.size(), size_t{kFrames} * kChannels);
    EXPECT_EQ(returned, original);
}

TEST(FormatsEndToEnd, ContainerRulesAndRefusedFormats) {
    scratch_dir dir;
    const std::string in = dir.file("in.flac");
    ASSERT_TRUE(write_with_libsndfile(in, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    // The first rows let the file name choose the container, including an upper-case extension.
    // The last two give -t together with a contradicting name, and -t must win: b.wav holds raw
    // samples and b.flac holds CAF.
    const struct {
        std::vector<std::string> args;
        const char *output;
        int expected_format; // 0: raw PCM (libsndfile does not open it)
    } cases[] = {
        {{}, "a.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {{}, "a.W64", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
        {{}, "a.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT},
        {{}, "a.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {{}, "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {{}, "a.pcm", SF_FORMAT_WAV | SF_FORMAT_FLOAT}, // the input has a header
        {{"-t", "raw"}, "b.wav", 0},
        {{"-t", "caf", "-f", "s16le"}, "b.flac", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"-r", "44100"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(in);
        args.push_back(dir.file(c.output));
        const program_result r = vorl(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // For the raw row this open is meant to fail, and the default format 0 is then what the
        // table expects.
        const decoded got = decode_with_libsndfile(dir.file(c.output));
        EXPECT_EQ(got.format, c.expected_format);
        // A file that was not opened leaves rate at 0, so the rate is checked only for real
        // containers.
        if (c.expected_format != 0) {
            EXPECT_EQ(got.rate, 44100);
        }
    }

    // The output path has to be the last argument of each row, because the check for leftover
    // files takes it from args.back(). The messages are compared whole, so any extra line on
    // standard error fails the test.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"-f", "f32le", in, dir.file("c.flac")}, "Error: flac output cannot hold f32le samples (choose s16le, s24le, or u8)\n"},
        {{"-t", "mp4", in, dir.file("c.mp4")}, "Error: Invalid output type 'mp4' (choose wav, raw, flac, aiff, w64, caf, ogg, or opus)\n"},
        {{"-f", "s8", in, dir.file("c.wav")}, "Error: Invalid raw PCM format 's8' (choose f32le, s16le, s24le, s32le, f64le, or u8)\n"},
    };
    for (const auto &c : refusals) {
        std::vector<std::string> args = {"-r", "44100"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const program_result r = vorl(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_NE(access(c.args.back().c_str(), F_OK), 0) << c.args.back() << " left behind";
    }
}

// Uses the same heads and names as the sniffing test, but through the whole program: the name that
// the sniffer finds must appear in the error message, whatever the type of the output.
TEST(FormatsEndToEnd, RecognisedButUndecodableFilesAreRefusedByName) {
    scratch_dir dir;
    bytes garbage(3000);
    // The cast keeps the low byte, giving 3, 10, 17 and so on in a pattern that repeats every 256
    // bytes. It is the same on every run and follows the head with data that is no valid stream.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 7 + 3);
    const struct {
        const char *name;
        bytes head;
        const char *found;
    } cases[] = {
        {"x.wav", text_bytes("RIFX\0\0\0\0WAVE", 12), "big-endian RIFX WAV"},
        {"x.w64", text_bytes("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB", 12), "W64"},
        {"x.aiff", text_bytes("FORM\0\0\0\0AIFF", 12), "AIFF"},
        {"x.aifc", text_bytes("FORM\0\0\0\0AIFC", 12), "AIFC"},
        {"x.flac", text_bytes("fLaC\0\0\0\x22", 8), "FLAC"},
        {"x.ogg", text_bytes("OggS\0\2\0\0", 8), "Ogg"},
        {"x.caf", text_bytes("caff\0\1\0\0", 8), "CAF"},
        {"x.mp3", text_bytes("ID3\3\0\0\0\0\0\0", 10), "ID3-tagged audio, such as MP3"},
        {"x.m4a", text_bytes("\0\0\0\x20" "ftypM4A ", 12), "MP4/M4A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes file = c.head;
        file.insert(file.end(), garbage.begin(), garbage.end());
        const std::string in = dir.file(c.name);
        write_file(in, file);
        // A WAV, a raw and a FLAC output are each tried, so that no kind of writer leaves a file
        // behind when the input is refused.
        for (const char *out_name : {"out.wav", "out.raw", "out.flac"}) {
            const std::string out = dir.file(out_name);
            const program_result r = vorl({"-r", "48000", in, out});
            EXPECT_EQ(r.exit_status, 1);
            // libsndfile's decoders may add their own diagnostics before our one line.
            const std::string message = "Error: " + in + ": unsupported audio file format (" + c.found + ")\n";
            EXPECT_GE(r.err.size(), message.size());
            // Compares only the end of the error text. EXPECT_GE above does not stop the test, so
            // std::min is needed: with 10 bytes of output and a 60-byte message the start becomes
            // 0, where a plain subtraction would wrap and make substr throw.
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), message.size())), message);
            EXPECT_NE(access(out.c_str(), F_OK), 0) << out_name << " left behind";
        }
        // --raw still reads any file as raw PCM: 3000 + header bytes of f32 stereo.
        const program_result raw = vorl({"--raw", "-r", "44100", "-f", "u8", "-c", "1", in, dir.file("raw.out")});
        EXPECT_EQ(raw.exit_status, 0) << raw.err;
        std::remove(dir.file("raw.out").c_str());
    }
}

// A WAV header with the given data size in front of the signal as 16-bit samples.
bytes wav_with_data_size(uint32_t data_size, const std::vector<int> &signal) {
    // The true size of the audio in bytes, 24690 * 2 = 49380 for the test signal. It goes into the
    // RIFF size whatever data_size says, so only the data chunk can carry a false length.
    const uint32_t audio = static_cast<uint32_t>(signal.size() * 2);
    bytes h = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
               1, 0, kChannels, 0};
    // Both helpers append the low byte first, as WAV requires, independent of the byte order of
    // the host.
    auto put32 = [&h](uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto put16 = [&h](uint32_t v) {
        for (int i = 0; i < 2; ++i) h.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put32(kRate);
    // Bytes per second, 48000 * 2 * 2 = 192000; the next two fields are the 4 bytes of a frame and
    // the 16 bits of a sample.
    put32(kRate * kChannels * 2);
    put16(kChannels * 2);
    put16(16);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(data_size);
    // The header is 44 bytes long and the RIFF size leaves out the first 8, hence 36 plus the
    // audio. The field at offset 4 was filled with zeros above and is overwritten here.
    const uint32_t riff = audio + 36;
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
    // Keeps the top 16 bits of each value. For a negative value the cast gives high bits that
    // put16 drops: -65536 becomes -1 and is stored as FF FF.
    for (int v : signal) put16(static_cast<uint32_t>(v >> 16));
    return h;
}

// The float samples of an f32 WAV that vorl wrote (80-byte header).
std::vector<float> samples_after_header(const std::string &data) {
    // The data must be at least 80 bytes long, or the unsigned subtraction wraps to a huge size.
    // One to three stray bytes at the end are dropped by the division. The copy takes the bytes as
    // they are, so it expects a little-endian host.
    std::vector<float> s((data.size() - 80) / 4);
    std::memcpy(s.data(), data.data() + 80, s.size() * 4);
    return s;
}

TEST(FormatsEndToEnd, WavPlaceholderSizesReadToTheEndOfAPipe) {
    scratch_dir dir;
    const std::vector<int> signal = test_signal();
    const uint32_t audio = static_cast<uint32_t>(signal.size() * 2);
    const std::string reference_file = dir.file("exact.wav");
    // The reference has the correct data size, so libsndfile reads exactly the audio that each of
    // the streams below contains.
    write_file(reference_file, wav_with_data_size(audio, signal));
    const decoded expected = decode_with_libsndfile(reference_file);
    ASSERT_TRUE(expected.ok);

    // With 49380 bytes of audio, the sizes cover zero, three huge values, one that is 1000 bytes
    // too large (50380) and finally the correct one. From a pipe all of them must give the same
    // samples.
    for (uint32_t size : {0u, 0x7FFFFFFFu, 0x7FFFF000u, 0xFFFFFFFFu, audio + 1000, audio}) {
        SCOPED_TRACE(size);
        const bytes file = wav_with_data_size(size, signal);
        program_run run;
        // Standard output has no file name from which a container could be chosen, so -t wav asks
        // for one.
        run.args = {"-q", "-r", std::to_string(kRate), "-t", "wav", "-", "-"};
        run.has_stdin = true;
        run.stdin_data.assign(file.begin(), file.end());
        const program_result r = run_vorl_program(run);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // Has to stop the test when it fails: the substr calls and samples_after_header below need
        // the full 80-byte header.
        ASSERT_GE(r.out.size(), 80u);
        // Streamed: RIFF and data sizes say "unknown length".
        EXPECT_EQ(r.out.substr(0, 8), std::string("RIFF\xFF\xFF\xFF\xFF", 8));
        EXPECT_EQ(r.out.substr(72, 8), std::string("data\xFF\xFF\xFF\xFF", 8));
        EXPECT_TRUE(same_samples(samples_after_header(r.out), expected.samples));

        // The same header in a file that can seek: an early end is an error with the hint.
        if (size == 0 || size == audio || size == 0xFFFFFFFFu) continue;
        const std::string named = dir.file("short.wav");
        write_file(named, file);
        const program_result f = vorl({"-r", std::to_string(kRate), named, dir.file("short.out.wav")});
        EXPECT_EQ(f.exit_status, 1);
        EXPECT_EQ(f.err, "Error: Unexpected end of WAV data (-I converts the audio that is there)\n");
        // The name is used again by the -I run and by later sizes, so each run starts without an
        // old output.
        std::remove(dir.file("short.out.wav").c_str());
        const program_result i = vorl({"-I", "-r", std::to_string(kRate), named, dir.file("short.out.wav")});
        EXPECT_EQ(i.exit_status, 0) << i.err;
        std::remove(dir.file("short.out.wav").c_str());
    }
}

// WAV written to standard output by decoders, piped into vorl, against libsndfile's decoding
// of what the decoder writes to a file. Rows whose tool is not installed are skipped.
TEST(FormatsEndToEnd, WavStreamsFromDecodersThroughAPipe) {
    scratch_dir dir;
    const std::string wav16 = dir.file("src.wav");
    ASSERT_TRUE(write_with_libsndfile(wav16, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // Each row encodes src.wav once and decodes the result twice, to standard output and to
    // dec.wav. A decoder writing to a pipe cannot go back to fill in the sizes in its header,
    // while the version in the file can be completed and serves as the reference.
    const struct {
        const char *tool;
        const char *encoder; // makes the encoded file from src.wav
        std::vector<std::string> encode_args;
        std::vector<std::string> to_stdout_args; // decodes the encoded file to standard output
        std::vector<std::string> to_file_args;   // decodes it to dec.wav
    } cases[] = {
        {"lame", "lame", {"--quiet", "-b", "128", wav16, dir.file("x.mp3")},
         {"--quiet", "--decode", dir.file("x.mp3"), "-"},
         {"--quiet", "--decode", dir.file("x.mp3"), dir.file("dec.wav")}},
        {"opusdec", "opusenc", {"--quiet", wav16, dir.file("x.opus")},
         {"--quiet", "--force-wav", dir.file("x.opus"), "-"},
         {"--quiet", "--force-wav", dir.file("x.opus"), dir.file("dec.wav")}},
        {"flac", "flac", {"--silent", "-f", "-o", dir.file("x.flac"), wav16},
         {"--silent", "-d", "-c", dir.file("x.flac")},
         {"--silent", "-d", "-f", "-o", dir.file("dec.wav"), dir.file("x.flac")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        // Encoder and decoder may be separate programs, as with opusenc and opusdec, and the row
        // needs both.
        const std::string tool = tool_path(c.tool), encoder = tool_path(c.encoder);
        if (tool.empty() || encoder.empty()) {
            std::printf("[ SKIPPED  ] %s is not installed\n", c.tool);
            continue;
        }
        program_run encode;
        encode.program = encoder;
        encode.args = c.encode_args;
        ASSERT_EQ(run_program(encode).exit_status, 0);
        program_run to_stdout;
        to_stdout.program = tool;
        to_stdout.args = c.to_stdout_args;
        const program_result streamed = run_program(to_stdout);
        ASSERT_EQ(streamed.exit_status, 0) << streamed.err;
        program_run to_file;
        to_file.program = tool;
        to_file.args = c.to_file_args;
        ASSERT_EQ(run_program(to_file).exit_status, 0);
        const decoded expected = decode_with_libsndfile(dir.file("dec.wav"));
        ASSERT_TRUE(expected.ok);

        program_run run;
        // The rate comes from the decoded file and not from kRate, so that input and output rates
        // are equal whatever the decoder chose and the samples pass through unchanged.
        run.args = {"-q", "-r", std::to_string(expected.rate), "-t", "wav", "-", "-"};
        run.has_stdin = true;
        run.stdin_data = streamed.out;
        const program_result r = run_vorl_program(run);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(same_samples(samples_after_header(r.out), expected.samples));
        // Every row decodes to the same dec.wav; removing it keeps one tool's reference from being
        // used for the next.
        std::remove(dir.file("dec.wav").c_str());
    }
}

#else

// Keeps the suite visible in a build without libsndfile, where it reports a skip instead of
// silently having no end-to-end tests.
TEST(FormatsEndToEnd, NeedsLibsndfile) { GTEST_SKIP() << "built without libsndfile"; }

#endif

} // namespace
