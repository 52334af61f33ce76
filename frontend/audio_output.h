// The output end of a conversion: standard output or a named file, and the encoded samples
// written to it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sample_codec.h"

// One output, from opening to its one end: finish() when the conversion succeeded, abort()
// otherwise (the destructor aborts an output that was neither finished nor aborted).
class output_file {
  public:
    output_file() = default;
    ~output_file() { abort(); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Writes to standard output, switched to binary mode.
    void open_standard_output();

    // Creates the named file: truncating an existing one only with overwrite; otherwise the
    // file is created exclusively, so that a file that appeared since the caller's existence
    // check is left alone. Prints "Output file ... already exists" or "Couldn't open output
    // file ..." and returns false when it cannot.
    bool open(const char *path, bool overwrite);

    FILE *stream() const { return stream_; }
    bool is_standard_output() const { return stream_ == stdout; }

    // Ends a complete output: notes the stream's error indicator, then flushes standard
    // output or closes the file. True when everything written has arrived; prints nothing.
    bool finish();

    // Ends an incomplete output: closes a named file, whose partial content stays.
    void abort();

  private:
    FILE *stream_ = nullptr;
};

// Prints "Error: Output file <path> already exists (use --overwrite)".
void report_output_exists(const char *path);

// Encodes frame_count frames of channels floats into encode_buffer (frame_count x channels
// x bytes_per_sample bytes) with encode_samples and writes them with one call. On success
// adds the bytes written to *byte_counter and returns 0; returns -1, counter unchanged, on a
// short write.
int write_samples(FILE *out, const float *frames, void *encode_buffer, uint64_t frame_count,
                  uint32_t channels, sample_format format, uint32_t bytes_per_sample,
                  uint64_t *byte_counter);
