// The transform passes built with -mavx512f (the compiler's AVX512 code of the same plain loops;
// contraction into fused multiply-adds stays off, so the results are those of every other
// level, bit for bit).
#include "fft/fft_kernels.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include "fft/fft_passes.h"

namespace vorl {

namespace {

float *small_f32(float *buf, float *other, size_t n, int log2n, const float *tw) {
    return forward_small(buf, other, n, log2n, tw);
}
float *large_f32(float *buf, float *scratch, size_t n, const float *tw) { return forward_large(buf, scratch, n, tw); }
double *small_f64(double *buf, double *other, size_t n, int log2n, const double *tw) {
    return forward_small(buf, other, n, log2n, tw);
}
double *large_f64(double *buf, double *scratch, size_t n, const double *tw) {
    return forward_large(buf, scratch, n, tw);
}

const fft_kernels kKernels = {"avx512", small_f32, large_f32, small_f64, large_f64};

} // namespace

const fft_kernels *fft_kernels_avx512() { return simd_level_supported(simd_level::avx512) ? &kKernels : nullptr; }

} // namespace vorl

#else

namespace vorl {
const fft_kernels *fft_kernels_avx512() { return nullptr; }
} // namespace vorl

#endif
