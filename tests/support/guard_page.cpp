/*
 * Maps whole pages plus one more, makes that last page inaccessible and places the block so that
 * it ends right where the guard page begins.
 */
#include "support/guard_page.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vorl_test {

namespace {

size_t page_size() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

} // namespace

guarded_block::guarded_block(size_t bytes) {
    const size_t page = page_size();
    // With 4096-byte pages, 5000 bytes give a span of 8192, a mapping of 12288 and a block
    // starting at offset 3192.
    const size_t span = (bytes + page - 1) / page * page;
    map_bytes_ = span + page;
#if defined(_WIN32)
    map_ = VirtualAlloc(nullptr, map_bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!map_) return;
    DWORD previous = 0;
    if (!VirtualProtect(static_cast<char *>(map_) + span, page, PAGE_NOACCESS, &previous)) return;
#else
    void *map = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    map_ = map;
    if (mprotect(static_cast<char *>(map_) + span, page, PROT_NONE) != 0) return;
#endif
    // Set only once the guard is in place; after a refused guard, map_ alone is set and the
    // destructor still releases it.
    data_ = static_cast<char *>(map_) + span - bytes;
}

guarded_block::~guarded_block() {
    if (!map_) return;
#if defined(_WIN32)
    VirtualFree(map_, 0, MEM_RELEASE);
#else
    munmap(map_, map_bytes_);
#endif
}

} // namespace vorl_test
