// Containers other than WAV/RF64 and raw PCM, read and written through libsndfile: FLAC,
// AIFF/AIFC, W64, CAF, Ogg Vorbis/Opus and whatever else the installed library decodes,
// and the WAV sample encodings our own reader leaves aside (A-law, mu-law, 64-bit float,
// ADPCM). A build without libsndfile keeps every declaration: opening then fails and
// formats_library_available() says so.
#pragma once

#include <cstdint>
#include <cstdio>

#include "audio_input.h"
#include "sample_codec.h"

// The containers an output can have. -t names them; the output's name suggests them.
enum output_container : uint32_t {
    CONTAINER_RAW = 0,
    CONTAINER_WAV = 1, // written by our own WAV/RF64 writer
    CONTAINER_FLAC = 2,
    CONTAINER_AIFF = 3,
    CONTAINER_W64 = 4,
    CONTAINER_CAF = 5,
    CONTAINER_OGG = 6,  // Ogg Vorbis
    CONTAINER_OPUS = 7, // Ogg Opus
};

// True when the program was built with libsndfile.
bool formats_library_available();

// The container named by a -t keyword (raw, wav, flac, aiff, w64, caf, ogg, opus); false for
// any other text.
bool parse_container_name(const char *text, output_container *container);

// The -t keyword of a container.
const char *container_name(output_container container);

// The container suggested by the end of a file name (any letter case): .wav, .flac, .aif,
// .aiff, .aifc, .w64, .caf, .ogg, .oga, .opus. False when the name suggests none.
bool container_from_extension(const char *path, output_container *container);

// The container of one output: the -t choice when given (type_given); otherwise raw on
// standard output (output_path nullptr or "-"), the container the name's extension suggests,
// WAV when the input came from a container, and raw PCM for everything else.
output_container choose_output_container(bool type_given, output_container type, const char *output_path,
                                         bool input_has_header);

// True when libsndfile writes the container (everything but raw and WAV).
inline bool container_uses_library(output_container container) {
    return container != CONTAINER_RAW && container != CONTAINER_WAV;
}

// True when the container stores samples of that format. Ogg holds every format: its codecs
// take the float samples and the format only shapes raw input.
bool container_holds(output_container container, sample_format format);

// The output format of a container when -f is not given: 24-bit integer for FLAC, which
// cannot hold float, f32le everywhere else.
sample_format container_default_format(output_container container);

// The formats a container holds, as a list for messages ("s16le, s24le, or u8").
const char *container_format_list(output_container container);

// ---- reading -------------------------------------------------------------------------------

struct sound_file;

// Opens a named file with libsndfile. Returns a handle for read_samples (float samples), or
// nullptr when libsndfile does not recognise the file or is not built in.
audio_input *formats_open_input(const char *path);

// Reads up to capacity samples (whole frames) as float into dest; 0 at the end. Sets *failed
// when the decoder reports an error.
uint64_t formats_read(sound_file *file, float *dest, uint64_t capacity, bool *failed);

void formats_close_input(sound_file *file);

// ---- writing -------------------------------------------------------------------------------

// Starts a container on out, written through out (so that the caller's stream keeps owning
// the file). format is the sample format the codec encodes to; frames are then passed to
// formats_write as the codec's bytes. Returns nullptr and prints "Error: Couldn't write
// <container> output: <reason>" when libsndfile refuses (an unsupported rate or channel
// count, a stream it cannot write to a pipe, no libsndfile).
sound_file *formats_open_output(FILE *out, output_container container, uint32_t sample_rate, uint32_t channels,
                                sample_format format);

// Writes frame_count frames of samples encoded by encode_samples in the output's format.
// False when libsndfile reports a failure.
bool formats_write(sound_file *file, const unsigned char *encoded, uint64_t frame_count);

// Completes the container (its header sizes and trailers) and frees the handle. False when
// that fails; the handle is freed either way. nullptr is fine.
bool formats_close_output(sound_file *file);
