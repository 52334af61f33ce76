// Input opening and RIFF/RF64 WAVE header parsing.
//
// Layout of what is read (all integers little-endian):
//
//   "RIFF"|"RF64"  size32  "WAVE"
//   ["ds64" size  riff64 data64 samples64 n  n x (id, size64)  ...]   first chunk of RF64
//   ... any chunks ...  "fmt " ...  any chunks ...  "data" <audio>
//
// Every chunk is an 8-byte header and size bytes of payload, plus one pad byte when size is
// odd. In RF64 a 32-bit size of 0xFFFFFFFF stands for a 64-bit size kept in ds64: the data
// size for "data", a table entry for any other chunk.
#include "wav_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

constexpr uint32_t kSizeInChunkTable = 0xFFFFFFFFu;
constexpr uint64_t kMaxChunkSize = INT64_MAX;
constexpr uint32_t kMaxTableEntries = 65536;
constexpr int kMaxSkippedChunks = 10000;
constexpr size_t kFmtArea = 40;
constexpr size_t kStreamBuffer = 65536;
constexpr size_t kSkipPiece = 16384;

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

// Sub-format GUIDs of the extensible form, as stored: the format tag in the first two
// bytes, then the fixed tail 0000-0010-8000-00AA00389B71.
constexpr unsigned char kGuidPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr unsigned char kGuidFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const unsigned char *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

bool same_id(const unsigned char *id, const char *name) { return std::memcmp(id, name, 4) == 0; }

bool read_exact(FILE *file, void *dest, size_t n) { return std::fread(dest, 1, n, file) == n; }

struct ds64_entry {
    unsigned char id[4];
    uint64_t size;
    bool used;
};

// Parsing state of one header.
struct wav_parser {
    FILE *file;
    bool rf64;
    uint64_t ds64_data_size;
    ds64_entry *table;
    uint32_t table_length;
};

struct chunk {
    unsigned char id[4];
    uint32_t size32; // the size field as stored
    uint64_t size;   // the size in effect, after ds64 resolution
};

enum class step { ok, malformed };

// Reads the next chunk header and resolves its size.
step read_chunk(wav_parser &p, chunk &c) {
    unsigned char header[8];
    if (!read_exact(p.file, header, sizeof header)) return step::malformed;
    std::memcpy(c.id, header, 4);
    c.size32 = le32(header + 4);
    c.size = c.size32;
    if (p.rf64 && c.size32 == kSizeInChunkTable) {
        if (same_id(c.id, "data")) {
            c.size = p.ds64_data_size;
        } else {
            ds64_entry *found = nullptr;
            for (uint32_t i = 0; i < p.table_length && !found; ++i)
                if (!p.table[i].used && std::memcmp(p.table[i].id, c.id, 4) == 0) found = &p.table[i];
            if (!found) return step::malformed;
            found->used = true;
            c.size = found->size;
        }
    }
    return c.size > kMaxChunkSize ? step::malformed : step::ok;
}

// Skips the rest of a chunk's payload and its pad byte; size <= 2^63 - 1, so the sum fits.
bool skip_rest(FILE *file, uint64_t size, uint64_t already_read) {
    return skip_bytes(file, size - already_read + (size & 1));
}

// Reads chunk headers until one named id, skipping every other chunk with its pad byte.
// The stream is left at the found chunk's payload.
step find_chunk(wav_parser &p, const char *id, chunk &c) {
    for (int skipped = 0; skipped < kMaxSkippedChunks; ++skipped) {
        if (read_chunk(p, c) != step::ok) return step::malformed;
        if (same_id(c.id, id)) return step::ok;
        if (!skip_rest(p.file, c.size, 0)) return step::malformed;
    }
    return step::malformed;
}

// The ds64 chunk that must open an RF64 file: the 64-bit data size and the size table.
step read_ds64(wav_parser &p) {
    unsigned char header[8];
    if (!read_exact(p.file, header, sizeof header) || !same_id(header, "ds64")) return step::malformed;
    uint64_t size = le32(header + 4);
    unsigned char fixed[28];
    if (size < sizeof fixed || !read_exact(p.file, fixed, sizeof fixed)) return step::malformed;
    p.ds64_data_size = le64(fixed + 8);
    uint32_t n = le32(fixed + 24);
    if (p.ds64_data_size > kMaxChunkSize || n > kMaxTableEntries || n > (size - 28) / 12)
        return step::malformed;
    if (n > 0) {
        p.table = static_cast<ds64_entry *>(std::calloc(n, sizeof(ds64_entry)));
        if (!p.table) return step::malformed;
        p.table_length = n;
        for (uint32_t i = 0; i < n; ++i) {
            unsigned char entry[12];
            if (!read_exact(p.file, entry, sizeof entry)) return step::malformed;
            std::memcpy(p.table[i].id, entry, 4);
            p.table[i].size = le64(entry + 4);
        }
    }
    return skip_rest(p.file, size, 28 + uint64_t{12} * n) ? step::ok : step::malformed;
}

// What the header says about the audio, once "fmt " and "data" have been found.
struct wav_format {
    unsigned char fmt[kFmtArea]; // zero beyond the chunk's end
    chunk data;
};

step parse_header(wav_parser &p, wav_format &f, input_status &status) {
    status = INPUT_MALFORMED;
    if (p.rf64 && read_ds64(p) != step::ok) return step::malformed;

    chunk fmt;
    if (find_chunk(p, "fmt ", fmt) != step::ok || fmt.size < 16) return step::malformed;
    size_t area = fmt.size < kFmtArea ? static_cast<size_t>(fmt.size) : kFmtArea;
    std::memset(f.fmt, 0, sizeof f.fmt);
    if (!read_exact(p.file, f.fmt, area) || !skip_rest(p.file, fmt.size, area)) return step::malformed;

    return find_chunk(p, "data", f.data);
}

// Format tag and sub-format: float flag on success. Only the tag/GUID test prints.
bool check_tag(const unsigned char *fmt, const char *path, bool &is_float, input_status &status) {
    uint16_t tag = le16(fmt);
    if (tag == kTagPcm || tag == kTagFloat) {
        is_float = tag == kTagFloat;
        return true;
    }
    if (tag == kTagExtensible) {
        if (le16(fmt + 16) < 22) {
            status = INPUT_MALFORMED;
            return false;
        }
        if (std::memcmp(fmt + 24, kGuidPcm, 16) == 0 || std::memcmp(fmt + 24, kGuidFloat, 16) == 0) {
            is_float = std::memcmp(fmt + 24, kGuidFloat, 16) == 0;
            return true;
        }
    }
    std::fprintf(stderr, "%s: file format not supported\n", path);
    status = INPUT_UNSUPPORTED;
    return false;
}

bool is_stdin_path(const char *path) { return std::strcmp(path, "-") == 0; }

FILE *open_stream(const char *path, input_status &status) {
    status = INPUT_OPEN_FAILED;
    FILE *file;
    if (is_stdin_path(path)) {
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

// Parses the WAVE header of an open stream; the caller closes the stream on failure.
audio_input *open_wav(FILE *file, const char *path, input_status &status) {
    unsigned char riff[12];
    if (!read_exact(file, riff, sizeof riff) || !(same_id(riff, "RIFF") || same_id(riff, "RF64"))) {
        status = INPUT_NOT_WAV;
        return nullptr;
    }
    status = INPUT_MALFORMED;
    wav_parser p{file, same_id(riff, "RF64"), 0, nullptr, 0};
    if ((p.rf64 && le32(riff + 4) != 0xFFFFFFFFu) || !same_id(riff + 8, "WAVE")) return nullptr;

    wav_format f;
    step parsed = parse_header(p, f, status);
    std::free(p.table);
    if (parsed != step::ok) return nullptr;

    bool is_float = false;
    if (!check_tag(f.fmt, path, is_float, status)) return nullptr;

    audio_input *input = new_handle(file);
    if (!input) {
        status = INPUT_OPEN_FAILED;
        return nullptr;
    }
    uint16_t channels = le16(f.fmt + 2);
    uint16_t bits = le16(f.fmt + 14);
    bool bits_ok = is_float ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (channels < 1 || channels > 64 || !bits_ok) {
        std::free(input);
        status = INPUT_UNSUPPORTED;
        return nullptr;
    }
    input->channels = channels;
    input->bytes_per_sample = static_cast<uint8_t>(bits / 8);
    input->sample_rate = le32(f.fmt + 4);
    input->is_float = is_float;

    // A RIFF data size of 0xFFFFFFFF means "up to the end of the file". So does an RF64 data
    // size of 0xFFFFFFFF whose ds64 size is 0: that is how RF64 is written to a pipe, where
    // the sizes cannot be filled in afterwards.
    bool unknown_length = f.data.size32 == 0xFFFFFFFFu && (!p.rf64 || p.ds64_data_size == 0);
    if (!unknown_length) {
        input->length_known = 1;
        input->remaining_bytes = f.data.size;
        input->total_frames = static_cast<int64_t>(f.data.size / (uint64_t{input->bytes_per_sample} * channels));
    }
    return input;
}

} // namespace

audio_input *open_input(const char *path, bool raw_mode, input_status *status) {
    input_status failure = INPUT_OPEN_FAILED;
    audio_input *input = nullptr;
    FILE *file = path ? open_stream(path, failure) : nullptr;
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

bool skip_bytes(FILE *stream, uint64_t count) {
    if (count == 0) return true;
    if (stream != stdin && count <= kMaxChunkSize) {
        off_t position = ftello(stream);
        if (position >= 0 && count <= kMaxChunkSize - static_cast<uint64_t>(position) &&
            fseeko(stream, static_cast<off_t>(position + static_cast<off_t>(count)), SEEK_SET) == 0)
            return true;
    }
    unsigned char piece[kSkipPiece];
    while (count > 0) {
        size_t n = count < kSkipPiece ? static_cast<size_t>(count) : kSkipPiece;
        if (std::fread(piece, 1, n, stream) != n) return false;
        count -= n;
    }
    return true;
}
