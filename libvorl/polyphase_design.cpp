// Polyphase stage construction: quality presets, the two row designs (windowed sinc rows
// normalised to unit gain, or polyphase components of one long prototype lowpass), reversed
// rows, history buffers and the start position.
#include <cassert>
#include <cmath>
#include <cstring>

#include "memory.h"
#include "polyphase_kernel_ops.h"
#include "polyphase.h"
#include "stage_memory.h"

namespace vorl {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Kaiser parameter of every short stage (20, 21 or 41 taps behind a prefilter).
constexpr double kShortStageBeta = 19.60632601597565;
// Phases per input sample of a preset stage.
constexpr uint64_t kPresetPhases = 64;
constexpr uint64_t kDefaultPhaseCap = 4096;

// The fast preset accepts a wider transition band for a shorter filter; good and high keep
// the band up to 0.96 of the lower Nyquist frequency and differ in attenuation and length.
constexpr quality_preset kQualityPresets[3] = {
    {0.9, 1.04, 100.0, 127, 28.0f},
    {0.96, 1.04, 145.0, 255, 32.0f},
    {0.96, 1.04, 150.0, 511, 38.0f},
};

uint32_t gcd_u32(uint32_t a, uint32_t b) {
    while (b != 0) {
        uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Row j of the table stands for the fractional offset (j - 1) / P.
double row_offset(uint64_t j, uint64_t phase_res) {
    return (static_cast<double>(j) - 1.0) / static_cast<double>(phase_res);
}

// How the rows are computed; fixed by the stage parameters before any table is filled.
struct row_design {
    bool prototype;   // polyphase components of one long lowpass, not normalised
    double fc;        // windowed rows: cutoff as a fraction of in_rate
    double t;         // (filter_len - 1) / 2
    double i0_beta;   // I0(kaiser_beta)
    // prototype design
    double m, Q, M, c;
};

// Writes one row (filter_len taps, in double) for offset f and returns nothing; `window`
// holds the windowed design's Kaiser window.
void design_row(const stage *r, const row_design &d, const double *window, double f, double *row) {
    const uint64_t len = r->filter_len;
    if (d.prototype) {
        for (uint64_t k = 0; k < len; ++k) {
            // The offset term is evaluated as written here (not as m * (t - k + f)), so the
            // taps are reproducible to the bit.
            double x = (((static_cast<double>(len - 1 - k) * d.m + ((f + 0.5) * d.Q) / 2.0) - 1.0) - d.M);
            double rho = x / (d.M + 0.75);
            double J = 1.0 - rho * rho;
            double w = J <= 0.0 ? 0.0 : bessel_i0(r->kaiser_beta * std::sqrt(J), bessel_i0_variant::window) / d.i0_beta;
            double s = std::fabs(x) < 1e-14 ? d.c : std::sin((d.c * kPi) * x) / (kPi * x);
            row[k] = (w * s) * d.m;
        }
        return;
    }
    for (uint64_t k = 0; k < len; ++k) {
        double x = (static_cast<double>(k) - d.t) - f;
        double s = std::fabs(x) < 1e-9 ? 2.0 * d.fc : std::sin((2.0 * kPi * d.fc) * x) / (kPi * x);
        row[k] = s * window[k];
    }
}

void fill_window(const stage *r, const row_design &d, double *window) {
    const uint64_t len = r->filter_len;
    for (uint64_t k = 0; k < len; ++k) {
        if (r->kaiser_beta <= 0.0) {
            window[k] = 1.0;
            continue;
        }
        double z = (2.0 * static_cast<double>(k)) / static_cast<double>(len - 1) - 1.0;
        double J = 1.0 - z * z;
        window[k] = J <= 0.0 ? 0.0 : bessel_i0(r->kaiser_beta * std::sqrt(J), bessel_i0_variant::window) / d.i0_beta;
    }
}

// Fills every row of the stage's table (and its reversed copy, if any).
void fill_tables(stage *r, const row_design &d, uint64_t rows) {
    const uint64_t len = r->filter_len;
    double window[POLYRESAMPLE_MAX_FILTER_LEN];
    double row[POLYRESAMPLE_MAX_FILTER_LEN];
    if (len > 1 && !d.prototype) fill_window(r, d, window);

    for (uint64_t j = 0; j < rows; ++j) {
        if (len == 1) {
            row[0] = 1.0;
        } else {
            design_row(r, d, window, row_offset(j, r->phase_res), row);
        }
        double sum = 0.0;
        if (len > 1 && !d.prototype)
            for (uint64_t k = 0; k < len; ++k) sum += row[k];
        const bool normalise = len > 1 && !d.prototype && sum > 0.0;

        if (r->coef_f64) {
            double *dst = r->coef_f64 + j * len;
            for (uint64_t k = 0; k < len; ++k) dst[k] = normalise ? row[k] / sum : row[k];
        } else {
            float *dst = r->coef_f32 + j * len;
            // Each stored float tap is divided by the float row sum: no reciprocal, so the
            // rounding is the same wherever the table is rebuilt.
            const float fsum = static_cast<float>(sum);
            for (uint64_t k = 0; k < len; ++k) {
                float tap = static_cast<float>(row[k]);
                dst[k] = normalise ? tap / fsum : tap;
            }
        }
    }

    for (uint64_t j = 0; j < rows; ++j)
        for (uint64_t k = 0; k < len; ++k) {
            if (r->coef_f32_rev) r->coef_f32_rev[j * len + k] = r->coef_f32[j * len + len - 1 - k];
            if (r->coef_f64_rev) r->coef_f64_rev[j * len + k] = r->coef_f64[j * len + len - 1 - k];
        }
}

// Tap count, phases and exactness of the stage.
void choose_parameters(stage *r, uint64_t caller_len, uint64_t phase_cap) {
    const quality_preset &preset = quality_preset_for(r->quality);
    r->filter_len = preset.filter_len;
    r->kaiser_beta = static_cast<double>(preset.kaiser_beta);
    if (caller_len == 20 || caller_len == 21 || caller_len == 41) r->kaiser_beta = kShortStageBeta;

    if (caller_len == 0) {
        r->phase_res = kPresetPhases;
        r->exact_phases = 0;
    } else {
        r->filter_len = caller_len;
        const uint32_t g = gcd_u32(r->in_rate, r->out_rate);
        const uint64_t phases = 2 * static_cast<uint64_t>(r->out_rate / g);
        const uint64_t cap = phase_cap != 0 ? phase_cap : kDefaultPhaseCap;
        if (phases <= cap) {
            r->phase_res = phases;
            r->exact_phases = 1;
        } else {
            r->phase_res = cap;
            r->exact_phases = 0;
        }
        r->phase_gcd = g;
        r->half_offset = caller_len == 20 ? 1 : 0;
    }
    // Every stage but the 20-tap one has an odd length, so its centre falls on a tap.
    if (r->filter_len % 2 == 0 && caller_len != 20) r->filter_len += 1;
}

row_design choose_design(const stage *r, uint64_t caller_len) {
    row_design d{};
    const bool down = r->out_rate < r->in_rate;
    d.fc = down ? (caller_len == 0 ? 0.48 * r->ratio : 0.49) : 0.48;
    d.t = static_cast<double>(r->filter_len - 1) / 2.0;
    d.i0_beta = bessel_i0(r->kaiser_beta, bessel_i0_variant::window);
    d.prototype = caller_len == 20 ||
                  (caller_len == 21 && 2 * static_cast<uint64_t>(r->out_rate) > r->in_rate && r->phase_res >= 2);
    if (caller_len == 20) {
        d.m = 147.0;
        d.Q = 294.0;
        d.M = 1469.0;
        d.c = 0.006075233237773342;
    } else {
        d.m = static_cast<double>(r->phase_res / 2);
        d.Q = static_cast<double>(r->phase_res);
        d.M = static_cast<double>(r->filter_len) * d.m / 2.0 - 1.0;
        d.c = 0.8974169926015577 / d.m;
    }
    return d;
}

bool allocate_tables(stage *r, uint64_t rows) {
    if (rows > UINT64_MAX / r->filter_len) return false;
    const uint64_t entries = rows * r->filter_len;
    const bool reversed = r->exact_phases && r->filter_len <= 64;
    if (r->quality == 2) {
        r->coef_f64 = aligned_new_array<double>(entries);
        if (!r->coef_f64) return false;
        if (reversed && !(r->coef_f64_rev = aligned_new_array<double>(entries))) return false;
    } else {
        r->coef_f32 = aligned_new_array<float>(entries);
        if (!r->coef_f32) return false;
        if (reversed && !(r->coef_f32_rev = aligned_new_array<float>(entries))) return false;
    }
    return true;
}

bool allocate_history(stage *r) {
    const uint64_t capacity = (2 * r->filter_len + 4096 + 15) & ~uint64_t{15};
    for (unsigned c = 0; c < r->channels && c < kMaxChannels; ++c) {
        r->history[c] = aligned_new_array<float>(capacity);
        if (!r->history[c]) return false;
        std::memset(r->history[c], 0, capacity * sizeof(float));
    }
    r->history_capacity = capacity;
    return true;
}

} // namespace

const quality_preset &quality_preset_for(int32_t quality) {
    return kQualityPresets[quality >= 0 && quality <= 2 ? quality : 1];
}

double bessel_i0(double x, bessel_i0_variant variant) {
    const bool window = variant == bessel_i0_variant::window;
    const int max_terms = window ? 99 : 255;
    const double y = x / 2.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= max_terms; ++k) {
        // r = y / k first, then term * (r * r): this order fixes the result bit for bit.
        const double r = y / static_cast<double>(k);
        term = term * (r * r);
        sum = sum + term;
        if (window ? term < 1e-16 * sum : term <= 2e-16 * sum) break;
    }
    return sum;
}

stage *polyphase_stage_create(uint32_t in_rate, uint32_t out_rate, uint16_t channels, int32_t quality,
                              uint64_t filter_len, uint64_t phase_cap) {
    stage *r = stage_new();
    if (!r) return nullptr;
    r->in_rate = in_rate;
    r->out_rate = out_rate;
    r->channels = channels;
    r->quality = quality;
    r->ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);

    choose_parameters(r, filter_len, phase_cap);
    assert(r->filter_len <= POLYRESAMPLE_MAX_FILTER_LEN);

    const uint64_t rows = r->phase_res / 2 + 3;
    if (!allocate_tables(r, rows)) {
        stage_free(r);
        return nullptr;
    }
    fill_tables(r, choose_design(r, filter_len), rows);

    if (!allocate_history(r)) {
        stage_free(r);
        return nullptr;
    }
    // The filter centre of output frame 0 falls on the first input sample, which stands
    // at history index preroll; for the 20-tap design the centre 9.5 plus the half-sample
    // start position lands on index 10.
    if (in_rate != out_rate) r->preroll = (r->filter_len - 1) / 2 + r->half_offset;
    r->history_fill = r->preroll;
    r->pos = r->half_offset ? out_rate / 2 : 0;
    if (!polyphase_prepare_kernel(r)) {
        stage_free(r);
        return nullptr;
    }
    return r;
}

} // namespace vorl
