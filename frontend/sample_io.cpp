// Sample decoding to float, encoding from float, and the WAV header writer.
#include "sample_io.h"

#include <cstring>

#include "cli_options.h"

namespace {

// Decoding in place. The float block of capacity floats, with the raw bytes read into its
// tail:
//
//   dest                                                          dest + capacity floats
//   |<------------ capacity x (4 - b) ------------>|<------- capacity x b bytes ------->|
//                                                  ^ src: sample 0, 1, 2 ... (b bytes each)
//
// Float i occupies bytes [4i, 4i + 4); stored sample j starts at capacity x (4 - b) + j x b.
// For j > i that is at least 4i + 4, so writing float i never touches a sample not yet
// decoded, provided the samples are converted in ascending order, one at a time.

// Exact power-of-two scales: 8-, 16- and 24-bit samples convert without rounding.
constexpr float kScale8 = 1.0f / 128.0f;
constexpr float kScale16 = 1.0f / 32768.0f;
constexpr float kScale24 = 1.0f / 8388608.0f;
constexpr float kScale32 = 1.0f / 2147483648.0f;

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void decode_u8(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) dest[i] = static_cast<float>(static_cast<int>(src[i]) - 128) * kScale8;
}

void decode_s16(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, src += 2) {
        auto s = static_cast<int16_t>(static_cast<uint16_t>(src[0] | src[1] << 8));
        dest[i] = static_cast<float>(s) * kScale16;
    }
}

void decode_s24(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, src += 3) {
        uint32_t u = static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
                     static_cast<uint32_t>(src[2]) << 16;
        int32_t s = static_cast<int32_t>(u << 8) >> 8; // bit 23 is the sign
        dest[i] = static_cast<float>(s) * kScale24;
    }
}

void decode_s32(const unsigned char *src, float *dest, uint64_t n) {
    // Rounded to single precision first, then scaled: 0x7FFFFFFF becomes exactly 1.0.
    for (uint64_t i = 0; i < n; ++i, src += 4)
        dest[i] = static_cast<float>(static_cast<int32_t>(le32(src))) * kScale32;
}

void decode_f32(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, src += 4) {
        uint32_t bits = le32(src);
        std::memcpy(&dest[i], &bits, 4); // bit for bit: no clipping, NaN kept
    }
}

void put16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
void put64(unsigned char *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// x x full_scale rounded half away from zero, all in single precision, then clamped to the
// format's range. Values beyond the 32-bit range saturate on their own side (a huge positive
// sample must not come out as the most negative one); NaN goes to the negative end.
int32_t quantize(float x, float full_scale, int32_t lowest, int32_t highest) {
    float v = x * full_scale;
    v = v >= 0.0f ? v + 0.5f : v - 0.5f; // NaN takes the negative branch
    int32_t q;
    if (v >= 2147483648.0f) q = INT32_MAX;
    else if (v > -2147483904.0f) q = static_cast<int32_t>(v); // truncates toward zero
    else q = INT32_MIN;                                          // also NaN
    return q < lowest ? lowest : q > highest ? highest : q;
}

void encode_f32(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, out += 4) {
        float v = x[i];
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(out, bits);
    }
}

void encode_s16(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, out += 2)
        put16(out, static_cast<uint32_t>(quantize(x[i], 32768.0f, -32768, 32767)));
}

void encode_s24(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, out += 3) {
        auto q = static_cast<uint32_t>(quantize(x[i], 8388608.0f, -8388608, 8388607));
        out[0] = static_cast<unsigned char>(q);
        out[1] = static_cast<unsigned char>(q >> 8);
        out[2] = static_cast<unsigned char>(q >> 16);
    }
}

} // namespace

uint64_t read_samples(audio_input *input, float *dest, uint64_t capacity) {
    const uint64_t bytes_per_sample = input->bytes_per_sample;
    if (bytes_per_sample < 1 || bytes_per_sample > 4) return 0;

    uint64_t want = capacity * bytes_per_sample;
    if (input->length_known && want > input->remaining_bytes) want = input->remaining_bytes;
    if (want == 0) return 0;

    unsigned char *src = reinterpret_cast<unsigned char *>(dest) + capacity * (4 - bytes_per_sample);
    uint64_t got = std::fread(src, 1, static_cast<size_t>(want), input->file);
    if (input->length_known) input->remaining_bytes -= got;

    uint64_t n = got / bytes_per_sample; // a trailing partial sample is dropped
    switch (bytes_per_sample) {
    case 1: decode_u8(src, dest, n); break;
    case 2: decode_s16(src, dest, n); break;
    case 3: decode_s24(src, dest, n); break;
    default:
        if (input->is_float) decode_f32(src, dest, n);
        else decode_s32(src, dest, n);
        break;
    }
    return n;
}

unsigned output_sample_bytes(uint32_t format) {
    switch (format) {
    case FORMAT_F32LE: return 4;
    case FORMAT_S16LE: return 2;
    case FORMAT_S24LE: return 3;
    default: return 0;
    }
}

int write_samples(FILE *out, const float *frames, void *encode_buffer, uint64_t frame_count,
                  uint32_t channels, uint32_t format, uint32_t bytes_per_sample,
                  uint64_t *byte_counter) {
    const uint64_t samples = frame_count * channels;
    const uint64_t bytes = samples * bytes_per_sample;
    if (bytes == 0) return 0;
    auto *encoded = static_cast<unsigned char *>(encode_buffer);
    switch (format) {
    case FORMAT_S16LE: encode_s16(frames, encoded, samples); break;
    case FORMAT_S24LE: encode_s24(frames, encoded, samples); break;
    default: encode_f32(frames, encoded, samples); break;
    }
    if (std::fwrite(encoded, 1, static_cast<size_t>(bytes), out) != bytes) return -1;
    *byte_counter += bytes;
    return 0;
}

void fill_wav_header(unsigned char h[kWavHeaderBytes], uint32_t sample_rate, uint32_t channels,
                     uint32_t format, uint64_t audio_bytes) {
    // The ds64 chunk of the RF64 form sits exactly where the RIFF form has its JUNK chunk, so
    // either form can replace the placeholder without moving the audio at offset 80.
    const uint32_t bits = format == FORMAT_F32LE ? 32 : format == FORMAT_S24LE ? 24 : 16;
    const uint32_t tag = format == FORMAT_F32LE ? 3 : 1;
    const uint32_t block_align = bits / 8 * channels;
    const uint32_t byte_rate = block_align * sample_rate;
    const bool rf64 = audio_bytes >= 0xFFFFFFFFull - 72; // RIFF size D + 72 would not fit

    std::memset(h, 0, kWavHeaderBytes);
    std::memcpy(h, rf64 ? "RF64" : "RIFF", 4);
    put32(h + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(audio_bytes + 72));
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, rf64 ? "ds64" : "JUNK", 4);
    put32(h + 16, 28);
    if (rf64) {
        put64(h + 20, audio_bytes + 72);
        put64(h + 28, audio_bytes);
        put64(h + 36, block_align ? audio_bytes / block_align : 0);
        // h + 44: table length 0
    }
    std::memcpy(h + 48, "fmt ", 4);
    put32(h + 52, 16);
    put16(h + 56, tag);
    put16(h + 58, channels);
    put32(h + 60, sample_rate);
    put32(h + 64, byte_rate);
    put16(h + 68, block_align);
    put16(h + 70, bits);
    std::memcpy(h + 72, "data", 4);
    put32(h + 76, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(audio_bytes));
}

int write_wav_header(FILE *out, uint32_t sample_rate, uint32_t channels, uint32_t format,
                     uint64_t audio_bytes) {
    unsigned char header[kWavHeaderBytes];
    fill_wav_header(header, sample_rate, channels, format, audio_bytes);
    return std::fwrite(header, 1, sizeof header, out) == sizeof header ? 0 : -1;
}
