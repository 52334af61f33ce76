// Independent references for transform tests: in long double a direct DFT term by term and a
// plainly written recursive radix-2 FFT for sizes where the direct sum is too slow; and a plain
// statement of the library's transform in its defined order of operations, for bit-exact checks.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace vorl_test {

struct complex_vector {
    std::vector<long double> re;
    std::vector<long double> im;
};

// X[k] = sum_n x[n] exp(-2 pi i k n / N), summed directly (O(N^2)); any N >= 1.
complex_vector reference_dft(const complex_vector &x);

// The same transform by recursive radix-2 decimation in time; N must be a power of two.
complex_vector reference_fft(const complex_vector &x);

// reference_dft up to 1024 points, reference_fft above.
complex_vector reference_transform(const complex_vector &x);

// The library's radix-4 Stockham transform in its defined order of floating-point operations,
// written as plainly as possible: twiddles from their formula, one butterfly at a time, no
// padding, blocking or vector code. Takes and returns a split array of 2N values (N a power of
// two, at least 4); production code must agree with it bit for bit. T is float or double.
template <typename T> std::vector<T> stockham_in_defined_order(const std::vector<T> &split);

// sqrt(sum |got - ref|^2 / sum |ref|^2) over n points given as split arrays (n real parts,
// then n imaginary parts).
template <typename T> double relative_rms_error(const T *got, const complex_vector &ref) {
    const size_t n = ref.re.size();
    long double err = 0, norm = 0;
    for (size_t k = 0; k < n; ++k) {
        const long double dr = static_cast<long double>(got[k]) - ref.re[k];
        const long double di = static_cast<long double>(got[n + k]) - ref.im[k];
        err += dr * dr + di * di;
        norm += ref.re[k] * ref.re[k] + ref.im[k] * ref.im[k];
    }
    return static_cast<double>(std::sqrt(err / norm));
}

} // namespace vorl_test
