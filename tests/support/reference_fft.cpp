// Long-double reference transforms: direct DFT and recursive radix-2 FFT.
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

} // namespace vorl_test
