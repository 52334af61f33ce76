// The stage tree below the library interface: the pre-order error search, fixed capacity
// across the tree, cloning and stripping, and the FFT node kinds built by hand.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dither.h"
#include "fftconv.h"
#include "handles.h"
#include "planner.h"
#include "polyphase.h"
#include "stage.h"
#include "stage_memory.h"
#include "tree_builder.h"
#include "support/allocation_failures.h"
#include "support/stage_ptr.h"
#include "support/stream_runner.h"

using namespace vorl;

namespace {

using vorl_test::failing_allocations;
using vorl_test::stage_ptr;
using vorl_test::walk_allocation_failures;

// Pushes `in` in blocks, collecting everything after each, then drains; all through the
// tree's root as the library calls do.
std::vector<float> run_tree(stage *root, const std::vector<float> &in, uint64_t block, uint64_t cap) {
    const unsigned channels = root->channels;
    const uint64_t frames = in.size() / channels;
    // The buffer holds cap frames of interleaved samples, and the extra float keeps it non-empty
    // for a cap of 0. Capacities and counts passed to the tree are in frames, so keep multiplies
    // by channels before copying.
    std::vector<float> out, buf(cap * channels + 1);
    auto keep = [&](uint64_t got) { out.insert(out.end(), buf.begin(), buf.begin() + long(got * channels)); };
    for (uint64_t pos = 0; pos < frames; pos += block) {
        // The last block is cut to what is left: 20000 frames in blocks of 333 give 60 full blocks
        // and a final one of 20.
        const uint64_t n = frames - pos < block ? frames - pos : block;
        // A small cap can leave output waiting in the tree, so the loop after this push asks again
        // with a null input and 0 frames until a call returns 0. Only then is the next block
        // pushed.
        uint64_t got = stage_push(root, in.data() + pos * channels, n, buf.data(), cap);
        for (keep(got); got > 0; keep(got)) got = stage_push(root, nullptr, 0, buf.data(), cap);
    }
    // Starting got at 1 is just a way into the loop. The drain that returns 0 ends it, and keep
    // then appends nothing.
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
    // The array lists the nodes in pre-order, so index i here is position i of the search and each
    // row of errors below reads left to right in search order. The expected answer is the first
    // non-zero entry of the row.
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
        // All seven errors are written for each case, zeros included, so no case depends on what
        // the one before it left behind.
        for (int i = 0; i < 7; ++i) nodes[i]->error = c.errors[i];
        EXPECT_EQ(stage_first_error(root.get()), c.first);
        stage_clear_errors(root.get());
        for (int i = 0; i < 7; ++i) EXPECT_EQ(nodes[i]->error, 0) << "node " << i;
    }
}

TEST(StageFixed, ReachesEveryNodeAndForbidsGrowth) {
    stage_ptr root(polyresample_create(192000, 44100, 2, 1, 2, 0, false, 0));
    // These settings must give a composite root with a leaf on the left and a second composite on
    // the right; the node list below dereferences that shape.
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
    // The expected bound is built as the chain builds it: the first leaf may see its margin of 3 *
    // len frames plus the block, and what it makes of them at 192000 to 96000, about half as many
    // frames, is the block of the next leaf.
    const uint64_t len = root->left->filter_len;
    const uint64_t left_out = expected_frames(3 * len + 2048, 192000, 96000);
    // Capacity is measured on top of history_fill, because the frames already in the history stay
    // there while the block is added.
    EXPECT_GE(root->left->history_capacity, root->left->history_fill + 3 * len + 2048);
    EXPECT_GE(root->right->left->history_capacity, root->right->left->history_fill + 3 * len + left_out);
    EXPECT_GE(max_out, expected_frames(2048, 192000, 44100));

    // One frame above the mono limit must be refused with an error, not clamped to the limit.
    EXPECT_EQ(stream_set_max_block(root.get(), max_frames_for(1) + 1), VORL_ERR_INVALID);
    stage_ptr leaf(polyphase_stage_create(48000, 44100, 1, 1, 0, 0));
    ASSERT_TRUE(leaf);
    // With a block this close to the top of the 64-bit range, adding a margin of 3 frames or more
    // would wrap round to a tiny number, so the size has to be refused before it is used.
    EXPECT_EQ(stage_reserve(leaf.get(), UINT64_MAX - 2, &max_out), VORL_ERR_INVALID);
}

TEST(StageClone, StartsLikeAFreshTreeAndSharesOnlyTables) {
    // Both trees get identical arguments, since the outputs are later compared bit for bit. Three
    // channels make history[2] the last channel's block, and quality 2 gives the leaves the
    // coef_f64 table compared below.
    stage_ptr fresh(polyresample_create(192000, 44100, 3, 2, 2, 0, false, 0));
    ASSERT_TRUE(fresh);
    stage_ptr prototype(polyresample_create(192000, 44100, 3, 2, 2, 0, false, 0));
    ASSERT_TRUE(prototype);
    // Stripping drops the running buffers but keeps their sizes: the history pointer becomes null
    // while history_capacity stays above 0, and link_buf_len is still there for the clone to
    // match.
    stage_strip(prototype.get());
    EXPECT_EQ(prototype->link_buf, nullptr);
    EXPECT_EQ(prototype->left->history[2], nullptr);
    EXPECT_GT(prototype->left->history_capacity, 0u);

    // The clone is declared after the prototype, so it is destroyed first. That order matters
    // because its leaves point into the prototype's tables.
    stage_ptr clone(stage_clone(prototype.get()));
    ASSERT_TRUE(clone);
    const stage *c_leaf = clone->left, *p_leaf = prototype->left;
    EXPECT_NE(clone->link_buf, nullptr);
    EXPECT_EQ(clone->link_buf_len, prototype->link_buf_len);
    // This compares addresses, not contents: the clone's leaf must use the very same table. The
    // flag below is set on the clone's leaf and not on the prototype's, which tells the borrower
    // from the lender.
    EXPECT_EQ(c_leaf->coef_f64, p_leaf->coef_f64);
    EXPECT_TRUE(c_leaf->shares_tables);
    EXPECT_FALSE(p_leaf->shares_tables);
    for (unsigned c = 0; c < 3; ++c) EXPECT_NE(c_leaf->history[c], nullptr);

    // Same output as a tree built from scratch, bit for bit.
    const std::vector<float> in = noise_signal(6000 * 3, 31);
    const std::vector<float> a = run_tree(fresh.get(), in, 1500, 4096);
    const std::vector<float> b = run_tree(clone.get(), in, 1500, 4096);
    ASSERT_EQ(a.size(), expected_frames(6000, 192000, 44100) * 3);
    // memcmp is stricter than comparing floats with ==, since it also tells 0.0 from -0.0.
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
    // The callable returns true when the clone succeeds and false when it comes back null. The
    // temporary stage_ptr frees a successful clone at the end of the expression, so attempts do
    // not pile up.
    const int64_t failures = walk_allocation_failures(1000, [&] { return bool(stage_ptr(stage_clone(prototype.get()))); });
    // Nodes, link buffers and history blocks: every one of them can fail.
    EXPECT_GT(failures, 5);
}

TEST(StagePush, DrainedNodeTakesNothingAndGivesNothingMore) {
    stage_ptr root(polyresample_create(96000, 44100, 1, 1, 2, 0, false, 0));
    ASSERT_TRUE(root);
    const std::vector<float> in = noise_signal(1000, 32);
    std::vector<float> out(4096);
    uint64_t total = stage_push(root.get(), in.data(), 1000, out.data(), 4096);
    // Each call overwrites out, as only the frame counts matter here. The count from the push is
    // already in total, and the last drain adds 0.
    for (uint64_t got = 1; got > 0; total += got) got = stage_drain(root.get(), out.data(), 4096);
    EXPECT_EQ(total, expected_frames(1000, 96000, 44100));
    // The 10 frames offered after the drain must not be counted either: total_in is checked below
    // to be still 1000, not 1010.
    EXPECT_EQ(stage_push(root.get(), in.data(), 10, out.data(), 4096), 0u);
    EXPECT_EQ(stage_push(root.get(), nullptr, 0, out.data(), 4096), 0u);
    EXPECT_EQ(stage_drain(root.get(), out.data(), 4096), 0u);
    EXPECT_EQ(root->total_in, 1000u);
    EXPECT_EQ(root->total_out, total);
}

// ---- FFT nodes, built by hand --------------------------------------------------------------

namespace {

// Sums the power series of the modified Bessel function I0, getting each term from the previous
// one by the factor (x / 2k) squared. For x = 2 the terms are 1, 1, 0.25, 0.028 and so on,
// approaching 2.28. The loop ends once a term is too small to change a double sum; for x = 0 the
// second term is already 0 and the result is 1.
double kaiser_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        const double r = x / (2.0 * k);
        term *= r * r;
        sum += term;
    }
    return sum;
}

// Kaiser-windowed sinc lowpass of L taps, cutoff fc (fraction of the filter's rate), DC gain
// `gain`. A half-band filter is the case fc = 1/4: every other tap off the centre is zero.
std::vector<double> lowpass(uint64_t L, double fc, double gain, double beta) {
    std::vector<double> h(L);
    // For an odd L the centre falls on a tap and the filter is symmetric about it; the lengths
    // used here, 257, 401 and 101, are all odd, with centres 128, 200 and 50.
    const double centre = double(L - 1) / 2.0;
    for (uint64_t k = 0; k < L; ++k) {
        const double x = double(k) - centre;
        // At the centre the quotient would be 0 / 0, so its limit 2 * fc is used: 0.5 for a
        // half-band filter.
        const double sinc = x == 0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * x) / (M_PI * x);
        const double r = x / centre;
        // The window is 1 at the centre and falls to 1 / I0(beta) at the two ends, where r is -1
        // and 1. The max keeps rounding from putting a negative number under the square root.
        h[k] = gain * sinc * kaiser_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / kaiser_i0(beta);
    }
    // The sine at these taps is zero in theory but not in doubles, because M_PI is rounded, so
    // exact zeros are stored. With 101 taps the even indices other than 50 are cleared. Left of
    // the centre the unsigned difference wraps round, which does not change whether it is even.
    if (std::fabs(fc - 0.25) < 1e-12)
        for (uint64_t k = 0; k < L; ++k)
            if ((k - (L - 1) / 2) % 2 == 0 && k != (L - 1) / 2) h[k] = 0.0;
    return h;
}

// An FFT node converting in_rate to out_rate: the engine (up, down; a half-band decimator
// when B is 0) and, when `right` is given, the polyphase leaf behind it.
stage *fft_node(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality, const std::vector<double> &taps,
                uint64_t B, uint64_t up, uint64_t down, stage *right) {
    stage *node = stage_new();
    if (!node) return nullptr;
    node->in_rate = in_rate;
    node->out_rate = out_rate;
    node->channels = channels;
    node->quality = quality;
    // The ratio describes the whole node, not the engine alone: for 48000 to 44100 it is 0.91875
    // although the engine itself doubles the rate.
    node->ratio = double(out_rate) / double(in_rate);
    node->up_factor = up;
    node->right = right;
    // A B of 0 selects the half-band engine, and quality 2 asks for double precision, matching the
    // float and double labels in the case table.
    node->fft = fftconv_create(channels, taps.data(), taps.size(), B, up, down, B == 0, quality == 2);
    // The leaf must start at the rate the engine delivers: 48000 * 2 / 1 = 96000, or 96000 * 1 / 2
    // = 48000. The product is formed in 64 bits before the division, so it neither overflows nor
    // loses the factor.
    if (!node->fft || (right && (right->in_rate != in_rate * up / down || right->channels != channels))) {
        stage_free(node);
        return nullptr;
    }
    return node;
}

enum class fft_tree { up2_short_leaf, down2_copy_leaf, halfband_alone, halfband_in_composite };

struct fft_case {
    fft_tree kind;
    uint16_t channels;
    int32_t quality;
    const char *what;
};

// The order counts: two tests below take entry 3 by its index because they need the half-band node
// with no leaf behind it. New cases belong at the end.
const fft_case kFftCases[] = {
    {fft_tree::up2_short_leaf, 2, 1, "48000->44100: x2 FFT, 20-tap leaf, float"},
    {fft_tree::up2_short_leaf, 1, 2, "48000->44100: x2 FFT split-mono, 20-tap leaf, double"},
    {fft_tree::down2_copy_leaf, 3, 1, "96000->48000: /2 FFT (2 + 1 channels), equal-rate leaf"},
    {fft_tree::halfband_alone, 2, 1, "96000->48000: half-band node alone, float"},
    {fft_tree::halfband_in_composite, 1, 2, "96000->44100: half-band node, then a preset leaf, double"},
};

struct fft_rates {
    uint32_t in, out;
};

// These rates have to agree with the trees made in build, because the tests derive the expected
// lengths and reference signals from them.
fft_rates rates_of(fft_tree kind) {
    switch (kind) {
    case fft_tree::up2_short_leaf: return {48000, 44100};
    case fft_tree::down2_copy_leaf:
    case fft_tree::halfband_alone: return {96000, 48000};
    case fft_tree::halfband_in_composite: return {96000, 44100};
    }
    return {0, 0};
}

stage_ptr build(const fft_case &c) {
    const uint16_t ch = c.channels;
    const int32_t q = c.quality;
    switch (c.kind) {
    case fft_tree::up2_short_leaf: // grid 96000 Hz, passband to 20 kHz
        // The cutoff is 0.22 * 96000 = 21120 Hz on the doubled grid. The gain equals the up factor
        // 2 so that the input level is kept, which the constant-input test checks. The argument 20
        // is the tap count of the leaf.
        return stage_ptr(fft_node(48000, 44100, ch, q, lowpass(257, 0.22, 2.0, 10.0), 2048, 2, 1,
                                  polyphase_stage_create(96000, 44100, ch, q, 20, 0)));
    case fft_tree::down2_copy_leaf:
        // The cutoff is 0.23 * 96000 = 22080 Hz, below the 24000 Hz that the halved rate can
        // carry. The leaf then converts 48000 to 48000, so the node still runs through a leaf
        // although the rate is already right.
        return stage_ptr(fft_node(96000, 48000, ch, q, lowpass(401, 0.23, 1.0, 10.0), 4096, 1, 2,
                                  polyphase_stage_create(48000, 48000, ch, q, 1, 0)));
    case fft_tree::halfband_alone:
        // Here fc = 0.25 and B = 0 belong together: the half-band engine gets a filter whose
        // even-offset taps are exact zeros. With no leaf, the engine's rate is the node's output
        // rate.
        return stage_ptr(fft_node(96000, 48000, ch, q, lowpass(101, 0.25, 1.0, 8.0), 0, 1, 2, nullptr));
    case fft_tree::halfband_in_composite:
        // The root is a plain composite and the FFT node is its left child, so tests that look for
        // an error must search the tree and not just read the root.
        return stage_ptr(composite_stage_create(
            fft_node(96000, 48000, ch, q, lowpass(101, 0.25, 1.0, 8.0), 0, 1, 2, nullptr),
            polyphase_stage_create(48000, 44100, ch, q, 0, 0)));
    }
    return nullptr;
}

// Frames in which channel c holds a sine of frequency f (amplitude 0.5, phase c).
std::vector<float> sines(uint64_t frames, unsigned channels, double f, double rate) {
    std::vector<float> v(frames * channels);
    for (uint64_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v[i * channels + c] = float(0.5 * std::sin(2.0 * M_PI * f * double(i) / rate + c));
    return v;
}

} // namespace

TEST(StageFft, OutputFollowsTheSineAtTheOutputInstants) {
    // The engine's extensions and discarded delay, and the leaf's pre-roll filled from the
    // engine's first output, must line the output up with the input: a slip of one sample
    // at 96 kHz moves the 997 Hz sine by 0.03, far above the filters' passband error.
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        stage_ptr root = build(c);
        ASSERT_TRUE(root);
        const fft_rates r = rates_of(c.kind);
        // Half a second of input: 48000 frames at 96000 Hz, which become 24000 frames at 48000 Hz
        // or 22050 at 44100 Hz.
        const uint64_t n = r.in / 2;
        const std::vector<float> out = run_tree(root.get(), sines(n, c.channels, 997.0, r.in), 2048, 8192);
        ASSERT_EQ(out.size(), expected_frames(n, r.in, r.out) * c.channels);
        // The reference is the same sine sampled directly at the output rate, so output frame j
        // must match the input at time j / r.out, with frame 0 on frame 0.
        const std::vector<float> want = sines(out.size() / c.channels, c.channels, 997.0, r.out);
        double worst = 0;
        // The first and last 500 frames are left out, because the input is continued there by
        // repeated end frames and not by the sine. Adding on the left of the comparison avoids an
        // unsigned underflow on a short output.
        for (size_t i = 500 * c.channels; i + 500 * c.channels < out.size(); ++i)
            worst = std::max(worst, std::fabs(double(out[i]) - double(want[i])));
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(StageFft, ConstantInputGivesConstantOutputFromFirstToLastFrame) {
    // The signal is extended at both ends by copies of its first and last frames, in the
    // engine and in the leaf behind it, so a constant stays constant up to the very edges
    // (silence in place of the copies would pull the first and last frames towards 0).
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        stage_ptr root = build(c);
        ASSERT_TRUE(root);
        const fft_rates r = rates_of(c.kind);
        std::vector<float> in(3000 * c.channels);
        // The channels hold 0.25, 0.375 and 0.5, which floats represent exactly, so any deviation
        // comes from the filters. The first frame of the input then serves as the reference for
        // every output frame.
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f + 0.125f * float(i % c.channels);
        const std::vector<float> out = run_tree(root.get(), in, 1000, 8192);
        ASSERT_EQ(out.size(), expected_frames(3000, r.in, r.out) * c.channels);
        double worst = 0;
        for (size_t i = 0; i < out.size(); ++i)
            worst = std::max(worst, std::fabs(double(out[i]) - double(in[i % c.channels])));
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(StageFft, DrainedTotalIsExactAndIndependentOfCallSizes) {
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        const fft_rates r = rates_of(c.kind);
        // With 0 frames run_tree pushes nothing and drains an untouched tree, which must give no
        // output; 1 and 2 frames give inputs much shorter than the filters.
        for (uint64_t n : {0, 1, 2, 1000}) {
            stage_ptr root = build(c);
            ASSERT_TRUE(root);
            EXPECT_EQ(run_tree(root.get(), noise_signal(n * c.channels, 41), 512, 8192).size(),
                      expected_frames(n, r.in, r.out) * c.channels)
                << n << " frames";
        }
        const uint64_t n = 20000;
        const std::vector<float> in = noise_signal(n * c.channels, 42);
        stage_ptr whole = build(c);
        // The reference takes the input in one push with room for 1048576 frames, far more than
        // the roughly 18375 that 20000 frames become at 48000 to 44100.
        const std::vector<float> reference = run_tree(whole.get(), in, n, 1 << 20);
        ASSERT_EQ(reference.size(), expected_frames(n, r.in, r.out) * c.channels);
        struct split {
            uint64_t block, cap;
        };
        // The splits stress different sides: single-frame pushes, odd blocks with room for 7
        // frames, large blocks collected one frame at a time, and equal sizes. The bits must not
        // depend on any of it.
        for (const split sp : {split{1, 8192}, split{333, 7}, split{8192, 1}, split{4096, 4096}}) {
            if (sp.block == 1 && c.kind != fft_tree::halfband_alone) continue; // slow, one case suffices
            SCOPED_TRACE(testing::Message() << "block " << sp.block << " cap " << sp.cap);
            stage_ptr root = build(c);
            const std::vector<float> out = run_tree(root.get(), in, sp.block, sp.cap);
            ASSERT_EQ(out.size(), reference.size());
            EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0);
        }

        // Pushes without room take everything; the output arrives with later calls.
        stage_ptr root = build(c);
        std::vector<float> out, buf(1000 * c.channels);
        float none[8];
        // Four pushes of 5000 cover the 20000 frames exactly; n must stay a multiple of the step
        // or the last push would read past the input. With a capacity of 0, a return of 0 does not
        // mean the input was refused.
        for (uint64_t pos = 0; pos < n; pos += 5000)
            ASSERT_EQ(stage_push(root.get(), in.data() + pos * c.channels, 5000, none, 0), 0u);
        for (uint64_t got = 1; got > 0;) {
            got = stage_push(root.get(), nullptr, 0, buf.data(), 1000);
            out.insert(out.end(), buf.begin(), buf.begin() + long(got * c.channels));
        }
        // Draining comes after the waiting output has been collected, as it ends the input: a
        // drained tree takes no more frames.
        for (uint64_t got = 1; got > 0;) {
            got = stage_drain(root.get(), buf.data(), 1000);
            out.insert(out.end(), buf.begin(), buf.begin() + long(got * c.channels));
        }
        EXPECT_EQ(stage_first_error(root.get()), 0);
        ASSERT_EQ(out.size(), reference.size());
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0);
    }
}

TEST(StageFft, ClonesOfAStrippedTreeRunLikeTheOriginal) {
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        const fft_rates r = rates_of(c.kind);
        const std::vector<float> in = noise_signal(9000 * c.channels, 43);
        stage_ptr fresh = build(c);
        const std::vector<float> reference = run_tree(fresh.get(), in, 2048, 8192);

        stage_ptr prototype = build(c);
        ASSERT_TRUE(prototype);
        stage_strip(prototype.get());
        stage_ptr a(stage_clone(prototype.get())), b(stage_clone(prototype.get()));
        ASSERT_TRUE(a && b);
        // Run the two clones alternately, block by block: they share no mutable state.
        std::vector<float> out_a, out_b, buf(8192 * c.channels);
        // 9000 frames make four blocks of 2048 and a last one of 808.
        for (uint64_t pos = 0; pos < 9000; pos += 2048) {
            const uint64_t m = std::min<uint64_t>(2048, 9000 - pos);
            // The pairs hold pointers to the output vectors, so copying a pair in the loop still
            // appends to out_a or out_b.
            for (auto [node, out] : {std::pair{a.get(), &out_a}, std::pair{b.get(), &out_b}}) {
                for (uint64_t got = stage_push(node, in.data() + pos * c.channels, m, buf.data(), 8192);;
                     got = stage_push(node, nullptr, 0, buf.data(), 8192)) {
                    out->insert(out->end(), buf.begin(), buf.begin() + long(got * c.channels));
                    // The test follows the insert, so the final call adds 0 frames and then ends
                    // the loop; the first call passes the block and the later ones only collect.
                    if (got == 0) break;
                }
            }
        }
        for (auto [node, out] : {std::pair{a.get(), &out_a}, std::pair{b.get(), &out_b}})
            for (uint64_t got = 1; got > 0;) {
                got = stage_drain(node, buf.data(), 8192);
                out->insert(out->end(), buf.begin(), buf.begin() + long(got * c.channels));
            }
        ASSERT_EQ(reference.size(), expected_frames(9000, r.in, r.out) * c.channels);
        EXPECT_EQ(out_a, reference);
        EXPECT_EQ(out_b, reference);
    }
}

TEST(StageFft, FixedCapacityTreesNeverAllocateWhileRunning) {
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        const fft_rates r = rates_of(c.kind);
        const std::vector<float> in = noise_signal(30000 * c.channels, 44);
        stage_ptr reference_tree = build(c);
        const std::vector<float> reference = run_tree(reference_tree.get(), in, 2048, 8192);

        stage_ptr root = build(c);
        ASSERT_TRUE(root);
        // The limit has to cover the block size run_tree uses below, and it is set before the
        // first push so that the buffers are sized up front.
        ASSERT_EQ(stream_set_max_block(root.get(), 2048), VORL_OK);
        EXPECT_EQ(root->max_block, 2048u);
        // The count is taken after the reservation, so only the run is measured. run_tree
        // allocates vectors of its own meanwhile, so the equality relies on allocation_count
        // leaving those out.
        const uint64_t before = allocation_count();
        const std::vector<float> out = run_tree(root.get(), in, 2048, 8192);
        EXPECT_EQ(allocation_count(), before);
        EXPECT_EQ(stage_first_error(root.get()), 0);
        ASSERT_EQ(out.size(), expected_frames(30000, r.in, r.out) * c.channels);
        EXPECT_EQ(out, reference);
    }
}

TEST(StageFft, FixedCapacityRefusesGrowthWhenOutputIsLeftUncollected) {
    stage_ptr root = build(kFftCases[3]); // the node alone: its staging buffer is sized once
    ASSERT_TRUE(root);
    ASSERT_EQ(stream_set_max_block(root.get(), 2048), VORL_OK);
    const std::vector<float> in = noise_signal(2048 * 2, 45);
    float none[2];
    int pushes = 0;
    // With no room for output, each accepted block adds to what is waiting, until a buffer would
    // have to grow. The limit of 1000 keeps the test from looping forever if the error never
    // comes.
    while (stage_first_error(root.get()) == 0 && pushes < 1000) {
        stage_push(root.get(), in.data(), 2048, none, 0);
        ++pushes;
    }
    // More than one push means the first block was accepted, so the refusal comes from the output
    // piling up and not from the block size.
    EXPECT_GT(pushes, 1);
    // The engine's queue cannot grow: the node reports that the engine refused.
    EXPECT_EQ(stage_first_error(root.get()), VORL_ERR_FAILED);
}

TEST(StageFft, NodeAloneDithersWhatItWrites) {
    stage_ptr root = build(kFftCases[3]);
    ASSERT_TRUE(root);
    root->dither_mode = 1;
    root->dither_bits = 16;
    dither_seed(root.get());
    const std::vector<float> out = run_tree(root.get(), noise_signal(6000 * 2, 46, 0.3f), 2048, 3000);
    ASSERT_EQ(out.size(), expected_frames(6000, 96000, 48000) * 2);
    size_t off_grid = 0, nonzero = 0;
    for (float v : out) {
        // A 16-bit grid has steps of 1 / 32768. Scaling by a power of two is exact in double, so a
        // sample lies on the grid exactly when steps is a whole number and no tolerance is needed.
        const double steps = double(v) * 32768.0;
        off_grid += steps == std::floor(steps) ? 0 : 1;
        nonzero += v != 0.0f ? 1 : 0;
    }
    EXPECT_EQ(off_grid, 0u);
    // Silence would pass the grid check too, so more than half of the samples must be non-zero.
    EXPECT_GT(nonzero, out.size() / 2);
}

TEST(StageFft, NonFiniteInputIsAFailureOfTheNode) {
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        stage_ptr root = build(c);
        ASSERT_TRUE(root);
        std::vector<float> in = noise_signal(100 * c.channels, 47);
        // A single NaN in the first channel of frame 57 is enough: the push must return no frames
        // at all, not the ones before it, and must leave the error in the tree.
        in[57 * c.channels] = NAN;
        std::vector<float> out(8192 * c.channels);
        EXPECT_EQ(stage_push(root.get(), in.data(), 100, out.data(), 8192), 0u);
        EXPECT_EQ(stage_first_error(root.get()), VORL_ERR_FAILED);
    }
}

TEST(StageFft, FailedGrowthLeavesAnErrorAndNoLeak) {
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> in = noise_signal(40000 * c.channels, 48);
        std::vector<float> out(8192 * c.channels);
        const auto fresh_tree = [&] {
            stage_ptr root = build(c);
            EXPECT_TRUE(root);
            return root;
        };
        const int64_t failures = walk_allocation_failures(1000, fresh_tree, [&](stage_ptr &root, failing_allocations &failing) {
            // A missing tree has already been reported by fresh_tree; returning true gives the
            // same answer as a run without failure.
            if (!root) return true;
            stage_push(root.get(), in.data(), 40000, out.data(), 8192);
            failing.end();
            // The outcome is read from the tree's error, not from the push, whose count of frames
            // does not tell a failure from output that is not ready.
            return stage_first_error(root.get()) == 0;
        });
        // Without at least one failed attempt the growth path would not have been exercised.
        EXPECT_GT(failures, 0);
    }
}

TEST(StageFft, BufferWithNoFramesAfterFinishIsNoInput) {
    // Through the library calls: once a stream with an FFT node drains, a process call that
    // passes a buffer with 0 frames collects nothing and leaves the stream intact; it must
    // not reach the finished engine as a push.
    for (const fft_case &c : kFftCases) {
        SCOPED_TRACE(c.what);
        auto *stream = heap_new_zeroed<vorl_stream>(1);
        ASSERT_TRUE(stream);
        // release hands the tree over to the stream, so from here on it is freed by
        // vorl_stream_destroy and not by a stage_ptr.
        stream->root = build(c).release();
        ASSERT_TRUE(stream->root);
        const std::vector<float> in = noise_signal(3000 * c.channels, 49);
        std::vector<float> out(8192 * c.channels);
        size_t got = 0, total = 0;
        ASSERT_EQ(vorl_stream_process(stream, in.data(), 3000, out.data(), 8192, &got), VORL_OK);
        total += got;
        // Room for just 10 frames starts the drain without necessarily finishing it, so the empty
        // process call below can arrive while output is still waiting.
        ASSERT_EQ(vorl_stream_finish(stream, out.data(), 10, &got), VORL_OK);
        total += got;
        EXPECT_EQ(vorl_stream_process(stream, in.data(), 0, out.data(), 8192, &got), VORL_OK);
        EXPECT_EQ(got, 0u);
        do {
            ASSERT_EQ(vorl_stream_finish(stream, out.data(), 8192, &got), VORL_OK);
            total += got;
        } while (got > 0);
        const fft_rates r = rates_of(c.kind);
        // Totals are in frames, hence no channel factor. The equality also shows that the empty
        // process call neither lost nor added output.
        EXPECT_EQ(total, expected_frames(3000, r.in, r.out));
        EXPECT_EQ(vorl_stream_destroy(&stream), VORL_OK);
    }
}
