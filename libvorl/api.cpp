// The public calls of libvorl: identification, status texts, configuration defaults, plans
// with their atomic reference count, and streams. Every call checks its arguments before it
// changes anything and clears its out-parameters first.
#include <cstring>
#include <new>

#include "handles.h"
#include "memory.h"
#include "stage.h"
#include "stage_memory.h"
#include "stream_state.h"
#include "tree_builder.h"
#include "vorl/vorl.h"

namespace {

#define VORL_STRINGIFY_(x) #x
#define VORL_STRINGIFY(x) VORL_STRINGIFY_(x)
const char kVersion[] = VORL_STRINGIFY(VORL_VERSION_MAJOR) "." VORL_STRINGIFY(VORL_VERSION_MINOR) "." VORL_STRINGIFY(
    VORL_VERSION_PATCH);
const char kIdentification[] =
    "VORL sample-rate conversion library\n"
    "Copyright (C) 2026 Vorlund, licensed under the GNU LGPL 2.1 or later.";

using vorl::stage;

constexpr int32_t kMaxReferences = INT32_MAX;

// Checks a configuration, builds its stage tree with the dither it asks for and, when asked
// to and max_block is set, switches the tree to fixed capacity. The tree goes to *root only
// on success.
vorl_status stream_build(const vorl_config *config, stage **root, bool apply_max_block) {
    if (!root) return VORL_ERR_INVALID;
    *root = nullptr;
    if (!config || config->size < VORL_CONFIG_SIZE || config->in_rate == 0 || config->out_rate == 0 ||
        config->channels - 1u > VORL_MAX_CHANNELS - 1u || config->quality > VORL_QUALITY_BEST ||
        (config->dither_flags & ~0x1Fu) != 0)
        return VORL_ERR_INVALID;

    // The flags are 0, or a mode (TPDF or shaped) ORed with a word length (8, 16 or 24 bits).
    uint32_t mode = 0;
    uint8_t bits = 0;
    if (config->dither_flags != 0) {
        mode = config->dither_flags & (VORL_DITHER_TPDF | VORL_DITHER_SHAPED);
        const uint32_t word = config->dither_flags & (VORL_OUTPUT_8BIT | VORL_OUTPUT_16BIT | VORL_OUTPUT_24BIT);
        if (mode != VORL_DITHER_TPDF && mode != VORL_DITHER_SHAPED) return VORL_ERR_INVALID;
        if (word != VORL_OUTPUT_8BIT && word != VORL_OUTPUT_16BIT && word != VORL_OUTPUT_24BIT)
            return VORL_ERR_INVALID;
        bits = word == VORL_OUTPUT_8BIT ? 8 : word == VORL_OUTPUT_16BIT ? 16 : 24;
    }

    vorl_status why = VORL_ERR_NOMEM;
    stage *tree = vorl::stream_tree_create(config->in_rate, config->out_rate, uint16_t(config->channels),
                                           int32_t(config->quality), config->decimate, mode, bits, &why);
    if (!tree) return why;

    if (apply_max_block && config->max_block != 0) {
        const vorl_status status = vorl::stream_set_max_block(tree, config->max_block);
        if (status != VORL_OK) {
            vorl::stage_free(tree);
            return status;
        }
    }
    *root = tree;
    return VORL_OK;
}

// Frees a stream's tree, then drops the plan reference its root holds, if any. The drop comes
// last: it may free the plan, and nothing may read the tree afterwards.
void stream_tree_free(stage *root) {
    vorl_plan *plan = root ? root->plan : nullptr;
    vorl::stage_free(root);
    if (plan) vorl::plan_drop_reference(plan);
}

// Wraps a tree in a stream handle; on failure frees the tree and any plan reference its root
// holds.
vorl_status stream_wrap(stage *root, vorl_stream **stream_out) {
    auto *stream = vorl::heap_new_zeroed<vorl_stream>(1);
    if (!stream) {
        stream_tree_free(root);
        return VORL_ERR_NOMEM;
    }
    stream->root = root;
    stream->failure = VORL_OK;
    *stream_out = stream;
    return VORL_OK;
}

// Takes one more reference unless the count is already at its maximum.
bool plan_take_reference(vorl_plan *plan) {
    int32_t count = plan->refcount.load(std::memory_order_relaxed);
    while (count < kMaxReferences)
        if (plan->refcount.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
            return true;
    return false;
}

// Reports the first error raised inside the tree during a call, and marks the stream failed:
// its position is undefined from then on.
vorl_status finish_call(vorl_stream *stream, uint64_t produced, size_t *out_frames) {
    const int32_t error = vorl::stage_first_error(stream->root);
    if (error != 0) {
        stream->failure = error;
        return error;
    }
    *out_frames = static_cast<size_t>(produced);
    return VORL_OK;
}

} // namespace

namespace vorl {

void plan_drop_reference(vorl_plan *plan) {
    if (plan->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        stage_free(plan->prototype);
        plan->~vorl_plan();
        heap_free(plan);
    }
}

} // namespace vorl

extern "C" {

vorl_status vorl_get_info(vorl_info *info) {
    if (!info || info->size < VORL_INFO_SIZE) return VORL_ERR_INVALID;
    info->size = VORL_INFO_SIZE;
    info->version = kVersion;
    info->identification = kIdentification;
    info->max_channels = VORL_MAX_CHANNELS;
    return VORL_OK;
}

const char *vorl_status_string(vorl_status status) {
    switch (status) {
    case VORL_OK: return "success";
    case VORL_ERR_INVALID: return "invalid argument or state";
    case VORL_ERR_UNSUPPORTED: return "unsupported configuration";
    case VORL_ERR_NOMEM: return "out of memory";
    case VORL_ERR_FAILED: return "resampling failed; discard this stream";
    default: return "unknown VORL status";
    }
}

vorl_status vorl_config_init(vorl_config *config, uint32_t size) {
    if (!config || size < VORL_CONFIG_SIZE) return VORL_ERR_INVALID;
    std::memset(config, 0, VORL_CONFIG_SIZE);
    config->size = VORL_CONFIG_SIZE;
    config->quality = VORL_QUALITY_GOOD;
    return VORL_OK;
}

} // extern "C"

// ---- plans and streams ------------------------------------------------------------------

extern "C" {

vorl_status vorl_plan_create(const vorl_config *config, vorl_plan **plan_out) {
    if (!plan_out) return VORL_ERR_INVALID;
    *plan_out = nullptr;
    stage *tree = nullptr;
    const vorl_status status = stream_build(config, &tree, false); // a prototype is never preallocated
    if (status != VORL_OK) return status;

    void *memory = vorl::heap_alloc(1, sizeof(vorl_plan));
    if (!memory) {
        vorl::stage_free(tree);
        return VORL_ERR_NOMEM;
    }
    auto *plan = new (memory) vorl_plan;
    plan->refcount.store(1, std::memory_order_relaxed);
    plan->prototype = tree;
    plan->max_block = config->max_block;
    vorl::stage_strip(tree);
    *plan_out = plan;
    return VORL_OK;
}

vorl_status vorl_plan_release(vorl_plan **holder) {
    if (!holder) return VORL_ERR_INVALID;
    if (*holder) vorl::plan_drop_reference(*holder);
    *holder = nullptr;
    return VORL_OK;
}

vorl_status vorl_stream_create(const vorl_config *config, vorl_stream **stream_out) {
    if (!stream_out) return VORL_ERR_INVALID;
    *stream_out = nullptr;
    stage *root = nullptr;
    const vorl_status status = stream_build(config, &root, true);
    if (status != VORL_OK) return status;
    return stream_wrap(root, stream_out);
}

vorl_status vorl_stream_open(vorl_plan *plan, vorl_stream **stream_out) {
    if (!stream_out) return VORL_ERR_INVALID;
    *stream_out = nullptr;
    if (!plan) return VORL_ERR_INVALID;
    if (!plan_take_reference(plan)) return VORL_ERR_NOMEM;

    stage *root = vorl::stage_clone(plan->prototype);
    if (!root) {
        vorl::plan_drop_reference(plan);
        return VORL_ERR_NOMEM;
    }
    root->plan = plan; // the stream's reference, dropped when the root is freed
    if (plan->max_block != 0) {
        const vorl_status status = vorl::stream_set_max_block(root, plan->max_block);
        if (status != VORL_OK) {
            stream_tree_free(root);
            return status;
        }
    }
    return stream_wrap(root, stream_out);
}

vorl_status vorl_stream_destroy(vorl_stream **holder) {
    if (!holder) return VORL_ERR_INVALID;
    if (vorl_stream *stream = *holder) {
        stream_tree_free(stream->root);
        vorl::heap_free(stream);
    }
    *holder = nullptr;
    return VORL_OK;
}

vorl_status vorl_stream_process(vorl_stream *stream, const float *in, size_t in_frames, float *out,
                                size_t out_capacity, size_t *out_frames) {
    if (!out_frames) return VORL_ERR_INVALID;
    *out_frames = 0;
    if (!stream || !out || (in_frames > 0 && !in)) return VORL_ERR_INVALID;
    stage *root = stream->root;
    if (root->draining && in_frames > 0) return VORL_ERR_INVALID;
    if (root->fixed_capacity && in_frames > root->max_block) return VORL_ERR_INVALID;
    const uint64_t limit = vorl::max_frames_for(root->channels);
    if (in_frames > limit || out_capacity > limit) return VORL_ERR_INVALID;
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;

    // Without frames there is no input: a buffer given with 0 frames only collects output.
    if (in_frames == 0) in = nullptr;
    vorl::stage_clear_errors(root);
    const uint64_t produced = vorl::stream_collect(root, in, in_frames, out, out_capacity, &stream->discard, false);
    return finish_call(stream, produced, out_frames);
}

vorl_status vorl_stream_finish(vorl_stream *stream, float *out, size_t out_capacity, size_t *out_frames) {
    if (!out_frames) return VORL_ERR_INVALID;
    *out_frames = 0;
    if (!stream || !out) return VORL_ERR_INVALID;
    stage *root = stream->root;
    if (out_capacity > vorl::max_frames_for(root->channels)) return VORL_ERR_INVALID;
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;

    vorl::stage_clear_errors(root);
    const uint64_t produced = vorl::stream_collect(root, nullptr, 0, out, out_capacity, &stream->discard, true);
    return finish_call(stream, produced, out_frames);
}

} // extern "C"

// ---- splitting a stream for a pipeline ---------------------------------------------------
//
// A fresh stream's tree is cut below its root: an FFT node keeps its engine and gives away its
// polyphase leaf, a composite node gives its left subtree to the front and its right subtree
// to the back and goes itself. Every node keeps its own arithmetic, counters and dither, so
// the two parts run one after the other compute what the whole tree computes; only the
// root's final cap, ceil(N * out_rate / in_rate), has no node to hold it any more.

namespace {

// What the cut changed in an FFT root, so that a failed split can put it back.
struct fft_root_state {
    uint32_t out_rate;
    double ratio;
    uint32_t dither_mode;
    uint8_t dither_bits;
};

// Sizes both parts of a fixed-capacity stream for the front's block size: the back takes
// the most the front can output for one block. Both parts are fresh, so this only sizes
// buffers.
vorl_status size_parts(stage *front, stage *back, uint64_t max_block, uint64_t *back_max_block) {
    *back_max_block = 0;
    vorl::stage_set_fixed(front, false);
    vorl::stage_set_fixed(back, false);
    uint64_t front_out = 0, back_out = 0;
    vorl_status status = vorl::stream_set_max_block(front, max_block, &front_out);
    if (status == VORL_OK) status = vorl::stream_set_max_block(back, front_out, &back_out);
    if (status == VORL_OK) *back_max_block = front_out;
    return status;
}

} // namespace

extern "C" {

vorl_status vorl_stream_split(vorl_stream *stream, vorl_stream **back_out, size_t *back_max_block) {
    if (!back_out) return VORL_ERR_INVALID;
    *back_out = nullptr;
    if (back_max_block) *back_max_block = 0;
    if (!stream) return VORL_ERR_INVALID;
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;
    stage *root = stream->root;
    // A started stream counts its dropped frames and its dither in the whole tree's output.
    if (root->total_in != 0 || root->draining || stream->started_at) return VORL_ERR_INVALID;
    const vorl::stage_kind kind = vorl::stage_kind_of(root);
    if (kind != vorl::stage_kind::fft_with_leaf && kind != vorl::stage_kind::composite)
        return VORL_ERR_UNSUPPORTED;

    auto *back = vorl::heap_new_zeroed<vorl_stream>(1);
    if (!back) return VORL_ERR_NOMEM;
    vorl_plan *plan = root->plan;
    if (plan && !plan_take_reference(plan)) {
        vorl::heap_free(back);
        return VORL_ERR_NOMEM;
    }

    const bool fixed = root->fixed_capacity != 0;
    const uint64_t max_block = root->max_block;
    const bool composite = kind == vorl::stage_kind::composite;
    stage *front = composite ? root->left : root;
    stage *tail = root->right;
    const fft_root_state saved{root->out_rate, root->ratio, root->dither_mode, root->dither_bits};
    if (!composite) {
        // The engine alone now writes the front's output: at the leaf's input rate, undithered.
        root->right = nullptr;
        root->out_rate = tail->in_rate;
        root->ratio = double(root->out_rate) / double(root->in_rate);
        root->dither_mode = 0;
        root->dither_bits = 0;
    }

    uint64_t tail_max_block = 0;
    const vorl_status status = fixed ? size_parts(front, tail, max_block, &tail_max_block) : VORL_OK;
    if (status != VORL_OK) {
        if (!composite) {
            root->right = tail;
            root->out_rate = saved.out_rate;
            root->ratio = saved.ratio;
            root->dither_mode = saved.dither_mode;
            root->dither_bits = saved.dither_bits;
        }
        vorl::stage_set_fixed(root, true);
        root->max_block = max_block;
        if (plan) vorl::plan_drop_reference(plan); // the stream still holds its own reference
        vorl::heap_free(back);
        return status;
    }

    if (composite) {
        front->plan = plan;
        front->max_block = max_block;
        root->left = nullptr;
        root->right = nullptr;
        root->plan = nullptr;
        vorl::stage_free(root);
        stream->root = front;
    }
    tail->plan = plan; // the reference taken above
    back->root = tail;
    back->failure = VORL_OK;
    *back_out = back;
    if (back_max_block) *back_max_block = static_cast<size_t>(tail_max_block);
    return VORL_OK;
}

} // extern "C"
