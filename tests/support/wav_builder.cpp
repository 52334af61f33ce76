// WAV fixture writer for the tests.
#include "wav_builder.h"

#include <cstring>

// Assembles WAV files in memory as raw bytes. The put functions append integers low byte first,
// each wider one made of two narrower ones, and the builder's methods append to data and return
// the builder so that calls chain. Sizes given to header and chunk_header are written as they are,
// which lets a fixture contradict its own contents.
void put_u16(bytes &b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void put_u32(bytes &b, uint32_t v) {
    put_u16(b, static_cast<uint16_t>(v));
    put_u16(b, static_cast<uint16_t>(v >> 16));
}
void put_u64(bytes &b, uint64_t v) {
    put_u32(b, static_cast<uint32_t>(v));
    put_u32(b, static_cast<uint32_t>(v >> 32));
}

// Copies exactly four characters without a terminator, so shorter names need their padding, as in
// "fmt ".
static void put_id(bytes &b, const char *id) { b.insert(b.end(), id, id + 4); }

wav_builder &wav_builder::header(const char *riff, uint32_t size, const char *form) {
    put_id(data, riff);
    put_u32(data, size);
    put_id(data, form);
    return *this;
}

wav_builder &wav_builder::chunk(const char *id, const bytes &payload) {
    chunk_header(id, static_cast<uint32_t>(payload.size()));
    append(payload);
    // The pad byte is not counted in the size: a 3-byte payload is written with size 3 but takes 4
    // bytes.
    if (payload.size() % 2) data.push_back(0);
    return *this;
}

wav_builder &wav_builder::chunk_header(const char *id, uint32_t size) {
    put_id(data, id);
    put_u32(data, size);
    return *this;
}

wav_builder &wav_builder::append(const bytes &more) {
    data.insert(data.end(), more.begin(), more.end());
    return *this;
}

wav_builder &wav_builder::fill(size_t count, unsigned char value) {
    data.insert(data.end(), count, value);
    return *this;
}

bytes fmt_plain(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    bytes b;
    // Whole bytes per sample times channels: 16-bit stereo gives 4, and at 44100 Hz a byte rate of
    // 176400.
    const uint32_t block_align = bits / 8u * channels;
    put_u16(b, tag);
    put_u16(b, channels);
    put_u32(b, rate);
    put_u32(b, block_align * rate);
    put_u16(b, static_cast<uint16_t>(block_align));
    put_u16(b, bits);
    return b;
}

bytes fmt_with_empty_extension(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    bytes b = fmt_plain(tag, channels, rate, bits);
    put_u16(b, 0);
    return b;
}

bytes fmt_extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t subformat,
                     uint16_t extension_size) {
    static const unsigned char guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    bytes b = fmt_plain(0xFFFE, channels, rate, bits);
    // Only the field changes with extension_size; the payload stays 16 + 24 = 40 bytes.
    put_u16(b, extension_size);
    put_u16(b, bits); // valid bits
    put_u32(b, 0);    // channel mask
    put_u16(b, subformat);
    b.insert(b.end(), guid_tail, guid_tail + sizeof guid_tail);
    return b;
}

bytes ds64_payload(uint64_t riff_size, uint64_t data_size, uint64_t sample_count,
                   const std::vector<std::pair<std::string, uint64_t>> &table) {
    bytes b;
    put_u64(b, riff_size);
    put_u64(b, data_size);
    put_u64(b, sample_count);
    // The entry count sits at offset 24, after three 8-byte sizes; the fixed part is 28 bytes and
    // each entry adds 12.
    put_u32(b, static_cast<uint32_t>(table.size()));
    for (const auto &[id, size] : table) {
        put_id(b, id.c_str());
        put_u64(b, size);
    }
    return b;
}
