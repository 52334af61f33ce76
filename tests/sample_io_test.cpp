// Decoding to float, encoding from float and the 80-byte WAV header, at the extremes.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_input.h"
#include "audio_output.h"
#include "sample_codec.h"
#include "support/scratch.h"
#include "support/wav_builder.h"
#include "wav_file.h"

namespace {

// An audio_input reading the given bytes from memory.
struct memory_input {
    // The open stream reads from this buffer, so it has to outlive the stream and must not be
    // resized while the stream is open.
    bytes contents;
    audio_input input{};
    // The stream is opened on the member's storage, after the bytes have been moved in. With one
    // channel a frame is a single sample. The other fields stay zero, so length_known is off and
    // the end of the stream ends the data, unless a test sets a length itself.
    memory_input(bytes b, uint8_t bytes_per_sample, bool is_float) : contents(std::move(b)) {
        input.file = fmemopen(contents.data(), contents.size(), "rb");
        input.bytes_per_sample = bytes_per_sample;
        input.is_float = is_float;
        input.channels = 1;
    }
    // The destructor body runs before the members are destroyed, so the stream is closed while its
    // buffer still exists.
    ~memory_input() {
        if (input.file) std::fclose(input.file);
    }
};

// Reinterprets the pattern without a numeric conversion: 0x3FC00000 becomes 1.5, and 0x7FC00000 a
// quiet NaN.
float bits_to_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Inverse of bits_to_float. Comparing bits separates -0 from 0 and lets a NaN be checked, neither
// of which == can do.
uint32_t float_bits(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    return bits;
}

// ---- decoding ------------------------------------------------------------------------------

TEST(ReadSamples, DecodesEveryEncodingExactlyAtItsExtremes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct decode_case {
        const char *name;
        uint8_t bytes_per_sample;
        bool is_float;
        bytes stored;
        std::vector<float> expected;
    };
    // Stored bytes are little-endian. In the s16 row 0x00 0x80 is 0x8000, or -32768, which divided
    // by 32768 gives -1; 0xFF 0x7F is 32767 and gives 0.999969482421875. In the s32 row 0x7FFFFFFF
    // needs 31 significant bits, more than a float holds, so it rounds up to 2^31 and decodes to
    // exactly 1.
    const decode_case cases[] = {
        {"u8", 1, false, {0, 128, 255, 127}, {-1.0f, 0.0f, 0.9921875f, -0.0078125f}},
        {"s16", 2, false, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00},
         {-1.0f, 0.999969482421875f, 0.0f, -1.0f / 32768, 1.0f / 32768}},
        {"s24", 3, false, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00},
         {-1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608, 1.0f / 8388608}},
        {"s32", 4, false, {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {1.0f, -1.0f, 1.0f / 2147483648.0f, 0.0f}},
        {"f32", 4, true, {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x80, 0xFF},
         {1.5f, nan, -std::numeric_limits<float>::infinity()}},
        // 1.5, 1/3 (rounded to the nearest float), -2^-149 / 2 (rounds to -0), NaN
        {"f64", 8, true,
         {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xD5, 0x3F,
          0, 0, 0, 0, 0, 0, 0x90, 0xB6, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F},
         {1.5f, 1.0f / 3.0f, -0.0f, nan}},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        memory_input m(c.stored, c.bytes_per_sample, c.is_float);
        // The block is larger than any row's data, so the returned count has to come from the end
        // of the stream. The filler -7 lies outside every expected result, so a slot that was
        // never written shows up as a mismatch.
        std::vector<float> block(64, -7.0f);
        ASSERT_EQ(read_samples(&m.input, block.data(), block.size()), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // A NaN never equals itself, so its bit pattern is compared instead. The f64 NaN must
            // narrow to the same quiet pattern, 0x7FC00000.
            if (std::isnan(c.expected[i])) {
                uint32_t bits;
                std::memcpy(&bits, &block[i], 4);
                EXPECT_EQ(bits, 0x7FC00000u) << "NaN passed bit for bit";
            } else {
                EXPECT_EQ(block[i], c.expected[i]) << "sample " << i;
            }
        }
    }
}

// Every sample of a full block decoded in place must equal a plain decode of its bytes:
// catches any conversion order that overwrites bytes not yet decoded.
TEST(ReadSamples, FullBlockDecodedInPlaceMatchesAPlainDecode) {
    // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (uint8_t width = 1; width <= 4; ++width) {
        for (bool is_float : {false, true}) {
            // Float data is tried at four bytes only, which leaves five encodings here: unsigned
            // 8-bit, signed 16, 24 and 32-bit, and 32-bit float.
            if (is_float && width != 4) continue;
            SCOPED_TRACE(std::to_string(width) + (is_float ? " float" : " int"));
            const size_t capacity = 2048 * 3;
            bytes stored(capacity * width);
            for (auto &b : stored) b = static_cast<unsigned char>(rng());
            std::vector<float> expected(capacity);
            // The reference decode works from its own copy of the bytes, one sample at a time and
            // into a separate vector, so no write can disturb a byte still to be read.
            for (size_t i = 0; i < capacity; ++i) {
                const unsigned char *p = &stored[i * width];
                uint32_t u = 0;
                for (int k = 0; k < width; ++k) u |= static_cast<uint32_t>(p[k]) << (8 * k);
                if (is_float) {
                    expected[i] = bits_to_float(u);
                } else if (width == 1) {
                    // Eight-bit samples are unsigned with silence at 128: 0 gives -1 and 255 gives
                    // 127/128.
                    expected[i] = static_cast<float>((static_cast<double>(u) - 128.0) / 128.0);
                } else {
                    int64_t s = u;
                    // Two's complement by hand: at width 2 the bytes 0xFF 0xFF give 65535, which
                    // is at least 32768, so 65536 is subtracted and -1 remains. The 64-bit type
                    // has room for 2^32 at width 4.
                    if (s >= (int64_t{1} << (8 * width - 1))) s -= int64_t{1} << (8 * width);
                    // The integer is rounded to float first, because a 32-bit value can have more
                    // significant bits than a float holds. Dividing by a power of two is then
                    // exact, so there is one rounding in all.
                    expected[i] = static_cast<float>(static_cast<double>(static_cast<float>(s)) /
                                                     std::ldexp(1.0, 8 * width - 1));
                }
            }
            memory_input m(stored, width, is_float);
            std::vector<float> block(capacity);
            ASSERT_EQ(read_samples(&m.input, block.data(), capacity), capacity);
            for (size_t i = 0; i < capacity; ++i) {
                // Random float patterns have an all-ones exponent about once in 256, so NaNs do
                // occur in the float run. They need only stay NaN here; their payload is not
                // compared.
                if (std::isnan(expected[i])) {
                    EXPECT_TRUE(std::isnan(block[i]));
                    continue;
                }
                // Stops at the first wrong sample, since one ordering mistake could otherwise
                // report thousands.
                ASSERT_EQ(block[i], expected[i]) << "sample " << i;
            }
        }
    }
}

TEST(ReadSamples, KnownLengthLimitsTheReadAndPartialSamplesAreDropped) {
    memory_input m(bytes(64, 0), 2, false);
    m.input.length_known = 1;
    // The stream holds 64 bytes but only 10 count as audio: five 2-byte samples. The first call
    // must bring this field down to 0, and the second must then return 0 without moving the
    // stream.
    m.input.remaining_bytes = 10;
    std::vector<float> block(4096);
    EXPECT_EQ(read_samples(&m.input, block.data(), block.size()), 5u);
    EXPECT_EQ(m.input.remaining_bytes, 0u);
    EXPECT_EQ(std::ftell(m.input.file), 10); // nothing read beyond the data
    EXPECT_EQ(read_samples(&m.input, block.data(), block.size()), 0u);
    EXPECT_EQ(std::ftell(m.input.file), 10);

    memory_input odd(bytes(9, 0), 2, false); // 9 raw bytes: 4 samples, the stray byte ignored
    EXPECT_EQ(read_samples(&odd.input, block.data(), block.size()), 4u);

    // No encoding is five bytes wide, so the result is 0 samples although eight bytes are waiting.
    memory_input bad(bytes(8, 0), 5, false);
    EXPECT_EQ(read_samples(&bad.input, block.data(), block.size()), 0u);
}

// ---- encoding ------------------------------------------------------------------------------

bytes encode(sample_format format, const std::vector<float> &samples) {
    const unsigned width = sample_format_bytes(format);
    // The extra byte keeps the buffer non-empty even for an empty sample list.
    bytes buffer(samples.size() * width + 1, 0xAA);
    FILE *out = std::tmpfile();
    // Starting from 5 rather than 0 shows that write_samples adds to the counter instead of
    // setting it.
    uint64_t counter = 5;
    EXPECT_EQ(write_samples(out, samples.data(), buffer.data(), samples.size(), 1, format, width, &counter), 0);
    EXPECT_EQ(counter, 5 + samples.size() * width);
    // A stream open for both writing and reading has to be repositioned between the two; this also
    // flushes the written bytes.
    std::rewind(out);
    bytes written(samples.size() * width);
    EXPECT_EQ(std::fread(written.data(), 1, written.size(), out), written.size());
    // End of file right here proves that nothing was written beyond the expected bytes.
    EXPECT_EQ(std::fgetc(out), EOF);
    std::fclose(out);
    return written;
}

TEST(WriteSamples, RoundsHalfAwayFromZeroAndClampsIntegerOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float step16 = 1.0f / 32768;
    struct encode_case {
        float x;
        int32_t s16;
        int32_t s24;
        int32_t s32;
        int32_t u8; // as stored: the signed value plus 128
    };
    // Each column is x times that format's full scale, rounded and then clamped. Half a 16-bit
    // step is 0.5 at 16 bits and rounds to 1; at 24 bits it is 0.5 x 256 = 128, at 32 bits 0.5 x
    // 65536 = 32768, and at 8 bits it is too small to leave 128. With 0.49 the products are 125.44
    // and 32112.64, hence 125 and 32113. NaN is expected to give the lowest code.
    const encode_case cases[] = {
        {1.0f, 32767, 8388607, INT32_MAX, 255},
        {-1.0f, -32768, -8388608, INT32_MIN, 0},
        {0.0f, 0, 0, 0, 128},
        {0.5f * step16, 1, 128, 32768, 128},
        {-0.5f * step16, -1, -128, -32768, 128},
        {0.49f * step16, 0, 125, 32113, 128},
        {1.5f * step16, 2, 384, 98304, 128},
        {-1.5f * step16, -2, -384, -98304, 128},
        {1.0f / 256, 128, 32768, 8388608, 129}, // half an 8-bit step rounds away from zero
        {-1.0f / 256, -128, -32768, -8388608, 127},
        {1.5f, 32767, 8388607, INT32_MAX, 255},
        {-3.0f, -32768, -8388608, INT32_MIN, 0},
        {1e30f, 32767, 8388607, INT32_MAX, 255},
        {-1e30f, -32768, -8388608, INT32_MIN, 0},
        {nan, -32768, -8388608, INT32_MIN, 0},
        {std::numeric_limits<float>::infinity(), 32767, 8388607, INT32_MAX, 255},
    };
    for (const encode_case &c : cases) {
        SCOPED_TRACE(c.x);
        bytes b16 = encode(FORMAT_S16LE, {c.x});
        EXPECT_EQ(static_cast<int16_t>(b16[0] | b16[1] << 8), c.s16);
        bytes b24 = encode(FORMAT_S24LE, {c.x});
        // Shifting left by 8 moves bit 23 into the sign bit, and the signed shift back copies it
        // down: 0x800000 becomes 0x80000000 and then -8388608.
        int32_t s24 = static_cast<int32_t>(static_cast<uint32_t>(b24[0] | b24[1] << 8 | b24[2] << 16) << 8) >> 8;
        EXPECT_EQ(s24, c.s24);
        bytes b32 = encode(FORMAT_S32LE, {c.x});
        // The top byte is made unsigned before its shift, because a byte of 128 or more shifted by
        // 24 does not fit a signed int.
        EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(b32[0] | b32[1] << 8 | b32[2] << 16) |
                                       static_cast<uint32_t>(b32[3]) << 24),
                  c.s32);
        EXPECT_EQ(encode(FORMAT_U8, {c.x}), (bytes{static_cast<unsigned char>(c.u8)}));
    }
    // Two samples in one call also show that 24-bit output is packed in three bytes each, with no
    // padding between them.
    EXPECT_EQ(encode(FORMAT_S24LE, {1.0f, -1.0f}), (bytes{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
    EXPECT_EQ(encode(FORMAT_S16LE, {1.0f, -1.0f}), (bytes{0xFF, 0x7F, 0x00, 0x80}));

    // The same cases in one long block, each at every position modulo 16, so that blocked
    // loops meet every case in every lane and in the tail.
    const size_t count = sizeof cases / sizeof cases[0];
    std::vector<float> block;
    // There are 16 cases, the same as the period wanted, so plain repetition would keep each case
    // in one lane. Starting round r at case r moves every case through all 16 positions.
    for (size_t r = 0; r < 16; ++r)
        for (size_t i = 0; i < count; ++i) block.push_back(cases[(i + r) % count].x);
    // One more sample makes 257, so the block is not a multiple of any lane count above one and a
    // tail remains.
    block.push_back(cases[0].x);
    const bytes b16 = encode(FORMAT_S16LE, block);
    const bytes b24 = encode(FORMAT_S24LE, block);
    for (size_t j = 0; j < block.size(); ++j) {
        // Undoes the rotation: j / count is the round and j % count the place in it. For j = 17
        // that is 1 + 1, so cases[2] is expected.
        const encode_case &c = j + 1 == block.size() ? cases[0] : cases[(j % count + j / count) % count];
        EXPECT_EQ(static_cast<int16_t>(b16[2 * j] | b16[2 * j + 1] << 8), c.s16) << j;
        const int32_t s24 = static_cast<int32_t>(static_cast<uint32_t>(b24[3 * j] | b24[3 * j + 1] << 8 |
                                                                       b24[3 * j + 2] << 16)
                                                 << 8) >> 8;
        EXPECT_EQ(s24, c.s24) << j;
    }
}

TEST(WriteSamples, FloatOutputIsClippedButNaNPassesThrough) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    bytes b = encode(FORMAT_F32LE, {1.25f, -3.0f, 0.3f, nan, -0.0f});
    // Captures b by reference, so after b is assigned the longer block further down, the same
    // helper reads the new bytes.
    auto at = [&](size_t i) {
        return static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
               static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
    };
    EXPECT_EQ(bits_to_float(at(0)), 1.0f);
    EXPECT_EQ(bits_to_float(at(1)), -1.0f);
    EXPECT_EQ(bits_to_float(at(2)), 0.3f);
    // NaN and -0 are compared as bits, since == fails for the first and ignores the sign of the
    // second.
    EXPECT_EQ(at(3), 0x7FC00000u);
    EXPECT_EQ(at(4), 0x80000000u);

    // Every value at every position modulo 8 of a longer block (lanes and tail of blocked
    // loops), bounds themselves and a negative NaN included.
    const float values[] = {1.25f, -3.0f, 0.3f, nan, -0.0f, 1.0f, -1.0f, -nan, 1e-40f};
    const uint32_t expected[] = {0x3F800000u, 0xBF800000u, float_bits(0.3f), 0x7FC00000u, 0x80000000u,
                                 0x3F800000u, 0xBF800000u, float_bits(-nan), float_bits(1e-40f)};
    const size_t count = sizeof values / sizeof values[0];
    std::vector<float> block;
    // Nine values give 8 x 9 + 3 = 75 samples, three more than a multiple of 8. The check below
    // repeats this index formula, so the two must change together.
    for (size_t j = 0; j < 8 * count + 3; ++j) block.push_back(values[(j + j / count) % count]);
    b = encode(FORMAT_F32LE, block);
    for (size_t j = 0; j < block.size(); ++j) EXPECT_EQ(at(j), expected[(j + j / count) % count]) << j;

    // f64le holds the same clipped floats exactly.
    bytes d = encode(FORMAT_F64LE, {1.25f, -3.0f, 0.3f, nan, -0.0f});
    ASSERT_EQ(d.size(), 40u);
    const double expected_f64[] = {1.0, -1.0, static_cast<double>(0.3f)};
    for (size_t i = 0; i < 5; ++i) {
        uint64_t bits = 0;
        // Builds the little-endian double from its highest byte down, independent of the host's
        // byte order.
        for (int k = 7; k >= 0; --k) bits = bits << 8 | d[8 * i + size_t(k)];
        double v;
        std::memcpy(&v, &bits, 8);
        if (i < 3) {
            EXPECT_EQ(v, expected_f64[i]) << i;
        } else if (i == 3) {
            EXPECT_TRUE(std::isnan(v));
        } else {
            // Only the sign bit is set: -0 keeps its sign when widened to a double.
            EXPECT_EQ(bits, 0x8000000000000000u);
        }
    }
}

TEST(WriteSamples, ShortWriteFailsAndLeavesTheCounterAlone) {
    scratch_dir dir;
    write_file(dir.file("ro"), bytes{});
    // Writing to a stream opened for reading fails at once, which provokes a write error without
    // needing a full disk.
    FILE *read_only = std::fopen(dir.file("ro").c_str(), "rb");
    ASSERT_NE(read_only, nullptr);
    const float frames[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    // Exactly two frames of two 4-byte samples.
    unsigned char buffer[16];
    uint64_t counter = 77;
    EXPECT_EQ(write_samples(read_only, frames, buffer, 2, 2, FORMAT_F32LE, 4, &counter), -1);
    EXPECT_EQ(counter, 77u);
    // Zero frames succeed even on a stream that cannot be written, and still leave the counter
    // alone.
    EXPECT_EQ(write_samples(read_only, frames, buffer, 0, 2, FORMAT_F32LE, 4, &counter), 0); // nothing to write
    EXPECT_EQ(counter, 77u);
    std::fclose(read_only);
}

// ---- the header ----------------------------------------------------------------------------

uint32_t u32_at(const unsigned char *h, int offset) {
    // Each byte is widened to unsigned before shifting, as a high byte of 128 or more would
    // overflow a signed int.
    return static_cast<uint32_t>(h[offset]) | static_cast<uint32_t>(h[offset + 1]) << 8 |
           static_cast<uint32_t>(h[offset + 2]) << 16 | static_cast<uint32_t>(h[offset + 3]) << 24;
}
uint64_t u64_at(const unsigned char *h, int offset) {
    return u32_at(h, offset) | static_cast<uint64_t>(u32_at(h, offset + 4)) << 32;
}
uint16_t u16_at(const unsigned char *h, int offset) { return static_cast<uint16_t>(h[offset] | h[offset + 1] << 8); }
// The length is given explicitly because a chunk identifier has no terminating zero.
std::string id_at(const unsigned char *h, int offset) { return std::string(reinterpret_cast<const char *>(h + offset), 4); }

TEST(WavHeader, SwitchesFromRiffToRf64WhereTheRiffSizeStopsFitting) {
    unsigned char h[kWavHeaderBytes];
    // The RIFF size leaves out the first 8 of the 80 header bytes, so it is the data size plus 72.
    // Here 4294967222 + 72 = 0xFFFFFFFE, the largest size that can be stored, because 0xFFFFFFFF
    // is the RF64 mark for a size held in ds64.
    fill_wav_header(h, 48000, 2, FORMAT_S24LE, 4294967222u);
    EXPECT_EQ(id_at(h, 0), "RIFF");
    EXPECT_EQ(u32_at(h, 4), 0xFFFFFFFEu);
    // The JUNK chunk reserves the same 28 bytes that ds64 fills in the other form, so the fmt
    // chunk starts at 48 and the audio at 80 in both.
    EXPECT_EQ(id_at(h, 12), "JUNK");
    EXPECT_EQ(u32_at(h, 16), 28u);
    for (int i = 20; i < 48; ++i) EXPECT_EQ(h[i], 0) << "byte " << i;
    EXPECT_EQ(u32_at(h, 76), 4294967222u);

    // One byte more would make the RIFF size 0xFFFFFFFF, so the header changes form. Both 32-bit
    // size fields then hold that mark, and the real sizes move to 64-bit fields in ds64.
    fill_wav_header(h, 48000, 2, FORMAT_S24LE, 4294967223u);
    EXPECT_EQ(id_at(h, 0), "RF64");
    EXPECT_EQ(u32_at(h, 4), 0xFFFFFFFFu);
    EXPECT_EQ(id_at(h, 12), "ds64");
    EXPECT_EQ(u32_at(h, 16), 28u);
    EXPECT_EQ(u64_at(h, 20), 4294967223u + 72);
    EXPECT_EQ(u64_at(h, 28), 4294967223u);
    // Frames, not samples: two channels of three bytes make 6 bytes each. The division drops the
    // remainder, giving 715827870.
    EXPECT_EQ(u64_at(h, 36), 4294967223u / 6);
    EXPECT_EQ(u32_at(h, 44), 0u);
    EXPECT_EQ(u32_at(h, 76), 0xFFFFFFFFu);

    // The format fields must be the same in both forms. One frame is 6 bytes, so the byte rate is
    // 6 x 48000 = 288000.
    for (uint64_t d : {uint64_t{4294967222u}, uint64_t{4294967223u}}) {
        fill_wav_header(h, 48000, 2, FORMAT_S24LE, d);
        EXPECT_EQ(id_at(h, 8), "WAVE");
        EXPECT_EQ(id_at(h, 48), "fmt ");
        EXPECT_EQ(u32_at(h, 52), 16u);
        EXPECT_EQ(u16_at(h, 56), 1u);
        EXPECT_EQ(u16_at(h, 58), 2u);
        EXPECT_EQ(u32_at(h, 60), 48000u);
        EXPECT_EQ(u32_at(h, 64), 6u * 48000);
        EXPECT_EQ(u16_at(h, 68), 6u);
        EXPECT_EQ(u16_at(h, 70), 24u);
        EXPECT_EQ(id_at(h, 72), "data");
    }
}

TEST(WavHeader, FormatFieldsFollowTheOutputFormat) {
    struct header_case {
        sample_format format;
        uint16_t tag;
        uint16_t bits;
    };
    // Tag 1 is integer PCM and tag 3 IEEE float. Three channels keep the frame size distinct from
    // the sample size: for f64le a frame is 8 x 3 = 24 bytes and the rate 24 x 44100 = 1058400
    // bytes per second.
    for (const header_case &c : {header_case{FORMAT_F32LE, 3, 32}, {FORMAT_S16LE, 1, 16}, {FORMAT_S24LE, 1, 24},
                                 {FORMAT_S32LE, 1, 32}, {FORMAT_F64LE, 3, 64}, {FORMAT_U8, 1, 8}}) {
        unsigned char h[kWavHeaderBytes];
        fill_wav_header(h, 44100, 3, c.format, 0);
        EXPECT_EQ(u16_at(h, 56), c.tag);
        EXPECT_EQ(u16_at(h, 70), c.bits);
        EXPECT_EQ(u16_at(h, 68), c.bits / 8 * 3);
        EXPECT_EQ(u32_at(h, 64), c.bits / 8 * 3 * 44100u);
        EXPECT_EQ(u32_at(h, 4), 72u); // D = 0: a valid RIFF form with an empty data chunk
        EXPECT_EQ(u32_at(h, 76), 0u);
    }
}

// What the writer produces, the reader accepts: both forms, with the audio at offset 80.
TEST(WavHeader, WrittenHeadersReadBackThroughOpenInput) {
    scratch_dir dir;
    // The first size gives a RIFF header and the second an RF64 one. Both files hold just four
    // bytes of audio, so for the second the length reported must come from the header and not from
    // the file's size.
    for (uint64_t d : {uint64_t{4}, uint64_t{4294967223u}}) {
        SCOPED_TRACE(d);
        const std::string path = dir.file("h" + std::to_string(d) + ".wav");
        FILE *out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(write_wav_header(out, 32000, 2, FORMAT_S16LE, d), 0);
        EXPECT_EQ(std::ftell(out), kWavHeaderBytes);
        const unsigned char audio[4] = {0x00, 0x40, 0x00, 0xC0}; // 0.5, -0.5
        std::fwrite(audio, 1, sizeof audio, out);
        // Closing flushes the header and audio, which have to be on disk before open_input reads
        // the path.
        std::fclose(out);

        input_status status = INPUT_NOT_WAV;
        audio_input *in = open_input(path.c_str(), false, &status);
        ASSERT_NE(in, nullptr) << "status " << status;
        EXPECT_EQ(in->sample_rate, 32000u);
        EXPECT_EQ(in->channels, 2);
        EXPECT_EQ(in->bytes_per_sample, 2);
        EXPECT_TRUE(in->length_known);
        EXPECT_EQ(in->remaining_bytes, d);
        float block[2];
        // Asks for just the two samples that exist, so the read succeeds even where the header
        // promises gigabytes.
        ASSERT_EQ(read_samples(in, block, 2), 2u);
        EXPECT_EQ(block[0], 0.5f);
        EXPECT_EQ(block[1], -0.5f);
        close_input(in);
    }
}

} // namespace

// A sample counts as clipped exactly when its coding saturates: at 16 and 24 bits values are
// rounded half away from zero before the range is checked, so x.5 just below full scale
// saturates and x.4 does not; NaN is never counted, and float output counts only when clipped.
TEST(ClipCounting, CountsExactlyTheSamplesTheCodingSaturates) {
    struct row {
        const char *name;
        sample_format format;
        bool clip_float;
        std::vector<float> scaled; // sample value times the format's full scale
        uint64_t clipped;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At 16 bits 32767.25 rounds to 32767 and fits, while 32767.5 rounds to 32768 and saturates.
    // On the negative side -32768.25 still fits and -32768.5 becomes -32769. The float rows use
    // the nearest values beyond 1 and -1, and the last row shows that nothing counts when
    // clip_float is off.
    const std::vector<row> rows = {
        {"s16 positive edge", FORMAT_S16LE, true, {32766.5f, 32767.0f, 32767.25f, 32767.5f, 40000.0f}, 2},
        {"s16 negative edge", FORMAT_S16LE, true, {-32768.0f, -32768.25f, -32768.5f, -32769.0f, -1e6f}, 3},
        {"s16 NaN and zero", FORMAT_S16LE, true, {nan, 0.0f, -0.0f}, 0},
        {"s24 edges", FORMAT_S24LE, true, {8388607.0f, 8388607.5f, -8388608.0f, -8388609.0f}, 2},
        {"float clipped", FORMAT_F32LE, true, {1.0f, 1.0000001f, -1.0f, -1.0000001f, nan}, 2},
        {"float kept", FORMAT_F32LE, false, {1.5f, -2.0f}, 0},
    };
    for (const row &r : rows) {
        // Full scale is a power of two, so dividing by it is exact and the edge values keep their
        // fractions.
        const float scale = r.format == FORMAT_S16LE ? 32768.0f : r.format == FORMAT_S24LE ? 8388608.0f : 1.0f;
        std::vector<float> samples;
        for (float v : r.scaled) samples.push_back(v / scale);
        clip_report report{0, 0.0f};
        measure_clipping(samples.data(), samples.size(), r.format, r.clip_float, &report);
        EXPECT_EQ(report.clipped, r.clipped) << r.name;
        // The same samples nine times over between quiet ones, from every offset of a
        // four-sample group: every count and the peak as one pass over the short block.
        std::vector<float> long_block;
        for (int k = 0; k < 9; ++k) {
            long_block.insert(long_block.end(), samples.begin(), samples.end());
            // Zero to three quiet samples follow each copy, which shifts the next copy against the
            // four-sample groups. A quarter of a step, or 0.25 for float, never saturates.
            long_block.insert(long_block.end(), static_cast<size_t>(k % 4), 0.25f / scale);
        }
        for (size_t offset = 0; offset < 4; ++offset) {
            clip_report whole{0, 0.0f};
            measure_clipping(long_block.data() + offset, long_block.size() - offset, r.format, r.clip_float, &whole);
            // The reference: one call per sample, all adding to the same report, so no grouping is
            // possible. One call over the whole block must give the same count and exactly the
            // same peak.
            clip_report parts{0, 0.0f};
            for (size_t i = offset; i < long_block.size(); ++i)
                measure_clipping(long_block.data() + i, 1, r.format, r.clip_float, &parts);
            EXPECT_EQ(whole.clipped, parts.clipped) << r.name << " offset " << offset;
            EXPECT_EQ(whole.peak, parts.peak) << r.name << " offset " << offset;
            // Larger offsets cut samples from the first copy, so only offset 0 is sure to hold
            // nine whole copies. The negative s16 row then counts 9 x 3 = 27.
            if (offset == 0) {
                EXPECT_EQ(whole.clipped, 9 * r.clipped) << r.name;
            }
        }
    }
}
