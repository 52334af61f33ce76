// The allocation-failure walk of the test toolkit: it fails each allocation of an operation in
// turn, counts them, and never leaves failure injection on behind it, not even when an
// attempt ends with a fatal test failure.
#include <cstdint>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/allocation_failures.h"

using vorl_test::failing_allocations;
using vorl_test::walk_allocation_failures;

namespace {

// Makes `count` library allocations, keeping none; false as soon as one fails.
bool allocate(int count) {
    for (int i = 0; i < count; ++i) {
        void *block = vorl::heap_alloc(1, 16);
        if (!block) return false;
        vorl::heap_free(block);
    }
    return true;
}

bool allocation_succeeds() { return allocate(1); }

// An attempt whose helper stops at a failed assertion while allocations still fail.
void walk_that_aborts() {
    walk_allocation_failures(10, [] {
        [] { ASSERT_TRUE(allocate(1)) << "attempt aborted"; }();
        return true;
    });
}

void guard_left_by_an_assertion() {
    failing_allocations failing(0);
    ASSERT_TRUE(allocate(1)) << "first allocation refused";
}

} // namespace

TEST(AllocationFailureWalk, FailsEachAllocationInTurnUntilTheOperationSucceeds) {
    for (int count : {0, 1, 3, 7}) {
        int attempts = 0;
        const int64_t failing_points = walk_allocation_failures(20, [&] {
            ++attempts;
            return allocate(count);
        });
        EXPECT_EQ(failing_points, count);
        EXPECT_EQ(attempts, count + 1);
        EXPECT_TRUE(allocation_succeeds()) << "injection left on after " << count;
    }
}

TEST(AllocationFailureWalk, PreparesFreshStateWithEveryAllocationAllowed) {
    int prepared = 0;
    const int64_t failing_points = walk_allocation_failures(
        20,
        [&] {
            EXPECT_TRUE(allocate(5));
            return ++prepared;
        },
        [&](int &round, failing_allocations &failing) {
            EXPECT_EQ(round, prepared);
            const bool done = allocate(2);
            failing.end();
            EXPECT_TRUE(allocation_succeeds()) << "end() switches injection off";
            return done;
        });
    EXPECT_EQ(failing_points, 2);
    EXPECT_EQ(prepared, 3);
}

TEST(AllocationFailureWalk, ReportsAnOperationThatNeverSucceeds) {
    int64_t failing_points = 0;
    EXPECT_NONFATAL_FAILURE(failing_points = walk_allocation_failures(4, [] { return false; }),
                            "still failing after 4 attempts");
    EXPECT_EQ(failing_points, 4);
    EXPECT_TRUE(allocation_succeeds());
}

TEST(AllocationFailureWalk, InjectionEndsWhenAnAttemptOrAGuardedBlockAborts) {
    EXPECT_FATAL_FAILURE(walk_that_aborts(), "attempt aborted");
    EXPECT_TRUE(allocation_succeeds());
    EXPECT_FATAL_FAILURE(guard_left_by_an_assertion(), "first allocation refused");
    EXPECT_TRUE(allocation_succeeds());
}
