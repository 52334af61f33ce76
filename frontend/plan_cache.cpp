// The batch plan cache: lookup, first use and release.
#include "plan_cache.h"

#include <cstdlib>
#include <mutex>

plan_cache *plan_cache_create() { return static_cast<plan_cache *>(std::calloc(1, sizeof(plan_cache))); }

void plan_cache_release(plan_cache *cache) {
    if (!cache) return;
    for (uint64_t i = 0; i < cache->count && i < kPlanCacheEntries; ++i)
        vorl_plan_release(&cache->entries[i].plan);
    std::free(cache);
}

namespace {

// The inputs of a parallel batch share one cache: lookups and first uses take turns. A plan
// is only built under the lock, so two inputs never build the same plan twice; streams are
// opened outside it (plans are safe to share, and are released only after the last input).
std::mutex g_cache_mutex;

// The cached plan for config, built on first use; nullptr with *status set when there is
// none (the cache is full: *status VORL_OK, or building failed).
vorl_plan *find_or_add_plan(plan_cache *cache, const vorl_config *config, vorl_status *status) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    *status = VORL_OK;
    const uint64_t used = cache->count < kPlanCacheEntries ? cache->count : kPlanCacheEntries;
    for (uint64_t i = 0; i < used; ++i) {
        const plan_cache::entry &e = cache->entries[i];
        if (e.in_rate == config->in_rate && e.channels == config->channels) return e.plan;
    }
    if (used == kPlanCacheEntries) return nullptr;
    vorl_plan *plan = nullptr;
    *status = vorl_plan_create(config, &plan);
    if (*status != VORL_OK) return nullptr;
    cache->entries[used] = {config->in_rate, config->channels, plan};
    cache->count = used + 1;
    return plan;
}

} // namespace

vorl_status plan_cache_open_stream(plan_cache *cache, const vorl_config *config, vorl_stream **stream) {
    if (!cache) return vorl_stream_create(config, stream);
    vorl_status status = VORL_OK;
    vorl_plan *plan = find_or_add_plan(cache, config, &status);
    if (status != VORL_OK) return status;
    if (!plan) return vorl_stream_create(config, stream);
    return vorl_stream_open(plan, stream);
}
