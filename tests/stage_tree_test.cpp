// The stage tree below the library interface: the pre-order error search, fixed capacity
// across the tree, cloning and stripping, and the FFT node kinds built by hand.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "memory.h"
#include "planner.h"
#include "polyphase.h"
#include "stage.h"
#include "stage_memory.h"
#include "support/stream_runner.h"

using namespace vorl;

namespace {

struct stage_deleter {
    void operator()(stage *s) const { stage_free(s); }
};
using stage_ptr = std::unique_ptr<stage, stage_deleter>;

// Pushes `in` in blocks, collecting everything after each, then drains; all through the
// tree's root as the library calls do.
std::vector<float> run_tree(stage *root, const std::vector<float> &in, uint64_t block, uint64_t cap) {
    const unsigned channels = root->channels;
    const uint64_t frames = in.size() / channels;
    std::vector<float> out, buf(cap * channels + 1);
    auto keep = [&](uint64_t got) { out.insert(out.end(), buf.begin(), buf.begin() + long(got * channels)); };
    for (uint64_t pos = 0; pos < frames; pos += block) {
        const uint64_t n = frames - pos < block ? frames - pos : block;
        uint64_t got = stage_push(root, in.data() + pos * channels, n, buf.data(), cap);
        for (keep(got); got > 0; keep(got)) got = stage_push(root, nullptr, 0, buf.data(), cap);
    }
    for (uint64_t got = 1; got > 0;) keep(got = stage_drain(root, buf.data(), cap));
    return out;
}

} // namespace

TEST(StageErrors, FirstErrorIsSearchedInPreOrderAndClearedEverywhere) {
    // root -> (L -> a, b), (R -> c, d): pre-order root, L, a, b, R, c, d.
    stage_ptr root(composite_stage_create(
        composite_stage_create(polyphase_stage_create(192000, 96000, 1, 0, 0, 0),
                               polyphase_stage_create(96000, 48000, 1, 0, 0, 0)),
        composite_stage_create(polyphase_stage_create(48000, 24000, 1, 0, 0, 0),
                               polyphase_stage_create(24000, 12000, 1, 0, 0, 0))));
    ASSERT_TRUE(root);
    stage *const nodes[7] = {root.get(),        root->left,        root->left->left, root->left->right,
                             root->right,       root->right->left, root->right->right};
    struct error_case {
        int32_t errors[7];
        int32_t first;
    };
    const error_case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, 0},
        {{0, 0, 0, -3, 0, -4, 0}, -3},  // b before c
        {{0, 0, -4, 0, -1, 0, 0}, -4},  // a (left subtree) before R
        {{0, 0, 0, 0, 0, 0, -2}, -2},   // the last node
        {{-1, 0, -3, 0, 0, 0, 0}, -1},  // the node itself first
        {{0, -2, -3, 0, 0, 0, 0}, -2},  // a child's parent before the child
    };
    for (const error_case &c : cases) {
        for (int i = 0; i < 7; ++i) nodes[i]->error = c.errors[i];
        EXPECT_EQ(stage_first_error(root.get()), c.first);
        stage_clear_errors(root.get());
        for (int i = 0; i < 7; ++i) EXPECT_EQ(nodes[i]->error, 0) << "node " << i;
    }
}

TEST(StageFixed, ReachesEveryNodeAndForbidsGrowth) {
    stage_ptr root(polyresample_create(192000, 44100, 2, 1, 2, 0, false, 0));
    ASSERT_TRUE(root && root->left && root->right && root->right->left);
    stage_set_fixed(root.get(), true);
    const stage *nodes[] = {root.get(), root->left, root->right, root->right->left, root->right->right};
    for (const stage *n : nodes) EXPECT_EQ(n->fixed_capacity, 1);
    stage_set_fixed(root.get(), false);
    for (const stage *n : nodes) EXPECT_EQ(n->fixed_capacity, 0);
}

TEST(StageReserve, BoundsTheOutputOfOneBlock) {
    // The bound a leaf reports covers its margin and the block; the composite chain passes
    // each child's bound on as the next one's block.
    stage_ptr root(polyresample_create(192000, 44100, 1, 1, 2, 0, false, 0));
    ASSERT_TRUE(root);
    uint64_t max_out = 0;
    ASSERT_EQ(stage_reserve(root.get(), 2048, &max_out), VORL_OK);
    const uint64_t len = root->left->filter_len;
    const uint64_t left_out = expected_frames(3 * len + 2048, 192000, 96000);
    EXPECT_GE(root->left->history_capacity, root->left->history_fill + 3 * len + 2048);
    EXPECT_GE(root->right->left->history_capacity, root->right->left->history_fill + 3 * len + left_out);
    EXPECT_GE(max_out, expected_frames(2048, 192000, 44100));

    EXPECT_EQ(stream_set_max_block(root.get(), max_frames_for(1) + 1), VORL_ERR_INVALID);
    stage_ptr leaf(polyphase_stage_create(48000, 44100, 1, 1, 0, 0));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(stage_reserve(leaf.get(), UINT64_MAX - 2, &max_out), VORL_ERR_INVALID);
}

TEST(StageClone, StartsLikeAFreshTreeAndSharesOnlyTables) {
    stage_ptr fresh(polyresample_create(192000, 44100, 3, 2, 2, 0, false, 0));
    ASSERT_TRUE(fresh);
    stage_ptr prototype(polyresample_create(192000, 44100, 3, 2, 2, 0, false, 0));
    ASSERT_TRUE(prototype);
    stage_strip(prototype.get());
    EXPECT_EQ(prototype->link_buf, nullptr);
    EXPECT_EQ(prototype->left->history[2], nullptr);
    EXPECT_GT(prototype->left->history_capacity, 0u);

    stage_ptr clone(stage_clone(prototype.get()));
    ASSERT_TRUE(clone);
    const stage *c_leaf = clone->left, *p_leaf = prototype->left;
    EXPECT_NE(clone->link_buf, nullptr);
    EXPECT_EQ(clone->link_buf_len, prototype->link_buf_len);
    EXPECT_EQ(c_leaf->coef_f64, p_leaf->coef_f64);
    EXPECT_TRUE(c_leaf->shares_tables);
    EXPECT_FALSE(p_leaf->shares_tables);
    for (unsigned c = 0; c < 3; ++c) EXPECT_NE(c_leaf->history[c], nullptr);

    // Same output as a tree built from scratch, bit for bit.
    const std::vector<float> in = noise_signal(6000 * 3, 31);
    const std::vector<float> a = run_tree(fresh.get(), in, 1500, 4096);
    const std::vector<float> b = run_tree(clone.get(), in, 1500, 4096);
    ASSERT_EQ(a.size(), expected_frames(6000, 192000, 44100) * 3);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    // A second clone of the same prototype is fresh too: running the first changed nothing
    // the prototype reaches.
    stage_ptr again(stage_clone(prototype.get()));
    ASSERT_TRUE(again);
    const std::vector<float> c = run_tree(again.get(), in, 1500, 4096);
    EXPECT_EQ(std::memcmp(a.data(), c.data(), a.size() * sizeof(float)), 0);
}

TEST(StageClone, FailsCleanlyAtEveryAllocation) {
    stage_ptr prototype(polyresample_create(192000, 44100, 2, 1, 2, 0, false, 0));
    ASSERT_TRUE(prototype);
    stage_strip(prototype.get());
    int failures = 0;
    for (int n = 0; n < 1000; ++n) {
        fail_allocation_after(n);
        stage *clone = stage_clone(prototype.get());
        fail_allocation_after(-1);
        if (clone) {
            stage_free(clone);
            break;
        }
        ++failures;
    }
    // Nodes, link buffers and history blocks: every one of them can fail.
    EXPECT_GT(failures, 5);
}

TEST(StagePush, DrainedNodeTakesNothingAndGivesNothingMore) {
    stage_ptr root(polyresample_create(96000, 44100, 1, 1, 2, 0, false, 0));
    ASSERT_TRUE(root);
    const std::vector<float> in = noise_signal(1000, 32);
    std::vector<float> out(4096);
    uint64_t total = stage_push(root.get(), in.data(), 1000, out.data(), 4096);
    for (uint64_t got = 1; got > 0; total += got) got = stage_drain(root.get(), out.data(), 4096);
    EXPECT_EQ(total, expected_frames(1000, 96000, 44100));
    EXPECT_EQ(stage_push(root.get(), in.data(), 10, out.data(), 4096), 0u);
    EXPECT_EQ(stage_push(root.get(), nullptr, 0, out.data(), 4096), 0u);
    EXPECT_EQ(stage_drain(root.get(), out.data(), 4096), 0u);
    EXPECT_EQ(root->total_in, 1000u);
    EXPECT_EQ(root->total_out, total);
}
