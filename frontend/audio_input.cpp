// Opening the input (standard input or a named file, as WAV or raw PCM) and reading its
// samples block by block.
#include "audio_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "platform.h"
#include "sample_codec.h"
#include "wav_file.h"

namespace {

constexpr size_t kStreamBuffer = 65536;

FILE *open_stream(const char *path) {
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
            std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
            return nullptr;
        }
    }
    std::setvbuf(file, nullptr, _IOFBF, kStreamBuffer);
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
audio_input *open_wav(FILE *file, const char *path, input_status &status) {
    wav_description d;
    const wav_read_status parsed = read_wav_header(file, path, &d);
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
    }
    return input;
}

} // namespace

audio_input *open_input(const char *path, bool raw_mode, input_status *status) {
    input_status failure = INPUT_OPEN_FAILED;
    audio_input *input = nullptr;
    FILE *file = path ? open_stream(path) : nullptr;
    if (file) {
        input = raw_mode ? new_handle(file) : open_wav(file, path, failure);
        if (!input && file != stdin) std::fclose(file);
    }
    if (!input && status) *status = failure;
    return input;
}

void close_input(audio_input *input) {
    if (!input) return;
    if (input->file) std::fclose(input->file);
    std::free(input);
}

uint64_t read_samples(audio_input *input, float *dest, uint64_t capacity) {
    const uint64_t bytes_per_sample = input->bytes_per_sample;
    if (bytes_per_sample < 1 || bytes_per_sample > 4) return 0;

    uint64_t want = capacity * bytes_per_sample;
    if (input->length_known && want > input->remaining_bytes) want = input->remaining_bytes;
    if (want == 0) return 0;

    // The bytes go into the tail of dest and are decoded in place (diagram in sample_codec.cpp).
    unsigned char *src = reinterpret_cast<unsigned char *>(dest) + capacity * (4 - bytes_per_sample);
    uint64_t got = std::fread(src, 1, static_cast<size_t>(want), input->file);
    if (input->length_known) input->remaining_bytes -= got;

    uint64_t n = got / bytes_per_sample; // a trailing partial sample is dropped
    decode_samples(src, dest, n, stored_sample{static_cast<unsigned>(bytes_per_sample), input->is_float != 0});
    return n;
}
