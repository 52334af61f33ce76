// Opening and ending the output, and writing encoded samples.
#include "audio_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "message_sink.h"
#include "platform.h"

namespace {

// The buffer of an output file: given none, the C library may keep a small one of its own,
// and small writes cost more than the copying they save.
constexpr size_t kStreamBuffer = 65536;

char *copy_text(const char *text) {
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

} // namespace

void report_output_exists(const char *path) {
    std::fprintf(message_stream(), "Error: Output file %s already exists (use --overwrite)\n", path);
}

void report_output_reason(const char *path, int error_number) {
    std::fprintf(message_stream(), "%s: %s\n", path ? path : "standard output", std::strerror(error_number));
}

// seekable_ is false even when standard output is redirected to a file, so can_rewrite_start is
// false here. No names are set, so finish has nothing to rename.
void output_file::open_standard_output() {
    set_binary_mode(stdout);
    stream_ = stdout;
    seekable_ = false;
}

bool output_file::open(const char *path, bool overwrite) {
    overwrite_ = overwrite;
    final_path_ = copy_text(path);
    // For a link, the rename must land on its target, or the link itself would be replaced by a
    // regular file.
    char *link_target = resolve_link_target(path);
    rename_target_ = link_target ? link_target : copy_text(path);
    // Stands when either name could not be copied; each branch below sets its own reason.
    int error_number = ENOMEM;
    if (final_path_ && rename_target_) {
        if (is_directory(rename_target_)) {
            error_number = EISDIR;
        } else if (path_exists(rename_target_) && !is_regular_file(rename_target_)) {
            // A FIFO or a device can only be written in place, and only with overwrite.
            stream_ = overwrite ? fopen_utf8(rename_target_, "wb") : nullptr;
            error_number = overwrite ? errno : EEXIST;
        } else if (overwrite && is_regular_file(rename_target_) && !may_write(rename_target_)) {
            // A file this process may not write is not replaced either.
            error_number = errno;
        } else {
            stream_ = create_temporary_beside(rename_target_, &temporary_path_);
            // errno is taken at once, before the calls below can change it; it counts only when
            // stream_ is nullptr.
            error_number = errno;
            if (stream_ && overwrite) copy_permissions(rename_target_, stream_);
            if (stream_) buffer_ = static_cast<char *>(std::malloc(kStreamBuffer));
            // setvbuf must come before the first write. If it refuses, the stream does not use
            // buffer_, which can then be freed; if malloc failed, the stream keeps the library's
            // own buffering.
            if (buffer_ && std::setvbuf(stream_, buffer_, _IOFBF, kStreamBuffer) != 0) {
                std::free(buffer_);
                buffer_ = nullptr;
            }
        }
    }
    if (!stream_) {
        if (!overwrite && error_number == EEXIST) {
            report_output_exists(path);
        } else {
            report_output_reason(path, error_number);
            std::fprintf(message_stream(), "Error: Couldn't open output file %s\n", path);
        }
        release_names();
        return false;
    }
    seekable_ = stream_can_seek(stream_);
    return true;
}

// The order matters: note earlier errors, close, and rename only what closed without error.
// stream_ and the names end up null, so the destructor's abort finds nothing to do and a second
// finish returns false.
bool output_file::finish() {
    if (!stream_) return false;
    bool failed = std::ferror(stream_) != 0;
    // The errno of an earlier failed write may be overwritten by now, so EIO is reported unless
    // the flush or close below sets a reason of its own.
    int error_number = failed ? EIO : 0;
    errno = 0;
    if (stream_ == stdout) {
        if (std::fflush(stream_) != 0) failed = true;
    } else if (std::fclose(stream_) != 0) {
        failed = true;
    }
    if (failed && errno != 0) error_number = errno;
    stream_ = nullptr;
    // Freed only now, because fclose still writes out what the buffer holds.
    std::free(buffer_);
    buffer_ = nullptr;

    bool renamed = true;
    if (!failed && temporary_path_) {
        renamed = rename_into_place(temporary_path_, rename_target_, overwrite_);
        error_number = errno;
    }
    const char *name = final_path_;
    if (!failed && !renamed && !overwrite_ && error_number == EEXIST) {
        report_output_exists(name);
    } else if (failed || !renamed) {
        if (error_number != 0) report_output_reason(name, error_number);
        std::fputs("Error: Couldn't finish writing output\n", message_stream());
    }
    // A failed close or a refused rename leaves the temporary behind; after a successful rename
    // nothing is left under that name.
    if (temporary_path_ && !(renamed && !failed)) discard_temporary(temporary_path_);
    release_names();
    return !failed && renamed;
}

// Harmless after finish or when repeated, since the pointers it acts on are null by then. Standard
// output is left open.
void output_file::abort() {
    if (stream_ && stream_ != stdout) std::fclose(stream_);
    stream_ = nullptr;
    std::free(buffer_);
    buffer_ = nullptr;
    if (temporary_path_) discard_temporary(temporary_path_);
    release_names();
}

void output_file::release_names() {
    std::free(final_path_);
    std::free(rename_target_);
    std::free(temporary_path_);
    final_path_ = rename_target_ = temporary_path_ = nullptr;
}

int write_samples(FILE *out, const float *frames, void *encode_buffer, uint64_t frame_count,
                  uint32_t channels, sample_format format, uint32_t bytes_per_sample,
                  uint64_t *byte_counter, bool clip_float) {
    const uint64_t samples = frame_count * channels;
    const uint64_t bytes = samples * bytes_per_sample;
    if (bytes == 0) return 0;
    auto *encoded = static_cast<unsigned char *>(encode_buffer);
    // clip_float matters only for FORMAT_F32LE; other formats go through encode_samples whatever
    // its value.
    if (format == FORMAT_F32LE && !clip_float) encode_float_unclipped(frames, encoded, samples);
    else encode_samples(frames, encoded, samples, format);
    // With an item size of 1, fwrite returns a byte count: 1024 stereo frames at 3 bytes per
    // sample must give 6144.
    if (std::fwrite(encoded, 1, static_cast<size_t>(bytes), out) != bytes) return -1;
    *byte_counter += bytes;
    return 0;
}
