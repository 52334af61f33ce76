// Reference transforms: direct DFT and recursive radix-2 FFT in long double, and the plain
// radix-4 Stockham transform in the library's order of operations.
#include "support/reference_fft.h"

#include <cmath>

namespace vorl_test {

namespace {

const long double kPi = 3.141592653589793238462643383279502884L;

// exp(-2 pi i j / n) for j < count.
void unit_roots(size_t n, size_t count, std::vector<long double> &c, std::vector<long double> &s) {
    c.resize(count);
    s.resize(count);
    for (size_t j = 0; j < count; ++j) {
        const long double angle = 2 * kPi * static_cast<long double>(j) / static_cast<long double>(n);
        c[j] = cosl(angle);
        s[j] = -sinl(angle);
    }
}

struct fft_context {
    const long double *xr, *xi;
    long double *yr, *yi;
    const long double *wr, *wi; // exp(-2 pi i j / N), j < N/2
};

// Transform of the n elements x[offset + stride*j] into y[out .. out + n), whose twiddles are
// the N-point roots taken every wstep.
void fft_recursive(const fft_context &c, size_t offset, size_t stride, size_t n, size_t out, size_t wstep) {
    if (n == 1) {
        c.yr[out] = c.xr[offset];
        c.yi[out] = c.xi[offset];
        return;
    }
    const size_t h = n / 2;
    fft_recursive(c, offset, 2 * stride, h, out, 2 * wstep);
    fft_recursive(c, offset + stride, 2 * stride, h, out + h, 2 * wstep);
    for (size_t k = 0; k < h; ++k) {
        const long double wr = c.wr[k * wstep], wi = c.wi[k * wstep];
        const long double orr = c.yr[out + h + k], oi = c.yi[out + h + k];
        const long double tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
        const long double er = c.yr[out + k], ei = c.yi[out + k];
        c.yr[out + k] = er + tr;
        c.yi[out + k] = ei + ti;
        c.yr[out + h + k] = er - tr;
        c.yi[out + h + k] = ei - ti;
    }
}

} // namespace

complex_vector reference_dft(const complex_vector &x) {
    const size_t n = x.re.size();
    std::vector<long double> c, s;
    unit_roots(n, n, c, s);
    complex_vector y{std::vector<long double>(n), std::vector<long double>(n)};
    for (size_t k = 0; k < n; ++k) {
        long double sr = 0, si = 0;
        size_t j = 0; // (k * i) mod n, advanced by k each step
        for (size_t i = 0; i < n; ++i) {
            sr += x.re[i] * c[j] - x.im[i] * s[j];
            si += x.re[i] * s[j] + x.im[i] * c[j];
            j += k;
            if (j >= n) j -= n;
        }
        y.re[k] = sr;
        y.im[k] = si;
    }
    return y;
}

complex_vector reference_fft(const complex_vector &x) {
    const size_t n = x.re.size();
    std::vector<long double> c, s;
    unit_roots(n, n / 2 > 0 ? n / 2 : 1, c, s);
    complex_vector y{std::vector<long double>(n), std::vector<long double>(n)};
    const fft_context ctx{x.re.data(), x.im.data(), y.re.data(), y.im.data(), c.data(), s.data()};
    fft_recursive(ctx, 0, 1, n, 0, 1);
    return y;
}

complex_vector reference_transform(const complex_vector &x) {
    return x.re.size() <= 1024 ? reference_dft(x) : reference_fft(x);
}

template <typename T> std::vector<T> stockham_in_defined_order(const std::vector<T> &split) {
    const size_t n = split.size() / 2, quarter = n / 4;
    std::vector<T> x = split, y(2 * n);
    // Radix-4 passes with sub-length l: a_k = x[g*l + t + k*N/4], y[g*4l + k*l + t] = y_k.
    for (size_t l = 1; 4 * l <= n; l *= 4) {
        const size_t m = quarter / l;
        for (size_t g = 0; g < m; ++g) {
            T c[4], s[4]; // w_k = c[k] + i s[k] = cos t - i sin t, t = (k * 2pi * g) / (4m)
            for (size_t k = 1; k <= 3; ++k) {
                const double t = (static_cast<double>(k) * 6.283185307179586 * static_cast<double>(g)) /
                                 static_cast<double>(4 * m);
                c[k] = static_cast<T>(std::cos(t));
                s[k] = static_cast<T>(-std::sin(t));
            }
            for (size_t t = 0; t < l; ++t) {
                T ar[4], ai[4];
                for (size_t k = 0; k < 4; ++k) {
                    ar[k] = x[g * l + t + k * quarter];
                    ai[k] = x[n + g * l + t + k * quarter];
                }
                // b0 = (a0 + a2) + (a1 + a3), b2 = (a0 + a2) - (a1 + a3),
                // b1 = (a0 - a2) - i(a1 - a3), b3 = (a0 - a2) + i(a1 - a3).
                T br[4], bi[4];
                br[0] = (ar[0] + ar[2]) + (ar[1] + ar[3]);
                bi[0] = (ai[0] + ai[2]) + (ai[1] + ai[3]);
                br[2] = (ar[0] + ar[2]) - (ar[1] + ar[3]);
                bi[2] = (ai[0] + ai[2]) - (ai[1] + ai[3]);
                br[1] = (ar[0] - ar[2]) + (ai[1] - ai[3]);
                bi[1] = (ai[0] - ai[2]) - (ar[1] - ar[3]);
                br[3] = (ar[0] - ar[2]) - (ai[1] - ai[3]);
                bi[3] = (ai[0] - ai[2]) + (ar[1] - ar[3]);
                const size_t out = g * 4 * l + t;
                y[out] = br[0];
                y[n + out] = bi[0];
                for (size_t k = 1; k <= 3; ++k) { // (p + iq)(c + is) = (pc - qs) + i(ps + qc)
                    y[out + k * l] = br[k] * c[k] - bi[k] * s[k];
                    y[n + out + k * l] = br[k] * s[k] + bi[k] * c[k];
                }
            }
        }
        x.swap(y);
    }
    // Odd log2 N: one radix-2 pass without twiddles.
    size_t log2n = 0;
    while ((size_t{1} << log2n) < n) ++log2n;
    if (log2n % 2 != 0) {
        const size_t h = n / 2;
        for (size_t t = 0; t < h; ++t) {
            y[t] = x[t] + x[t + h];
            y[n + t] = x[n + t] + x[n + t + h];
            y[t + h] = x[t] - x[t + h];
            y[n + t + h] = x[n + t] - x[n + t + h];
        }
        x.swap(y);
    }
    return x;
}

template std::vector<float> stockham_in_defined_order(const std::vector<float> &);
template std::vector<double> stockham_in_defined_order(const std::vector<double> &);

} // namespace vorl_test
