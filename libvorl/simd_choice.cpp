// The processor's vector levels and the environment switches that choose among them.
#include "simd_choice.h"

#include <cstdlib>
#include <cstring>

namespace vorl {

namespace {

// VORL_NO_SIMD is checked first and counts only when it is exactly "1", so a value of "0" or "yes"
// changes nothing. An unknown or unsupported VORL_SIMD name is ignored without a message and the
// widest supported level is used.
simd_level level_from_environment() {
    const char *no_simd = std::getenv("VORL_NO_SIMD");
    if (no_simd && std::strcmp(no_simd, "1") == 0) return simd_level::scalar;
    if (const char *wanted = std::getenv("VORL_SIMD"))
        for (simd_level level : kSimdLevels)
            if (std::strcmp(wanted, simd_level_name(level)) == 0 && simd_level_supported(level)) return level;
    simd_level widest = simd_level::scalar;
    // Each supported level overwrites the one before, so the result is the widest only because
    // kSimdLevels runs in ascending order.
    for (simd_level level : kSimdLevels)
        if (simd_level_supported(level)) widest = level;
    return widest;
}

} // namespace

const char *simd_level_name(simd_level level) {
    switch (level) {
    case simd_level::scalar: return "scalar";
    case simd_level::sse2: return "sse2";
    case simd_level::avx2: return "avx2";
    case simd_level::avx512: return "avx512";
    }
    return "scalar";
}

bool simd_level_supported(simd_level level) {
#if defined(__x86_64__)
    __builtin_cpu_init(); // may run before static constructors
    switch (level) {
    case simd_level::scalar: return true;
    case simd_level::sse2: return true; // part of x86-64
    case simd_level::avx2: return __builtin_cpu_supports("avx2");
    // Both features are required: with avx512f but no avx2, the choice stops at sse2.
    case simd_level::avx512: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return level == simd_level::scalar;
#endif
}

simd_level simd_level_wanted() {
    // Initialised once, on the first call, so later changes to the environment have no effect.
    static const simd_level wanted = level_from_environment();
    return wanted;
}

} // namespace vorl
