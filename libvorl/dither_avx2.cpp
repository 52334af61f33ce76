// The arithmetic of plain TPDF dither built with -mavx2: the shared vector loop, eight samples
// at a time.
#include "dither.h"

#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

#include "dither_vector.h"

namespace vorl {

namespace {

// Eight lanes for the shared vector loop.
struct avx2_lanes {
    typedef float F __attribute__((vector_size(32)));
    typedef int32_t I __attribute__((vector_size(32)));
    typedef uint32_t U __attribute__((vector_size(32)));
    static constexpr uint64_t W = 8;
    static I truncate(F v) { return reinterpret_cast<I>(_mm256_cvttps_epi32(reinterpret_cast<__m256>(v))); }
};

void tpdf_values_avx(float *x, const uint32_t *s, uint64_t n, float q, float inv_q) {
    tpdf_vector<avx2_lanes>::values(x, s, n, q, inv_q);
}

} // namespace

tpdf_values_fn tpdf_values_avx2() { return simd_level_supported(simd_level::avx2) ? tpdf_values_avx : nullptr; }

} // namespace vorl

#else

namespace vorl {
tpdf_values_fn tpdf_values_avx2() { return nullptr; }
} // namespace vorl

#endif
