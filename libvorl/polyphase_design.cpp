// Polyphase stage construction: quality presets, the two row designs (windowed sinc rows
// normalised to unit gain, or polyphase components of one long prototype lowpass), reversed
// rows, history buffers and the start position.
#include <cmath>

#include "memory.h"
#include "polyphase.h"
#include "stage_memory.h"

namespace vorl {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Kaiser parameter of every short stage (20, 21 or 41 taps behind a prefilter). The prefilter
// has already removed what could alias, so the short rows need a flat band more than depth;
// tuned together with the short lengths. Pinned by PolyphaseDesign.TwentyTapStageOf96000To44100.
constexpr double kShortStageBeta = 19.60632601597565;
// Phases per input sample of a preset stage: the table has 64 / 2 + 3 = 35 rows and the kernel
// interpolates between neighbours; more phases cost table memory, fewer cost interpolation
// error. Pinned by PolyphaseDesign.ParametersOfPresetAndShortStages (phase_res 64).
constexpr uint64_t kPresetPhases = 64;
// Most phases of a short stage when its caller gives no cap: up to this a stage is exact (one
// row per phase of the ratio, no interpolation); beyond it, the table would grow with the
// ratio's denominator, so the stage interpolates between 4096 phases instead.
// Pinned by PolyphaseDesign.ParametersOfPresetAndShortStages (64000 -> 88200, 882 exact phases).
constexpr uint64_t kDefaultPhaseCap = 4096;
// Cutoffs of the windowed rows as a fraction of the stage's input rate. A preset stage that
// lowers the rate cuts at 0.48 of the output rate: the window's transition band then ends
// near the output's Nyquist frequency. A short stage that lowers the rate follows a prefilter
// that has already band-limited the signal, so it keeps its band open to 0.49. A stage that
// raises the rate cuts at 0.48 of its input rate. Pinned by PolyphaseDesign.RowsMatchClosedFormFilters,
// whose independent reference uses the same cutoffs, and by the reproducibility lock.
constexpr double kPresetCutoff = 0.48;
constexpr double kShortStageDownCutoff = 0.49;
// Exact stages of at most this many taps keep their reversed rows ready in a second table, so
// the kernel never reverses a row per output frame for them; longer stages would double a
// large table to save a copy that is small beside their filtering. Every exact stage the
// builders make has at most 41 taps: PolyphaseDesign.ParametersOfPresetAndShortStages checks
// the reversed tables of the 1-, 21- and 41-tap cases (no test reaches the limit itself).
constexpr uint64_t kMaxReversedTableTaps = 64;
// History room beyond two filter lengths that a new stage starts with, so that ordinary block
// sizes run without the history growing on the first call; the rest grows on demand.
// Pinned by PolyphaseDesign.TwentyTapStageOf96000To44100 (capacity 4144 = 2 * 20 + 4096).
constexpr uint64_t kInitialHistorySlack = 4096;

// The 20-tap design: the polyphase components of one long Kaiser-windowed sinc at 147 times
// the stage's input rate (Q = 294 half-phases, centre M = 1469, cutoff c of that rate). These
// are the tuned values of the exact 96000 -> 44100 stage behind the tuned 48000 and 96000 ->
// 44100 prefilters. Pinned by PolyphaseDesign.RowsMatchClosedFormFilters and the
// 48000 -> 44100 rows of the reproducibility lock.
constexpr double kTwentyTapPhases = 147.0;
constexpr double kTwentyTapHalfPhases = 294.0;
constexpr double kTwentyTapCentre = 1469.0;
constexpr double kTwentyTapCutoff = 0.006075233237773342;
// Cutoff of the 21-tap prototype design, in units of the stage's input rate times m: a
// tuned value just below 0.9 of the band that the prefilter leaves open.
// Pinned by PolyphaseDesign.RowsMatchClosedFormFilters and the 44100 -> 48000 lock rows.
constexpr double kShortPrototypeCutoff = 0.8974169926015577;

// The fast preset accepts a wider transition band (passband to 0.9 of the lower Nyquist
// frequency) and less attenuation for shorter filters; good and high keep the band up to 0.96
// and differ in the attenuation the prefilters are designed for and in the preset stages'
// length and window. Pinned by Planner.PrefilterPlansOfKnownPairs (taps and beta follow
// from these rows), PolyphaseDesign.ParametersOfPresetAndShortStages (127, 255, 511 taps)
// and the quality floors of Quality.SignalToErrorRatio and Rejection.AliasOrImage. Best
// designs its own prefilters; its preset stages (equal rates, decimation chains) are high's.
constexpr quality_preset kQualityPresets[4] = {
    {0.9, 1.04, 100.0, 127, 28.0f},  // VORL_QUALITY_FAST
    {0.96, 1.04, 145.0, 255, 32.0f}, // VORL_QUALITY_GOOD
    {0.96, 1.04, 150.0, 511, 38.0f}, // VORL_QUALITY_HIGH
    {0.96, 1.04, 150.0, 511, 38.0f}, // VORL_QUALITY_BEST
};
static_assert(VORL_QUALITY_FAST == 0 && VORL_QUALITY_GOOD == 1 && VORL_QUALITY_HIGH == 2 && VORL_QUALITY_BEST == 3,
              "the preset table is indexed by quality");
// Every preset row fits the kernel's scratch row and has a centre tap.
static_assert(kQualityPresets[0].filter_len <= POLYRESAMPLE_MAX_FILTER_LEN && kQualityPresets[0].filter_len % 2 == 1);
static_assert(kQualityPresets[1].filter_len <= POLYRESAMPLE_MAX_FILTER_LEN && kQualityPresets[1].filter_len % 2 == 1);
static_assert(kQualityPresets[2].filter_len <= POLYRESAMPLE_MAX_FILTER_LEN && kQualityPresets[2].filter_len % 2 == 1);
static_assert(kQualityPresets[3].filter_len <= POLYRESAMPLE_MAX_FILTER_LEN && kQualityPresets[3].filter_len % 2 == 1);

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
    const bool lowers_rate = r->out_rate < r->in_rate;
    d.fc = lowers_rate ? (caller_len == 0 ? kPresetCutoff * r->ratio : kShortStageDownCutoff) : kPresetCutoff;
    d.t = static_cast<double>(r->filter_len - 1) / 2.0;
    d.i0_beta = bessel_i0(r->kaiser_beta, bessel_i0_variant::window);
    // Best takes the prototype rows at every ratio: their magnitudes agree across phases, so
    // its prefilter can undo their droop; normalised windowed rows differ by up to 2e-7.
    d.prototype = caller_len == 20 ||
                  (caller_len == 21 &&
                   (2 * static_cast<uint64_t>(r->out_rate) > r->in_rate || r->quality == VORL_QUALITY_BEST) &&
                   r->phase_res >= 2);
    if (caller_len == 20) {
        d.m = kTwentyTapPhases;
        d.Q = kTwentyTapHalfPhases;
        d.M = kTwentyTapCentre;
        d.c = kTwentyTapCutoff;
    } else {
        d.m = static_cast<double>(r->phase_res / 2);
        d.Q = static_cast<double>(r->phase_res);
        d.M = static_cast<double>(r->filter_len) * d.m / 2.0 - 1.0;
        d.c = kShortPrototypeCutoff / d.m;
    }
    return d;
}

bool allocate_tables(stage *r, uint64_t rows) {
    if (rows > UINT64_MAX / r->filter_len) return false;
    const uint64_t entries = rows * r->filter_len;
    const bool reversed = r->exact_phases && r->filter_len <= kMaxReversedTableTaps;
    if (r->quality == VORL_QUALITY_HIGH || r->quality == VORL_QUALITY_BEST) {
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

// Capacity of a new stage's history blocks, rounded up to whole 64-byte lines.
uint64_t initial_history_capacity(const stage *r) {
    return (2 * r->filter_len + kInitialHistorySlack + 15) & ~uint64_t{15};
}

} // namespace

const quality_preset &quality_preset_for(int32_t quality) {
    return kQualityPresets[quality >= VORL_QUALITY_FAST && quality <= VORL_QUALITY_BEST ? quality : VORL_QUALITY_GOOD];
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
    // Refused before anything is allocated: rates and channel counts no stage can have, and a
    // row longer than the kernel's scratch row (an even length other than 20 grows by one).
    if (in_rate == 0 || out_rate == 0 || channels < 1 || channels > kMaxChannels) return nullptr;
    if (filter_len >= POLYRESAMPLE_MAX_FILTER_LEN) return nullptr;
    stage *r = stage_new();
    if (!r) return nullptr;
    r->in_rate = in_rate;
    r->out_rate = out_rate;
    r->channels = channels;
    r->quality = quality;
    r->ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);

    choose_parameters(r, filter_len, phase_cap);

    const uint64_t rows = r->phase_res / 2 + 3;
    if (!allocate_tables(r, rows)) {
        stage_free(r);
        return nullptr;
    }
    fill_tables(r, choose_design(r, filter_len), rows);

    if (!history_allocate(r, initial_history_capacity(r))) {
        stage_free(r);
        return nullptr;
    }
    // The filter centre of output frame 0 falls on the first input sample, which stands
    // at history index preroll; for the 20-tap design the centre 9.5 plus the half-sample
    // start position lands on index 10.
    if (in_rate != out_rate) r->preroll = (r->filter_len - 1) / 2 + r->half_offset;
    r->history_fill = r->preroll;
    r->pos = r->half_offset ? out_rate / 2 : 0;
    return r;
}

} // namespace vorl
