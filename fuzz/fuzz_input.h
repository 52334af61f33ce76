// A fuzzer's bytes read as a script of choices. Every call takes the next bytes; an exhausted
// input reads as zeros, so every byte string is a complete script.
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_input {
    const uint8_t *data;
    size_t size;
    size_t position = 0;

    bool exhausted() const { return position >= size; }
    uint8_t u8() { return position < size ? data[position++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
};
