// The plans shared by the inputs of one batch run.
#pragma once

#include <cstdint>

#include "vorl/vorl.h"

inline constexpr int kPlanCacheEntries = 16;

// Plans keyed by input rate and channel count: every other value of the library
// configuration is the same for all inputs of one run. Entries are appended in order of
// first use and never replaced. A zeroed record is an empty cache.
struct plan_cache {
    uint64_t count;
    struct entry {
        uint32_t in_rate;
        uint32_t channels;
        vorl_plan *plan; // one counted reference
    } entries[kPlanCacheEntries];
};

// A new empty cache, or nullptr when memory runs out.
plan_cache *plan_cache_create();

// Releases every plan the cache holds and frees it; nullptr is fine.
void plan_cache_release(plan_cache *cache);

// A stream for config: one of its own without a cache; otherwise one opened on the cached
// plan for config's input rate and channel count, building and caching that plan on first
// use while the cache has room (a plan that fails to build leaves the cache unchanged).
vorl_status plan_cache_open_stream(plan_cache *cache, const vorl_config *config, vorl_stream **stream);
