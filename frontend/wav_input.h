// Opening the input: RIFF and RF64 WAVE headers parsed up to the first audio byte, or a raw
// PCM stream whose description the caller supplies.
#pragma once

#include <cstdint>
#include <cstdio>

// Why open_input failed.
enum input_status : int {
    INPUT_NOT_WAV = 0,     // no RIFF/RF64 header (or fewer than 12 bytes)
    INPUT_UNSUPPORTED = 1, // a WAVE header in a format we do not decode
    INPUT_MALFORMED = 2,   // a RIFF/RF64 header that breaks the format's rules
    INPUT_OPEN_FAILED = 3, // the input could not be opened, or the handle not allocated
};

// One open input, positioned at its next audio byte.
struct audio_input {
    FILE *file;               // standard input or a file of our own
    uint16_t channels;        // interleaved channels per frame
    uint8_t bytes_per_sample; // 1, 2, 3 or 4
    uint32_t sample_rate;     // Hz
    int64_t total_frames;     // frames announced by the data length (progress total only)
    uint64_t remaining_bytes; // audio bytes not yet read, when length_known is set
    uint8_t length_known;     // reads stop at remaining_bytes; otherwise at end of file
    uint8_t is_float;         // 32-bit IEEE float; otherwise integer (unsigned for 1 byte)
};

// Opens path ("-" for standard input). In raw mode only the stream is opened and the
// caller fills channels, bytes_per_sample, sample_rate and is_float; the data is read to
// the end. Otherwise the WAVE header is parsed. Returns a handle to release with
// close_input, or nullptr with *status set (when status is given). Prints the system's
// error text for a named input that cannot be opened and "<path>: file format not
// supported" for an unknown format tag; every other failure is silent.
audio_input *open_input(const char *path, bool raw_mode, input_status *status);

// Closes the stream (standard input too) and frees the handle; nullptr is fine.
void close_input(audio_input *input);

// Advances the stream by count bytes: by seeking where the stream allows it, otherwise by
// reading. False when the bytes could not be read (seeking past the end of a regular file
// succeeds; the next read then fails).
bool skip_bytes(FILE *stream, uint64_t count);
