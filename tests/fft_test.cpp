// Forward FFT in both precisions: accuracy against long-double references at every size, where
// the result lies, data-buffer and scratch rules, scratch sharing between a larger and a
// smaller plan, clearing, refusals, allocation failures, and the single-precision filter
// spectrum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "fft/fft.h"
#include "fft/fft_kernels.h"
#include "support/allocation_failures.h"
#include "support/fft_precision.h"
#include "support/reference_fft.h"

using namespace vorl;
using vorl_test::complex_vector;
using vorl_test::failing_allocations;
using vorl_test::relative_rms_error;

namespace {

// One test body for both precisions: the calls of each plan record and where its layout differs.
template <typename Plan> struct fft_calls;

template <> struct fft_calls<fft_plan> : vorl_test::fft_precision<fft_plan> {
    static T *forward_apart(const fft_plan *p, const float *xr, const float *xi, T *buf) {
        return fft_forward_from_f32(p, xr, xi, buf);
    }
    static bool forward_product(const fft_plan *p, const float *xr, const float *xi, const T *hr, const T *hi,
                                T *yr, T *yi, uint64_t reps) {
        return fft_forward_product_from_f32(p, xr, xi, hr, hi, yr, yi, reps);
    }
    static bool forward_window(const fft_plan *p, const T *buf, float *dr, float *di, uint64_t first,
                               uint64_t count) {
        return fft_forward_window(p, buf, dr, di, first, count);
    }
    static constexpr uint64_t first_padded = 2048;       // first size on the padded path
    static constexpr uint64_t spare = 8;                 // spare values behind each padded block
    static inline const std::set<uint64_t> small_own_scratch = {16};
};

template <> struct fft_calls<fft_plan_f32> : vorl_test::fft_precision<fft_plan_f32> {
    static T *forward_apart(const fft_plan_f32 *p, const float *xr, const float *xi, T *buf) {
        return fft_forward_split_f32(p, xr, xi, buf);
    }
    static bool forward_product(const fft_plan_f32 *p, const float *xr, const float *xi, const T *hr, const T *hi,
                                T *yr, T *yi, uint64_t reps) {
        return fft_forward_product_split_f32(p, xr, xi, hr, hi, yr, yi, reps);
    }
    static bool forward_window(const fft_plan_f32 *p, const T *buf, float *dr, float *di, uint64_t first,
                               uint64_t count) {
        return fft_forward_window_f32(p, buf, dr, di, first, count);
    }
    static constexpr uint64_t first_padded = 4096;
    static constexpr uint64_t spare = 32;
    static inline const std::set<uint64_t> small_own_scratch = {16, 32, 64};
};

// Sizes whose small-path transform takes an odd number of passes and so ends in the plan's
// data array instead of the caller's buffer (the same sizes in both precisions).
const std::set<uint64_t> kResultInDataArray = {32, 64, 512, 1024};

int log2_of(uint64_t n) {
    int k = 0;
    while ((uint64_t{1} << k) < n) ++k;
    return k;
}

uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A random complex signal in [-1, 1) whose values are exact in float, so one reference serves
// both precisions: split array of 2n values and its long-double reference transform.
struct test_signal {
    std::vector<double> split;
    complex_vector reference;
};

test_signal make_signal(uint64_t n, uint64_t seed) {
    test_signal s;
    s.split.resize(2 * n);
    complex_vector x{std::vector<long double>(n), std::vector<long double>(n)};
    for (uint64_t i = 0; i < 2 * n; ++i) {
        const int64_t bits = static_cast<int64_t>(splitmix64(seed) >> 40) - (int64_t{1} << 23);
        s.split[i] = std::ldexp(static_cast<double>(bits), -23);
    }
    for (uint64_t i = 0; i < n; ++i) {
        x.re[i] = s.split[i];
        x.im[i] = s.split[n + i];
    }
    s.reference = vorl_test::reference_transform(x);
    return s;
}

template <typename T> void load(T *dst, const std::vector<double> &src) {
    std::copy(src.begin(), src.end(), dst);
}

// Worst-case analysis of a radix-2/4 FFT gives a normwise error of a few units of roundoff per
// level; in practice errors add like a random walk and stay far below that. The bound used
// throughout: relative RMS error <= machine epsilon * log2 N (= 2u log2 N).
template <typename T> double error_bound(uint64_t n) {
    return std::numeric_limits<T>::epsilon() * log2_of(n);
}

template <typename Plan> class FftTest : public ::testing::Test {};
using PlanTypes = ::testing::Types<fft_plan, fft_plan_f32>;
TYPED_TEST_SUITE(FftTest, PlanTypes);

// Every size, with the caller's buffer separate or one of the plan's data arrays: the result
// lies where it should, is within the error bound of the long-double reference, and equals bit
// for bit the plain statement of the transform in its defined order of operations (so padding,
// blocking and vectorisation change nothing).
TYPED_TEST(FftTest, MatchesReferenceAndDefinedOrderAtEverySizeWhereverTheResultLies) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    const uint64_t largest = 4194304;
    double worst = 0, worst_in_bounds = 0;
    for (uint64_t n = 16; n <= largest; n *= 2) {
        const test_signal sig = make_signal(n, n);
        const std::vector<T> input(sig.split.begin(), sig.split.end());
        const std::vector<T> exact = vorl_test::stockham_in_defined_order(input);
        TypeParam plan;
        ASSERT_EQ(C::init(&plan, n), 0) << n;
        std::vector<T> external(2 * n);
        for (int where = 0; where < 3; ++where) {
            T *buf = where == 0 ? external.data() : C::array(&plan, where - 1);
            std::copy(input.begin(), input.end(), buf);
            const uint64_t allocations = allocation_count();
            T *result = C::forward(&plan, buf);
            EXPECT_EQ(allocation_count(), allocations) << "a transform allocated";
            T *expected = buf;
            if (kResultInDataArray.count(n)) expected = C::array(&plan, buf == C::array(&plan, 0) ? 1 : 0);
            ASSERT_EQ(result, expected) << C::name << " N=" << n << " buffer " << where;
            EXPECT_EQ(std::memcmp(result, exact.data(), 2 * n * sizeof(T)), 0)
                << C::name << " N=" << n << " buffer " << where << ": bits differ from the defined order";
            const double err = relative_rms_error(result, sig.reference);
            EXPECT_LE(err, error_bound<T>(n)) << C::name << " N=" << n << " buffer " << where;
            worst = std::max(worst, err);
            worst_in_bounds = std::max(worst_in_bounds, err / error_bound<T>(n));
        }
        fft_plan_free(&plan);
    }
    std::printf("[ measured ] %s: max relative RMS error %.3g over N = 16..%llu (%.3f of eps*log2 N)\n", C::name,
                worst, static_cast<unsigned long long>(largest), worst_in_bounds);
}

// The passes of every instruction-set level this processor runs give the baseline's bits, on
// the small path, the padded and blocked passes and both endings (radix-4 and radix-2). The
// baseline runs every pass on its own; the vector levels run passes of large transforms fused,
// and the sizes reach every kind of fusion: the first pass with pass 4 (every large size); the
// padded pair 16 and 64 and the blocked pair 256 and 1024 (from 4096 points), the blocked pairs
// 4096 and 16384 (from 65536) and 65536 and 262144 (2^20), whose first pass reads blocks of
// l/4; a pair as the last pass writing the caller's buffer (4096, 65536, 2^20), before a
// radix-4 pass of its own (16384, 2^18) and before the radix-2 pass (8192, 2^17); and the last
// radix-4 pass with the radix-2 pass, reading blocks of 256 (2048 doubles) and of l/4 (32768,
// 2^19).
TYPED_TEST(FftTest, EveryLevelGivesTheBaselineBits) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    for (uint64_t n = 16; n <= (uint64_t{1} << 20); n *= 2) {
        const test_signal sig = make_signal(n, 3 * n);
        TypeParam plan{};
        ASSERT_EQ(C::init(&plan, n), 0);
        std::vector<T> expected(2 * n), buf(2 * n);
        plan.kernels = fft_kernels_for(simd_level::scalar);
        load(buf.data(), sig.split);
        const T *r = C::forward(&plan, buf.data());
        std::copy(r, r + 2 * n, expected.begin());
        for (simd_level level : kSimdLevels) {
            const fft_kernels *k = fft_kernels_for(level);
            if (!k) continue;
            SCOPED_TRACE(testing::Message() << C::name << " n " << n << " " << simd_level_name(level));
            plan.kernels = k;
            load(buf.data(), sig.split);
            r = C::forward(&plan, buf.data());
            EXPECT_EQ(std::memcmp(r, expected.data(), 2 * n * sizeof(T)), 0);
        }
        fft_plan_free(&plan);
    }
}

// Float input held apart from the work buffer (fft_forward_split_f32, fft_forward_from_f32,
// which widens it): at every level and size, with the work buffer the caller's or either data
// array and filled with NaN beforehand, the result lies where fft_forward leaves it for that
// buffer and equals bit for bit the transform of the input loaded into the buffer; the input
// is left as it was.
TYPED_TEST(FftTest, InputHeldApartGivesTheBitsOfTheInputInTheBuffer) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    for (uint64_t n = 16; n <= (uint64_t{1} << 18); n *= 2) {
        const test_signal sig = make_signal(n, 5 * n);
        // The signal's values are exact in float; the real and imaginary parts sit in separate
        // arrays with a gap, as a unit's two channel lines do.
        std::vector<float> lines(2 * n + 8);
        std::copy(sig.split.begin(), sig.split.begin() + static_cast<std::ptrdiff_t>(n), lines.begin());
        std::copy(sig.split.begin() + static_cast<std::ptrdiff_t>(n), sig.split.end(),
                  lines.begin() + static_cast<std::ptrdiff_t>(n + 8));
        const std::vector<float> lines_before = lines;
        TypeParam plan{};
        ASSERT_EQ(C::init(&plan, n), 0);
        std::vector<T> external(2 * n);
        for (simd_level level : kSimdLevels) {
            const fft_kernels *k = fft_kernels_for(level);
            if (!k) continue;
            plan.kernels = k;
            for (int where = 0; where < 3; ++where) {
                SCOPED_TRACE(testing::Message() << C::name << " n " << n << " " << simd_level_name(level)
                                                << " buffer " << where);
                T *buf = where == 0 ? external.data() : C::array(&plan, where - 1);
                load(buf, sig.split);
                const T *r = C::forward(&plan, buf);
                const std::vector<T> expected(r, r + 2 * n);
                std::fill(buf, buf + 2 * n, std::numeric_limits<T>::quiet_NaN());
                const uint64_t allocations = allocation_count();
                const T *apart = C::forward_apart(&plan, lines.data(), lines.data() + n + 8, buf);
                EXPECT_EQ(allocation_count(), allocations) << "a transform allocated";
                ASSERT_EQ(apart, r);
                EXPECT_EQ(std::memcmp(apart, expected.data(), 2 * n * sizeof(T)), 0);
                EXPECT_EQ(lines, lines_before);
            }
        }
        fft_plan_free(&plan);
    }
}

// The large transforms that hand their values on as they come out, at every level and with
// every kind of last pass (the sizes of EveryLevelGivesTheBaselineBits from the padded path on):
// multiplied by a spectrum (once, and repeated over twice the points), they give bit for bit
// the product's first term of the stored transform; cut to a window, they give its values
// rounded to float (imaginary parts negated) and leave everything outside the window and the
// input as they were. Below the large path both refuse and write nothing.
TYPED_TEST(FftTest, ValuesHandedOnAsTheyComeOutMatchTheStoredTransform) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    for (uint64_t n = C::first_padded / 2; n <= (uint64_t{1} << 18); n *= 2) {
        const test_signal sig = make_signal(n, 7 * n);
        const std::vector<float> lines(sig.split.begin(), sig.split.end());
        const test_signal spectrum = make_signal(2 * n, 11 * n);
        const std::vector<T> H(spectrum.split.begin(), spectrum.split.end()); // 2n points
        TypeParam plan{};
        ASSERT_EQ(C::init(&plan, n), 0);
        std::vector<T> buf(2 * n), Y(4 * n);
        std::vector<float> dr(n + 2), di(n + 2);
        for (simd_level level : kSimdLevels) {
            const fft_kernels *k = fft_kernels_for(level);
            if (!k) continue;
            SCOPED_TRACE(testing::Message() << C::name << " n " << n << " " << simd_level_name(level));
            plan.kernels = k;
            const T *x = C::forward_apart(&plan, lines.data(), lines.data() + n, buf.data());
            const std::vector<T> X(x, x + 2 * n);
            for (uint64_t reps : {1u, 2u}) {
                const uint64_t g = reps * n;
                std::fill(Y.begin(), Y.end(), T(7));
                const bool large = n >= C::first_padded;
                ASSERT_EQ(C::forward_product(&plan, lines.data(), lines.data() + n, H.data(), H.data() + 2 * n,
                                             Y.data(), Y.data() + g, reps),
                          large);
                if (!large) {
                    EXPECT_TRUE(std::all_of(Y.begin(), Y.end(), [](T v) { return v == T(7); }));
                    continue;
                }
                for (uint64_t j = 0; j < g; ++j) {
                    const T xr = X[j % n], xi = X[n + j % n], hr = H[j], hi = H[2 * n + j];
                    const T re = hr * xr - xi * hi, im = -(xi * hr + xr * hi);
                    ASSERT_EQ(std::memcmp(&Y[j], &re, sizeof(T)), 0) << "re " << j << " reps " << reps;
                    ASSERT_EQ(std::memcmp(&Y[g + j], &im, sizeof(T)), 0) << "im " << j << " reps " << reps;
                }
            }
            // Windows: the whole, an unaligned one across many runs, a short one, and real
            // parts alone.
            load(buf.data(), sig.split);
            const std::vector<T> input = buf;
            const T *r = C::forward(&plan, buf.data());
            const std::vector<T> R(r, r + 2 * n);
            struct window {
                uint64_t first, count;
                bool imaginary;
            };
            for (const window w : {window{0, n, true}, window{3, n - 10, true}, window{n / 3, 5, true},
                                   window{n / 2 + 1, n / 4, false}}) {
                std::copy(input.begin(), input.end(), buf.begin());
                std::fill(dr.begin(), dr.end(), -9.0f);
                std::fill(di.begin(), di.end(), -9.0f);
                const bool large = n >= C::first_padded;
                ASSERT_EQ(C::forward_window(&plan, buf.data(), dr.data() + 1, w.imaginary ? di.data() + 1 : nullptr,
                                            w.first, w.count),
                          large);
                EXPECT_EQ(buf, input) << "the input changed";
                for (uint64_t j = 0; j < n + 2; ++j) {
                    const bool inside = large && j >= 1 && j <= w.count;
                    const float re = inside ? static_cast<float>(R[w.first + j - 1]) : -9.0f;
                    const float im = inside && w.imaginary ? static_cast<float>(-R[n + w.first + j - 1]) : -9.0f;
                    ASSERT_EQ(std::memcmp(&dr[j], &re, sizeof re), 0) << "window at " << w.first << ", value " << j;
                    ASSERT_EQ(std::memcmp(&di[j], &im, sizeof im), 0) << "window at " << w.first << ", value " << j;
                }
            }
        }
        fft_plan_free(&plan);
    }
}

// Below the large path, single-precision windows come from the last pass itself at the vector
// levels (the radix-2 pass for odd log2 N, the one-group radix-4 pass for even): at every level
// and size they must be the stored transform's values, imaginary parts negated, with nothing
// written outside the window. Windows cross the halves and quarters of the last pass and have
// edges inside a vector. At the large path the call refuses and writes nothing.
TEST(FftSmallWindow, EveryLevelGivesTheStoredTransformsValues) {
    for (uint64_t n = 16; n <= 4096; n *= 2) {
        const test_signal sig = make_signal(n, 13 * n);
        const std::vector<float> input(sig.split.begin(), sig.split.end());
        fft_plan_f32 plan{};
        ASSERT_EQ(fft_plan_init_f32(&plan, n), 0);
        std::vector<float> buf(2 * n), dr(n + 2), di(n + 2);
        for (simd_level level : kSimdLevels) {
            const fft_kernels *k = fft_kernels_for(level);
            if (!k) continue;
            SCOPED_TRACE(testing::Message() << "n " << n << " " << simd_level_name(level));
            plan.kernels = k;
            buf = input;
            const float *r = fft_forward_f32(&plan, buf.data());
            const std::vector<float> R(r, r + 2 * n);
            struct window {
                uint64_t first, count;
                bool imaginary;
            };
            for (const window w : {window{0, n, true}, window{3, n - 10, true}, window{n / 2 - 5, 10, true},
                                   window{n / 4 + 1, n / 4, false}, window{n - 1, 1, true}}) {
                buf = input;
                std::fill(dr.begin(), dr.end(), -9.0f);
                std::fill(di.begin(), di.end(), -9.0f);
                const bool small = n < 4096;
                ASSERT_EQ(fft_forward_window_small_f32(&plan, buf.data(), dr.data() + 1,
                                                       w.imaginary ? di.data() + 1 : nullptr, w.first, w.count),
                          small);
                for (uint64_t j = 0; j < n + 2; ++j) {
                    const bool inside = small && j >= 1 && j <= w.count;
                    const float re = inside ? R[w.first + j - 1] : -9.0f;
                    const float im = inside && w.imaginary ? -R[n + w.first + j - 1] : -9.0f;
                    ASSERT_EQ(std::memcmp(&dr[j], &re, sizeof re), 0) << "window at " << w.first << ", value " << j;
                    ASSERT_EQ(std::memcmp(&di[j], &im, sizeof im), 0) << "window at " << w.first << ", value " << j;
                }
            }
        }
        fft_plan_free(&plan);
    }
}

TYPED_TEST(FftTest, ImpulseGivesOnesAndUnitExponentialLandsInBinOne) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    // Both paths and both layouts of the first twiddle level.
    for (uint64_t n : {16u, 32u, 1024u, 2048u, 4096u, 8192u, 32768u}) {
        TypeParam plan;
        ASSERT_EQ(C::init(&plan, n), 0);
        std::vector<T> buf(2 * n, T(0));
        buf[0] = 1;
        const T *x = C::forward(&plan, buf.data());
        for (uint64_t k = 0; k < n; ++k) {
            ASSERT_EQ(x[k], T(1)) << "N=" << n << " k=" << k;
            ASSERT_EQ(x[n + k], T(0)) << "N=" << n << " k=" << k;
        }

        // exp(+2 pi i t / N) transforms to N in bin 1 under the exp(-2 pi i k t / N) kernel.
        for (uint64_t t = 0; t < n; ++t) {
            const double angle = 2 * std::numbers::pi * static_cast<double>(t) / static_cast<double>(n);
            buf[t] = static_cast<T>(std::cos(angle));
            buf[n + t] = static_cast<T>(std::sin(angle));
        }
        x = C::forward(&plan, buf.data());
        const double tol = error_bound<T>(n) * static_cast<double>(n);
        for (uint64_t k = 0; k < n; ++k) {
            const double want = k == 1 ? static_cast<double>(n) : 0.0;
            ASSERT_NEAR(x[k], want, tol) << "N=" << n << " k=" << k;
            ASSERT_NEAR(x[n + k], 0.0, tol) << "N=" << n << " k=" << k;
        }
        fft_plan_free(&plan);
    }
}

TYPED_TEST(FftTest, DataBufferAndScratchFollowTheSizeRules) {
    using C = fft_calls<TypeParam>;
    for (uint64_t n = 16; n <= 65536; n *= 2) {
        TypeParam plan;
        ASSERT_EQ(C::init(&plan, n), 0);
        EXPECT_EQ(plan.len2, static_cast<int32_t>(2 * n));
        EXPECT_EQ(plan.log2n, log2_of(n));
        EXPECT_EQ(plan.arrays, 2);
        EXPECT_EQ(plan.owns_twiddles, 1u);
        EXPECT_EQ(C::array(&plan, 1), C::array(&plan, 0) + 2 * n);
        const bool own_scratch = n >= C::first_padded || C::small_own_scratch.count(n);
        // An own scratch sits right behind the two arrays; otherwise small plans point the
        // scratch at their data buffer, which they never use as scratch.
        EXPECT_EQ(plan.scratch, own_scratch ? plan.data + 4 * n : plan.data) << C::name << " N=" << n;
        fft_plan_free(&plan);
        EXPECT_EQ(plan.data, nullptr);
        EXPECT_EQ(plan.len2, 0);
    }
}

// Runs `plan` on `sig` from its data array 0 and checks the result against the reference.
template <typename Plan>
void check_transform(const Plan &plan, const test_signal &sig, const char *what,
                     std::vector<typename fft_calls<Plan>::T> *copy = nullptr) {
    using C = fft_calls<Plan>;
    using T = typename C::T;
    const uint64_t n = sig.split.size() / 2;
    T *buf = C::array(&plan, 0);
    load(buf, sig.split);
    const T *result = C::forward(&plan, buf);
    EXPECT_LE(relative_rms_error(result, sig.reference), error_bound<T>(n)) << C::name << " " << what << " N=" << n;
    if (copy) copy->assign(result, result + 2 * n);
}

TYPED_TEST(FftTest, SmallerPlanSharesTheScratchOfTheLargerOne) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    const struct { uint64_t large, small; } pairs[] = {{4096, 1024}, {16384, 4096}, {65536, 16}};
    for (const auto &pair : pairs) {
        const test_signal big = make_signal(pair.large, 1), little = make_signal(pair.small, 2);
        TypeParam large, small, twin;
        ASSERT_EQ(C::init(&large, pair.large), 0);
        ASSERT_EQ(C::init_sub(&small, pair.small, &large), 0);
        EXPECT_EQ(small.scratch, large.scratch);
        EXPECT_EQ(small.owns_twiddles, 1u);
        EXPECT_EQ(small.arrays, pair.small >= C::first_padded ? 1 : 2) << C::name << " N=" << pair.small;
        // A plan that borrows the smaller one's twiddles and the larger one's scratch computes
        // the same bits as the smaller one.
        ASSERT_EQ(C::init_shared(&twin, pair.small, &small, &large, true), 0);
        EXPECT_EQ(twin.twiddles, small.twiddles);
        EXPECT_EQ(twin.owns_twiddles, 0u);
        EXPECT_EQ(twin.scratch, large.scratch);

        std::vector<T> from_small, from_twin;
        check_transform(small, little, "smaller", &from_small);
        check_transform(large, big, "larger");
        check_transform(twin, little, "twin", &from_twin);
        check_transform(large, big, "larger again");
        check_transform(small, little, "smaller again");
        EXPECT_EQ(from_small, from_twin) << C::name << " N=" << pair.small;

        // Borrowers go first; the lenders stay usable until they are freed themselves.
        fft_plan_free(&twin);
        fft_plan_free(&small);
        check_transform(large, big, "larger after the smaller was freed");
        fft_plan_free(&large);
    }
}

// A smaller plan takes its twiddle table from the larger one's instead of computing it: the
// whole table must equal, bit for bit, that of a plan of the same size built alone, for ratios
// of two and more, on the small path and the padded one.
TYPED_TEST(FftTest, SmallerPlanTwiddlesEqualThoseOfAPlanBuiltAlone) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    const struct { uint64_t large, small; } pairs[] = {{32, 16}, {1024, 64}, {8192, 4096}, {65536, 2048},
                                                       {65536, 32768}, {4194304, 16384}};
    for (const auto &pair : pairs) {
        TypeParam large, small, alone;
        ASSERT_EQ(C::init(&large, pair.large), 0);
        ASSERT_EQ(C::init_sub(&small, pair.small, &large), 0);
        ASSERT_EQ(C::init(&alone, pair.small), 0);
        EXPECT_EQ(std::memcmp(small.twiddles, alone.twiddles, 2 * pair.small * sizeof(T)), 0)
            << C::name << " N=" << pair.small << " from N=" << pair.large;
        fft_plan_free(&alone);
        fft_plan_free(&small);
        fft_plan_free(&large);
    }
}

TYPED_TEST(FftTest, ClearZeroesTheArraysAskedForAndOnlyAnOwnScratch) {
    using C = fft_calls<TypeParam>;
    using T = typename C::T;
    const uint64_t n = C::first_padded * 2;
    // Padded length of one part of a scratch buffer: period-256 padding plus three spare runs.
    const uint64_t P = n + C::spare * (n / 256) + 3 * C::spare;
    auto all_equal = [](const T *p, uint64_t count, T v) {
        return std::all_of(p, p + count, [v](T x) { return x == v; });
    };

    TypeParam plan, sub;
    ASSERT_EQ(C::init(&plan, n), 0);
    ASSERT_EQ(C::init_sub(&sub, n / 2, &plan), 0);
    std::fill(plan.data, plan.data + 4 * n + 4 * P, T(1));
    C::clear(&plan, false);
    EXPECT_TRUE(all_equal(plan.data, 2 * n, T(0)));
    EXPECT_TRUE(all_equal(plan.data + 2 * n, 2 * n, T(1)));
    EXPECT_TRUE(all_equal(plan.scratch, 4 * P, T(0)));
    std::fill(plan.data, plan.data + 4 * n + 4 * P, T(1));
    C::clear(&plan, true);
    EXPECT_TRUE(all_equal(plan.data, 4 * n + 4 * P, T(0)));

    // One array and a borrowed scratch: the array is cleared, the lender's scratch is not.
    std::fill(plan.scratch, plan.scratch + 4 * P, T(1));
    std::fill(sub.data, sub.data + n, T(1));
    C::clear(&sub, true);
    EXPECT_TRUE(all_equal(sub.data, n, T(0)));
    EXPECT_TRUE(all_equal(plan.scratch, 4 * P, T(1)));

    // Small plans always clear both arrays.
    TypeParam small;
    ASSERT_EQ(C::init(&small, 256), 0);
    std::fill(small.data, small.data + 4 * 256, T(1));
    C::clear(&small, false);
    EXPECT_TRUE(all_equal(small.data, 4 * 256, T(0)));

    TypeParam cleared{};
    C::clear(&cleared, true);
    C::clear(nullptr, true);
    fft_plan_free(&small);
    fft_plan_free(&sub);
    fft_plan_free(&plan);
    fft_plan_free(&cleared);
    fft_plan_free(static_cast<TypeParam *>(nullptr));
}

TYPED_TEST(FftTest, RefusesBadSizesAndBadSharing) {
    using C = fft_calls<TypeParam>;
    auto is_cleared = [](const TypeParam &p) {
        const TypeParam zero{};
        return std::memcmp(&p, &zero, sizeof p) == 0;
    };
    for (uint64_t n : {0ull, 8ull, 15ull, 17ull, 24ull, 1000ull, 8388608ull, (1ull << 32) + 16}) {
        TypeParam plan;
        std::memset(&plan, 0x5A, sizeof plan);
        EXPECT_EQ(C::init(&plan, n), -1) << n;
        EXPECT_TRUE(is_cleared(plan)) << n;
    }
    EXPECT_EQ(C::init(nullptr, 64), -1);
    TypeParam largest;
    ASSERT_EQ(C::init(&largest, 4194304), 0);
    fft_plan_free(&largest);

    TypeParam p64, p256, empty{};
    ASSERT_EQ(C::init(&p64, 64), 0);
    ASSERT_EQ(C::init(&p256, 256), 0);
    TypeParam target;
    std::memset(&target, 0x5A, sizeof target);
    const TypeParam untouched = target;
    const struct {
        const char *what;
        TypeParam *plan;
        uint64_t n;
        const TypeParam *twiddle_src, *scratch_src;
        bool single;
    } shared_cases[] = {
        {"no plan", nullptr, 64, &p64, nullptr, false},
        {"no twiddle source", &target, 64, nullptr, nullptr, false},
        {"plan is its twiddle source", &p64, 64, &p64, nullptr, false},
        {"plan is its scratch source", &p64, 64, &p256, &p64, false},
        {"size differs from twiddle source", &target, 32, &p64, nullptr, false},
        {"size not a power of two", &target, 24, &p64, nullptr, false},
        {"size too large", &target, 8388608, &p64, nullptr, false},
        {"twiddle source not built", &target, 64, &empty, nullptr, false},
        {"scratch source smaller", &target, 256, &p256, &p64, false},
        {"scratch source without scratch", &target, 64, &p64, &empty, false},
        {"single array without scratch source", &target, 64, &p64, nullptr, true},
        {"single array with same-size scratch source", &target, 64, &p64, &p64, true},
    };
    for (const auto &c : shared_cases) {
        EXPECT_EQ(C::init_shared(c.plan, c.n, c.twiddle_src, c.scratch_src, c.single), -1) << c.what;
        EXPECT_EQ(std::memcmp(&target, &untouched, sizeof target), 0) << c.what;
    }
    const struct {
        const char *what;
        TypeParam *plan;
        uint64_t n;
        const TypeParam *larger;
    } sub_cases[] = {
        {"no plan", nullptr, 64, &p256},
        {"no larger plan", &target, 64, nullptr},
        {"plan is the larger plan", &p256, 64, &p256},
        {"same size", &target, 256, &p256},
        {"bigger", &target, 512, &p256},
        {"size too small", &target, 8, &p256},
        {"size not a power of two", &target, 24, &p256},
        {"larger plan not built", &target, 16, &empty},
    };
    for (const auto &c : sub_cases) {
        EXPECT_EQ(C::init_sub(c.plan, c.n, c.larger), -1) << c.what;
        EXPECT_EQ(std::memcmp(&target, &untouched, sizeof target), 0) << c.what;
    }
    EXPECT_TRUE(is_cleared(empty));
    fft_plan_free(&p64);
    fft_plan_free(&p256);
}

TYPED_TEST(FftTest, AllocationFailureLeavesTheRecordClearedAndNothingAllocated) {
    using C = fft_calls<TypeParam>;
    TypeParam large;
    ASSERT_EQ(C::init(&large, 8192), 0);
    const TypeParam zero{};
    // init and init_sub allocate twiddles and data; init_shared borrowing twiddles only data.
    for (int fail_at = 0; fail_at < 2; ++fail_at) {
        TypeParam plan;
        {
            failing_allocations failing(fail_at);
            EXPECT_EQ(C::init(&plan, 8192), -1);
            EXPECT_EQ(std::memcmp(&plan, &zero, sizeof plan), 0);
        }
        failing_allocations failing(fail_at);
        EXPECT_EQ(C::init_sub(&plan, 4096, &large), -1);
        EXPECT_EQ(std::memcmp(&plan, &zero, sizeof plan), 0);
    }
    TypeParam plan;
    {
        failing_allocations failing(0);
        EXPECT_EQ(C::init_shared(&plan, 8192, &large, nullptr, false), -1);
        EXPECT_EQ(std::memcmp(&plan, &zero, sizeof plan), 0);
    }
    const uint64_t before = allocation_count();
    ASSERT_EQ(C::init(&plan, 8192), 0);
    EXPECT_EQ(allocation_count() - before, 2u);
    fft_plan_free(&plan);
    fft_plan_free(&large);
}

// Filter spectrum: a double-precision transform, scaled in double and rounded once to float.
TEST(FilterSpectrumF32, EqualsTheDoubleTransformRoundedToFloat) {
    const struct { uint64_t taps, points; } cases[] = {{13, 64}, {64, 64}, {100, 128}, {511, 1024},
                                                       {4001, 4096}, {20001, 65536}};
    for (const auto &c : cases) {
        uint64_t seed = c.taps;
        std::vector<double> taps(c.taps);
        for (double &t : taps) t = static_cast<double>(splitmix64(seed) >> 11) * 0x1p-53 - 0.5;
        fft_plan plan;
        ASSERT_EQ(fft_plan_init(&plan, c.points), 0);
        double *buf = fft_plan_array(&plan, 0);
        std::fill(buf, buf + 2 * c.points, 0.0);
        std::copy(taps.begin(), taps.end(), buf);
        const double *x = fft_forward(&plan, buf);
        double peak = 0;
        for (uint64_t i = 0; i < 2 * c.points; ++i) peak = std::max(peak, std::fabs(x[i]));

        std::vector<float> out(2 * c.points);
        ASSERT_EQ(filter_spectrum_f32(out.data(), taps.data(), c.taps, c.points, 1.0), 0);
        // Rounding to float (half an ulp) plus the double transforms' own error.
        const double slack = std::numeric_limits<double>::epsilon() * log2_of(c.points) * peak * 8;
        for (uint64_t i = 0; i < 2 * c.points; ++i)
            ASSERT_LE(std::fabs(out[i] - x[i]), std::fabs(x[i]) * 0x1p-24 + slack) << c.points << " i=" << i;
        fft_plan_free(&plan);
    }
}

TEST(FilterSpectrumF32, SizesBelowThePlanRangeMatchTheDirectDft) {
    for (uint64_t b : {1u, 2u, 4u, 8u}) {
        complex_vector x{std::vector<long double>(b), std::vector<long double>(b, 0.0L)};
        std::vector<double> taps(b);
        for (uint64_t i = 0; i < b; ++i) x.re[i] = taps[i] = 0.25 + 0.125 * static_cast<double>(i * i);
        const complex_vector ref = vorl_test::reference_dft(x);
        std::vector<float> out(2 * b);
        ASSERT_EQ(filter_spectrum_f32(out.data(), taps.data(), b, b, 0.5), 0);
        // Half a float ulp of rounding, plus room for the double transform's tiny error.
        for (uint64_t k = 0; k < b; ++k) {
            const double re = static_cast<double>(0.5L * ref.re[k]), im = static_cast<double>(0.5L * ref.im[k]);
            EXPECT_NEAR(out[k], re, std::fabs(re) * 0x1p-24 + 1e-12) << b << " " << k;
            EXPECT_NEAR(out[b + k], im, std::fabs(im) * 0x1p-24 + 1e-12) << b << " " << k;
        }
    }
}

TEST(FilterSpectrumF32, SingleUnitTapGivesTheScaleInEveryBin) {
    for (uint64_t b : {16u, 1024u, 65536u}) {
        const double tap = 1.0;
        std::vector<float> out(2 * b, -1.0f);
        ASSERT_EQ(filter_spectrum_f32(out.data(), &tap, 1, b, 1.0 / static_cast<double>(b)), 0);
        for (uint64_t k = 0; k < b; ++k) {
            ASSERT_EQ(out[k], static_cast<float>(1.0 / static_cast<double>(b))) << b << " " << k;
            ASSERT_EQ(out[b + k], 0.0f) << b << " " << k;
        }
    }
}

TEST(FilterSpectrumF32, RefusesWhenTheWorkAreaCannotExistAndLeavesOutputUntouched) {
    const double taps[2] = {1.0, 0.5};
    float out[32];
    std::fill(out, out + 32, 7.0f);
    EXPECT_EQ(filter_spectrum_f32(out, taps, 2, uint64_t{1} << 62, 1.0), -1); // 3B doubles overflow bytes
    EXPECT_EQ(filter_spectrum_f32(out, taps, 2, uint64_t{1} << 63, 1.0), -1); // 3B itself overflows
    EXPECT_EQ(filter_spectrum_f32(out, taps, 2, 24, 1.0), -1);                // not a power of two
    EXPECT_EQ(filter_spectrum_f32(out, taps, 2, 1, 1.0), -1);                 // fewer points than taps
    {
        failing_allocations failing(0);
        EXPECT_EQ(filter_spectrum_f32(out, taps, 2, 16, 1.0), -1);
    }
    EXPECT_TRUE(std::all_of(out, out + 32, [](float v) { return v == 7.0f; }));
}

// The reference FFT itself against the direct sum, so the large-size accuracy test rests on a
// checked reference.
TEST(ReferenceFft, AgreesWithTheDirectDft) {
    for (uint64_t n : {1u, 2u, 16u, 512u, 2048u}) {
        complex_vector x{std::vector<long double>(n), std::vector<long double>(n)};
        uint64_t seed = n;
        for (uint64_t i = 0; i < n; ++i) {
            x.re[i] = static_cast<long double>(splitmix64(seed) >> 11) * 0x1p-53L - 0.5L;
            x.im[i] = static_cast<long double>(splitmix64(seed) >> 11) * 0x1p-53L - 0.5L;
        }
        const complex_vector a = vorl_test::reference_dft(x), b = vorl_test::reference_fft(x);
        long double err = 0, norm = 0;
        for (uint64_t k = 0; k < n; ++k) {
            err += (a.re[k] - b.re[k]) * (a.re[k] - b.re[k]) + (a.im[k] - b.im[k]) * (a.im[k] - b.im[k]);
            norm += a.re[k] * a.re[k] + a.im[k] * a.im[k];
        }
        EXPECT_LE(std::sqrt(err / norm), 1000 * std::numeric_limits<long double>::epsilon()) << n;
    }
}

} // namespace
