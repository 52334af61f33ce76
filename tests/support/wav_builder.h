// Writes WAV fixtures chunk by chunk, so that each fixture shows exactly the quirk it tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using bytes = std::vector<unsigned char>;

struct wav_builder {
    bytes data;

    // "RIFF"/"RF64", the 32-bit RIFF size and the form type.
    wav_builder &header(const char *riff = "RIFF", uint32_t size = 0, const char *form = "WAVE");
    // A whole chunk: its size is the payload's, and a pad byte follows an odd payload.
    wav_builder &chunk(const char *id, const bytes &payload);
    // Only a chunk header with the size given (the payload, if any, is appended separately).
    wav_builder &chunk_header(const char *id, uint32_t size);
    wav_builder &append(const bytes &more);
    wav_builder &fill(size_t count, unsigned char value = 0);
};

// Little-endian field builders.
void put_u16(bytes &b, uint16_t v);
void put_u32(bytes &b, uint32_t v);
void put_u64(bytes &b, uint64_t v);

// The 16-byte "fmt " payload; block align and byte rate follow from the other fields.
bytes fmt_plain(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
// The plain payload followed by a 2-byte extension size of 0 (18 bytes).
bytes fmt_with_empty_extension(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
// The 40-byte extensible payload with the sub-format GUID whose first two bytes are
// subformat (1 integer PCM, 3 IEEE float, anything else unknown).
bytes fmt_extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t subformat,
                     uint16_t extension_size = 22);
// The ds64 payload: RIFF, data and sample sizes, then the table of (identifier, size).
bytes ds64_payload(uint64_t riff_size, uint64_t data_size, uint64_t sample_count,
                   const std::vector<std::pair<std::string, uint64_t>> &table = {});
