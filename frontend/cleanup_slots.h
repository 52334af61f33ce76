// The temporaries an interrupt must remove: one slot for every output a batch may have open at
// once (one per job, at most 1024). Slots are claimed and cleared with atomic operations, so
// the interrupt handler (a signal handler, or the console handler's own thread) and every
// other thread always see whole pointers. Shared by the platform layers, which do the removing.
#pragma once

#include <atomic>

namespace cleanup_slots {

constexpr int kSlots = 1024;
inline std::atomic<const char *> g_slots[kSlots];
// Set by the interrupt handler before it reads the slots.
inline std::atomic<bool> g_ending{false};

inline bool claim(const char *path) {
    for (auto &slot : g_slots) {
        const char *expected = nullptr;
        if (slot.compare_exchange_strong(expected, path)) return true;
    }
    return false;
}

// Clears the slot of `path`. Returns true when the interrupt handler has begun: the caller must
// then wait for the end of the process instead of returning, because its own caller would free
// the path, which the handler may be reading at that moment.
inline bool release(const char *path) {
    for (auto &slot : g_slots) {
        const char *expected = path;
        if (slot.compare_exchange_strong(expected, nullptr)) break;
    }
    return g_ending.load();
}

// For the interrupt handler: marks the process as ending, then hands every claimed path to
// `remove` (which must be safe where the handler runs).
template <typename Remove> void end_and_remove(Remove remove) {
    g_ending.store(true);
    for (auto &slot : g_slots) {
        const char *path = slot.load();
        if (path) remove(path);
    }
}

} // namespace cleanup_slots
