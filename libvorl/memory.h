// Heap helpers of the library: 64-byte aligned blocks and overflow-checked array
// allocation. Every allocation of the library goes through here, so tests can count
// allocations and make the n-th one fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorl {

// A block of n bytes aligned to 64, or nullptr (also when n > 2^64 - 73). The raw address
// of the underlying allocation sits in the 8 bytes just before the returned block.
[[nodiscard]] void *aligned_alloc64(uint64_t n);
// The same, zero-filled. Large blocks come zeroed from the system and are not written here,
// so their pages cost nothing until they are used.
[[nodiscard]] void *aligned_alloc64_zeroed(uint64_t n);
// Frees a block from aligned_alloc64 or aligned_alloc64_zeroed; nullptr is fine.
void aligned_free64(void *block);

// count * size bytes from the ordinary heap, or nullptr when the product overflows or the
// allocation fails. Free with heap_free.
[[nodiscard]] void *heap_alloc(uint64_t count, uint64_t size);
// Zero-filled variant of heap_alloc.
[[nodiscard]] void *heap_calloc(uint64_t count, uint64_t size);
// Resizes a heap_alloc block to count * size bytes, keeping its contents; on failure the
// old block is untouched and nullptr is returned.
[[nodiscard]] void *heap_realloc(void *block, uint64_t count, uint64_t size);
void heap_free(void *block);

// Typed shorthands.
template <typename T> [[nodiscard]] T *heap_new_array(uint64_t count) {
    return static_cast<T *>(heap_alloc(count, sizeof(T)));
}
template <typename T> [[nodiscard]] T *heap_new_zeroed(uint64_t count) {
    return static_cast<T *>(heap_calloc(count, sizeof(T)));
}
template <typename T> [[nodiscard]] T *aligned_new_array(uint64_t count) {
    if (count > UINT64_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(aligned_alloc64(count * sizeof(T)));
}
template <typename T> [[nodiscard]] T *aligned_new_zeroed(uint64_t count) {
    if (count > UINT64_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(aligned_alloc64_zeroed(count * sizeof(T)));
}

// Instrumentation for tests: the number of successful allocations (and reallocations) made
// through these helpers since start-up, and a way to make the allocation after the next
// `n` succeed-able ones fail (n < 0 switches failure injection off). Counting is atomic and
// process-wide.
uint64_t allocation_count();
void fail_allocation_after(int64_t n);

} // namespace vorl
