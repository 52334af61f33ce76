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
};

// Bytes per sample of a format: 4, 2 or 3 (0 for a value that names no format).
unsigned sample_format_bytes(sample_format format);

// How one input sample is stored (little-endian): bytes_per_sample of 1 (unsigned, 128 is
// zero), 2, 3 or 4 (signed integers), or 4 with is_float (IEEE single precision).
struct stored_sample {
    unsigned bytes_per_sample;
    bool is_float;
};

// Decodes count samples from src into dest, in ascending order, one sample at a time:
// integers are scaled by exact powers of two (2^-7, 2^-15, 2^-23, 2^-31; 32-bit values are
// rounded to single precision before scaling), floats are copied bit for bit. src may lie in
// the tail of dest itself, as read_samples lays it out (see the diagram in sample_codec.cpp):
// the ascending order never overwrites a sample before it is decoded. Does nothing for a
// bytes_per_sample outside 1..4.
void decode_samples(const unsigned char *src, float *dest, uint64_t count, stored_sample stored);

// Encodes count samples into dest (count x sample_format_bytes(format) bytes). Integer
// formats round x x full scale half away from zero in single precision and clamp to the
// format's range (NaN gives the most negative value); float output is clipped to -1..1 with
// NaN passed through. A value that names no format is encoded as f32le.
void encode_samples(const float *samples, unsigned char *dest, uint64_t count, sample_format format);
