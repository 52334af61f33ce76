// Input files of every shape. The first two bytes are control bytes; the rest becomes a file
// that is opened as WAV and as raw PCM, read to the end in the converter's blocks and encoded
// again. Every decoded sample is compared with the file's bytes at the position the reader
// stood on. The same bytes are also read as WAV from a pipe, where chunks are skipped by
// reading instead of seeking and a placeholder data size means "to the end of the stream";
// status, header and samples must agree with the file's.
//
// First control byte: bits 0-2 raw format code (mod 6), bits 3-5 raw channels - 1, bit 6
// ignore the WAV data length. Second control byte: output format code (mod 6).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "audio_input.h"
#include "audio_output.h"
#include "sample_codec.h"
#include "wav_file.h"

namespace {

constexpr uint64_t kBlockFrames = 2048; // the converter's input block

char g_path[64];
FILE *g_sink;

void check(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "wav_input_fuzzer: %s\n", what);
    std::abort();
}

// Buffers of an exact size, allocated once and kept: a header may ask for 64 channels, and
// blocks of that size come from the sanitizer's mapping allocator, whose mapping, shadow
// poisoning and unmapping on every input took most of the run. Kept at their exact size, they
// still end at a guard zone, so a write past the capacity the reader was given is caught.
void *kept_buffer(size_t bytes) {
    // Never destroyed: the buffers stay reachable until the process ends.
    static auto *kept = new std::unordered_map<size_t, void *>;
    void *&buffer = (*kept)[bytes];
    if (!buffer) buffer = std::malloc(bytes);
    check(buffer != nullptr, "out of memory");
    return buffer;
}

void write_input(const uint8_t *data, size_t size) {
    int fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "cannot write the input file");
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        check(n > 0, "cannot write the input file");
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// The value of stored sample p, decoded independently of the reader's in-place conversion.
float reference_sample(const uint8_t *p, unsigned bytes, bool is_float) {
    switch (bytes) {
    case 8: {
        uint64_t u = 0;
        for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
        double d;
        std::memcpy(&d, &u, 8);
        return static_cast<float>(d);
    }
    case 1: return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case 2: return static_cast<float>(static_cast<int16_t>(p[0] | p[1] << 8)) / 32768.0f;
    case 3: {
        int32_t s = p[0] | p[1] << 8 | p[2] << 16;
        if (s & 0x800000) s -= 0x1000000;
        return static_cast<float>(s) / 8388608.0f;
    }
    default: {
        uint32_t u = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        float f;
        if (is_float) std::memcpy(&f, &u, 4);
        else f = static_cast<float>(static_cast<int32_t>(u)) / 2147483648.0f;
        return f;
    }
    }
}

// Reads the input to its end as the converter's loop does, encodes every whole frame into the
// sink and returns all decoded samples. file/file_size are the bytes of the input, and each
// sample is compared with them: at the stream's position when it is seekable, else from
// `start` on, where a pipe's reads follow each other without gaps.
std::vector<float> read_to_end(audio_input *in, const uint8_t *file, size_t file_size, sample_format out_format,
                               bool seekable, uint64_t start = 0) {
    const unsigned bytes = in->bytes_per_sample;
    const uint64_t capacity = uint64_t{in->channels} * kBlockFrames;
    const unsigned out_bytes = sample_format_bytes(out_format);
    auto *block = static_cast<float *>(kept_buffer(capacity * sizeof(float)));
    void *encoded = kept_buffer(capacity * out_bytes);
    std::vector<float> all;

    if (seekable) {
        const off_t position = ftello(in->file);
        check(position >= 0, "input position unknown");
        start = static_cast<uint64_t>(position);
    }
    uint64_t offset = start; // file offset of the next stored sample
    for (;;) {
        const uint64_t remaining_before = in->remaining_bytes;
        const uint64_t samples = read_samples(in, block, capacity);
        check(samples <= capacity, "more samples than asked for");
        if (in->length_known) {
            check(in->remaining_bytes <= remaining_before, "remaining bytes grew");
            check(remaining_before - in->remaining_bytes >= samples * bytes, "samples beyond the bytes read");
        }
        if (samples == 0) break;
        for (uint64_t i = 0; i < samples; ++i)
            check(in->is_float || (block[i] >= -1.0f && block[i] <= 1.0f), "integer sample out of range");
        all.insert(all.end(), block, block + samples);
        check(offset + samples * bytes <= file_size, "samples beyond the end of the file");
        for (uint64_t i = 0; i < samples; ++i) {
            const float expected = reference_sample(file + offset + i * bytes, bytes, in->is_float);
            check(std::memcmp(&expected, &block[i], sizeof(float)) == 0, "sample decoded wrongly");
        }
        // A trailing partial sample was read and dropped; the next read starts after it. A
        // pipe drops one only at its end.
        offset = seekable ? static_cast<uint64_t>(ftello(in->file)) : offset + samples * bytes;

        const uint64_t frames = samples / in->channels;
        uint64_t written = 0;
        check(write_samples(g_sink, block, encoded, frames, in->channels, out_format, out_bytes, &written) == 0,
              "write to the sink failed");
        check(written == frames * in->channels * out_bytes, "byte count of the write");
    }
    return all;
}

// Opens the bytes as WAV through a pipe (named by its /dev/fd path, so the stream is not standard
// input and cannot seek) and reads them to the end.
audio_input *open_through_pipe(const uint8_t *file, size_t file_size, input_status *status, int *read_end) {
    int ends[2];
    check(pipe(ends) == 0, "cannot make a pipe");
    // A larger pipe only when the file does not fit the default one: resizing costs more
    // than the rest of a small input's run.
    if (file_size > 65536) fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(file_size + 4096));
    while (file_size > 0) {
        ssize_t n = write(ends[1], file, file_size);
        check(n > 0, "cannot fill the pipe");
        file += n;
        file_size -= static_cast<size_t>(n);
    }
    close(ends[1]);
    char path[32];
    std::snprintf(path, sizeof path, "/dev/fd/%d", ends[0]);
    *read_end = ends[0];
    return open_input(path, false, status);
}

bool same_samples(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// a is b's beginning.
bool is_prefix(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() <= b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Data sizes that a writer which cannot seek back leaves in the header of a WAV stream; read
// from a pipe they mean "to the end of the stream".
bool is_placeholder_size(uint64_t size) { return size == 0 || size == 0x7FFFFFFFu || size == 0x7FFFF000u; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(g_path, sizeof g_path, "%s/vorl_wav_fuzz_XXXXXX", directory);
    int fd = mkstemp(g_path);
    check(fd >= 0, "cannot create the input file");
    close(fd);
    g_sink = std::fopen("/dev/null", "wb");
    check(g_sink != nullptr, "cannot open /dev/null");
    std::atexit([] { unlink(g_path); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const auto out_format = static_cast<sample_format>(data[1] % 6);
    const uint8_t *file = data + 2;
    const size_t file_size = size - 2;
    write_input(file, file_size);

    input_status status = static_cast<input_status>(-1);
    input_status pipe_status = static_cast<input_status>(-1);
    int read_end = -1;
    audio_input *piped = open_through_pipe(file, file_size, &pipe_status, &read_end);
    if (audio_input *wav = open_input(g_path, false, &status)) {
        check(wav->channels >= 1 && wav->channels <= 64, "channel count");
        check(wav->bytes_per_sample >= 1 && wav->bytes_per_sample <= 4, "sample size");
        check(!wav->is_float || wav->bytes_per_sample == 4, "float sample size");
        check(wav->total_frames >= 0, "negative frame total");
        check(!wav->may_end_early, "a file's data length taken as an upper bound");
        check(piped != nullptr, "a header read from a file was refused from a pipe");
        check(std::memcmp(&wav->channels, &piped->channels, sizeof wav->channels) == 0 &&
                  wav->bytes_per_sample == piped->bytes_per_sample && wav->sample_rate == piped->sample_rate &&
                  wav->is_float == piped->is_float,
              "a header read from a pipe differs");
        check(piped->may_end_early == wav->length_known, "a pipe's data length is not an upper bound");
        // A placeholder data size reads to the end of a pipe; any other length is the file's.
        const bool to_end = wav->length_known && is_placeholder_size(wav->remaining_bytes);
        if (to_end)
            check(!piped->length_known && piped->remaining_bytes == 0 && piped->total_frames == 0,
                  "a placeholder data size read from a pipe is not read to the end");
        else
            check(wav->total_frames == piped->total_frames && wav->remaining_bytes == piped->remaining_bytes &&
                      wav->length_known == piped->length_known,
                  "a data length read from a pipe differs");
        const off_t start = ftello(wav->file);
        check(start >= 0, "input position unknown");
        if (control & 0x40) wav->length_known = piped->length_known = 0; // --ignorelength
        const std::vector<float> from_file = read_to_end(wav, file, file_size, out_format, true);
        const std::vector<float> from_pipe =
            read_to_end(piped, file, file_size, out_format, false, static_cast<uint64_t>(start));
        if (to_end && !(control & 0x40)) {
            check(is_prefix(from_file, from_pipe), "samples read from a pipe differ");
            check(from_pipe.size() == (file_size - static_cast<uint64_t>(start)) / wav->bytes_per_sample,
                  "a pipe with a placeholder data size was not read to its end");
        } else {
            check(same_samples(from_file, from_pipe), "samples read from a pipe differ");
        }
        close_input(wav);
    } else {
        check(piped == nullptr && pipe_status == status, "a pipe gives another status than a file");
        check(status >= INPUT_NOT_WAV && status <= INPUT_MALFORMED, "status of a refused header");
        check(status != INPUT_NOT_WAV || file_size < 12 ||
                  !(std::memcmp(file, "RIFF", 4) == 0 || std::memcmp(file, "RF64", 4) == 0),
              "a RIFF/RF64 header called not WAV");
    }

    close_input(piped);
    close(read_end);

    audio_input *raw = open_input(g_path, true, &status);
    check(raw != nullptr, "raw open failed");
    const auto raw_format = static_cast<sample_format>((control & 7) % 6);
    raw->channels = static_cast<uint16_t>(1 + ((control >> 3) & 7));
    raw->bytes_per_sample = static_cast<uint8_t>(sample_format_bytes(raw_format));
    raw->is_float = sample_format_is_float(raw_format);
    raw->sample_rate = 44100;
    read_to_end(raw, file, file_size, out_format, true);
    close_input(raw);
    return 0;
}
