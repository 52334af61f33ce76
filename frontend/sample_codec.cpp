// Sample decoding to float and encoding from float, one tight loop per encoding.
#include "sample_codec.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    uint64_t i = 0;
#if defined(__SSE2__)
    // Eight samples at a time (x86 is little-endian): all eight are loaded before any float
    // is stored, and the stores end at byte 4i + 32, no further than the first sample of the
    // next eight when decoding in place (see above). Same conversion and scale, same bits.
    const __m128 scale = _mm_set1_ps(kScale16);
    for (; i + 8 <= n; i += 8, src += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
        _mm_storeu_ps(dest + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
        _mm_storeu_ps(dest + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
    }
#endif
    for (; i < n; ++i, src += 2)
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

// Double i occupies bytes [8i, 8i + 8) and float i bytes [4i, 4i + 4): each double is read
// whole before its float is written, and later doubles lie beyond every float written.
void decode_f64(const unsigned char *src, float *dest, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, src += 8) {
        uint64_t bits = load_le64(src);
        double v;
        std::memcpy(&v, &bits, 8);
        dest[i] = static_cast<float>(v);
    }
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
    uint64_t i = 0;
#if defined(__SSE2__)
    // Four samples at a time (x86 is little-endian). minps and maxps return their second
    // operand when either is NaN, so with the sample second NaN passes through, and values
    // equal to a bound keep their own bits, as in the comparisons below.
    const __m128 one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f);
    for (; i + 4 <= n; i += 4, out += 16)
        _mm_storeu_ps(reinterpret_cast<float *>(out), _mm_max_ps(minus_one, _mm_min_ps(one, _mm_loadu_ps(x + i))));
#endif
    for (; i < n; ++i, out += 4) {
        float v = x[i];
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        store_le32(out, bits);
    }
}

void encode_f64(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, out += 8) {
        float v = x[i];
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        const double d = v; // exact
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        store_le64(out, bits);
    }
}

void encode_u8(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(quantize(x[i], 128.0f, -128, 127) + 128);
}

void encode_s32(const float *x, unsigned char *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, out += 4)
        store_le32(out, static_cast<uint32_t>(quantize(x[i], 2147483648.0f, INT32_MIN, INT32_MAX)));
}

void encode_s16(const float *x, unsigned char *out, uint64_t n) {
    uint64_t i = 0;
#if defined(__SSE2__)
    // Eight samples at a time, as quantize does it: the same scaling and half added or
    // subtracted in single precision; clamping to [-32769, 32768] before truncation (NaN goes
    // to the low end, as maxps returns its second operand for NaN) and the saturating pack to
    // 16 bits give quantize's clamped result.
    const __m128 full = _mm_set1_ps(32768.0f), half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps();
    const __m128 low = _mm_set1_ps(-32769.0f), high = _mm_set1_ps(32768.0f);
    auto quantize4 = [&](__m128 v) {
        v = _mm_mul_ps(v, full);
        const __m128 up = _mm_cmpge_ps(v, zero); // false for NaN
        v = _mm_or_ps(_mm_and_ps(up, _mm_add_ps(v, half)), _mm_andnot_ps(up, _mm_sub_ps(v, half)));
        v = _mm_min_ps(_mm_max_ps(v, low), high);
        return _mm_cvttps_epi32(v);
    };
    for (; i + 8 <= n; i += 8, out += 16) {
        const __m128i a = quantize4(_mm_loadu_ps(x + i)), b = quantize4(_mm_loadu_ps(x + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < n; ++i, out += 2)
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
    case FORMAT_S32LE: return 4;
    case FORMAT_F64LE: return 8;
    case FORMAT_U8: return 1;
    }
    return 0;
}

const char *sample_format_name(sample_format format) {
    switch (format) {
    case FORMAT_F32LE: return "f32le";
    case FORMAT_S16LE: return "s16le";
    case FORMAT_S24LE: return "s24le";
    case FORMAT_S32LE: return "s32le";
    case FORMAT_F64LE: return "f64le";
    case FORMAT_U8: return "u8";
    }
    return "?";
}

bool sample_format_is_float(sample_format format) { return format == FORMAT_F32LE || format == FORMAT_F64LE; }

unsigned sample_format_integer_bits(sample_format format) {
    return sample_format_is_float(format) ? 0 : 8 * sample_format_bytes(format);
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
    case 8:
        if (stored.is_float) decode_f64(src, dest, count);
        break;
    default: break;
    }
}

void encode_samples(const float *samples, unsigned char *dest, uint64_t count, sample_format format) {
    switch (format) {
    case FORMAT_S16LE: encode_s16(samples, dest, count); break;
    case FORMAT_S24LE: encode_s24(samples, dest, count); break;
    case FORMAT_S32LE: encode_s32(samples, dest, count); break;
    case FORMAT_F64LE: encode_f64(samples, dest, count); break;
    case FORMAT_U8: encode_u8(samples, dest, count); break;
    default: encode_f32(samples, dest, count); break;
    }
}

void measure_clipping(const float *samples, uint64_t count, sample_format format, bool clip_float,
                      clip_report *report) {
    float peak = report->peak;
    uint64_t clipped = 0;
    const bool integer = format == FORMAT_S16LE || format == FORMAT_S24LE;
    // The rounding step of quantize: v + 0.5 at or above F truncates to F or more; v - 0.5 at or
    // below -F - 1 truncates below -F. At most one test can hold for any v (and none for NaN),
    // so both are taken without a branch on the sign, which noise mispredicts.
    const float full_scale = format == FORMAT_S16LE ? 32768.0f : 8388608.0f;
    auto saturates = [&](float x) -> unsigned {
        if (integer) {
            const float v = x * full_scale;
            return static_cast<unsigned>(v + 0.5f >= full_scale) | static_cast<unsigned>(v - 0.5f <= -full_scale - 1.0f);
        }
        return clip_float && (x > 1.0f || x < -1.0f);
    };
    uint64_t i = 0;
#if defined(__SSE2__)
    // Four samples at a time, the same tests as masks. maxps keeps its second operand when the
    // first is NaN, as the scalar comparison keeps the peak; the peak never becomes NaN, so the
    // lanes' maxima combine in any order.
    const __m128 sign = _mm_set1_ps(-0.0f), full = _mm_set1_ps(full_scale), half = _mm_set1_ps(0.5f);
    const __m128 low = _mm_set1_ps(-full_scale - 1.0f), one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f);
    const bool count_float = !integer && clip_float;
    __m128 vpeak = _mm_set1_ps(peak);
    const uint64_t body = count - count % 4;
    while (i < body) {
        // Pieces of at most 2^32 samples: no 32-bit lane count wraps.
        const uint64_t stop = body - i > (uint64_t{1} << 32) ? i + (uint64_t{1} << 32) : body;
        __m128i lanes = _mm_setzero_si128();
        for (; i < stop; i += 4) {
            const __m128 x = _mm_loadu_ps(samples + i);
            vpeak = _mm_max_ps(_mm_andnot_ps(sign, x), vpeak);
            __m128 hit;
            if (integer) {
                const __m128 v = _mm_mul_ps(x, full);
                hit = _mm_or_ps(_mm_cmpge_ps(_mm_add_ps(v, half), full), _mm_cmple_ps(_mm_sub_ps(v, half), low));
            } else {
                hit = count_float ? _mm_or_ps(_mm_cmpgt_ps(x, one), _mm_cmplt_ps(x, minus_one)) : _mm_setzero_ps();
            }
            lanes = _mm_sub_epi32(lanes, _mm_castps_si128(hit));
        }
        alignas(16) uint32_t c[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(c), lanes);
        clipped += uint64_t{c[0]} + c[1] + c[2] + c[3];
    }
    alignas(16) float p[4];
    _mm_store_ps(p, vpeak);
    for (float m : p) peak = m > peak ? m : peak;
#endif
    for (; i < count; ++i) {
        const float m = std::fabs(samples[i]);
        if (m > peak) peak = m; // false for NaN
        clipped += saturates(samples[i]);
    }
    report->clipped += clipped;
    report->peak = peak;
}

void encode_float_unclipped(const float *samples, unsigned char *dest, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i, dest += 4) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        store_le32(dest, bits);
    }
}
