// The sample codec: the stored sample encodings the program reads and the output formats it
// writes, converted to and from the 32-bit float samples of the library. No I/O here.
#pragma once

#include <cstdint>

// The formats of raw input and of every output. The codes are those of the command line's
// -f keywords, in that order; new formats take the next free code.
enum sample_format : uint32_t {
    FORMAT_F32LE = 0, // "f32le": IEEE single precision
    FORMAT_S16LE = 1, // "s16le": signed 16-bit integer
    FORMAT_S24LE = 2, // "s24le": signed 24-bit integer, lowest byte first
    FORMAT_S32LE = 3, // "s32le": signed 32-bit integer
    FORMAT_F64LE = 4, // "f64le": IEEE double precision
    FORMAT_U8 = 5,    // "u8": unsigned 8-bit integer, 128 is zero
};

// Bytes per sample of a format: 1, 2, 3, 4 or 8 (0 for a value that names no format).
unsigned sample_format_bytes(sample_format format);

// The -f keyword of a format ("f32le", "s16le", ...); "?" for a value that names no format.
const char *sample_format_name(sample_format format);

// True for the formats that store IEEE floating point.
bool sample_format_is_float(sample_format format);

// Bits of an integer format's word (8, 16, 24 or 32); 0 for the float formats.
unsigned sample_format_integer_bits(sample_format format);

// How one input sample is stored (little-endian): bytes_per_sample of 1 (unsigned, 128 is
// zero), 2, 3 or 4 (signed integers), or 4 or 8 with is_float (IEEE single or double
// precision).
struct stored_sample {
    unsigned bytes_per_sample;
    bool is_float;
};

// Decodes count samples from src into dest, in ascending order, one sample at a time:
// integers are scaled by exact powers of two (2^-7, 2^-15, 2^-23, 2^-31; 32-bit values are
// rounded to single precision before scaling), single floats are copied bit for bit, doubles
// are rounded to single precision. src may lie in the tail of dest itself, as read_samples
// lays it out (see the diagram in sample_codec.cpp), or, for 8-byte samples, at dest itself:
// the ascending order never overwrites a sample before it is decoded. Does nothing for a
// bytes_per_sample other than 1..4 and 8.
void decode_samples(const unsigned char *src, float *dest, uint64_t count, stored_sample stored);

// Encodes count samples into dest (count x sample_format_bytes(format) bytes). Integer
// formats round x x full scale half away from zero in single precision and clamp to the
// format's range (NaN gives the most negative value; u8 is that signed value plus 128); float
// output is clipped to -1..1 with NaN passed through (f64le holds the clipped float exactly). A value that names no format is encoded as f32le.
void encode_samples(const float *samples, unsigned char *dest, uint64_t count, sample_format format);

// What the output coding does to samples beyond its range, summed over the samples measured.
struct clip_report {
    uint64_t clipped; // samples that the coding saturated (integers) or clipped (floats)
    float peak;       // largest magnitude of any sample that is not NaN, before coding
};

// Adds count samples to report: the samples that encode_samples would saturate or clip in
// format (none for float output when clip_float is off), and the peak. NaN counts in
// neither.
void measure_clipping(const float *samples, uint64_t count, sample_format format, bool clip_float,
                      clip_report *report);

// Encodes count samples as f32le without clipping: values beyond -1..1 are kept.
void encode_float_unclipped(const float *samples, unsigned char *dest, uint64_t count);
