// Opening the two ends of a file conversion, with the driver's messages for each refusal.
#include "conversion_session.h"

#include <cstdlib>

#include "paths.h"
#include "platform.h"

namespace {

// Prints the driver's message for a WAV input that open_input refused. Returns true when the
// input is a named file without a RIFF/RF64 header that can be read again as raw PCM.
bool report_wav_refusal(input_status status, const char *path) {
    switch (status) {
    case INPUT_UNSUPPORTED:
        std::fprintf(stderr, "Error: %s: unsupported WAV format (need 8/16/24/32-bit integer or 32-bit float PCM)\n",
                     path);
        return false;
    case INPUT_MALFORMED: std::fprintf(stderr, "Error: %s: malformed WAV file\n", path); return false;
    case INPUT_OPEN_FAILED: std::fprintf(stderr, "Error: Couldn't open input file %s\n", path); return false;
    case INPUT_NOT_WAV:
        // The bytes read while looking for a header cannot be put back, so only a file
        // that can be read again from its start is converted as raw PCM. A named pipe
        // (a FIFO, /dev/stdin, a shell's process substitution) would lose its start.
        if (is_standard_stream_path(path)) {
            std::fputs("Error: standard input is not a WAV stream (use --raw for raw PCM)\n", stderr);
            return false;
        }
        if (!can_read_again(path)) {
            std::fprintf(stderr, "Error: %s is not a WAV stream (use --raw for raw PCM)\n", path);
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

bool conversion_session::open_wav_or_raw_input(const cli_options &options, const char *path) {
    input_is_wav_ = false;
    if (!options.raw) {
        input_status status = INPUT_OPEN_FAILED;
        input_.reset(open_input(path, false, &status));
        if (input_) {
            input_is_wav_ = true;
            if (options.ignore_length) input_->length_known = 0;
            return true;
        }
        if (!report_wav_refusal(status, path)) return false;
        // read it again from the start as raw PCM
    }
    input_.reset(open_input(path, true, nullptr));
    if (!input_) {
        std::fprintf(stderr, "Error: Couldn't open input file %s\n", path);
        return false;
    }
    input_->channels = options.channels;
    input_->bytes_per_sample = static_cast<uint8_t>(sample_format_bytes(options.format));
    input_->sample_rate = options.in_rate;
    input_->is_float = options.format == FORMAT_F32LE;
    return true;
}

bool conversion_session::open_output(const char *path, bool overwrite, output_record *outputs) {
    if (!path || is_standard_stream_path(path)) {
        output_.open_standard_output();
        return true;
    }
    char *record_copy = outputs ? output_record_reserve(outputs, path) : nullptr;
    if (outputs && !record_copy) {
        std::fputs("Error: Out of memory\n", stderr);
        return false;
    }
    if (!output_.open(path, overwrite)) {
        std::free(record_copy);
        return false;
    }
    if (outputs) output_record_add(outputs, record_copy);
    return true;
}

bool conversion_session::finish_output() {
    if (output_.finish()) return true;
    std::fputs("Error: Couldn't finish writing output\n", stderr);
    return false;
}
