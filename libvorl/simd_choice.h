// Which instruction set the vector loops of new stages and plans use: the widest the processor
// has, or the one the environment asks for (VORL_NO_SIMD=1 forces the plain loops; VORL_SIMD
// names a level, so that one machine can run every variant).
#pragma once

namespace vorl {

enum class simd_level { scalar, sse2, avx2, avx512 };

// Levels from the plain loops to the widest.
inline constexpr simd_level kSimdLevels[] = {simd_level::scalar, simd_level::sse2, simd_level::avx2,
                                             simd_level::avx512};

// "scalar", "sse2", "avx2", "avx512".
const char *simd_level_name(simd_level level);

// Whether the processor (and the operating system) can run the level's instructions.
bool simd_level_supported(simd_level level);

// The level new stages and plans start from, read once: scalar with VORL_NO_SIMD=1, else the
// level VORL_SIMD names when the processor has it, else the widest the processor has. A
// kernel family without loops for that level takes the widest it has below it.
simd_level simd_level_wanted();

} // namespace vorl
