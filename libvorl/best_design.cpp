// The best preset's road: prefilter design with droop correction, and the tree builder.
#include "best_design.h"

#include <cmath>
#include <numbers>

#include "fftconv.h"
#include "memory.h"
#include "planner.h"
#include "polyphase.h"
#include "prefilter.h"
#include "stage.h"
#include "stage_memory.h"

namespace vorl {

namespace {

// Frequency grid of the correction fit: points in [0, edge] (weight 1) and above the
// stopband start up to the grid's Nyquist frequency (small weight, target the value at the
// edge, which keeps the correction's gain bounded where the lowpass stops everything).
constexpr uint64_t kFitPassPoints = 48;
constexpr uint64_t kFitStopPoints = 32;
constexpr double kFitStopWeight = 1e-8;
constexpr uint64_t kMaxCorrectionHalf = 32;

// Least squares by Householder reflections: minimises |A x - b| for the m x n matrix A
// (row-major, m >= n), overwriting A and b. 0 on success, -1 for a rank-deficient A.
int least_squares(double *a, double *b, uint64_t m, uint64_t n, double *x) {
    for (uint64_t k = 0; k < n; ++k) {
        double norm = 0;
        for (uint64_t i = k; i < m; ++i) norm += a[i * n + k] * a[i * n + k];
        norm = std::sqrt(norm);
        if (!(norm > 0)) return -1;
        const double alpha = a[k * n + k] > 0 ? -norm : norm;
        // v = column k below the diagonal minus alpha e_k, kept in place.
        a[k * n + k] -= alpha;
        double vv = 0;
        for (uint64_t i = k; i < m; ++i) vv += a[i * n + k] * a[i * n + k];
        if (!(vv > 0)) return -1;
        for (uint64_t j = k + 1; j < n; ++j) {
            double s = 0;
            for (uint64_t i = k; i < m; ++i) s += a[i * n + k] * a[i * n + j];
            const double f = (2 * s) / vv;
            for (uint64_t i = k; i < m; ++i) a[i * n + j] -= f * a[i * n + k];
        }
        double s = 0;
        for (uint64_t i = k; i < m; ++i) s += a[i * n + k] * b[i];
        const double f = (2 * s) / vv;
        for (uint64_t i = k; i < m; ++i) b[i] -= f * a[i * n + k];
        a[k * n + k] = alpha; // the diagonal of R
    }
    for (uint64_t k = n; k-- > 0;) {
        double s = b[k];
        for (uint64_t j = k + 1; j < n; ++j) s -= a[k * n + j] * x[j];
        x[k] = s / a[k * n + k];
        if (!std::isfinite(x[k])) return -1;
    }
    return 0;
}

// Response of a correction half (c_0 .. c_half) at f cycles per grid sample.
double correction_response(const double *half_taps, uint64_t half, double f) {
    double r = half_taps[0];
    for (uint64_t k = 1; k <= half; ++k) r += 2 * half_taps[k] * std::cos((2 * std::numbers::pi) * (double(k) * f));
    return r;
}

// The prefilter of the best road for one rate pair: factors and trailing stage from the
// tuned pairs and the generic choice, the lowpass from the best edges.
struct best_plan {
    prefilter_plan prefilter; // up, down, poly_len, phase_cap; taps, beta, cutoff of the lowpass
    uint64_t total_taps;      // lowpass plus correction
    uint64_t fft_size;
};

best_plan plan_best(uint32_t in_rate, uint32_t out_rate) {
    best_plan b;
    // The factors and trailing stage that quality high uses for the pair.
    b.prefilter = plan_prefilter(in_rate, out_rate, VORL_QUALITY_HIGH, false);
    prefilter_plan &p = b.prefilter;
    p.phase_cap = 0;
    p.min_fft = 1;
    const double lower = double(in_rate < out_rate ? in_rate : out_rate);
    const double grid = double(in_rate) * double(p.up);
    const double width = (kBestStopband - kBestPassband) * lower / grid;
    const double order = std::ceil((kBestAttenuationDb - 7.95) / (14.36 * width));
    // Lowpass and correction lengths less one are multiples of 4, so the engine's block
    // and delay split evenly for every up and down factor.
    const uint64_t n = order > 0 ? uint64_t(order) : 0;
    p.taps = 4 * ((n + 3) / 4) + 1;
    p.beta = 0.1102 * (kBestAttenuationDb - 8.7);
    p.cutoff = (kBestPassband + kBestStopband) / 2 * lower / grid;
    b.total_taps = p.taps + (p.poly_len > 1 ? 2 * kBestCorrectionHalf : 0);
    prefilter_plan sized = p;
    sized.taps = b.total_taps;
    b.fft_size = prefilter_fft_size(sized);
    return b;
}

bool best_plan_supported(uint32_t in_rate, const best_plan &b) {
    prefilter_plan sized = b.prefilter;
    sized.taps = b.total_taps;
    return b.fft_size != 0 && prefilter_plan_supported(in_rate, sized, VORL_QUALITY_HIGH);
}

// The prefilter node with its trailing stage.
stage *best_prefilter_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, const best_plan &b) {
    const prefilter_plan &p = b.prefilter;
    const uint64_t grid_rate = uint64_t{in_rate} * p.up;
    const uint32_t trailing_rate = uint32_t(grid_rate / p.down);
    const double lower = double(in_rate < out_rate ? in_rate : out_rate);

    stage *trailing = polyphase_stage_create(trailing_rate, out_rate, channels, VORL_QUALITY_BEST, p.poly_len,
                                             p.phase_cap);
    if (!trailing) return nullptr;

    double *lowpass = heap_new_array<double>(p.taps);
    double *taps = heap_new_array<double>(b.total_taps);
    double correction[2 * kBestCorrectionHalf + 1];
    bool ok = lowpass && taps && design_prototype_lowpass(lowpass, p.taps, p.cutoff, p.beta) == 0;
    if (ok && b.total_taps > p.taps) {
        ok = design_droop_correction(trailing, double(grid_rate), 0.47 * lower, kBestCorrectionHalf, correction) == 0;
        if (ok) {
            // Full convolution of the lowpass with the correction, each output summed in
            // ascending order of the lowpass index.
            const uint64_t c_len = 2 * kBestCorrectionHalf + 1;
            for (uint64_t i = 0; i < b.total_taps; ++i) {
                double s = 0;
                const uint64_t first = i >= c_len - 1 ? i - (c_len - 1) : 0;
                const uint64_t last = i < p.taps - 1 ? i : p.taps - 1;
                for (uint64_t k = first; k <= last; ++k) s += lowpass[k] * correction[i - k];
                taps[i] = s;
            }
        }
    } else if (ok) {
        for (uint64_t i = 0; i < p.taps; ++i) taps[i] = lowpass[i];
    }
    heap_free(lowpass);
    // Zero insertion divides the level by `up`; the taps give it back.
    if (ok && p.up > 1)
        for (uint64_t i = 0; i < b.total_taps; ++i) taps[i] *= double(p.up);

    stage *node = ok ? stage_new() : nullptr;
    if (!node) {
        heap_free(taps);
        stage_free(trailing);
        return nullptr;
    }
    node->in_rate = in_rate;
    node->out_rate = out_rate;
    node->channels = channels;
    node->quality = VORL_QUALITY_BEST;
    node->ratio = double(out_rate) / double(in_rate);
    node->up_factor = p.up;
    node->right = trailing;
    node->fft = fftconv_create(channels, taps, b.total_taps, b.fft_size, p.up, p.down, false, true);
    heap_free(taps);
    if (!node->fft) {
        stage_free(node);
        return nullptr;
    }
    return node;
}

} // namespace

double polyphase_mean_gain(const stage *st, double f) {
    const uint64_t len = st->filter_len;
    if (len <= 1 || len > POLYRESAMPLE_MAX_FILTER_LEN) return 1;
    double c[POLYRESAMPLE_MAX_FILTER_LEN], s[POLYRESAMPLE_MAX_FILTER_LEN];
    for (uint64_t k = 0; k < len; ++k) {
        const double angle = (2 * std::numbers::pi) * (f * double(k));
        c[k] = std::cos(angle);
        s[k] = std::sin(angle);
    }
    const uint64_t rows = st->phase_res / 2 + 1;
    double sum = 0;
    for (uint64_t j = 1; j <= rows; ++j) {
        double re = 0, im = 0;
        for (uint64_t k = 0; k < len; ++k) {
            const double tap = st->coef_f64 ? st->coef_f64[j * len + k] : double(st->coef_f32[j * len + k]);
            re += tap * c[k];
            im += tap * s[k];
        }
        sum += std::sqrt(re * re + im * im);
    }
    return sum / double(rows);
}

int design_droop_correction(const stage *trailing, double grid_rate, double edge_hz, uint64_t half, double *taps) {
    if (!trailing || !taps || half > kMaxCorrectionHalf || !(grid_rate > 0) || !(edge_hz > 0) ||
        !(edge_hz < grid_rate / 2))
        return -1;
    const uint64_t n = half + 1;
    const uint64_t m = kFitPassPoints + kFitStopPoints;
    double a[(kFitPassPoints + kFitStopPoints) * (kMaxCorrectionHalf + 1)];
    double b[kFitPassPoints + kFitStopPoints];
    double x[kMaxCorrectionHalf + 1];
    const double stage_rate = double(trailing->in_rate);
    const double edge_gain = polyphase_mean_gain(trailing, edge_hz / stage_rate);
    if (!(edge_gain > 0.5)) return -1;
    const double stop_start = edge_hz + (grid_rate / 2 - edge_hz) * 0.25;
    for (uint64_t i = 0; i < m; ++i) {
        double hz, target, weight;
        if (i < kFitPassPoints) {
            hz = edge_hz * double(i) / double(kFitPassPoints - 1);
            const double gain = polyphase_mean_gain(trailing, hz / stage_rate);
            if (!(gain > 0.5)) return -1;
            target = 1 / gain;
            weight = 1;
        } else {
            const uint64_t k = i - kFitPassPoints;
            hz = stop_start + (grid_rate / 2 - stop_start) * double(k) / double(kFitStopPoints - 1);
            target = 1 / edge_gain;
            weight = kFitStopWeight;
        }
        const double f = hz / grid_rate;
        a[i * n] = weight;
        for (uint64_t k = 1; k < n; ++k)
            a[i * n + k] = weight * (2 * std::cos((2 * std::numbers::pi) * (double(k) * f)));
        b[i] = weight * target;
    }
    if (least_squares(a, b, m, n, x) != 0) return -1;
    // The correction must not lift the stopband much: its gain stays near 1 everywhere.
    for (uint64_t i = 0; i <= 64; ++i)
        if (!(std::fabs(correction_response(x, half, 0.5 * double(i) / 64)) < 2)) return -1;
    for (uint64_t k = 0; k <= half; ++k) {
        taps[half + k] = x[k];
        taps[half - k] = x[k];
    }
    return 0;
}

stage *best_tree_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, vorl_status *why) {
    if (why) *why = VORL_ERR_NOMEM;
    // Halving stages in front only when one prefilter would exceed the transform limits.
    uint32_t rate = in_rate;
    uint32_t halvings = 0;
    best_plan b = plan_best(rate, out_rate);
    while (!best_plan_supported(rate, b)) {
        if (rate % 2 != 0 || rate / 2 <= out_rate ||
            !prefilter_plan_supported(rate, plan_halving_stage(rate, out_rate, VORL_QUALITY_HIGH), VORL_QUALITY_HIGH)) {
            if (why) *why = VORL_ERR_UNSUPPORTED;
            return nullptr;
        }
        rate /= 2;
        ++halvings;
        b = plan_best(rate, out_rate);
    }
    stage *tail = best_prefilter_create(rate, out_rate, channels, b);
    while (tail && halvings > 0) {
        const uint32_t from = rate * 2;
        // High's double-precision halving stage, marked as part of a best tree.
        stage *left = prefilter_stage_create(from, rate, channels, VORL_QUALITY_HIGH,
                                             plan_halving_stage(from, out_rate, VORL_QUALITY_HIGH), why);
        if (left) left->quality = VORL_QUALITY_BEST;
        tail = composite_stage_create(left, tail);
        rate = from;
        --halvings;
    }
    return tail;
}

} // namespace vorl
