// libsndfile behind the program's own input and output ends. Input is read as float frames;
// output is encoded by the sample codec first (so that quantisation and clipping are the same
// as for raw and WAV output) and handed to libsndfile as integers or floats that carry the
// encoded values exactly.
#include "formats.h"

#include <cstdlib>
#include <cstring>

#include "message_sink.h"
#include "platform.h"

#if VORL_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

// Picks an output container from a name, an extension or the input's kind, and moves audio between
// libsndfile and the program's buffers. For output, formats_open_output builds a sound_file over
// the caller's stdio stream, formats_write widens encoded samples into the handle's buffer and
// passes them on, and formats_close_output comes last, since it completes the file and frees the
// handle. For input, formats_open_input wraps the opened file in an audio_input and formats_read
// pulls float frames from it. Built without libsndfile, the same functions exist, but both open
// calls return nullptr.
struct container_row {
    output_container container;
    const char *name;
    const char *formats; // for messages
};

// The format lists are only message text. container_holds makes the actual decision, so a change
// to what a container accepts has to be made in both places.
constexpr container_row kContainers[] = {
    {CONTAINER_RAW, "raw", "f32le, s16le, s24le, s32le, f64le, or u8"},
    {CONTAINER_WAV, "wav", "f32le, s16le, s24le, s32le, f64le, or u8"},
    {CONTAINER_FLAC, "flac", "s16le, s24le, or u8"},
    {CONTAINER_AIFF, "aiff", "f32le, s16le, s24le, s32le, f64le, or u8"},
    {CONTAINER_W64, "w64", "f32le, s16le, s24le, s32le, f64le, or u8"},
    {CONTAINER_CAF, "caf", "f32le, s16le, s24le, s32le, f64le, or u8"},
    {CONTAINER_OGG, "ogg", "f32le, s16le, s24le, s32le, f64le, or u8"},
    {CONTAINER_OPUS, "opus", "f32le, s16le, s24le, s32le, f64le, or u8"},
};

struct extension_row {
    const char *extension; // lower case, with the dot
    output_container container;
};

// Extensions must be lower case, because only the path is folded before the comparison. The
// leading dot keeps ".aif" from matching "x.aiff", so the order of rows does not matter.
constexpr extension_row kExtensions[] = {
    {".wav", CONTAINER_WAV},  {".flac", CONTAINER_FLAC}, {".aif", CONTAINER_AIFF}, {".aiff", CONTAINER_AIFF},
    {".aifc", CONTAINER_AIFF}, {".w64", CONTAINER_W64},  {".caf", CONTAINER_CAF},  {".ogg", CONTAINER_OGG},
    {".oga", CONTAINER_OGG},  {".opus", CONTAINER_OPUS},
};

// Folds ASCII letters only, independent of the locale; other bytes, such as those of UTF-8 names,
// pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(const char *text, const char *suffix) {
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    // Without this test n - m would wrap around, both being unsigned.
    if (n < m) return false;
    for (size_t i = 0; i < m; ++i)
        if (lower(text[n - m + i]) != suffix[i]) return false;
    return true;
}

} // namespace

// The match is exact and case-sensitive; *container keeps its old value when nothing matches.
bool parse_container_name(const char *text, output_container *container) {
    for (const container_row &row : kContainers) {
        if (std::strcmp(row.name, text) == 0) {
            *container = row.container;
            return true;
        }
    }
    return false;
}

const char *container_name(output_container container) {
    for (const container_row &row : kContainers)
        if (row.container == container) return row.name;
    return "raw";
}

bool container_from_extension(const char *path, output_container *container) {
    for (const extension_row &row : kExtensions) {
        if (ends_with_ignoring_case(path, row.extension)) {
            *container = row.container;
            return true;
        }
    }
    return false;
}

// An explicit type wins even for standard output, which otherwise gets raw. A path is then judged
// by its extension, and an unknown extension follows the input: "out.bin" becomes WAV from an
// input with a header and raw from one without.
output_container choose_output_container(bool type_given, output_container type, const char *output_path,
                                         bool input_has_header) {
    if (type_given) return type;
    if (!output_path || std::strcmp(output_path, "-") == 0) return CONTAINER_RAW;
    output_container suggested;
    if (container_from_extension(output_path, &suggested)) return suggested;
    return input_has_header ? CONTAINER_WAV : CONTAINER_RAW;
}

bool container_holds(output_container container, sample_format format) {
    // A format the codec gives no size for is refused for every container.
    if (sample_format_bytes(format) == 0) return false;
    // FLAC stores integers only, here up to 24 bits. Ogg and Opus accept every format because it
    // only sets how samples are rounded before the lossy encoder gets them.
    if (container == CONTAINER_FLAC) return format == FORMAT_S16LE || format == FORMAT_S24LE || format == FORMAT_U8;
    return true;
}

sample_format container_default_format(output_container container) {
    return container == CONTAINER_FLAC ? FORMAT_S24LE : FORMAT_F32LE;
}

const char *container_format_list(output_container container) {
    for (const container_row &row : kContainers)
        if (row.container == container) return row.formats;
    return "";
}

#if VORL_HAVE_SNDFILE

// One handle type serves both directions; an input uses only file and channels and leaves the rest
// zero. The handle owns file and buffer, while out stays the caller's to close.
struct sound_file {
    SNDFILE *file;
    uint32_t channels;
    sample_format format; // output: what the codec encoded
    FILE *out;            // output: the stream libsndfile writes through
    void *buffer;         // output: kWriteFrames frames as int32, float or double
};

namespace {

// Frames per round of formats_write, and the size of the buffer: at 8 bytes per sample, stereo
// takes 4096 x 2 x 8 = 65536 bytes.
constexpr uint64_t kWriteFrames = 4096;
constexpr int kMaxInputChannels = 64;

// libsndfile's virtual I/O over a stdio stream, so that the output stays the caller's file.
sf_count_t vio_length(void *user) {
    FILE *f = static_cast<FILE *>(user);
    const int64_t here = stream_position(f);
    // The position is saved before seeking to the end, so that asking for the length does not move
    // the next write.
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    const int64_t end = stream_position(f);
    if (!seek_stream_to(f, here)) return -1;
    return end;
}

// Each kind of seek is turned into an absolute target for seek_stream_to: -4 from the end of a
// 100-byte file gives 96. SEEK_SET uses the offset as it is.
sf_count_t vio_seek(sf_count_t offset, int whence, void *user) {
    FILE *f = static_cast<FILE *>(user);
    int64_t target = offset;
    if (whence == SEEK_CUR) {
        const int64_t here = stream_position(f);
        if (here < 0) return -1;
        target = here + offset;
    } else if (whence == SEEK_END) {
        const sf_count_t end = vio_length(user);
        if (end < 0) return -1;
        target = end + offset;
    }
    if (target < 0 || !seek_stream_to(f, target)) return -1;
    return target;
}

sf_count_t vio_read(void *ptr, sf_count_t count, void *user) {
    return static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<size_t>(count), static_cast<FILE *>(user)));
}

// With an element size of 1 the result is a byte count, as libsndfile expects. A buffered write
// can fail later than this call, which is why formats_close_output also checks the stream.
sf_count_t vio_write(const void *ptr, sf_count_t count, void *user) {
    return static_cast<sf_count_t>(std::fwrite(ptr, 1, static_cast<size_t>(count), static_cast<FILE *>(user)));
}

sf_count_t vio_tell(void *user) { return stream_position(static_cast<FILE *>(user)); }

int major_format(output_container container) {
    switch (container) {
    case CONTAINER_FLAC: return SF_FORMAT_FLAC;
    case CONTAINER_AIFF: return SF_FORMAT_AIFF;
    case CONTAINER_W64: return SF_FORMAT_W64;
    case CONTAINER_CAF: return SF_FORMAT_CAF;
    // Ogg and Opus already carry their codec as the subtype, so formats_open_output adds no sample
    // subformat to them.
    case CONTAINER_OGG: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case CONTAINER_OPUS: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    default: return 0;
    }
}

int sample_subformat(output_container container, sample_format format) {
    switch (format) {
    case FORMAT_S16LE: return SF_FORMAT_PCM_16;
    case FORMAT_S24LE: return SF_FORMAT_PCM_24;
    case FORMAT_S32LE: return SF_FORMAT_PCM_32;
    case FORMAT_F64LE: return SF_FORMAT_DOUBLE;
    // W64 stores 8-bit samples unsigned, the other containers signed. Either way widen_integers
    // supplies the same signed values.
    case FORMAT_U8: return container == CONTAINER_W64 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
    default: return SF_FORMAT_FLOAT;
    }
}

// The encoded bytes of one run of samples as the values libsndfile takes: integers left-
// justified in 32 bits (libsndfile shifts them back down without rounding), floats as they are.
void widen_integers(const unsigned char *in, int32_t *out, uint64_t n, sample_format format) {
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t v;
        switch (format) {
        // Flipping the top bit turns unsigned 8-bit into two's complement: 0x80 (silence) becomes
        // 0, and 0xFF becomes 0x7F000000.
        case FORMAT_U8: v = static_cast<uint32_t>(in[i] ^ 0x80u) << 24; break;
        // Bytes 34 12 form 0x1234 and are stored as 0x12340000.
        case FORMAT_S16LE: v = (uint32_t{in[2 * i]} | uint32_t{in[2 * i + 1]} << 8) << 16; break;
        case FORMAT_S24LE:
            v = (uint32_t{in[3 * i]} | uint32_t{in[3 * i + 1]} << 8 | uint32_t{in[3 * i + 2]} << 16) << 8;
            break;
        default:
            v = uint32_t{in[4 * i]} | uint32_t{in[4 * i + 1]} << 8 | uint32_t{in[4 * i + 2]} << 16 |
                uint32_t{in[4 * i + 3]} << 24;
            break;
        }
        // Copying the bits sets the sign without converting an out-of-range unsigned value.
        std::memcpy(&out[i], &v, 4);
    }
}

// Builds each value from little-endian bytes, so neither host byte order nor alignment matters: 00
// 00 80 3F gives 0x3F800000, which is 1.0.
void widen_floats(const unsigned char *in, float *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, in += 4) {
        const uint32_t v = uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
        std::memcpy(&out[i], &v, 4);
    }
}

void widen_doubles(const unsigned char *in, double *out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, in += 8) {
        uint64_t v = 0;
        // Starts at the highest byte, so in[7] ends up in the top eight bits.
        for (int b = 7; b >= 0; --b) v = v << 8 | in[b];
        std::memcpy(&out[i], &v, 8);
    }
}

} // namespace

bool formats_library_available() { return true; }

// Returns nullptr without a message on every failure, leaving the report to the caller.
audio_input *formats_open_input(const char *path) {
    // libsndfile requires the format field to be zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (!file) return nullptr;
    // Raw PCM is ours to read: libsndfile only guesses it from a name. Channel counts are
    // limited as for WAV input.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW || info.channels < 1 || info.channels > kMaxInputChannels ||
        info.samplerate < 1) {
        sf_close(file);
        return nullptr;
    }
    auto *handle = static_cast<sound_file *>(std::calloc(1, sizeof(sound_file)));
    if (!handle) {
        sf_close(file);
        return nullptr;
    }
    handle->file = file;
    handle->channels = static_cast<uint32_t>(info.channels);
    return input_from_container(handle, static_cast<uint16_t>(info.channels), static_cast<uint32_t>(info.samplerate),
                                static_cast<int64_t>(info.frames));
}

// Capacity and result count samples, not frames: 4096 samples of stereo ask for 2048 frames.
// Division rounds down, so dest is never overrun by a partial frame.
uint64_t formats_read(sound_file *file, float *dest, uint64_t capacity, bool *failed) {
    const sf_count_t frames = static_cast<sf_count_t>(capacity / file->channels);
    const sf_count_t got = sf_readf_float(file->file, dest, frames);
    if (got <= 0) {
        // No frames can mean the end or an error, and only sf_error tells them apart. *failed is
        // set but never cleared, so the caller must initialise it.
        if (sf_error(file->file) != SF_ERR_NO_ERROR) *failed = true;
        return 0;
    }
    return static_cast<uint64_t>(got) * file->channels;
}

void formats_close_input(sound_file *file) {
    if (!file) return;
    sf_close(file->file);
    std::free(file);
}

sound_file *formats_open_output(FILE *out, output_container container, uint32_t sample_rate, uint32_t channels,
                                sample_format format) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(sample_rate);
    info.channels = static_cast<int>(channels);
    info.format = major_format(container);
    if ((info.format & SF_FORMAT_SUBMASK) == 0) info.format |= sample_subformat(container, format);
    if (!sf_format_check(&info)) {
        std::fprintf(message_stream(), "Error: Couldn't write %s output: %u Hz, %u channels are not supported\n",
                     container_name(container), sample_rate, channels);
        return nullptr;
    }
    auto *handle = static_cast<sound_file *>(std::calloc(1, sizeof(sound_file)));
    // 8 bytes is the widest element, a double; int32 and float use half the buffer.
    void *buffer = std::malloc(kWriteFrames * channels * 8);
    // Tested together, since freeing a null pointer does nothing.
    if (!handle || !buffer) {
        std::free(handle);
        std::free(buffer);
        std::fputs("Error: Out of memory\n", message_stream());
        return nullptr;
    }
    SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
    // out travels as the user pointer and comes back to each vio function.
    SNDFILE *file = sf_open_virtual(&io, SFM_WRITE, &info, out);
    if (!file) {
        // No handle exists after a failed open, so nullptr asks for the library's last open error.
        std::fprintf(message_stream(), "Error: Couldn't write %s output: %s\n", container_name(container), sf_strerror(nullptr));
        std::free(handle);
        std::free(buffer);
        return nullptr;
    }
    handle->file = file;
    handle->channels = channels;
    handle->format = format;
    handle->out = out;
    handle->buffer = buffer;
    return handle;
}

// Expects the bytes to be in the format given at opening. On failure, earlier rounds may already
// have been written.
bool formats_write(sound_file *file, const unsigned char *encoded, uint64_t frame_count) {
    const uint64_t sample_bytes = sample_format_bytes(file->format);
    while (frame_count > 0) {
        const uint64_t frames = frame_count < kWriteFrames ? frame_count : kWriteFrames;
        const uint64_t n = frames * file->channels;
        sf_count_t written;
        if (file->format == FORMAT_F32LE) {
            widen_floats(encoded, static_cast<float *>(file->buffer), n);
            written = sf_writef_float(file->file, static_cast<float *>(file->buffer), static_cast<sf_count_t>(frames));
        } else if (file->format == FORMAT_F64LE) {
            widen_doubles(encoded, static_cast<double *>(file->buffer), n);
            written = sf_writef_double(file->file, static_cast<double *>(file->buffer), static_cast<sf_count_t>(frames));
        } else {
            widen_integers(encoded, static_cast<int32_t *>(file->buffer), n, file->format);
            written = sf_writef_int(file->file, static_cast<int *>(file->buffer), static_cast<sf_count_t>(frames));
        }
        if (written != static_cast<sf_count_t>(frames)) return false;
        // Advances by the encoded size, not the widened one: 4096 frames of 24-bit stereo move it
        // 4096 x 2 x 3 = 24576 bytes.
        encoded += n * sample_bytes;
        frame_count -= frames;
    }
    return true;
}

bool formats_close_output(sound_file *file) {
    if (!file) return true;
    // The error state is read first, because sf_close frees the handle it lives in. Closing has
    // its own statement so that it happens even after an earlier error.
    const bool clean = sf_error(file->file) == SF_ERR_NO_ERROR;
    const bool closed = sf_close(file->file) == 0;
    const bool ok = clean && closed && !std::ferror(file->out);
    std::free(file->buffer);
    std::free(file);
    return ok;
}

#else // no libsndfile: every container but raw and WAV is refused where it is opened

struct sound_file {};

bool formats_library_available() { return false; }

audio_input *formats_open_input(const char *) { return nullptr; }

// Reports failure, so that a result of 0 is not taken for the end of the input.
uint64_t formats_read(sound_file *, float *, uint64_t, bool *failed) {
    *failed = true;
    return 0;
}

void formats_close_input(sound_file *) {}

sound_file *formats_open_output(FILE *, output_container container, uint32_t, uint32_t, sample_format) {
    std::fprintf(message_stream(), "Error: Couldn't write %s output: this build has no libsndfile\n", container_name(container));
    return nullptr;
}

bool formats_write(sound_file *, const unsigned char *, uint64_t) { return false; }

// No output handle can exist in this build, so there is nothing to complete; the libsndfile
// version also returns true for null.
bool formats_close_output(sound_file *) { return true; }

#endif
