// Building stage trees: polyresample_create builds the tree plan_tree (planner.h) decides on,
// from the node builders (polyphase_stage_create, prefilter_stage_create and
// composite_stage_create); stream_tree_create adds a stream's output dither.
#pragma once

#include <cstdint>

#include "vorl/vorl.h"

namespace vorl {

struct stage;

// Builds the stage tree converting in_rate to out_rate for 1 to 8 channels, or nullptr (with
// everything released) when the pair cannot be served or memory runs out; `why`, when given,
// then says which: VORL_ERR_UNSUPPORTED for a pair beyond the library's limits (checked
// before any filter is designed), VORL_ERR_NOMEM otherwise. decimate >= 2 asks for a chain of
// preset polyphase stages, each reducing the rate by up to that factor (2 at least). The
// argument list is the planner's documented form: the library passes filter_len 0, direct
// false and phase_cap 0; direct true keeps to polyphase stages, and a non-zero filter_len
// (with phase_cap) makes the single polyphase stage a short stage of that length.
[[nodiscard]] stage *polyresample_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                                         uint32_t decimate, uint64_t filter_len, bool direct, uint64_t phase_cap,
                                         vorl_status *why = nullptr);

// A cascade of `count` FFT halving stages (composite nodes nesting on the right) ending in a
// prefilter stage planned with the tuned rules when use_rules is set, generically otherwise.
// An unsupported cascade is refused (VORL_ERR_UNSUPPORTED in `why`) before anything is built;
// other failures leave VORL_ERR_NOMEM there.
[[nodiscard]] stage *halving_cascade_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels,
                                            int32_t quality, uint32_t count, bool use_rules, vorl_status *why);

// The tree of a stream (polyresample_create with the library's arguments) with its output
// dither wired: dither_mode (0 none, 1 TPDF, 2 shaped) and dither_bits (16 or 24; 0 without
// dither) go to the root and along its chain of right links, and the last node of that chain,
// the one that writes the stream's output, gets its generator seeds. Failures as
// polyresample_create.
[[nodiscard]] stage *stream_tree_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                                        uint32_t decimate, uint32_t dither_mode, uint8_t dither_bits,
                                        vorl_status *why);

} // namespace vorl
