// Size rules shared by the plan builder and the transform passes of both precisions.
#pragma once

#include <cstddef>

namespace vorl {
// Internal to every file that includes it: the files of the vector levels are built with other
// flags and must not share out-of-line copies with the baseline ones.
namespace {

template <typename T> struct fft_layout;

// Double: unpadded below 2048 points; 8 spare doubles (64 bytes) behind each padded block.
template <> struct fft_layout<double> {
    static constexpr size_t small_limit = 2048;
    static constexpr size_t spare = 8;
};

// Float: unpadded below 4096 points; 32 spare floats (128 bytes) behind each padded block.
template <> struct fft_layout<float> {
    static constexpr size_t small_limit = 4096;
    static constexpr size_t spare = 32;
};

// P, the length of one padded part (real or imaginary) of a scratch buffer for n points: room
// for period-256 padding plus three spare runs of slack.
template <typename T> constexpr size_t fft_padded_len(size_t n) {
    return n + fft_layout<T>::spare * (n / 256) + 3 * fft_layout<T>::spare;
}

// Groups per sweep of the first pass (L = N/4 groups): 64, or all of them when fewer.
constexpr size_t fft_first_sweep(size_t L) { return L < 64 ? L : 64; }

} // namespace
} // namespace vorl
