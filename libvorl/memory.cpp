// Heap helpers: aligned blocks, checked array sizes and the allocation counter used by tests.
#include "memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vorl {

namespace {

std::atomic<uint64_t> g_allocations{0};
// Allocations still allowed before injected failures start; negative means no injection.
std::atomic<int64_t> g_fail_after{-1};

// Decides whether the next allocation may go ahead, and counts it when it does.
bool allocation_allowed() {
    int64_t left = g_fail_after.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) return false;
        if (g_fail_after.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool checked_product(uint64_t count, uint64_t size, uint64_t &bytes) {
    if (size != 0 && count > UINT64_MAX / size) return false;
    bytes = count * size;
    return bytes <= SIZE_MAX;
}

} // namespace

namespace {

void *aligned_block(uint64_t n, bool zeroed) {
    if (n > UINT64_MAX - 72) return nullptr;
    if (n + 72 > SIZE_MAX || !allocation_allowed()) return nullptr;
    void *raw = zeroed ? std::calloc(static_cast<size_t>(n + 72), 1) : std::malloc(static_cast<size_t>(n + 72));
    if (!raw) return nullptr;
    // Round raw + 71 down to a multiple of 64: at least 8 bytes stay free before the block
    // for the raw address, and the block plus n bytes ends inside the allocation.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 71) & ~static_cast<uintptr_t>(63);
    void *block = reinterpret_cast<void *>(aligned);
    std::memcpy(static_cast<char *>(block) - sizeof(void *), &raw, sizeof(void *));
    return block;
}

} // namespace

void *aligned_alloc64(uint64_t n) { return aligned_block(n, false); }

void *aligned_alloc64_zeroed(uint64_t n) { return aligned_block(n, true); }

void aligned_free64(void *block) {
    if (!block) return;
    void *raw;
    std::memcpy(&raw, static_cast<char *>(block) - sizeof(void *), sizeof(void *));
    std::free(raw);
}

void *heap_alloc(uint64_t count, uint64_t size) {
    uint64_t bytes;
    if (!checked_product(count, size, bytes) || !allocation_allowed()) return nullptr;
    return std::malloc(bytes ? static_cast<size_t>(bytes) : 1);
}

void *heap_calloc(uint64_t count, uint64_t size) {
    uint64_t bytes;
    if (!checked_product(count, size, bytes) || !allocation_allowed()) return nullptr;
    return std::calloc(bytes ? static_cast<size_t>(bytes) : 1, 1);
}

void *heap_realloc(void *block, uint64_t count, uint64_t size) {
    uint64_t bytes;
    if (!checked_product(count, size, bytes) || !allocation_allowed()) return nullptr;
    return std::realloc(block, bytes ? static_cast<size_t>(bytes) : 1);
}

void heap_free(void *block) { std::free(block); }

uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

void fail_allocation_after(int64_t n) { g_fail_after.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

} // namespace vorl
