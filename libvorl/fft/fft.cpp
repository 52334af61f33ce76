// Plans of the forward FFT in both precisions (building, sharing, clearing, freeing), the
// transform entry points, and the double-precision filter spectrum of single-precision units.
#include "fft/fft.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "fft/fft_kernels.h"
#include "fft/fft_layout.h"
#include "fft/fft_passes.h"
#include "memory.h"

namespace vorl {

namespace {

template <typename Plan> using elem_t = std::remove_pointer_t<decltype(Plan::data)>;

constexpr uint64_t kMinPoints = 16;
constexpr uint64_t kMaxPoints = 4194304;

bool valid_points(uint64_t n) { return n >= kMinPoints && n <= kMaxPoints && (n & (n - 1)) == 0; }

template <typename Plan> uint64_t points_of(const Plan *plan) {
    return plan->len2 > 0 ? static_cast<uint64_t>(plan->len2) / 2 : 0;
}

int log2_of(uint64_t n) {
    int k = 0;
    while ((uint64_t{1} << k) < n) ++k;
    return k;
}

// One level per radix-4 pass, m = N/4, N/16, ... groups (down to 1 or 2), each level right
// behind the 6m values of the previous one. Group g of a level holds w_k = cos t_k - i sin t_k,
// k = 1..3, stored as cos t_k and -sin t_k. Level 0 is cut into the first pass's sweeps of
// s = min(N/4, 64) groups, each sweep six arrays of s values (c1[], s1[], c2[], s2[], c3[],
// s3[]), so that the first pass reads them with unit stride; every other level holds
// interleaved groups (c1 s1 c2 s2 c3 s3). Values are computed in double and rounded to T.
//
// Only level 0 is computed: t_k of group g in level j (m = L / 4^j groups) is t_k of group
// g * 4^j in level 0 bit for bit, since scaling both terms of a quotient by a power of two
// changes no rounding; and t_2(g) is t_1(2g), whose products 2 * 2pi * g and 1 * 2pi * 2g are
// the same exact value before rounding. So sin and cos run only for the angles not met before.
// Where factor j (c1 s1 c2 s2 c3 s3) of group g of level 0 lies in the table of n points.
uint64_t level0_index(uint64_t n, uint64_t g, uint64_t j) {
    const uint64_t sweep = fft_first_sweep(n / 4);
    return 6 * (g - g % sweep) + j * sweep + g % sweep;
}

// Fills the whole table (2n values). With `larger` (the table of larger_n points, larger_n a
// power-of-two multiple r of n), level 0 is copied from it instead of computed: t_k of group g
// for n points is t_k of group g * r for larger_n points bit for bit, by the same argument as
// between levels above.
template <typename T> void fill_twiddles(T *tw, uint64_t n, const T *larger, uint64_t larger_n) {
    const uint64_t L = n / 4;
    auto level0 = [tw, n](uint64_t g, uint64_t j) -> T & { return tw[level0_index(n, g, j)]; };
    if (larger) {
        const uint64_t r = larger_n / n;
        for (uint64_t g = 0; g < L; ++g)
            for (uint64_t j = 0; j < 6; ++j) level0(g, j) = larger[level0_index(larger_n, g * r, j)];
    }
    for (uint64_t k = 1; k <= 3 && !larger; ++k) {
        for (uint64_t g = 0; g < L; ++g) {
            if (k == 2 && 2 * g < L) {
                level0(g, 2) = level0(2 * g, 0);
                level0(g, 3) = level0(2 * g, 1);
                continue;
            }
            // t_k = (k * 2pi * g) / (4L), evaluated in exactly this order.
            const double theta =
                (static_cast<double>(k) * 6.283185307179586 * static_cast<double>(g)) / static_cast<double>(4 * L);
            level0(g, 2 * k - 2) = static_cast<T>(std::cos(theta));
            level0(g, 2 * k - 1) = static_cast<T>(-std::sin(theta));
        }
    }
    T *level = tw + 6 * L;
    for (uint64_t m = L / 4, step = 4; m > 0; m /= 4, step *= 4) {
        for (uint64_t g = 0; g < m; ++g)
            for (uint64_t j = 0; j < 6; ++j) level[6 * g + j] = level0(g * step, j);
        level += 6 * m;
    }
    // The levels fill slightly less than 2n values; the rest is kept zero.
    for (T *end = tw + 2 * n; level < end; ++level) *level = T(0);
}

// The common builder. Sizes of the data buffer and where the scratch comes from:
//   - single-array option and N not small: one split array, else two;
//   - N small with 4N >= 2P: exactly the two arrays; the scratch is the one given or, without
//     one, the data buffer itself (small transforms never touch it);
//   - otherwise the arrays plus, without a given scratch, 4P values of own scratch behind them.
// An own twiddle table takes its values from `larger` (a built plan of more points) when given.
// The data buffer is not zeroed: a transform writes every value it reads, and pages that are
// never used cost nothing.
// On failure everything allocated here is freed and the record is left cleared.
template <typename Plan>
int fft_plan_build(Plan *plan, uint64_t n, elem_t<Plan> *scratch, bool single_array, const Plan *twiddle_src,
                   const Plan *larger = nullptr) {
    using T = elem_t<Plan>;
    *plan = Plan{};
    plan->len2 = static_cast<int32_t>(2 * n);
    plan->log2n = log2_of(n);
    plan->kernels = fft_default_kernels();

    if (twiddle_src) {
        plan->twiddles = twiddle_src->twiddles;
        plan->owns_twiddles = 0;
    } else {
        // Every value of the table is written by fill_twiddles.
        plan->twiddles = aligned_new_array<T>(2 * n);
        plan->owns_twiddles = 1;
        if (plan->twiddles) {
            const bool copy = larger && larger->twiddles;
            fill_twiddles(plan->twiddles, n, copy ? larger->twiddles : nullptr, copy ? points_of(larger) : 0);
        }
    }

    const bool small = n < fft_layout<T>::small_limit;
    const uint64_t arrays = single_array && !small ? 1 : 2;
    const uint64_t array_values = arrays * 2 * n;
    const uint64_t P = fft_padded_len<T>(n);
    plan->arrays = static_cast<int32_t>(arrays);
    if (small && 4 * n >= 2 * P) {
        plan->data = aligned_new_array<T>(array_values);
        plan->scratch = scratch ? scratch : plan->data;
    } else if (scratch) {
        plan->data = aligned_new_array<T>(array_values);
        plan->scratch = scratch;
    } else {
        plan->data = aligned_new_array<T>(array_values + 4 * P);
        plan->scratch = plan->data ? plan->data + array_values : nullptr;
    }

    if (!plan->twiddles || !plan->data) {
        if (plan->owns_twiddles) aligned_free64(plan->twiddles);
        aligned_free64(plan->data);
        *plan = Plan{};
        return -1;
    }
    return 0;
}

template <typename Plan> int plan_init(Plan *plan, uint64_t n) {
    if (!plan) return -1;
    *plan = Plan{};
    if (!valid_points(n)) return -1;
    return fft_plan_build(plan, n, static_cast<elem_t<Plan> *>(nullptr), false, static_cast<const Plan *>(nullptr));
}

template <typename Plan>
int plan_init_shared(Plan *plan, uint64_t n, const Plan *twiddle_src, const Plan *scratch_src, bool single_array) {
    if (!plan || !twiddle_src || plan == twiddle_src || plan == scratch_src) return -1;
    if (!valid_points(n) || points_of(twiddle_src) != n || !twiddle_src->twiddles) return -1;
    // A borrowed scratch must come from a plan at least as large, and must exist.
    if (scratch_src && (points_of(scratch_src) < n || !scratch_src->scratch)) return -1;
    if (single_array && (!scratch_src || points_of(scratch_src) <= n)) return -1;
    return fft_plan_build(plan, n, scratch_src ? scratch_src->scratch : nullptr, single_array, twiddle_src);
}

template <typename Plan> int plan_init_sub(Plan *plan, uint64_t n, const Plan *larger) {
    if (!plan || !larger || plan == larger) return -1;
    if (!valid_points(n) || n >= points_of(larger) || !larger->scratch) return -1;
    return fft_plan_build(plan, n, larger->scratch, true, static_cast<const Plan *>(nullptr), larger);
}

template <typename Plan> void plan_free(Plan *plan) {
    if (!plan) return;
    if (plan->owns_twiddles) aligned_free64(plan->twiddles);
    aligned_free64(plan->data);
    *plan = Plan{};
}

template <typename Plan> void plan_clear(Plan *plan, bool both_arrays) {
    using T = elem_t<Plan>;
    if (!plan || !plan->data) return;
    const uint64_t n = points_of(plan);
    const bool small = n < fft_layout<T>::small_limit;
    const uint64_t arrays_values = static_cast<uint64_t>(plan->arrays) * 2 * n;
    const uint64_t wanted = (both_arrays || small ? 4 : 2) * n;
    std::memset(plan->data, 0, (arrays_values < wanted ? arrays_values : wanted) * sizeof(T));
    // The scratch is ours only when it sits right behind the data arrays.
    if (!small && plan->scratch == plan->data + arrays_values)
        std::memset(plan->scratch, 0, 4 * fft_padded_len<T>(n) * sizeof(T));
}

template <typename Plan> elem_t<Plan> *plan_array(const Plan *plan, int which) {
    if (!plan || !plan->data) return nullptr;
    return plan->data + (which ? plan->len2 : 0);
}

// Where the small transform ping-pongs to: the data array that `buf` is not.
template <typename Plan> elem_t<Plan> *other_array(const Plan *plan, elem_t<Plan> *buf) {
    return buf == plan->data ? plan->data + plan->len2 : plan->data;
}

// The baseline build of the passes (plain loops, SSE2 code from the compiler on x86-64).
constexpr fft_kernels kBaselineKernels = passes_of_this_build("baseline");

const fft_kernels *chosen_kernels() {
    const fft_kernels *chosen = &kBaselineKernels;
    for (simd_level level : kSimdLevels) {
        if (level > simd_level_wanted()) break;
        if (const fft_kernels *k = fft_kernels_for(level)) chosen = k;
    }
    return chosen;
}

// A plan built before its record had a level (a cleared record) runs the default passes.
const fft_kernels &passes_of(const fft_kernels *kernels) { return kernels ? *kernels : *fft_default_kernels(); }

} // namespace

const fft_kernels *fft_kernels_for(simd_level level) {
    switch (level) {
    case simd_level::scalar:
    case simd_level::sse2: return &kBaselineKernels;
    case simd_level::avx2: return fft_kernels_avx2();
    case simd_level::avx512: return fft_kernels_avx512();
    }
    return nullptr;
}

const fft_kernels *fft_default_kernels() {
    static const fft_kernels *const chosen = chosen_kernels();
    return chosen;
}

double *fft_forward(const fft_plan *plan, double *buf) {
    const size_t n = static_cast<size_t>(plan->len2) / 2;
    const fft_kernels &k = passes_of(plan->kernels);
    if (n < fft_layout<double>::small_limit)
        return k.small_f64(buf, buf + n, buf, other_array(plan, buf), n, plan->log2n, plan->twiddles);
    return k.large_f64(buf, buf + n, buf, plan->scratch, n, plan->twiddles);
}

double *fft_forward_from_f32(const fft_plan *plan, const float *xr, const float *xi, double *buf) {
    const size_t n = static_cast<size_t>(plan->len2) / 2;
    const fft_kernels &k = passes_of(plan->kernels);
    if (n < fft_layout<double>::small_limit)
        return k.small_f64_from_f32(xr, xi, buf, other_array(plan, buf), n, plan->log2n, plan->twiddles);
    return k.large_f64_from_f32(xr, xi, buf, plan->scratch, n, plan->twiddles);
}

float *fft_forward_f32(const fft_plan_f32 *plan, float *buf) {
    const size_t n = static_cast<size_t>(plan->len2) / 2;
    const fft_kernels &k = passes_of(plan->kernels);
    if (n < fft_layout<float>::small_limit)
        return k.small_f32(buf, buf + n, buf, other_array(plan, buf), n, plan->log2n, plan->twiddles);
    return k.large_f32(buf, buf + n, buf, plan->scratch, n, plan->twiddles);
}

float *fft_forward_split_f32(const fft_plan_f32 *plan, const float *xr, const float *xi, float *buf) {
    const size_t n = static_cast<size_t>(plan->len2) / 2;
    const fft_kernels &k = passes_of(plan->kernels);
    if (n < fft_layout<float>::small_limit)
        return k.small_f32(xr, xi, buf, other_array(plan, buf), n, plan->log2n, plan->twiddles);
    return k.large_f32(xr, xi, buf, plan->scratch, n, plan->twiddles);
}

namespace {

// A kernel of the large path on the plan's own buffers, or false below the small-path limit.
template <typename Plan, typename Call> bool on_large_path(const Plan *plan, Call call) {
    const size_t n = static_cast<size_t>(plan->len2) / 2;
    if (n < fft_layout<elem_t<Plan>>::small_limit) return false;
    call(passes_of(plan->kernels), n);
    return true;
}

} // namespace

bool fft_forward_product_from_f32(const fft_plan *plan, const float *xr, const float *xi, const double *hr,
                                  const double *hi, double *yr, double *yi, uint64_t reps) {
    return on_large_path(plan, [&](const fft_kernels &k, size_t n) {
        k.large_product_f64_from_f32(xr, xi, plan->scratch, n, plan->twiddles, hr, hi, yr, yi, reps);
    });
}

bool fft_forward_product_split_f32(const fft_plan_f32 *plan, const float *xr, const float *xi, const float *hr,
                                   const float *hi, float *yr, float *yi, uint64_t reps) {
    return on_large_path(plan, [&](const fft_kernels &k, size_t n) {
        k.large_product_f32(xr, xi, plan->scratch, n, plan->twiddles, hr, hi, yr, yi, reps);
    });
}

bool fft_forward_window(const fft_plan *plan, const double *buf, float *dr, float *di, uint64_t first,
                        uint64_t count) {
    return on_large_path(plan, [&](const fft_kernels &k, size_t n) {
        k.large_window_f64(buf, buf + n, plan->scratch, n, plan->twiddles, dr, di, first, count);
    });
}

bool fft_forward_window_f32(const fft_plan_f32 *plan, const float *buf, float *dr, float *di, uint64_t first,
                            uint64_t count) {
    return on_large_path(plan, [&](const fft_kernels &k, size_t n) {
        k.large_window_f32(buf, buf + n, plan->scratch, n, plan->twiddles, dr, di, first, count);
    });
}

bool fft_forward_window_small_f32(const fft_plan_f32 *plan, float *buf, float *dr, float *di, uint64_t first,
                                  uint64_t count) {
    const size_t n = static_cast<size_t>(plan->len2) / 2;
    if (n >= fft_layout<float>::small_limit) return false;
    passes_of(plan->kernels)
        .small_window_f32(buf, buf + n, buf, other_array(plan, buf), n, plan->log2n, plan->twiddles, dr, di, first,
                          count);
    return true;
}

int fft_plan_init(fft_plan *plan, uint64_t n) { return plan_init(plan, n); }
int fft_plan_init_shared(fft_plan *plan, uint64_t n, const fft_plan *twiddle_src, const fft_plan *scratch_src,
                         bool single_array) {
    return plan_init_shared(plan, n, twiddle_src, scratch_src, single_array);
}
int fft_plan_init_sub(fft_plan *plan, uint64_t n, const fft_plan *larger) { return plan_init_sub(plan, n, larger); }
void fft_plan_free(fft_plan *plan) { plan_free(plan); }
void fft_plan_clear(fft_plan *plan, bool both_arrays) { plan_clear(plan, both_arrays); }
double *fft_plan_array(const fft_plan *plan, int which) { return plan_array(plan, which); }

int fft_plan_init_f32(fft_plan_f32 *plan, uint64_t n) { return plan_init(plan, n); }
int fft_plan_init_shared_f32(fft_plan_f32 *plan, uint64_t n, const fft_plan_f32 *twiddle_src,
                             const fft_plan_f32 *scratch_src, bool single_array) {
    return plan_init_shared(plan, n, twiddle_src, scratch_src, single_array);
}
int fft_plan_init_sub_f32(fft_plan_f32 *plan, uint64_t n, const fft_plan_f32 *larger) {
    return plan_init_sub(plan, n, larger);
}
void fft_plan_free(fft_plan_f32 *plan) { plan_free(plan); }
void fft_plan_clear_f32(fft_plan_f32 *plan, bool both_arrays) { plan_clear(plan, both_arrays); }
float *fft_plan_array_f32(const fft_plan_f32 *plan, int which) { return plan_array(plan, which); }

// A plain radix-2 decimation-in-time FFT in double, separate from the plans above, so that a
// single-precision unit gets a filter spectrum computed and scaled in double and rounded once.
// Work area (3B doubles): real parts [0, B), imaginary parts [B, 2B), B/2 twiddle pairs
// (cos, sin of -2 pi k / B) [2B, 3B).
int filter_spectrum_f32(float *out, const double *taps, uint64_t tap_count, uint64_t fft_len, double scale) {
    const uint64_t B = fft_len;
    if (B < 1 || (B & (B - 1)) != 0 || tap_count > B || B > UINT64_MAX / 3) return -1;
    double *work = static_cast<double *>(heap_calloc(3 * B, sizeof(double)));
    if (!work) return -1;
    double *re = work, *im = work + B, *tw = work + 2 * B;

    for (uint64_t i = 0; i < tap_count; ++i) re[i] = taps[i];
    for (uint64_t k = 0; k < B / 2; ++k) {
        // angle = (k * -2pi) / B, evaluated in exactly this order.
        const double angle = (static_cast<double>(k) * -6.283185307179586) / static_cast<double>(B);
        tw[2 * k] = std::cos(angle);
        tw[2 * k + 1] = std::sin(angle);
    }

    // Bit-reversed order; the imaginary parts are all zero and need no permutation.
    for (uint64_t l = 1, r = 0; l < B; ++l) {
        uint64_t bit = B >> 1;
        while (r & bit) {
            r ^= bit;
            bit >>= 1;
        }
        r |= bit;
        if (l < r) {
            const double t = re[l];
            re[l] = re[r];
            re[r] = t;
        }
    }

    for (uint64_t s = 2; s <= B; s *= 2) {
        const uint64_t half = s / 2, step = B / s;
        for (uint64_t b = 0; b < B; b += s) {
            for (uint64_t j = 0; j < half; ++j) {
                const double wr = tw[2 * j * step], wi = tw[2 * j * step + 1];
                const uint64_t lo = b + j, hi = b + j + half;
                const double tr = wr * re[hi] - wi * im[hi];
                const double ti = wr * im[hi] + wi * re[hi];
                re[hi] = re[lo] - tr;
                im[hi] = im[lo] - ti;
                re[lo] = re[lo] + tr;
                im[lo] = im[lo] + ti;
            }
        }
    }

    for (uint64_t i = 0; i < B; ++i) {
        out[i] = static_cast<float>(scale * re[i]);
        out[B + i] = static_cast<float>(scale * im[i]);
    }
    heap_free(work);
    return 0;
}

} // namespace vorl
