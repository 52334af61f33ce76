// Opening and ending the output, and writing encoded samples.
#include "audio_output.h"

#include <cerrno>

#include "platform.h"

void report_output_exists(const char *path) {
    std::fprintf(stderr, "Error: Output file %s already exists (use --overwrite)\n", path);
}

void output_file::open_standard_output() {
    set_binary_mode(stdout);
    stream_ = stdout;
}

bool output_file::open(const char *path, bool overwrite) {
    FILE *out = fopen_utf8(path, overwrite ? "wb" : "wbx");
    if (!out && !overwrite && errno == EEXIST && !is_directory(path)) {
        report_output_exists(path);
        return false;
    }
    if (out && stream_is_directory(out)) {
        std::fclose(out);
        out = nullptr;
    }
    if (!out) {
        std::fprintf(stderr, "Error: Couldn't open output file %s\n", path);
        return false;
    }
    stream_ = out;
    return true;
}

bool output_file::finish() {
    if (!stream_) return false;
    bool failed = std::ferror(stream_) != 0;
    if (stream_ == stdout) failed = std::fflush(stream_) != 0 || failed;
    else failed = std::fclose(stream_) != 0 || failed;
    stream_ = nullptr;
    return !failed;
}

void output_file::abort() {
    if (stream_ && stream_ != stdout) std::fclose(stream_);
    stream_ = nullptr;
}

int write_samples(FILE *out, const float *frames, void *encode_buffer, uint64_t frame_count,
                  uint32_t channels, sample_format format, uint32_t bytes_per_sample,
                  uint64_t *byte_counter) {
    const uint64_t samples = frame_count * channels;
    const uint64_t bytes = samples * bytes_per_sample;
    if (bytes == 0) return 0;
    auto *encoded = static_cast<unsigned char *>(encode_buffer);
    encode_samples(frames, encoded, samples, format);
    if (std::fwrite(encoded, 1, static_cast<size_t>(bytes), out) != bytes) return -1;
    *byte_counter += bytes;
    return 0;
}
