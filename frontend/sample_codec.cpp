// Sample decoding to float and encoding from float, one tight loop per encoding.
#include "sample_codec.h"

#include <cstring>

#include "little_endian.h"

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

void decode_u8(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) dest[i] = static_cast<float>(static_cast<int>(src[i]) - 128) * kScale8;
}

void decode_s16(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, src += 2)
        dest[i] = static_cast<float>(static_cast<int16_t>(load_le16(src))) * kScale16;
}

void decode_s24(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, src += 3) {
        int32_t s = static_cast<int32_t>(load_le24(src) << 8) >> 8; // bit 23 is the sign
        dest[i] = static_cast<float>(s) * kScale24;
    }
}

void decode_s32(const unsigned char *src, float *dest, uint64_t n) {
    // Rounded to single precision first, then scaled: 0x7FFFFFFF becomes exactly 1.0.
    for (uint64_t i = 0; i < n; ++i, src += 4)
        dest[i] = static_cast<float>(static_cast<int32_t>(load_le32(src))) * kScale32;
}

void decode_f32(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, src += 4) {
        uint32_t bits = load_le32(src);
        std::memcpy(&dest[i], &bits, 4); // bit for bit: no clipping, NaN kept
    }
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
        store_le32(out, bits);
    }
}

void encode_s16(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, out += 2)
        store_le16(out, static_cast<uint32_t>(quantize(x[i], 32768.0f, -32768, 32767)));
}

void encode_s24(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, out += 3)
        store_le24(out, static_cast<uint32_t>(quantize(x[i], 8388608.0f, -8388608, 8388607)));
}

} // namespace

unsigned sample_format_bytes(sample_format format) {
    switch (format) {
    case FORMAT_F32LE: return 4;
    case FORMAT_S16LE: return 2;
    case FORMAT_S24LE: return 3;
    }
    return 0;
}

void decode_samples(const unsigned char *src, float *dest, uint64_t count, stored_sample stored) {
    switch (stored.bytes_per_sample) {
    case 1: decode_u8(src, dest, count); break;
    case 2: decode_s16(src, dest, count); break;
    case 3: decode_s24(src, dest, count); break;
    case 4:
        if (stored.is_float) decode_f32(src, dest, count);
        else decode_s32(src, dest, count);
        break;
    default: break;
    }
}

void encode_samples(const float *samples, unsigned char *dest, uint64_t count, sample_format format) {
    switch (format) {
    case FORMAT_S16LE: encode_s16(samples, dest, count); break;
    case FORMAT_S24LE: encode_s24(samples, dest, count); break;
    default: encode_f32(samples, dest, count); break;
    }
}
