// The RIFF/RF64 WAVE container: reading a header up to the first audio byte, and the 80-byte
// header the program writes in front of its output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sample_codec.h"

// ---- reading -------------------------------------------------------------------------------

// What a WAVE header says about its audio.
struct wav_description {
    uint16_t channels;
    uint16_t bits_per_sample;
    uint32_t sample_rate;  // Hz, as stored (0 is refused later, by the driver)
    bool is_float;         // IEEE float samples; otherwise integers
    bool length_known;     // false: the data runs to the end of the file
    uint64_t data_bytes;   // size of the data chunk, when length_known
};

enum class wav_read_status {
    ok,
    not_wav,     // no RIFF/RF64 header (or fewer than 12 bytes)
    unsupported, // a format tag or sub-format we do not decode
    malformed,   // a header that breaks the format's rules
};

// Parses the header of a stream standing at its first byte and leaves the stream at the
// first audio byte. Prints "<path>: file format not supported" for an unknown format tag
// or sub-format; every other refusal is silent. Channel count and sample size are described
// as stored: wav_layout_supported says whether the program decodes them.
wav_read_status read_wav_header(FILE *file, const char *path, wav_description *description);

// True for 1..64 channels of 8-, 16-, 24- or 32-bit integers or of 32-bit floats.
bool wav_layout_supported(const wav_description &description);

// Advances the stream by count bytes: by seeking where the stream allows it, otherwise by
// reading. False when the bytes could not be read (seeking past the end of a regular file
// succeeds; the next read then fails).
bool skip_bytes(FILE *stream, uint64_t count);

// ---- writing -------------------------------------------------------------------------------

// Size of the WAV header written before the audio (the audio starts at this offset).
inline constexpr int kWavHeaderBytes = 80;

// The 80-byte header for audio_bytes bytes of audio: RIFF with a JUNK chunk reserving room
// for ds64, or RF64 once the RIFF size would no longer fit in 32 bits.
void fill_wav_header(unsigned char header[kWavHeaderBytes], uint32_t sample_rate, uint32_t channels,
                     sample_format format, uint64_t audio_bytes);

// Writes that header at the stream's current position; 0, or -1 on a short write.
int write_wav_header(FILE *out, uint32_t sample_rate, uint32_t channels, sample_format format,
                     uint64_t audio_bytes);
