// The input end of a conversion: opening a WAV/RF64 file or a raw PCM stream, and reading
// its samples as float.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// Why open_input failed.
enum input_status : int {
    INPUT_NOT_WAV = 0,     // no RIFF/RF64 header (or fewer than 12 bytes)
    INPUT_UNSUPPORTED = 1, // a WAVE header in a format we do not decode
    INPUT_MALFORMED = 2,   // a RIFF/RF64 header that breaks the format's rules
    INPUT_OPEN_FAILED = 3, // the input could not be opened, or the handle not allocated
};

struct sound_file; // a file decoded by the format library (formats.h)

// One open input, positioned at its next audio byte.
struct audio_input {
    FILE *file;               // standard input or a file of our own; nullptr with container
    sound_file *container;    // a non-WAV container read through the format library, or nullptr
    uint16_t channels;        // interleaved channels per frame
    uint8_t bytes_per_sample; // 1, 2, 3 or 4
    uint32_t sample_rate;     // Hz
    int64_t total_frames;     // frames announced by the data length (progress total only)
    uint64_t remaining_bytes; // audio bytes not yet read, when length_known is set
    uint8_t length_known;     // reads stop at remaining_bytes; otherwise at end of file
    uint8_t is_float;         // IEEE float (4 or 8 bytes); otherwise integer (unsigned for 1 byte)
    uint8_t may_end_early;    // a stream that cannot seek: its data length is an upper bound
    uint8_t read_failed;      // the container's decoder reported an error
    char *stream_buffer;      // file's buffer (malloc'd) when it has one of ours, freed after closing it
};

// Opens path ("-" for standard input). In raw mode only the stream is opened and the
// caller fills channels, bytes_per_sample, sample_rate and is_float; the data is read to
// the end. Otherwise the WAVE header is parsed. Returns a handle to release with
// close_input, or nullptr with *status set (when status is given). Prints the system's
// error text for a named input that cannot be opened and "<path>: file format not
// supported" for an unknown format tag; every other failure is silent.
// With report_unknown_tag false the unknown-format line is not printed (the caller tries
// another decoder first).
//
// A WAV stream that cannot seek (a pipe) is read to its end when its data size is one of the
// placeholders writers put in a header they cannot come back to (0, 0x7FFFFFFF, 0x7FFFF000;
// 0xFFFFFFFF always means that), and any other size is an upper bound there.
audio_input *open_input(const char *path, bool raw_mode, input_status *status, bool report_unknown_tag = true);

// Wraps a container already opened by the format library in a handle; nullptr (and the
// container closed) when the handle cannot be allocated.
audio_input *input_from_container(sound_file *container, uint16_t channels, uint32_t sample_rate, int64_t frames);

// True when the last read failed (the stream's error indicator, or the decoder's error).
bool input_failed(const audio_input *input);

// True when the input has reached its end.
bool input_at_end(const audio_input *input);

// Closes the stream (standard input too) and frees the handle; nullptr is fine.
void close_input(audio_input *input);

// Owns an open input: closes it with close_input when it goes.
struct input_closer {
    void operator()(audio_input *input) const { close_input(input); }
};
using input_handle = std::unique_ptr<audio_input, input_closer>;

// Reads up to capacity samples and decodes them to float at the start of dest, which holds
// capacity floats (capacity even). The raw bytes are read into the tail of dest and decoded in
// place, in ascending order; 8-byte samples fill all of dest, so at most capacity / 2 of them
// are read at a time. A container input is decoded by the format library. With length_known, reads stop at remaining_bytes, which is counted down.
// Returns the number of whole samples decoded; 0 at end of input, on a read error (see the
// stream's error and end-of-file indicators) or for an unusable sample size.
uint64_t read_samples(audio_input *input, float *dest, uint64_t capacity);
