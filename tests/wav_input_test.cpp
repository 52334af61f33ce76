// WAV/RF64 header parsing, the status of every refusal, and reading the data that follows.
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio_input.h"
#include "support/scratch.h"
#include "support/wav_builder.h"
#include "wav_file.h"

namespace {

// Checks how WAV and RF64 input is opened and read, using files assembled byte by byte. Two tables
// drive the header tests: accepted rows list the fields open_input must report, refused rows the
// status and whether a message appears. A fixture is written to a scratch file, opened through
// open_fixture, which also collects what went to stderr, and closed when its opened object goes
// out of scope. Later tests read past the header to check where the data ends, and the last ones
// replace the file with a pipe to cover input that cannot seek.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// Four 16-bit stereo frames: samples 1, 2, ... 8.
bytes pcm16_frames() {
    bytes b;
    // Consecutive values reveal a wrong start: a reader one sample late would return 2 first. The
    // 16 bytes make 4 frames of 4 bytes, the numbers most accepted rows expect.
    for (uint16_t i = 1; i <= 8; ++i) put_u16(b, i);
    return b;
}

bytes plain_fmt() { return fmt_plain(1, 2, 44100, 16); }

// Owns the input and closes it on destruction, also after a refusal, when input is null. Pass it
// by reference, since a copy would close the same input a second time.
struct opened {
    audio_input *input = nullptr;
    input_status status = static_cast<input_status>(-1);
    std::string messages;
    ~opened() { close_input(input); }
};

void open_fixture(opened &o, const std::string &path, bool raw = false) {
    // The capture must exist before open_input runs and be taken right after it, so messages holds
    // what opening printed and nothing from later reads.
    stderr_capture capture;
    o.input = open_input(path.c_str(), raw, &o.status);
    o.messages = capture.take();
}

class WavInput : public ::testing::Test {
  protected:
    // Must be declared before path, whose initializer calls dir.file; members are initialized in
    // declaration order.
    scratch_dir dir;
    std::string path = dir.file("in.wav");

    void open_bytes(opened &o, const bytes &contents) {
        // Each call writes to the same path, so the cases of a loop take turns with one file, and
        // the expected messages can be built from path.
        write_file(path, contents);
        open_fixture(o, path);
    }
};

// ---- accepted headers ----------------------------------------------------------------------

struct accepted_case {
    const char *name;
    bytes file;
    uint16_t channels;
    uint8_t bytes_per_sample;
    bool is_float;
    bool length_known;
    // Compared only when length_known is true. A 0 here also turns off the read-back of samples.
    uint64_t remaining_bytes;
    // The data length divided by the frame size, for example 12 / (2 channels * 3 bytes) = 2. Rows
    // of unknown length expect 0.
    int64_t total_frames;
};

std::vector<accepted_case> accepted_cases() {
    const bytes audio = pcm16_frames();
    std::vector<accepted_case> cases;
    cases.push_back({"plain", wav_builder().header().chunk("fmt ", plain_fmt()).chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    cases.push_back({"LIST before fmt",
                     wav_builder().header().chunk("LIST", bytes(26, 'x')).chunk("fmt ", plain_fmt())
                         .chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    cases.push_back({"fact between fmt and data",
                     wav_builder().header().chunk("fmt ", plain_fmt()).chunk("fact", bytes{4, 0, 0, 0})
                         .chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    // Three payload bytes are followed by one pad byte. A parser that forgot the pad would look
    // for the data header one byte early.
    cases.push_back({"odd chunk with its pad byte",
                     wav_builder().header().chunk("fmt ", plain_fmt()).chunk("junk", bytes{'a', 'b', 'c'})
                         .chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    // The early data chunk holds other bytes than the real one, so stopping there would show in
    // both the length and the samples.
    cases.push_back({"data before fmt is skipped",
                     wav_builder().header().chunk("data", bytes{9, 9}).chunk("fmt ", plain_fmt())
                         .chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    // The second fmt differs in tag, channels, rate and bits, so adopting any of it would fail a
    // check.
    cases.push_back({"second fmt before data is skipped",
                     wav_builder().header().chunk("fmt ", plain_fmt()).chunk("fmt ", fmt_plain(3, 1, 8000, 32))
                         .chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    cases.push_back({"fmt of 18 bytes",
                     wav_builder().header().chunk("fmt ", fmt_with_empty_extension(1, 2, 44100, 16))
                         .chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    bytes long_fmt = fmt_extensible(2, 44100, 16, 1);
    long_fmt.insert(long_fmt.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}); // 45 bytes: rest and pad skipped
    cases.push_back({"fmt longer than 40 bytes",
                     wav_builder().header().chunk("fmt ", long_fmt).chunk("data", audio).data, 2, 2, false,
                     true, 16, 4});
    // Sub-format 1 makes the extensible tag plain integer PCM; the sub-format, not the outer tag,
    // decides is_float. The next row does the same with 3 for float.
    cases.push_back({"extensible PCM 24-bit",
                     wav_builder().header().chunk("fmt ", fmt_extensible(2, 44100, 24, 1))
                         .chunk("data", bytes(12, 0)).data,
                     2, 3, false, true, 12, 2});
    cases.push_back({"extensible float",
                     wav_builder().header().chunk("fmt ", fmt_extensible(1, 44100, 32, 3))
                         .chunk("data", bytes(8, 0)).data,
                     1, 4, true, true, 8, 2});
    // 64 is the highest channel count accepted; the refused table has 65. The parentheses in
    // bytes(128, 128) matter: they make 128 bytes of value 128, while braces would make two bytes.
    cases.push_back({"64 channels, 8-bit",
                     wav_builder().header().chunk("fmt ", fmt_plain(1, 64, 8000, 8)).chunk("data", bytes(128, 128))
                         .data,
                     64, 1, false, true, 128, 2});
    // The size 0xFFFFFFFF means the length is not known, so the row expects length_known false and
    // no frame count.
    cases.push_back({"RIFF data size 0xFFFFFFFF: to the end of the file",
                     wav_builder().header().chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio)
                         .data,
                     2, 2, false, false, 0, 0});
    // In a RIFF file 0 is a real length: the audio bytes after the header are not part of the
    // data.
    cases.push_back({"RIFF data size 0 stays empty",
                     wav_builder().header().chunk("fmt ", plain_fmt()).chunk_header("data", 0).append(audio).data,
                     2, 2, false, true, 0, 0});
    // The ds64 chunk promises 2^33 bytes while the file holds 16, so the header must be believed
    // without comparing it to the file size. 2^33 / 4 gives the 2^31 frames.
    cases.push_back({"RF64 data size from ds64 (2^33)",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", ds64_payload(0, uint64_t{1} << 33, 0))
                         .chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio).data,
                     2, 2, false, true, uint64_t{1} << 33, int64_t{1} << 31});
    // Two entries share one identifier and are used in table order: the first JUNK takes 5 bytes
    // and a pad, hence fill(6), the second takes 2. Using them the other way round would lose the
    // chunk boundary.
    cases.push_back({"RF64 chunk size from the ds64 table",
                     wav_builder().header("RF64", kUnknown)
                         .chunk("ds64", ds64_payload(0, 16, 4, {{"JUNK", 5}, {"JUNK", 2}}))
                         .chunk_header("JUNK", kUnknown).fill(6).chunk_header("JUNK", kUnknown).fill(2)
                         .chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio).data,
                     2, 2, false, true, 16, 4});
    // The 32-bit size wins unless it is 0xFFFFFFFF, so the 999 in ds64 must be ignored in favour
    // of 16.
    cases.push_back({"RF64 with a literal data size",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", ds64_payload(0, 999, 0))
                         .chunk("fmt ", plain_fmt()).chunk("data", audio).data,
                     2, 2, false, true, 16, 4});
    // Here 0 in ds64 means that the length was not filled in, unlike a size of 0 in the data chunk
    // header itself.
    cases.push_back({"RF64 streamed to a pipe: data 0xFFFFFFFF, ds64 data size 0",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", ds64_payload(0, 0, 0))
                         .chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio).data,
                     2, 2, false, false, 0, 0});
    return cases;
}

TEST_F(WavInput, AcceptedHeadersDescribeTheAudioAndStopAtItsFirstByte) {
    for (const accepted_case &c : accepted_cases()) {
        SCOPED_TRACE(c.name);
        opened o;
        open_bytes(o, c.file);
        // Stops the whole test at the first row that fails to open, because the checks below
        // dereference the input.
        ASSERT_NE(o.input, nullptr) << "status " << o.status;
        EXPECT_EQ(o.messages, "");
        EXPECT_EQ(o.input->channels, c.channels);
        EXPECT_EQ(o.input->bytes_per_sample, c.bytes_per_sample);
        EXPECT_EQ(o.input->is_float, c.is_float);
        // The table has no rate column; the 64-channel row is the only one at 8000 Hz, so a new
        // row with another rate needs a change here.
        EXPECT_EQ(o.input->sample_rate, c.channels == 64 ? 8000u : 44100u);
        EXPECT_EQ(o.input->length_known, c.length_known);
        if (c.length_known) {
            EXPECT_EQ(o.input->remaining_bytes, c.remaining_bytes);
        }
        EXPECT_EQ(o.input->total_frames, c.total_frames);
        // Limited to the 16-bit rows, the ones that carry pcm16_frames. Rows of unknown length are
        // read back in a later test.
        if (c.bytes_per_sample == 2 && c.remaining_bytes != 0) {
            // Positioned at the first audio byte: the samples read back are 1, 2, 3, ...
            float block[8];
            ASSERT_EQ(read_samples(o.input, block, 8), 8u);
            for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], static_cast<float>(i + 1) / 32768.0f);
        }
    }
}

// ---- refusals ------------------------------------------------------------------------------

struct refused_case {
    const char *name;
    bytes file;
    input_status status;
    // When true, the test expects the path and "file format not supported" on stderr; when false,
    // it expects no output at all.
    bool prints_not_supported;
};

std::vector<refused_case> refused_cases() {
    const bytes audio = pcm16_frames();
    // Puts a fmt payload into an otherwise ordinary file, so the fmt chunk is the only possible
    // reason for the refusal.
    auto with_fmt = [&](const bytes &fmt) {
        return wav_builder().header().chunk("fmt ", fmt).chunk("data", audio).data;
    };
    std::vector<refused_case> cases;
    // Eleven bytes, one short of the 12-byte RIFF header.
    cases.push_back({"shorter than 12 bytes", bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, INPUT_NOT_WAV, false});
    cases.push_back({"empty", bytes{}, INPUT_NOT_WAV, false});
    cases.push_back({"RIFX", wav_builder().header("RIFX").chunk("fmt ", plain_fmt()).data, INPUT_NOT_WAV, false});
    // Once the first four bytes are RIFF or RF64, a broken remainder counts as INPUT_MALFORMED;
    // INPUT_NOT_WAV is for files that do not get that far.
    cases.push_back({"RIFF but not WAVE", wav_builder().header("RIFF", 0, "AVI ").chunk("fmt ", plain_fmt()).data,
                     INPUT_MALFORMED, false});
    cases.push_back({"RF64 with a RIFF size other than 0xFFFFFFFF",
                     wav_builder().header("RF64", 100).chunk("ds64", ds64_payload(0, 16, 0)).chunk("fmt ", plain_fmt())
                         .chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    cases.push_back({"RF64 whose first chunk is not ds64",
                     wav_builder().header("RF64", kUnknown).chunk("fmt ", plain_fmt())
                         .chunk("ds64", ds64_payload(0, 16, 0)).chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    bytes short_ds64 = ds64_payload(0, 16, 0);
    // One byte less than the 28 that the fixed ds64 fields need; chunk adds a pad byte, so the
    // following chunks stay aligned.
    short_ds64.resize(27);
    cases.push_back({"ds64 of 27 bytes",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", short_ds64).chunk("fmt ", plain_fmt())
                         .chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    // 2^63 is the first value that does not fit in a signed 64-bit integer.
    cases.push_back({"ds64 data size of 2^63",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", ds64_payload(0, uint64_t{1} << 63, 0))
                         .chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    bytes overlong_table = ds64_payload(0, 16, 0, {{"JUNK", 2}});
    // Byte 24 is the low byte of the entry count. One entry makes the chunk 28 + 12 = 40 bytes,
    // while two would need 52.
    overlong_table[24] = 2; // claims two entries in a chunk with room for one
    cases.push_back({"ds64 table longer than its chunk",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", overlong_table).chunk("fmt ", plain_fmt())
                         .chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    cases.push_back({"RF64 JUNK of size 0xFFFFFFFF without a table entry",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", ds64_payload(0, 16, 0))
                         .chunk_header("JUNK", kUnknown).fill(8).chunk("fmt ", plain_fmt())
                         .chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    // An entry serves one chunk only, so the second JUNK has no size left although its identifier
    // is in the table.
    cases.push_back({"RF64 table entry used up by an earlier chunk",
                     wav_builder().header("RF64", kUnknown).chunk("ds64", ds64_payload(0, 16, 0, {{"JUNK", 2}}))
                         .chunk_header("JUNK", kUnknown).fill(2).chunk_header("JUNK", kUnknown).fill(2)
                         .chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    cases.push_back({"RF64 table entry of 2^63 bytes",
                     wav_builder().header("RF64", kUnknown)
                         .chunk("ds64", ds64_payload(0, 16, 0, {{"JUNK", uint64_t{1} << 63}}))
                         .chunk_header("JUNK", kUnknown).chunk("fmt ", plain_fmt())
                         .chunk_header("data", kUnknown).append(audio).data,
                     INPUT_MALFORMED, false});
    bytes fmt14 = plain_fmt();
    // Cuts off the last field, the bits per sample.
    fmt14.resize(14);
    cases.push_back({"fmt of 14 bytes", with_fmt(fmt14), INPUT_MALFORMED, false});
    cases.push_back({"fmt cut short by the end of the file",
                     wav_builder().header().chunk_header("fmt ", 16).fill(10).data, INPUT_MALFORMED, false});
    cases.push_back({"no data chunk", wav_builder().header().chunk("fmt ", plain_fmt()).chunk("LIST", bytes(4)).data,
                     INPUT_MALFORMED, false});
    // Five of the eight header bytes are present: the identifier and the first byte of the size.
    cases.push_back({"chunk header cut short",
                     wav_builder().header().chunk("fmt ", plain_fmt()).append(bytes{'d', 'a', 't', 'a', 16}).data,
                     INPUT_MALFORMED, false});
    // A complete data chunk lies inside the 1000 bytes that LIST claims. It must not be found, as
    // the claimed size goes well past the end of the file.
    cases.push_back({"chunk running past the end of the file",
                     wav_builder().header().chunk("fmt ", plain_fmt()).chunk_header("LIST", 1000).fill(10)
                         .chunk("data", audio).data,
                     INPUT_MALFORMED, false});
    cases.push_back({"extensible with extension size 0",
                     with_fmt(fmt_with_empty_extension(0xFFFE, 2, 44100, 16)), INPUT_MALFORMED, false});
    // The payload still has its full 40 bytes; the size field alone, 21 instead of 22, must cause
    // the refusal.
    cases.push_back({"extensible with extension size 21", with_fmt(fmt_extensible(2, 44100, 16, 1, 21)),
                     INPUT_MALFORMED, false});
    // This row and the next two have a format code that is not handled, which is what prints a
    // message. The rows after them use known codes with a sample size or channel count out of
    // range and stay silent.
    cases.push_back({"tag 6 (A-law)", with_fmt(fmt_plain(6, 1, 8000, 8)), INPUT_UNSUPPORTED, true});
    cases.push_back({"tag 7 (mu-law)", with_fmt(fmt_plain(7, 1, 8000, 8)), INPUT_UNSUPPORTED, true});
    cases.push_back({"extensible with an unknown sub-format", with_fmt(fmt_extensible(2, 44100, 16, 2)),
                     INPUT_UNSUPPORTED, true});
    cases.push_back({"64-bit float", with_fmt(fmt_plain(3, 2, 44100, 64)), INPUT_UNSUPPORTED, false});
    cases.push_back({"16-bit float", with_fmt(fmt_plain(3, 2, 44100, 16)), INPUT_UNSUPPORTED, false});
    cases.push_back({"12-bit integer", with_fmt(fmt_plain(1, 2, 44100, 12)), INPUT_UNSUPPORTED, false});
    cases.push_back({"65 channels", with_fmt(fmt_plain(1, 65, 44100, 16)), INPUT_UNSUPPORTED, false});
    cases.push_back({"0 channels", with_fmt(fmt_plain(1, 0, 44100, 16)), INPUT_UNSUPPORTED, false});
    return cases;
}

TEST_F(WavInput, RefusedHeadersGiveTheirStatusAndOnlyUnknownFormatsPrint) {
    for (const refused_case &c : refused_cases()) {
        SCOPED_TRACE(c.name);
        opened o;
        open_bytes(o, c.file);
        EXPECT_EQ(o.input, nullptr);
        EXPECT_EQ(o.status, c.status);
        // Compares the entire output, so an extra line fails just as a missing one does.
        EXPECT_EQ(o.messages, c.prints_not_supported ? path + ": file format not supported\n" : "");
    }
}

TEST_F(WavInput, ChunkSearchGivesUpAfter10000SkippedChunks) {
    for (const char *searched : {"fmt ", "data"}) {
        // The two counts sit on either side of the limit: 9999 skipped chunks still open, 10000 do
        // not. The limit is tested separately for the search for fmt and the search for data.
        for (int skipped : {9999, 10000}) {
            SCOPED_TRACE(std::string(searched) + " after " + std::to_string(skipped) + " chunks");
            wav_builder w;
            w.header();
            // For the data search, fmt comes first and the skipped chunks follow it; for the fmt
            // search they come before fmt. Either way they all fall within the search under test.
            if (std::strcmp(searched, "data") == 0) w.chunk("fmt ", plain_fmt());
            // Empty chunks take 8 bytes each, so the count alone can trigger the refusal, not
            // their size.
            for (int i = 0; i < skipped; ++i) w.chunk_header("LIST", 0);
            if (std::strcmp(searched, "fmt ") == 0) w.chunk("fmt ", plain_fmt());
            w.chunk("data", pcm16_frames());
            opened o;
            open_bytes(o, w.data);
            if (skipped < 10000) {
                EXPECT_NE(o.input, nullptr);
            } else {
                EXPECT_EQ(o.input, nullptr);
                EXPECT_EQ(o.status, INPUT_MALFORMED);
            }
        }
    }
}

TEST_F(WavInput, InputsThatCannotBeOpenedPrintTheSystemError) {
    opened missing;
    open_fixture(missing, dir.file("missing.wav"));
    EXPECT_EQ(missing.input, nullptr);
    EXPECT_EQ(missing.status, INPUT_OPEN_FAILED);
    EXPECT_EQ(missing.messages, dir.file("missing.wav") + ": No such file or directory\n");

    // Opening a directory for reading succeeds on POSIX; it must still be refused.
    for (bool raw : {false, true}) {
        // Both modes are tried because raw mode does no header parsing that could reject a
        // directory.
        opened directory;
        open_fixture(directory, dir.path, raw);
        EXPECT_EQ(directory.input, nullptr);
        EXPECT_EQ(directory.status, INPUT_OPEN_FAILED);
        EXPECT_EQ(directory.messages, dir.path + ": Is a directory\n");
    }
}

TEST_F(WavInput, RawModeReadsAnyFileToItsEnd) {
    write_file(path, bytes{'R', 'I', 'F', 'F', 1, 2, 3});
    opened o;
    open_fixture(o, path, true);
    ASSERT_NE(o.input, nullptr);
    // The file starts with RIFF, yet raw mode must not interpret it, so there is no length to
    // know.
    EXPECT_EQ(o.input->length_known, 0);
    // A raw file does not state its sample size, so the caller sets it before reading; at one byte
    // each, 7 bytes give 7 samples.
    o.input->bytes_per_sample = 1;
    float block[16];
    EXPECT_EQ(read_samples(o.input, block, 16), 7u); // from the very first byte
}

// ---- the data after the header -------------------------------------------------------------

TEST_F(WavInput, ReadsStopAtTheDataLengthAndChunksAfterItAreNeverRead) {
    opened o;
    // Asking for 64 samples leaves room for the LIST bytes, so a reader that ran on past the data
    // would return more than 8.
    open_bytes(o, wav_builder().header().chunk("fmt ", plain_fmt()).chunk("data", pcm16_frames())
                      .chunk("LIST", bytes(40, 0x55)).data);
    ASSERT_NE(o.input, nullptr);
    float block[64];
    EXPECT_EQ(read_samples(o.input, block, 64), 8u);
    EXPECT_EQ(o.input->remaining_bytes, 0u);
    EXPECT_EQ(read_samples(o.input, block, 64), 0u);
}

TEST_F(WavInput, UnknownLengthsReadToTheEndButADataSizeOfZeroStaysEmpty) {
    const bytes audio = pcm16_frames();
    const bytes streamed_rf64 = wav_builder().header("RF64", kUnknown).chunk("ds64", ds64_payload(0, 0, 0))
                                    .chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio).data;
    const bytes riff_unknown =
        wav_builder().header().chunk("fmt ", plain_fmt()).chunk_header("data", kUnknown).append(audio).data;
    const bytes riff_empty =
        wav_builder().header().chunk("fmt ", plain_fmt()).chunk_header("data", 0).append(audio).data;
    // The expected numbers count samples, not frames: 4 stereo frames are 8 samples.
    for (const auto &[file, expected] : {std::pair{streamed_rf64, 8u}, {riff_unknown, 8u}, {riff_empty, 0u}}) {
        opened o;
        open_bytes(o, file);
        ASSERT_NE(o.input, nullptr);
        float block[64];
        EXPECT_EQ(read_samples(o.input, block, 64), expected);
    }
}

TEST_F(WavInput, TruncatedDataLeavesBytesOutstandingAtEndOfFile) {
    opened o;
    // The header claims 100 bytes but 16 follow. The frame count comes from the claim, 100 / 4 =
    // 25, and 100 - 16 = 84 bytes remain after reading.
    open_bytes(o, wav_builder().header().chunk("fmt ", plain_fmt()).chunk_header("data", 100).append(pcm16_frames())
                      .data);
    ASSERT_NE(o.input, nullptr);
    EXPECT_EQ(o.input->total_frames, 25);
    float block[64];
    EXPECT_EQ(read_samples(o.input, block, 64), 8u);
    EXPECT_EQ(o.input->remaining_bytes, 84u);
    // End of file together with bytes still outstanding is how a caller can tell a truncated file
    // from a complete one.
    EXPECT_TRUE(std::feof(o.input->file));
}

// ---- unseekable input ----------------------------------------------------------------------

// A pipe whose whole contents are already written; the read end is named /dev/fd/N.
struct filled_pipe {
    int fds[2] = {-1, -1};
    // Everything is written before anyone reads, so the contents must fit in the pipe's buffer or
    // write would block forever. The largest use here is 40000 bytes; Linux pipes hold 64 KiB by
    // default.
    explicit filled_pipe(const bytes &contents) {
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        if (write(fds[1], contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
            throw std::runtime_error("pipe write failed");
        // Without this close the reader would wait for more data instead of seeing the end of the
        // file.
        close(fds[1]);
    }
    ~filled_pipe() { close(fds[0]); }
    // The name refers to a descriptor of this process, so it works only while the object is alive.
    std::string name() const { return "/dev/fd/" + std::to_string(fds[0]); }
};

TEST(WavInputPipe, SkipsChunksByReadingWhenTheInputCannotSeek) {
    bytes odd(16385, 0x33); // more than one 16 KiB piece, plus a pad byte
    filled_pipe p(wav_builder().header().chunk("LIST", odd).chunk("fmt ", plain_fmt()).chunk("data", pcm16_frames())
                      .data);
    // Declared after the pipe, so it is destroyed first and the input is closed before the pipe's
    // own descriptor.
    opened o;
    open_fixture(o, p.name());
    ASSERT_NE(o.input, nullptr) << "status " << o.status;
    float block[8];
    ASSERT_EQ(read_samples(o.input, block, 8), 8u);
    // The first and last samples together show that the skip ended exactly at the fmt header and
    // the data is whole.
    EXPECT_EQ(block[0], 1.0f / 32768.0f);
    EXPECT_EQ(block[7], 8.0f / 32768.0f);
}

TEST(WavInputPipe, SkipBytesReadsThroughAPipeAndFailsWhenItEndsEarly) {
    bytes contents(40000);
    // The pattern repeats every 251 bytes, which does not divide a power of two, so a skip wrong
    // by a buffer size such as 16384 lands on a different value.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<unsigned char>(i % 251);
    filled_pipe p(contents);
    // fclose closes the duplicate, leaving the original descriptor for the destructor of
    // filled_pipe.
    FILE *f = fdopen(dup(p.fds[0]), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(skip_bytes(f, 0));
    EXPECT_TRUE(skip_bytes(f, 20000));
    // Byte 20000 has the value 171. Reading it proves that the skip of 0 moved nothing and the
    // second skip moved exactly 20000.
    EXPECT_EQ(std::fgetc(f), 20000 % 251);
    EXPECT_FALSE(skip_bytes(f, 20000)); // only 19999 bytes left
    std::fclose(f);
}

TEST(WavInputSeek, SkipBytesSeeksPastTheEndOfARegularFile) {
    scratch_dir dir;
    write_file(dir.file("f"), bytes(10, 1));
    FILE *f = std::fopen(dir.file("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Skips are relative to the current position: 4, then 4 + 1000 = 1004 in a file of 10 bytes.
    // On a regular file, success therefore does not mean that the skipped bytes exist, unlike on a
    // pipe.
    EXPECT_TRUE(skip_bytes(f, 4));
    EXPECT_EQ(ftello(f), 4);
    EXPECT_TRUE(skip_bytes(f, 1000)); // the next read fails instead
    EXPECT_EQ(ftello(f), 1004);
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
}

} // namespace
