// The reproducibility lock: a fixed signal through configurations that cover every shape of
// stage tree, every dither mode and several channel counts, through the library and through
// the program, compared by SHA-256 with fingerprints recorded once. A change here is only
// ever made on purpose, together with the change of output that it records.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/scratch.h"
#include "support/sha256.h"
#include "support/stream_runner.h"
#include "support/wav_builder.h"

namespace {

// A quarter of a second (plus an odd tail) of tones and noise, different in every channel,
// at a level that leaves headroom except where a row clips on purpose.
std::vector<float> lock_signal(uint32_t rate, unsigned channels, float level = 0.45f) {
    // The integer division comes before the tail is added: 44100 gives 11025 + 37 = 11062 frames,
    // which is 22124 samples in stereo.
    const size_t frames = rate / 4 + 37;
    // The second argument depends on the channel count and not on the rate. Like the constants
    // below, it is part of what the fingerprints pin: altering it changes the input, and with it
    // the digests of both tables.
    std::vector<float> noise = noise_signal(frames * channels, 20261216u + channels, 1.0f);
    std::vector<float> x(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            // Time comes from the frame index and not from a running sum, so rounding errors do
            // not build up along the signal.
            const double t = double(i) / rate;
            // The first tone differs per channel. The other two scale with the rate and sit below
            // the input's Nyquist frequency of 0.5 x rate: at 44100 Hz they are 18081 and 20727
            // Hz. The term c turns the middle tone's phase by one radian per channel. With 8
            // channels at 8000 Hz the highest first tone is 8 x 440 = 3520 Hz, still below the
            // 4000 Hz limit.
            const double tone = std::sin(2 * M_PI * (440.0 * (c + 1)) * t) +
                                0.5 * std::sin(2 * M_PI * (0.41 * rate) * t + c) +
                                0.25 * std::sin(2 * M_PI * (0.47 * rate) * t);
            // The tones sum to at most 1 + 0.5 + 0.25 = 1.75, hence the divisor. The weights 0.55
            // and 0.45 add up to 1, so while the noise stays within +-1 no sample exceeds `level`
            // in size. The arithmetic is done in double and rounded to float once, by the cast.
            x[i * channels + c] = float(level * (0.55 * tone / 1.75 + 0.45 * noise[i * channels + c]));
        }
    return x;
}

// One configuration and the digest it must give. The numeric fields go to make_config unchanged.
// The table is filled by position, so adding or moving a field here means editing its rows as
// well.
struct library_row {
    // `dither` is either 0 or a dither mode ORed with an output width flag.
    uint32_t in_rate, out_rate, channels, quality, decimate, dither;
    const char *tree; // what the row covers
    // 64 lower-case hex digits, the form sha256_hex returns. The comparison is on text, so a
    // digest pasted in upper case would not match.
    const char *sha256;
};

// Fingerprints of the float output (native little-endian bytes) of each configuration.
const library_row kLibraryRows[] = {
    {44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0, "prefilter + 21-tap exact stage",
     "78177c61c23ca79e7bd07b0467d7ef911b12035abd33fb2a5d8bca84af355ed5"},
    {48000, 44100, 2, VORL_QUALITY_GOOD, 0, 0, "prefilter + 20-tap half-offset stage",
     "a239263ae30076c2af2b4238cf9d3ce703d9b7aa4d37894126fd552495f2fedc"},
    {44100, 96000, 2, VORL_QUALITY_HIGH, 0, 0, "prefilter + 41-tap stage, double precision",
     "7514d7c35b918d94c3880ad1c6eb21130e21a731ecb5401a944ea3a769e33baa"},
    {44100, 48000, 2, VORL_QUALITY_HIGH, 0, 0, "tuned high prototype, double precision",
     "4a8f151646bbc070897b2252be3ae111c7c9d8be6a9e990f1be6dc58d3da5722"},
    {96000, 44100, 1, VORL_QUALITY_FAST, 0, 0, "fast prefilter, mono",
     "0490581f8fe1038759450b9fe5d83df70076f1643734249cc97fad62f9cc6bd2"},
    {192000, 48000, 2, VORL_QUALITY_HIGH, 0, 0, "prefilter decimating by 4",
     "28e17e7af2c7999510b1d34f13139670b405c21f4155929b37bfbad5f25bae62"},
    {192000, 44100, 2, VORL_QUALITY_GOOD, 0, 0, "tuned pair with halving stages",
     "4c9ec6b0f608e69e77e2e8416a17d55ada67d405edbddd7ac60c3719cc7402c0"},
    {96000, 48000, 3, VORL_QUALITY_GOOD, 0, 0, "exact halving, 3 channels",
     "5ee1ee98d854cab36e879c690308b28bd2e0f1fe647b2c844ccb332d0064a3a3"},
    {48000, 8000, 3, VORL_QUALITY_GOOD, 0, 0, "cost-model halving cascade",
     "3083949f16ba54e5be37867f72162542a8be384c669cc40c2db195b5940cc495"},
    {48000, 8000, 1, VORL_QUALITY_HIGH, 0, 0, "halving cascade, double precision",
     "d10d5ea6706f77bf32dade0a2793d4243c42470c5cc7512754ed2fba365fc899"},
    {44100, 32000, 2, VORL_QUALITY_GOOD, 0, 0, "21-tap stage cut from 41",
     "b37aaf2915b2164734027be24b976d73af3901581cdc4f5a68be430e652bf69b"},
    {48000, 48000, 2, VORL_QUALITY_GOOD, 0, 0, "equal rates",
     "621f552e3d3412c416a0b15f524c2d286a90946f901a294ade9b6f6633ce5fbb"},
    {44100, 40005, 1, VORL_QUALITY_HIGH, 0, 0, "generic pair, interpolated stage",
     "ea11021ecd1d812ac2c7e47875b398a476b1c6cc324708d196e249d70b21f445"},
    {8000, 44100, 8, VORL_QUALITY_GOOD, 0, 0, "up-sampling, 8 channels",
     "a360992c6a2a3981c61904d9cf91004cc0ba78eb771f4ca4133c0675324e8e48"},
    {12000, 11025, 2, VORL_QUALITY_FAST, 0, 0, "generic fast pair",
     "1f26588e49fe87beb71574cd6a24107f61b61e73c70da3d0d374ffed047ababd"},
    {88200, 96000, 2, VORL_QUALITY_HIGH, 0, 0, "tuned 88200 to 96000",
     "eea271a2d70fe865e1f08ec27988b311ba93cb5c4400bc8eee0c2e0c754c8740"},
    {96000, 44100, 2, VORL_QUALITY_GOOD, 2, 0, "polyphase decimation chain",
     "db91ae9c8321729d92a335c81f434587b20478e083461190cc16604e10e7a70a"},
    {192000, 44100, 1, VORL_QUALITY_HIGH, 4, 0, "decimation chain by 4, double precision",
     "3f9cc43c7f1afa31829591f2eb5d8e737053c81e065a594f68d045d151e6eca9"},
    {48000, 44100, 1, VORL_QUALITY_FAST, 3, 0, "direct polyphase stage with -D",
     "aa0700e1bdc7d6f2cd4e4385eaf9087c0d42390e368b2931f9aefc559da2cf90"},
    {44100, 48000, 2, VORL_QUALITY_GOOD, 0, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT, "TPDF dither, 16 bit",
     "57837bc611e98a692f90db04dd8e86ec8448672849b9433b46569919e7334d84"},
    {48000, 44100, 2, VORL_QUALITY_HIGH, 0, VORL_DITHER_SHAPED | VORL_OUTPUT_24BIT, "shaped dither, 24 bit",
     "1d558b8fa8ba16ac625e614b01aeb547c1c8b1b993cdf2ab0effdbfa31d4ca34"},
    {96000, 44100, 8, VORL_QUALITY_FAST, 0, VORL_DITHER_SHAPED | VORL_OUTPUT_16BIT, "shaped dither, 8 channels",
     "91a93eb6ea8f90b42ea1a4ce10a6ea4b424243a837a39c412e12f71aa51326b1"},
    {32000, 48000, 3, VORL_QUALITY_FAST, 0, VORL_DITHER_TPDF | VORL_OUTPUT_24BIT, "TPDF dither, 24 bit, 3 channels",
     "6f60a3e737f4a44a51aa83e67a8354a8f516653584714e82b33b93697a01c4e1"},
    {44100, 48000, 2, VORL_QUALITY_BEST, 0, 0, "best: corrected prefilter + 21-tap prototype stage",
     "52ab9f984deaa647c0e010c76eaac19bdf67103e01a3fa419a50067fdd9b338f"},
    {48000, 44100, 2, VORL_QUALITY_BEST, 0, 0, "best: 20-tap half-offset stage",
     "9a8ce2f67152481fb253412470dda94b1c6d966e303c4c5cf27658e80f28075a"},
    {96000, 44100, 1, VORL_QUALITY_BEST, 0, 0, "best without up factor, mono",
     "f233662a012d671fce717ec5553c12311d3cea4add10cd87dde15df4d4030b98"},
    {8000, 44100, 3, VORL_QUALITY_BEST, 0, 0, "best up-sampling, 41-tap stage with 882 exact phases",
     "06ed77101b867592ba0646fb1f036b82d0f9a09636d81ad5979f09b72c4ae84a"},
    {48000, 8000, 2, VORL_QUALITY_BEST, 0, 0, "best prefilter decimating by 4, no halving",
     "d517ee9d33756789b9d40ea6e330e6c0891b87944b72259d796c4110694c271e"},
    {44100, 40005, 2, VORL_QUALITY_BEST, 0, 0, "best: 21-tap prototype rows above a ratio of 2",
     "11cd5163dfcb1510d28948a857b3f645befc03e4e21d40a4514d5f21c0b5a2a0"},
    {192000, 48000, 8, VORL_QUALITY_BEST, 0, 0, "best 1-tap stage, 8 channels",
     "d5f3c02d19637b84fe6c3bca8ac29f12d275d1b68b3a2d80b27453eb4e9837f4"},
    {48000, 48000, 2, VORL_QUALITY_BEST, 0, 0, "best at equal rates",
     "621f552e3d3412c416a0b15f524c2d286a90946f901a294ade9b6f6633ce5fbb"},
    {96000, 44100, 2, VORL_QUALITY_BEST, 2, 0, "best decimation chain",
     "2557239a0e03ad84f4d289209df2298625c27562d7dac4fd5c05130505dd9c0a"},
    {44100, 48000, 2, VORL_QUALITY_BEST, 0, VORL_DITHER_SHAPED | VORL_OUTPUT_16BIT, "best, shaped dither, 16 bit",
     "8a6235c95ee65fa48d78140b64a0b90cd6f0528a833f4f7ba877fd815a02fb2d"},
};

// The fixture has no state of its own. It ties a library_row to the test, so that each row runs
// and fails by itself.
class LibraryLock : public ::testing::TestWithParam<library_row> {};

// Creates a stream for the row, runs the whole lock signal through it and compares the digest of
// the result. Status and length are asserted before the digest, so a digest mismatch means that
// sample values changed, not that the conversion failed or came out short.
TEST_P(LibraryLock, OutputIsUnchanged) {
    const library_row &row = GetParam();
    // The last argument is the same for the whole table and is not recorded in the rows.
    vorl_config config = make_config(row.in_rate, row.out_rate, row.channels, row.quality, row.decimate,
                                     row.dither, 2048);
    // The ASSERT leaves the test when creation fails, so the stream is not used after an error.
    vorl_stream *stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK) << row.tree;
    // Rows with equal input rate and channel count get the same input. That is why the good and
    // best rows from 48000 to 48000 can carry one and the same digest: their outputs are
    // identical.
    const std::vector<float> in = lock_signal(row.in_rate, row.channels);
    const stream_run run = run_stream(stream, in, row.channels);
    // The stream is released before the checks on `run`, because a failing ASSERT returns from the
    // function at once and would leak it.
    vorl_stream_destroy(&stream);
    ASSERT_EQ(run.status, VORL_OK) << row.tree;
    // expected_frames takes and returns frames while the vectors hold interleaved samples, hence
    // the division and the multiplication by the channel count.
    ASSERT_EQ(run.out.size(), expected_frames(in.size() / row.channels, row.in_rate, row.out_rate) * row.channels);
    // The digest covers the raw memory of the floats, so a change in the last bit of one sample,
    // or -0 in place of 0, is enough to fail. The length is passed in bytes.
    EXPECT_EQ(sha256_hex(run.out.data(), run.out.size() * sizeof(float)), row.sha256)
        << row.in_rate << " -> " << row.out_rate << ": " << row.tree;
}

// No name generator is given, so googletest numbers the tests by table position. Inserting a row
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Rows, LibraryLock, ::testing::ValuesIn(kLibraryRows));

// A 16-bit stereo WAV of the lock signal, driven a little into clipping so that saturation
// is part of what is pinned.
std::vector<unsigned char> lock_wav(uint32_t rate) {
    const unsigned channels = 2;
    // 0.95 here times the gain of 1.2 below allows peaks of up to 1.14 x full scale, which is what
    // makes the clamp take effect.
    const std::vector<float> x = lock_signal(rate, channels, 0.95f);
    bytes pcm;
    for (float v : x) {
        // The clamp comes before the rounding, so the value fits 16 bits when it is cast. A sample
        // of 0.9 scales to 35389.44 and is stored as 32767; 0.5 scales to 19660.8 and is stored as
        // 19661.
        const long s = std::lround(std::fmax(-32768.0, std::fmin(32767.0, v * 1.2 * 32768.0)));
        put_u16(pcm, static_cast<uint16_t>(static_cast<int16_t>(s)));
    }
    wav_builder w;
    // The RIFF size leaves out the first 8 bytes of the file: 4 for the WAVE id, 8 + 16 for the
    // format chunk, 8 for the data chunk's header, then the samples. 11062 stereo frames take
    // 44248 bytes, giving 44284.
    w.header("RIFF", uint32_t(4 + 8 + 16 + 8 + pcm.size())).chunk("fmt ", fmt_plain(1, channels, rate, 16)).chunk("data", pcm);
    return w.data;
}

// One command line of the program and the digest of the bytes it writes.
struct program_row {
    std::vector<std::string> args; // between the options and the file names
    const char *output;            // output file name, or "-" for standard output
    const char *sha256;
};

// Fingerprints of the whole output (header included) written by the program.
const program_row kProgramRows[] = {
    {{"-r", "48000"}, "out.wav",
     "850f6464e829d6bd3c53ec158111ac92145b735c047de29a7b0bf84b3406d51d"},
    {{"-r", "48000", "-f", "s16le", "-d", "tpdf"}, "out.wav",
     "a29d347444e37d0d57201d5935b995a779d6ae9bb6a9a54b53310c6fd5d3809b"},
    {{"-r", "22050", "-f", "s24le", "-d", "shaped", "--quality", "high"}, "out.wav",
     "530fe1fa6ed8faec25d6e01391edc7957c45721fb2d0e1a0fc5cb712fa02d2c7"},
    {{"-r", "96000", "-f", "s16le"}, "out.wav",
     "dd964fcf8435632e0dd37390ff33face492229bb5610638e4e05862e4360a650"},
    {{"-r", "32000", "-f", "s16le", "--quality", "fast"}, "-",
     "8b6975c2c76c26c08d7641dea0d4911d80d8e85d1b9b539be760a084f52f1b8a"},
    {{"-r", "11025", "-D4"}, "out.raw",
     "0cf83a751506398d1d902f9f864eab9ee3b295266d69c77d98c8f69a4c65b103"},
    {{"-r", "48000", "--quality", "best"}, "out.wav",
     "7cbe8c3c9f43442b5f0b604cbacdf5c5041598e576a43c88ffa49f3dfb960d83"},
    {{"-r", "96000", "-f", "s24le", "--quality", "best", "-D"}, "-",
     "9a0fc03806ee4e8517461af483319d86dc4994d8383b374b6c51d96b101d19c8"},
};

// Runs the rows in order over one shared input file. A non-zero exit status ends the test and
// skips the remaining rows; a digest mismatch is reported and the loop goes on.
TEST(ProgramLock, OutputIsUnchanged) {
    scratch_dir dir;
    write_file(dir.file("in.wav"), lock_wav(44100));
    for (const program_row &row : kProgramRows) {
        program_run run;
        run.args = row.args;
        run.args.push_back(dir.file("in.wav"));
        // row.output is a plain pointer, so it is wrapped in a string to compare text and not
        // addresses.
        const bool to_stdout = std::string(row.output) == "-";
        const std::string out = to_stdout ? "-" : dir.file(row.output);
        run.args.push_back(out);
        program_result r = run_vorl_program(run);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // Both branches yield the same type, so output captured from the pipe and output read from
        // a file are hashed alike.
        const std::vector<unsigned char> bytes_out = to_stdout ? std::vector<unsigned char>(r.out.begin(), r.out.end())
                                                               : read_file(out);
        std::string joined;
        for (const std::string &a : row.args) joined += a + " ";
        EXPECT_EQ(sha256_hex(bytes_out.data(), bytes_out.size()), row.sha256) << joined << row.output;
        // Several rows write to out.wav. Removing it keeps a later row from hashing what an
        // earlier one left behind.
        if (!to_stdout) std::remove(out.c_str());
    }
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes of text plus the padding's marker byte and 8-byte length make 65, one more than a
    // 64-byte block holds, so the padding spills into a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256_hex(two_blocks.data(), two_blocks.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

} // namespace
