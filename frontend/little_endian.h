// Little-endian integers in byte arrays: the byte order of WAV headers and of every sample
// encoding the program reads or writes.
#pragma once

#include <cstdint>

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: 34 12
// gives 0x1234.
inline uint16_t load_le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The result is not sign-extended: FF FF FF gives 0x00FFFFFF, not -1.
inline uint32_t load_le24(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

// Without the casts, a top byte of 0x80 or more would be shifted into the sign bit of an int.
inline uint32_t load_le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load_le64(const unsigned char *p) {
    return load_le32(p) | static_cast<uint64_t>(load_le32(p + 4)) << 32;
}

inline void store_le16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Bits 24 to 31 are dropped.
inline void store_le24(unsigned char *p, uint32_t v) {
    store_le16(p, v);
    p[2] = static_cast<unsigned char>(v >> 16);
}

inline void store_le32(unsigned char *p, uint32_t v) {
    store_le16(p, v);
    store_le16(p + 2, v >> 16);
}

inline void store_le64(unsigned char *p, uint64_t v) {
    store_le32(p, static_cast<uint32_t>(v));
    store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
