// The arithmetic of plain TPDF dither, written once for every vector width and shared by the
// files of the vector levels, each built with its own flags. Every lane computes its sample by
// the plain loop's operations in the plain loop's order (contraction into fused multiply-adds
// is off), so every level gives the plain loop's bits.
//
// Z gives, for W lanes: the vector types F (floats), I (signed words) and U (unsigned words)
// and truncate(v), the processor's float-to-word conversion toward zero (its value for floats
// out of range is blended away below).
#pragma once

#include <cstdint>
#include <cstring>

#include "dither.h"

namespace vorl {
// Internal to every file that includes it: the files of the vector levels are built with other
// flags and must not share out-of-line copies with the baseline one.
namespace {

template <typename Z> struct tpdf_vector {
    using F = typename Z::F;
    using I = typename Z::I;
    using U = typename Z::U;

    // float(u) of unsigned words, each rounded once as the scalar conversion rounds: the high
    // and low halves convert exactly, and their sum is the one rounding.
    static F u32_to_float(U u) {
        return __builtin_convertvector(reinterpret_cast<I>(u >> 16), F) * 65536.0f +
               __builtin_convertvector(reinterpret_cast<I>(u & 0xFFFFu), F);
    }

    // The generator's step in every lane.
    static U step(U s) {
        s ^= s << 13;
        s ^= s >> 17;
        return s ^ (s << 5);
    }

    // std::floor: whole values, infinities and NaN (magnitude 2^23 or more, or not comparable)
    // stay as they are; the rest are truncated, stepped down where truncation went up, and keep
    // the sign of the value (so -0 stays -0).
    static F floor(F v) {
        const I bits = reinterpret_cast<I>(v);
        const I small = reinterpret_cast<F>(bits & 0x7FFFFFFF) < 8388608.0f;
        const F t = __builtin_convertvector(Z::truncate(v), F);
        const F down = reinterpret_cast<F>((t > v) & 0x3F800000); // 1.0f where truncation went up
        const I f = reinterpret_cast<I>(t - down) | (bits & INT32_MIN);
        return reinterpret_cast<F>((small & f) | (~small & bits));
    }

    // tpdf_values_fn over n samples, Z::W at a time, the rest by the plain loop.
    static void values(float *x, const uint32_t *s, uint64_t n, float q, float inv_q) {
        uint64_t j = 0;
        for (; j + Z::W <= n; j += Z::W) {
            U vs;
            F vx;
            std::memcpy(&vs, s + j, sizeof vs);
            std::memcpy(&vx, x + j, sizeof vx);
            const F fs = u32_to_float(vs), ft = u32_to_float(step(vs + kGoldenRatio32));
            const F d = (fs * kTwoToMinus32 - ft * kTwoToMinus32) * q;
            const F y = floor((vx + d) * inv_q + 0.5f) * q;
            std::memcpy(x + j, &y, sizeof y);
        }
        tpdf_values_plain(x + j, s + j, n - j, q, inv_q);
    }
};

} // namespace
} // namespace vorl
