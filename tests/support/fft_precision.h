// The forward FFT's calls for either precision under one name, so that one test or benchmark
// body serves both plan records. Header-only, so that the benchmark programs can use it too.
#pragma once

#include <cstdint>

#include "fft/fft.h"

namespace vorl_test {

// Declared but not defined, so using it with any type other than the two plan records below fails
// to compile. A test body templated on Plan takes its sample type, label and calls from here.
template <typename Plan> struct fft_precision;

template <> struct fft_precision<vorl::fft_plan> {
    using T = double;
    static constexpr const char *name = "double";
    // The library's int result is passed on unchanged, here and in the other init calls, so
    // checking it is left to the caller.
    static int init(vorl::fft_plan *p, uint64_t n) { return vorl::fft_plan_init(p, n); }
    static int init_shared(vorl::fft_plan *p, uint64_t n, const vorl::fft_plan *twiddles,
                           const vorl::fft_plan *scratch, bool single) {
        return vorl::fft_plan_init_shared(p, n, twiddles, scratch, single);
    }
    static int init_sub(vorl::fft_plan *p, uint64_t n, const vorl::fft_plan *larger) {
        return vorl::fft_plan_init_sub(p, n, larger);
    }
    static void clear(vorl::fft_plan *p, bool both) { vorl::fft_plan_clear(p, both); }
    static T *array(const vorl::fft_plan *p, int which) { return vorl::fft_plan_array(p, which); }
    // The result is the pointer the library returns, not necessarily buf as far as this interface
    // tells, so a shared body should read the spectrum through the return value.
    static T *forward(const vorl::fft_plan *p, T *buf) { return vorl::fft_forward(p, buf); }
};

// Member names and parameter order must match the double version, or a shared body would compile
// for one precision only. Only T, the label and the _f32 functions differ.
template <> struct fft_precision<vorl::fft_plan_f32> {
    using T = float;
    static constexpr const char *name = "float";
    static int init(vorl::fft_plan_f32 *p, uint64_t n) { return vorl::fft_plan_init_f32(p, n); }
    static int init_shared(vorl::fft_plan_f32 *p, uint64_t n, const vorl::fft_plan_f32 *twiddles,
                           const vorl::fft_plan_f32 *scratch, bool single) {
        return vorl::fft_plan_init_shared_f32(p, n, twiddles, scratch, single);
    }
    static int init_sub(vorl::fft_plan_f32 *p, uint64_t n, const vorl::fft_plan_f32 *larger) {
        return vorl::fft_plan_init_sub_f32(p, n, larger);
    }
    static void clear(vorl::fft_plan_f32 *p, bool both) { vorl::fft_plan_clear_f32(p, both); }
    static T *array(const vorl::fft_plan_f32 *p, int which) { return vorl::fft_plan_array_f32(p, which); }
    static T *forward(const vorl::fft_plan_f32 *p, T *buf) { return vorl::fft_forward_f32(p, buf); }
};

} // namespace vorl_test
