// Making the library's allocations fail on purpose: a guard that keeps failure injection on
// only for its own lifetime, and the walk that fails each allocation of an operation in turn.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

#include "memory.h"

namespace vorl_test {

// While it lives, the library lets `allowed` more allocations succeed and fails every one
// after them. Leaving its scope in any way (the end of a block, an early return, a failed
// ASSERT) lets every allocation succeed again, so no later test inherits the injection.
class failing_allocations {
  public:
    explicit failing_allocations(int64_t allowed) { vorl::fail_allocation_after(allowed); }
    ~failing_allocations() { end(); }
    failing_allocations(const failing_allocations &) = delete;
    failing_allocations &operator=(const failing_allocations &) = delete;

    // Lets every allocation succeed again before the scope ends (for checks that call the
    // library after the failure).
    void end() { vorl::fail_allocation_after(-1); }
};

// The allocation-failure walk: runs an attempt with the first allocation failing, then one
// with the second failing, and so on. Each round calls prepare() with every allocation
// allowed (state the attempt needs fresh), then attempt(state) or attempt(state, failing)
// with the injection on; a test failure inside names the allocation that failed. The attempt
// returns true to end the walk (normally: the operation succeeded). Returns the number of
// rounds before the last one (so the allocations the succeeding attempt made), -1 when an
// attempt ended with a fatal test failure, or `limit` after reporting a test failure when
// `limit` rounds did not end the walk.
template <typename Prepare, typename Attempt>
int64_t walk_allocation_failures(int64_t limit, Prepare prepare, Attempt attempt) {
    const bool fatal_before = ::testing::Test::HasFatalFailure();
    for (int64_t n = 0; n < limit; ++n) {
        auto state = prepare();
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " failing");
        bool over;
        {
            failing_allocations failing(n);
            if constexpr (std::is_invocable_v<Attempt &, decltype(state) &, failing_allocations &>)
                over = attempt(state, failing);
            else
                over = attempt(state);
        }
        if (!fatal_before && ::testing::Test::HasFatalFailure()) return -1;
        if (over) return n;
    }
    ADD_FAILURE() << "still failing after " << limit << " attempts";
    return limit;
}

// The walk for attempts that need no fresh state: attempt() or attempt(failing).
template <typename Attempt> int64_t walk_allocation_failures(int64_t limit, Attempt attempt) {
    struct nothing {};
    return walk_allocation_failures(limit, [] { return nothing{}; }, [&](nothing &, failing_allocations &failing) {
        if constexpr (std::is_invocable_v<Attempt &, failing_allocations &>) return bool(attempt(failing));
        else return bool(attempt());
    });
}

} // namespace vorl_test
