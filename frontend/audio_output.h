// The output end of a conversion: standard output or a named file, and the encoded samples
// written to it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sample_codec.h"

// One output, from opening to its one end: finish() when the conversion succeeded, abort()
// otherwise (the destructor aborts an output that was neither finished nor aborted).
//
// A named output that is (or will be) a regular file is written under a temporary name in
// its directory and appears under its own name only in finish(), complete: until then an
// existing file of that name stays as it was, and abort() (or a signal) removes the
// temporary. Other named outputs (a FIFO, a device) can only be written in place.
class output_file {
  public:
    output_file() = default;
    ~output_file() { abort(); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Writes to standard output, switched to binary mode.
    void open_standard_output();

    // Opens the named output. Without overwrite nothing that exists is ever replaced: an
    // existing path is refused now, and one that appears during the conversion is refused
    // at finish(). Prints the system's reason and "Output file ... already exists" or
    // "Couldn't open output file ..." and returns false when it cannot.
    bool open(const char *path, bool overwrite);

    FILE *stream() const { return stream_; }
    bool is_standard_output() const { return stream_ == stdout; }

    // True when the output can be rewritten from its start (a file, not a pipe or device),
    // so that a header written first can be completed at the end.
    bool can_rewrite_start() const { return stream_ && seekable_; }

    // Ends a complete output: notes the stream's error indicator, flushes standard output or
    // closes the file, and gives a temporary its final name. Prints the reason and the
    // message and returns false when not everything arrived or the name is taken.
    bool finish();

    // Ends an incomplete output: closes a named file and removes its temporary, so the path
    // is left as it was before the conversion.
    void abort();

  private:
    void release_names();

    FILE *stream_ = nullptr;
    char *buffer_ = nullptr;         // the stream's buffer (malloc'd) for a temporary
    bool seekable_ = false;
    bool overwrite_ = false;
    char *final_path_ = nullptr;     // the name given (a copy), for messages
    char *rename_target_ = nullptr;  // where the temporary goes (the link target for a link)
    char *temporary_path_ = nullptr; // nullptr when the output is written in place
};

// Prints "Error: Output file <path> already exists (use --overwrite)".
void report_output_exists(const char *path);

// Prints "<path>: <the system's text for error_number>", the line that says why an output
// could not be opened or written. Standard output is named "standard output".
void report_output_reason(const char *path, int error_number);

// Encodes frame_count frames of channels floats into encode_buffer (frame_count x channels
// x bytes_per_sample bytes) with encode_samples (float output unclipped when clip_float is
// off) and writes them with one call. On success adds the bytes written to *byte_counter and
// returns 0; returns -1, counter unchanged, on a short write.
int write_samples(FILE *out, const float *frames, void *encode_buffer, uint64_t frame_count,
                  uint32_t channels, sample_format format, uint32_t bytes_per_sample,
                  uint64_t *byte_counter, bool clip_float = true);
