// Opening the input (standard input or a named file, as WAV or raw PCM) and reading its
// samples block by block.
#include "audio_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "formats.h"
#include "message_sink.h"
#include "paths.h"
#include "platform.h"
#include "sample_codec.h"
#include "wav_file.h"

namespace {

constexpr size_t kStreamBuffer = 65536;

// Opens the input stream. A named file reads through a buffer of kStreamBuffer bytes, put in
// *buffer (the caller frees it after closing the file; nullptr when it could not be had and
// the stream keeps its own): given no buffer, the C library may keep its default size, and
// small reads cost more than the copying they save.
FILE *open_stream(const char *path, char **buffer) {
    *buffer = nullptr;
    FILE *file;
    if (is_standard_stream_path(path)) {
        set_binary_mode(stdin);
        file = stdin;
        if (stream_is_directory(file)) return nullptr;
    } else {
        file = fopen_utf8(path, "rb");
        if (file && stream_is_directory(file)) {
            std::fclose(file);
            file = nullptr;
            errno = EISDIR;
        }
        if (!file) {
            std::fprintf(message_stream(), "%s: %s\n", path, std::strerror(errno));
            return nullptr;
        }
    }
    if (file != stdin) *buffer = static_cast<char *>(std::malloc(kStreamBuffer));
    if (std::setvbuf(file, *buffer, _IOFBF, kStreamBuffer) != 0 && *buffer) {
        std::free(*buffer);
        *buffer = nullptr;
    }
    return file;
}

audio_input *new_handle(FILE *file) {
    auto *input = static_cast<audio_input *>(std::calloc(1, sizeof(audio_input)));
    if (input) input->file = file;
    return input;
}

input_status status_of(wav_read_status refusal) {
    switch (refusal) {
    case wav_read_status::not_wav: return INPUT_NOT_WAV;
    case wav_read_status::unsupported: return INPUT_UNSUPPORTED;
    default: return INPUT_MALFORMED;
    }
}

// Parses the WAVE header of an open stream; the caller closes the stream on failure.
// Data sizes that writers which cannot seek back leave in the header of a WAV stream.
bool is_placeholder_size(uint64_t size) { return size == 0 || size == 0x7FFFFFFFu || size == 0x7FFFF000u; }

audio_input *open_wav(FILE *file, const char *path, input_status &status, bool report_unknown_tag) {
    wav_description d;
    const wav_read_status parsed = read_wav_header(file, report_unknown_tag ? path : nullptr, &d);
    if (parsed != wav_read_status::ok) {
        status = status_of(parsed);
        return nullptr;
    }
    audio_input *input = new_handle(file);
    if (!input) {
        status = INPUT_OPEN_FAILED;
        return nullptr;
    }
    if (!wav_layout_supported(d)) {
        std::free(input);
        status = INPUT_UNSUPPORTED;
        return nullptr;
    }
    input->channels = d.channels;
    input->bytes_per_sample = static_cast<uint8_t>(d.bits_per_sample / 8);
    input->sample_rate = d.sample_rate;
    input->is_float = d.is_float;
    if (d.length_known) {
        input->length_known = 1;
        input->remaining_bytes = d.data_bytes;
        input->total_frames =
            static_cast<int64_t>(d.data_bytes / (uint64_t{input->bytes_per_sample} * d.channels));
        if (stream_position(file) < 0) {
            input->may_end_early = 1;
            if (is_placeholder_size(d.data_bytes)) {
                input->length_known = 0;
                input->remaining_bytes = 0;
                input->total_frames = 0;
            }
        }
    }
    return input;
}

} // namespace

audio_input *open_input(const char *path, bool raw_mode, input_status *status, bool report_unknown_tag) {
    input_status failure = INPUT_OPEN_FAILED;
    audio_input *input = nullptr;
    char *buffer = nullptr;
    FILE *file = path ? open_stream(path, &buffer) : nullptr;
    if (file) {
        input = raw_mode ? new_handle(file) : open_wav(file, path, failure, report_unknown_tag);
        if (input) {
            input->stream_buffer = buffer;
        } else {
            if (file != stdin) std::fclose(file);
            std::free(buffer);
        }
    }
    if (!input && status) *status = failure;
    return input;
}

audio_input *input_from_container(sound_file *container, uint16_t channels, uint32_t sample_rate, int64_t frames) {
    audio_input *input = new_handle(nullptr);
    if (!input) {
        formats_close_input(container);
        return nullptr;
    }
    input->container = container;
    input->channels = channels;
    input->bytes_per_sample = 4;
    input->is_float = 1;
    input->sample_rate = sample_rate;
    input->total_frames = frames > 0 ? frames : 0;
    return input;
}

void close_input(audio_input *input) {
    if (!input) return;
    if (input->file) std::fclose(input->file);
    std::free(input->stream_buffer);
    if (input->container) formats_close_input(input->container);
    std::free(input);
}

bool input_failed(const audio_input *input) {
    return input->read_failed || (input->file && std::ferror(input->file));
}

bool input_at_end(const audio_input *input) { return !input->file || std::feof(input->file); }

uint64_t read_samples(audio_input *input, float *dest, uint64_t capacity) {
    if (input->container) {
        bool failed = false;
        const uint64_t n = formats_read(input->container, dest, capacity, &failed);
        if (failed) input->read_failed = 1;
        return n;
    }
    const uint64_t bytes_per_sample = input->bytes_per_sample;
    if (bytes_per_sample < 1 || (bytes_per_sample > 4 && bytes_per_sample != 8)) return 0;

    // As many stored samples as fit in dest: capacity, or capacity / 2 doubles.
    const uint64_t fits = bytes_per_sample <= 4 ? capacity : capacity * 4 / bytes_per_sample;
    uint64_t want = fits * bytes_per_sample;
    if (input->length_known && want > input->remaining_bytes) want = input->remaining_bytes;
    if (want == 0) return 0;

    // The bytes go into the tail of dest and are decoded in place (diagram in sample_codec.cpp).
    unsigned char *src = reinterpret_cast<unsigned char *>(dest) + (capacity * 4 - fits * bytes_per_sample);
    uint64_t got = std::fread(src, 1, static_cast<size_t>(want), input->file);
    if (input->length_known) input->remaining_bytes -= got;
    // A pipe whose header announced more than it carries ends where the stream ends.
    if (got < want && input->may_end_early && std::feof(input->file)) {
        input->length_known = 0;
        input->remaining_bytes = 0;
    }

    uint64_t n = got / bytes_per_sample; // a trailing partial sample is dropped
    decode_samples(src, dest, n, stored_sample{static_cast<unsigned>(bytes_per_sample), input->is_float != 0});
    return n;
}
