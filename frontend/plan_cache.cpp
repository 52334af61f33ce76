// The batch plan cache: lookup, first use and release.
#include "plan_cache.h"

#include <condition_variable>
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
// is built outside the lock, in an entry that holds no plan yet: an input that needs the same
// plan meanwhile waits for it, so that no plan is built twice, while inputs that need other
// plans go on. Streams are opened outside the lock (plans are safe to share, and are released
// only after the last input).
std::mutex g_cache_mutex;
std::condition_variable g_plan_built;

bool serves(const plan_cache::entry &e, const vorl_config *config) {
    return e.in_rate == config->in_rate && e.channels == config->channels;
}

// The cached plan for config, built on first use; nullptr with *status set when there is
// none (the cache is full: *status VORL_OK, or building failed).
vorl_plan *find_or_add_plan(plan_cache *cache, const vorl_config *config, vorl_status *status) {
    std::unique_lock<std::mutex> lock(g_cache_mutex);
    *status = VORL_OK;
    for (;;) {
        const uint64_t used = cache->count < kPlanCacheEntries ? cache->count : kPlanCacheEntries;
        uint64_t i = 0;
        while (i < used && !serves(cache->entries[i], config)) ++i;
        if (i < used) {
            if (cache->entries[i].plan) return cache->entries[i].plan;
            g_plan_built.wait(lock); // another input is building it
            continue;
        }
        if (used == kPlanCacheEntries) return nullptr;
        cache->entries[used] = {config->in_rate, config->channels, nullptr};
        cache->count = used + 1;
        lock.unlock();
        vorl_plan *plan = nullptr;
        *status = vorl_plan_create(config, &plan);
        lock.lock();
        // Entries built meanwhile came after this one; a failed build takes its entry out.
        uint64_t at = 0;
        while (!serves(cache->entries[at], config)) ++at;
        if (*status == VORL_OK) {
            cache->entries[at].plan = plan;
        } else {
            for (uint64_t k = at + 1; k < cache->count; ++k) cache->entries[k - 1] = cache->entries[k];
            --cache->count;
            plan = nullptr;
        }
        g_plan_built.notify_all();
        return plan;
    }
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
