// The batch plan cache: lookup, first use and release.
#include "plan_cache.h"

#include <cstdlib>

plan_cache *plan_cache_create() { return static_cast<plan_cache *>(std::calloc(1, sizeof(plan_cache))); }

void plan_cache_release(plan_cache *cache) {
    if (!cache) return;
    for (uint64_t i = 0; i < cache->count && i < kPlanCacheEntries; ++i)
        vorl_plan_release(&cache->entries[i].plan);
    std::free(cache);
}

vorl_status plan_cache_open_stream(plan_cache *cache, const vorl_config *config, vorl_stream **stream) {
    if (!cache) return vorl_stream_create(config, stream);
    const uint64_t used = cache->count < kPlanCacheEntries ? cache->count : kPlanCacheEntries;
    for (uint64_t i = 0; i < used; ++i) {
        const plan_cache::entry &e = cache->entries[i];
        if (e.in_rate == config->in_rate && e.channels == config->channels) return vorl_stream_open(e.plan, stream);
    }
    if (used == kPlanCacheEntries) return vorl_stream_create(config, stream);
    vorl_plan *plan = nullptr;
    vorl_status status = vorl_plan_create(config, &plan);
    if (status != VORL_OK) return status;
    cache->entries[used] = {config->in_rate, config->channels, plan};
    cache->count = used + 1;
    return vorl_stream_open(plan, stream);
}
