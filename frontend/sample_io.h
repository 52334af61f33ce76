// Sample decoding to float, encoding from float, and the 80-byte WAV header we write.
#pragma once

#include <cstdint>
#include <cstdio>

#include "wav_input.h"

// Size of the WAV header written before the audio (the audio starts at this offset).
inline constexpr int kWavHeaderBytes = 80;

// Reads up to capacity samples and decodes them to float at the start of dest, which holds
// capacity floats. The raw bytes are read into the tail of dest and decoded in place, in
// ascending order. With length_known, reads stop at remaining_bytes, which is counted down.
// Returns the number of whole samples decoded; 0 at end of input, on a read error (see the
// stream's error and end-of-file indicators) or for an unusable sample size.
uint64_t read_samples(audio_input *input, float *dest, uint64_t capacity);

// Bytes per output sample for a sample_format code: 4, 2 or 3 (0 for an unknown code).
unsigned output_sample_bytes(uint32_t format);

// Encodes frame_count frames of channels floats into encode_buffer (frame_count x channels
// x bytes_per_sample bytes) and writes them with one call. Integer formats round half away
// from zero and clamp to the format's range (NaN gives the most negative value); float
// output is clipped to -1..1 with NaN passed through. On success adds the bytes written to
// *byte_counter and returns 0; returns -1, counter unchanged, on a short write.
int write_samples(FILE *out, const float *frames, void *encode_buffer, uint64_t frame_count,
                  uint32_t channels, uint32_t format, uint32_t bytes_per_sample,
                  uint64_t *byte_counter);

// The 80-byte header for audio_bytes bytes of audio: RIFF with a JUNK chunk reserving room
// for ds64, or RF64 once the RIFF size would no longer fit in 32 bits.
void fill_wav_header(unsigned char header[kWavHeaderBytes], uint32_t sample_rate, uint32_t channels,
                     uint32_t format, uint64_t audio_bytes);

// Writes that header at the stream's current position; 0, or -1 on a short write.
int write_wav_header(FILE *out, uint32_t sample_rate, uint32_t channels, uint32_t format,
                     uint64_t audio_bytes);
