// The transform passes built with -mavx512f (the compiler's AVX512 code of the same plain loops;
// contraction into fused multiply-adds stays off, so the results are those of every other
// level, bit for bit).
#include "fft/fft_kernels.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include "fft/fft_passes.h"

namespace vorl {

namespace {
const fft_kernels kKernels = passes_of_this_build("avx512");
} // namespace

const fft_kernels *fft_kernels_avx512() { return simd_level_supported(simd_level::avx512) ? &kKernels : nullptr; }

} // namespace vorl

#else

namespace vorl {
const fft_kernels *fft_kernels_avx512() { return nullptr; }
} // namespace vorl

#endif
