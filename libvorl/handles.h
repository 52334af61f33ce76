// The records behind the public handles: the shared plan with its atomic reference count,
// and the stream handle around a stream's own stage tree.
#pragma once

#include <atomic>
#include <cstdint>

#include "stage.h"
#include "vorl/vorl.h"

// Read-only once vorl_plan_create has returned, except for refcount.
struct vorl_plan {
    std::atomic<int32_t> refcount; // the creator's reference plus one per stream not yet destroyed
    vorl::stage *prototype;        // stripped tree that streams clone; never run
    uint32_t max_block;            // fixed-capacity block size for every stream opened on the plan
};

struct vorl_stream {
    vorl::stage *root;   // the stream's tree; a stream opened on a plan holds its reference here
    vorl_status failure; // first error raised inside the tree; from then on the stream only fails
    uint64_t saturated;  // integer output samples saturated since creation or the last reset
    uint64_t discard;    // output frames still to drop before the first one handed out
    uint8_t started_at;  // vorl_stream_start_at positioned the stream
};

namespace vorl {

// Drops one reference; the caller whose drop reaches 0 frees the prototype and the plan.
void plan_drop_reference(vorl_plan *plan);

} // namespace vorl
