// Prefilter and halving stages: prototype lowpass design, FFT size choice and the stage
// record with its engine and trailing polyphase stage.
#include "prefilter.h"

#include <cmath>
#include <numbers>

#include "fftconv.h"
#include "memory.h"
#include "polyphase.h"
#include "stage.h"
#include "stage_memory.h"

namespace vorl {

int design_prototype_lowpass(double *values, uint64_t count, double cutoff, double beta) {
    if (!values || count < 3 || count % 2 == 0) return -1;
    if (!std::isfinite(cutoff) || !(cutoff > 0 && cutoff < 0.5)) return -1;
    if (!std::isfinite(beta) || beta < 0 || beta > 50) return -1;

    const double d = double(count - 1) / 2;
    const double i0_beta = bessel_i0(beta, bessel_i0_variant::prototype);
    double sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const double e = double(i) - d;
        // Fixed order of operations: sin(((2 * cutoff) * e) * pi) / (e * pi).
        const double s = e != 0 ? std::sin(((2 * cutoff) * e) * std::numbers::pi) / (e * std::numbers::pi) : 2 * cutoff;
        const double ratio = e / d;
        const double j = 1 - ratio * ratio;
        const double window = bessel_i0(beta * std::sqrt(j > 0 ? j : 0), bessel_i0_variant::prototype) / i0_beta;
        values[i] = window * s;
        sum += values[i];
    }
    if (!std::isfinite(sum) || std::fabs(sum) < 1e-15) return -1;
    for (uint64_t i = 0; i < count; ++i) values[i] /= sum;
    return 0;
}

// At least five prototype lengths per transform: of each block of B points, B - L + 1 (four
// fifths or more) are new output, so the transform work per output frame stays within 5/4 of
// the ideal, while B stays small enough for the caches. Pinned by
// Planner.FftSizeIsTheSmallestPowerOfTwoMultipleHoldingFivePrototypes.
constexpr uint64_t kPrototypesPerTransform = 5;

uint64_t prefilter_fft_size(const prefilter_plan &plan) {
    constexpr uint64_t kLargest = UINT64_MAX >> 1; // 2^63 - 1
    uint64_t n = plan.min_fft ? plan.min_fft : 1;
    if (plan.taps > kLargest / kPrototypesPerTransform) return 0;
    while (n < kPrototypesPerTransform * plan.taps) {
        if (n > kLargest / 2) return 0; // doubling would pass 2^63 - 1
        n *= 2;
    }
    return n;
}

bool prefilter_plan_supported(uint32_t in_rate, const prefilter_plan &plan, int32_t quality) {
    if (uint64_t{in_rate} * plan.up > UINT32_MAX) return false;
    if (plan.min_fft == 0) return true; // a halving stage works in the time domain
    const uint64_t fft_size = prefilter_fft_size(plan);
    if (fft_size == 0) return false;
    if (fft_size / plan.up > kMaxTransformPoints || fft_size / plan.down > kMaxTransformPoints) return false;
    return quality != VORL_QUALITY_HIGH || fft_size <= kMaxTransformPoints;
}

namespace {

// The prototype's taps scaled for the engine, from the heap (free with heap_free), or nullptr.
double *prefilter_taps(const prefilter_plan &plan) {
    double *taps = heap_new_array<double>(plan.taps);
    if (!taps) return nullptr;
    if (design_prototype_lowpass(taps, plan.taps, plan.cutoff, plan.beta) != 0) {
        heap_free(taps);
        return nullptr;
    }
    // Zero insertion divides the level by `up`; the taps give it back.
    if (plan.up > 1)
        for (uint64_t i = 0; i < plan.taps; ++i) taps[i] *= double(plan.up);
    return taps;
}

} // namespace

stage *prefilter_stage_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                              const prefilter_plan &plan, vorl_status *why) {
    if (why) *why = VORL_ERR_NOMEM;
    if (!prefilter_plan_supported(in_rate, plan, quality)) {
        if (why) *why = VORL_ERR_UNSUPPORTED;
        return nullptr;
    }
    const uint64_t fft_size = prefilter_fft_size(plan);
    const uint64_t grid_rate = uint64_t{in_rate} * plan.up;

    double *taps = prefilter_taps(plan);
    if (!taps) return nullptr;

    stage *node = stage_new();
    if (!node) {
        heap_free(taps);
        return nullptr;
    }
    node->in_rate = in_rate;
    node->out_rate = out_rate;
    node->channels = channels;
    node->quality = quality;
    node->ratio = double(out_rate) / double(in_rate);
    node->up_factor = plan.up;
    const bool halving = plan.min_fft == 0;
    node->fft = fftconv_create(channels, taps, plan.taps, fft_size, plan.up, plan.down, halving,
                               quality == VORL_QUALITY_HIGH);
    heap_free(taps);
    if (!node->fft) {
        stage_free(node);
        return nullptr;
    }
    if (halving) return node;

    // The trailing stage converts the engine's output rate to out_rate.
    const uint64_t leaf_rate = grid_rate / plan.down;
    if (leaf_rate == 0) {
        stage_free(node);
        return nullptr;
    }
    node->right = polyphase_stage_create(uint32_t(leaf_rate), out_rate, channels, quality, plan.poly_len,
                                         plan.phase_cap);
    if (!node->right) {
        stage_free(node);
        return nullptr;
    }
    return node;
}

} // namespace vorl
