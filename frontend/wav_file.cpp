// The RIFF/RF64 WAVE container: header parsing on input, the 80-byte header on output.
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
#include "wav_file.h"

#include <cstdlib>
#include <cstring>

#include "little_endian.h"
#include "platform.h"

namespace {

constexpr uint32_t kSizeInChunkTable = 0xFFFFFFFFu;
constexpr uint64_t kMaxChunkSize = INT64_MAX;
constexpr uint32_t kMaxTableEntries = 65536;
constexpr int kMaxSkippedChunks = 10000;
constexpr size_t kFmtArea = 40;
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

// How far a parsing step got: a header that breaks the rules stops the parse.
enum class step { ok, malformed };

// Reads the next chunk header and resolves its size.
step read_chunk(wav_parser &p, chunk &c) {
    unsigned char header[8];
    if (!read_exact(p.file, header, sizeof header)) return step::malformed;
    std::memcpy(c.id, header, 4);
    c.size32 = load_le32(header + 4);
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
    uint64_t size = load_le32(header + 4);
    unsigned char fixed[28];
    if (size < sizeof fixed || !read_exact(p.file, fixed, sizeof fixed)) return step::malformed;
    p.ds64_data_size = load_le64(fixed + 8);
    uint32_t n = load_le32(fixed + 24);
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
            p.table[i].size = load_le64(entry + 4);
        }
    }
    return skip_rest(p.file, size, 28 + uint64_t{12} * n) ? step::ok : step::malformed;
}

// What the header says about the audio, once "fmt " and "data" have been found.
struct found_chunks {
    unsigned char fmt[kFmtArea]; // zero beyond the chunk's end
    chunk data;
};

step parse_header(wav_parser &p, found_chunks &f) {
    if (p.rf64 && read_ds64(p) != step::ok) return step::malformed;

    chunk fmt;
    if (find_chunk(p, "fmt ", fmt) != step::ok || fmt.size < 16) return step::malformed;
    size_t area = fmt.size < kFmtArea ? static_cast<size_t>(fmt.size) : kFmtArea;
    std::memset(f.fmt, 0, sizeof f.fmt);
    if (!read_exact(p.file, f.fmt, area) || !skip_rest(p.file, fmt.size, area)) return step::malformed;

    return find_chunk(p, "data", f.data);
}

// Format tag and sub-format: sets is_float and answers ok when we decode them. Only an
// unknown tag or sub-format prints.
wav_read_status check_tag(const unsigned char *fmt, const char *path, bool &is_float) {
    uint16_t tag = load_le16(fmt);
    if (tag == kTagPcm || tag == kTagFloat) {
        is_float = tag == kTagFloat;
        return wav_read_status::ok;
    }
    if (tag == kTagExtensible) {
        if (load_le16(fmt + 16) < 22) return wav_read_status::malformed;
        if (std::memcmp(fmt + 24, kGuidPcm, 16) == 0 || std::memcmp(fmt + 24, kGuidFloat, 16) == 0) {
            is_float = std::memcmp(fmt + 24, kGuidFloat, 16) == 0;
            return wav_read_status::ok;
        }
    }
    std::fprintf(stderr, "%s: file format not supported\n", path);
    return wav_read_status::unsupported;
}

} // namespace

wav_read_status read_wav_header(FILE *file, const char *path, wav_description *description) {
    unsigned char riff[12];
    if (!read_exact(file, riff, sizeof riff) || !(same_id(riff, "RIFF") || same_id(riff, "RF64")))
        return wav_read_status::not_wav;
    wav_parser p{file, same_id(riff, "RF64"), 0, nullptr, 0};
    if ((p.rf64 && load_le32(riff + 4) != kSizeInChunkTable) || !same_id(riff + 8, "WAVE"))
        return wav_read_status::malformed;

    found_chunks f;
    step parsed = parse_header(p, f);
    std::free(p.table);
    if (parsed != step::ok) return wav_read_status::malformed;

    wav_description d{};
    wav_read_status tag_status = check_tag(f.fmt, path, d.is_float);
    if (tag_status != wav_read_status::ok) return tag_status;
    d.channels = load_le16(f.fmt + 2);
    d.sample_rate = load_le32(f.fmt + 4);
    d.bits_per_sample = load_le16(f.fmt + 14);

    // A RIFF data size of 0xFFFFFFFF means "up to the end of the file". So does an RF64 data
    // size of 0xFFFFFFFF whose ds64 size is 0: that is how RF64 is written to a pipe, where
    // the sizes cannot be filled in afterwards.
    d.length_known = !(f.data.size32 == 0xFFFFFFFFu && (!p.rf64 || p.ds64_data_size == 0));
    d.data_bytes = d.length_known ? f.data.size : 0;
    *description = d;
    return wav_read_status::ok;
}

bool wav_layout_supported(const wav_description &d) {
    const uint16_t bits = d.bits_per_sample;
    const bool bits_ok = d.is_float ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    return d.channels >= 1 && d.channels <= 64 && bits_ok;
}

bool skip_bytes(FILE *stream, uint64_t count) {
    if (count == 0) return true;
    if (stream != stdin && count <= kMaxChunkSize) {
        const int64_t position = stream_position(stream);
        if (position >= 0 && count <= kMaxChunkSize - static_cast<uint64_t>(position) &&
            seek_stream_to(stream, position + static_cast<int64_t>(count)))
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

void fill_wav_header(unsigned char h[kWavHeaderBytes], uint32_t sample_rate, uint32_t channels,
                     sample_format format, uint64_t audio_bytes) {
    // The ds64 chunk of the RF64 form sits exactly where the RIFF form has its JUNK chunk, so
    // either form can replace the placeholder without moving the audio at offset 80.
    const uint32_t bits = format == FORMAT_F32LE ? 32 : format == FORMAT_S24LE ? 24 : 16;
    const uint32_t tag = format == FORMAT_F32LE ? kTagFloat : kTagPcm;
    const uint32_t block_align = bits / 8 * channels;
    const uint32_t byte_rate = block_align * sample_rate;
    const bool rf64 = audio_bytes >= 0xFFFFFFFFull - 72; // RIFF size D + 72 would not fit

    std::memset(h, 0, kWavHeaderBytes);
    std::memcpy(h, rf64 ? "RF64" : "RIFF", 4);
    store_le32(h + 4, rf64 ? kSizeInChunkTable : static_cast<uint32_t>(audio_bytes + 72));
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, rf64 ? "ds64" : "JUNK", 4);
    store_le32(h + 16, 28);
    if (rf64) {
        store_le64(h + 20, audio_bytes + 72);
        store_le64(h + 28, audio_bytes);
        store_le64(h + 36, block_align ? audio_bytes / block_align : 0);
        // h + 44: table length 0
    }
    std::memcpy(h + 48, "fmt ", 4);
    store_le32(h + 52, 16);
    store_le16(h + 56, tag);
    store_le16(h + 58, channels);
    store_le32(h + 60, sample_rate);
    store_le32(h + 64, byte_rate);
    store_le16(h + 68, block_align);
    store_le16(h + 70, bits);
    std::memcpy(h + 72, "data", 4);
    store_le32(h + 76, rf64 ? kSizeInChunkTable : static_cast<uint32_t>(audio_bytes));
}

int write_wav_header(FILE *out, uint32_t sample_rate, uint32_t channels, sample_format format,
                     uint64_t audio_bytes) {
    unsigned char header[kWavHeaderBytes];
    fill_wav_header(header, sample_rate, channels, format, audio_bytes);
    return std::fwrite(header, 1, sizeof header, out) == sizeof header ? 0 : -1;
}
