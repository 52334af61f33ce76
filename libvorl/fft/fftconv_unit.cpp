// The FFT convolution unit in both precisions: overlap-save blocks with the rate change done
// in the frequency domain, the half-band decimator, and the unit's life cycle.
//
// One FFT-mode block (e = hist_len, b = in_block, n = B / in_div = e + b, g = B / out_div):
//
//   channel line        [ history: e ][ block being collected: in_len ]     (in_buf, per channel)
//   window 0            [ 0 .............. n )                   -> real part of A
//   window 1, split     .......[ b ............... b + n )       -> imaginary part of A
//   window 1, stereo    channel 1's line from 0                  -> imaginary part of A
//
//   X = FFT_n(A)        the stretched input's B-point spectrum is X repeated (k mod n); the
//                       transform's first pass reads the windows straight from the lines
//                       (widening them in double precision), so A is only its work array
//   Y[k] = sum_{i < out_div} conj(X[(k + g i) mod n] H[k + g i]),  k < g
//                       the B-point product folded to g points: every out_div-th sample
//   R = FFT_g(Y)        = conj of the inverse transform; H carries the 1/B, so no scaling
//   out_buf             Re R[o + j] (window 0) and -Im R[o + j] (window 1), j < out_block,
//                       o = (L - 1) / out_div: the first o points are circular wrap-around
//   history             the last e values of each line move to its start
//
// Large transforms pass their values on as they come out instead of storing them: with a
// single term (out_div = 1), the input transform hands X to the product, which writes Y
// without X ever being stored, and the output transform hands R to the block's outputs, which
// take the out_block values they need, so R is not stored either.
//
// Half-band block (L = 4q + 1, B = L + 255): the work line is the L - 1 history samples
// followed by the 256 new ones. Output j only reads line samples 2j + 1 + 2m (odd) and the
// centre 2q + 2j (even), so the line is kept split into its odd and even samples, and every
// sum below runs with unit stride:
//
//   hb_work             [ odd[0 .. B/2) ][ even[0 .. B/2) ][ 2 spare ]
//   y_j = c_q even[q + j] + sum_{p < q} c_p (odd[2q - p - 1 + j] + odd[p + j])
//
// The first 2q values of each half are the history; new sample i of a block goes to
// even[2q + i / 2] (i even) or odd[2q + i / 2] (i odd), straight from the caller's input.
// A block adds 256 samples, an even count, so the next history is each half shifted by 128.
#include "fft/fftconv_unit.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fft/fft_kernels.h"
#include "memory.h"

namespace vorl {

namespace {

// Loop bodies are split into a multiple-of-4 part, which the compiler vectorises without a
// scalar tail, and a short tail. Each vector body sits in a function of its own so that its
// restrict-qualified pointers are seen as such wherever it is called from.
inline void assume_multiple_of_4(size_t n) {
    if (n % 4 != 0) __builtin_unreachable();
}

template <typename T> [[gnu::noinline]] void widen_body(T *__restrict dst, const float *__restrict src, size_t n) {
    assume_multiple_of_4(n);
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(src[i]);
}

// dst[i] = src[i] converted to T.
template <typename T> void copy_in(T *dst, const float *src, size_t n) {
    if (n == 0) return;
    if constexpr (std::is_same_v<T, float>) {
        std::memcpy(dst, src, n * sizeof(float));
    } else {
        const size_t body = n & ~size_t{3};
        widen_body(dst, src, body);
        for (size_t i = body; i < n; ++i) dst[i] = static_cast<T>(src[i]);
    }
}

// dst[i] = float(src[i]), or float(-src[i]): the bodies in the passes of the transform's
// instruction set, the tails here.
void copy_out(const fft_kernels &, float *dst, const float *src, size_t n) {
    std::memcpy(dst, src, n * sizeof(float));
}
void copy_out(const fft_kernels &k, float *dst, const double *src, size_t n) {
    const size_t body = n & ~size_t{3};
    k.narrow_f64(dst, src, body);
    for (size_t i = body; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
template <typename T> void copy_out_negated(const fft_kernels &k, float *dst, const T *src, size_t n) {
    const size_t body = n & ~size_t{3};
    if constexpr (std::is_same_v<T, float>)
        k.negate_f32(dst, src, body);
    else
        k.narrow_negated_f64(dst, src, body);
    for (size_t i = body; i < n; ++i) dst[i] = static_cast<float>(-src[i]);
}

constexpr size_t kHalfbandIn = 256;

// Input copies also check the samples: a sample is finite unless its exponent bits are all
// ones (infinity or NaN), and adding one to the exponent field carries into the sign bit
// exactly then. The copies return kNonFinite when a sample they copied is not finite, else 0.
constexpr uint32_t kNonFinite = 0x80000000u;
inline uint32_t exponent_carry(float s) { return (std::bit_cast<uint32_t>(s) & 0x7f800000u) + 0x00800000u; }

#if defined(__SSE2__)
// The same sum in four lanes; acc collects it over a loop and fold gives the verdict.
inline __m128i exponent_carry4(__m128 x) {
    return _mm_add_epi32(_mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(0x7f800000)), _mm_set1_epi32(0x00800000));
}
inline uint32_t fold(__m128i acc) { return _mm_movemask_ps(_mm_castsi128_ps(acc)) != 0 ? kNonFinite : 0; }
#endif

// dst[i] = src[i * stride], i < n.
uint32_t gather_copy(float *dst, const float *src, size_t stride, size_t n) {
    size_t i = 0;
    uint32_t bits = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    if (stride == 1) {
        for (; i + 4 <= n; i += 4) {
            const __m128 x = _mm_loadu_ps(src + i);
            _mm_storeu_ps(dst + i, x);
            acc = _mm_or_si128(acc, exponent_carry4(x));
        }
    } else if (stride == 2) {
        // The loads take one value past the last one used: never in the last step.
        for (; i + 4 < n; i += 4) {
            const __m128 v0 = _mm_loadu_ps(src + 2 * i), v1 = _mm_loadu_ps(src + 2 * i + 4);
            const __m128 x = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storeu_ps(dst + i, x);
            acc = _mm_or_si128(acc, exponent_carry4(x));
        }
    }
    bits = fold(acc);
#endif
    for (; i < n; ++i) {
        dst[i] = src[i * stride];
        bits |= exponent_carry(dst[i]);
    }
    return bits & kNonFinite;
}

// a[m] = src[m * p], b[m] = src[m * p + q], m < n.
uint32_t split_copy(float *a, float *b, const float *src, size_t p, size_t q, size_t n) {
    if (p == 1) return gather_copy(a, src, 1, n) | gather_copy(b, src + q, 1, n);
    size_t m = 0;
    uint32_t bits = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    if (p == 2 && q == 1) {
        // Pairs: the two channels of stereo frames, or the even and odd samples of one.
        for (; m + 4 <= n; m += 4) {
            const __m128 v0 = _mm_loadu_ps(src + 2 * m), v1 = _mm_loadu_ps(src + 2 * m + 4);
            const __m128 x = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 y = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(a + m, x);
            _mm_storeu_ps(b + m, y);
            acc = _mm_or_si128(acc, _mm_or_si128(exponent_carry4(x), exponent_carry4(y)));
        }
    } else if (p == 4 && q == 2) {
        // The even and odd samples of one channel of stereo frames. The loads take one value
        // past the last one used: never in the last step.
        for (; m + 4 < n; m += 4) {
            const float *s = src + 4 * m;
            const __m128 t0 = _mm_shuffle_ps(_mm_loadu_ps(s), _mm_loadu_ps(s + 4), _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 t1 = _mm_shuffle_ps(_mm_loadu_ps(s + 8), _mm_loadu_ps(s + 12), _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 x = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 y = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(a + m, x);
            _mm_storeu_ps(b + m, y);
            acc = _mm_or_si128(acc, _mm_or_si128(exponent_carry4(x), exponent_carry4(y)));
        }
    }
    bits = fold(acc);
#endif
    for (; m < n; ++m) {
        a[m] = src[m * p];
        b[m] = src[m * p + q];
        bits |= exponent_carry(a[m]) | exponent_carry(b[m]);
    }
    return bits & kNonFinite;
}

// The plan records and calls of each precision, so that the FFT-mode code is written once.
template <typename T> struct precision;

template <> struct precision<double> {
    using plan = fft_plan;
    static plan *in_plan(fftconv_unit *u) { return &u->in_plan; }
    static plan *out_plan(fftconv_unit *u) { return &u->out_plan; }
    static const plan *in_plan(const fftconv_unit *u) { return &u->in_plan; }
    static const plan *out_plan(const fftconv_unit *u) { return &u->out_plan; }
    static const double *spectrum(const fftconv_unit *u) { return u->spectrum; }
    static int init(plan *p, uint64_t n) { return fft_plan_init(p, n); }
    static int init_sub(plan *p, uint64_t n, const plan *larger) { return fft_plan_init_sub(p, n, larger); }
    static int init_shared(plan *p, uint64_t n, const plan *tw, const plan *sc, bool single) {
        return fft_plan_init_shared(p, n, tw, sc, single);
    }
    static double *array(const plan *p, int which) { return fft_plan_array(p, which); }
    static double *forward(const plan *p, double *buf) { return fft_forward(p, buf); }
    static auto product_first(const fft_kernels &k) { return k.product_first_f64; }
    static auto product_add(const fft_kernels &k) { return k.product_add_f64; }
    static auto product_pair(const fft_kernels &k) { return k.product_pair_f64; }
    static void clear(plan *p, bool both) { fft_plan_clear(p, both); }
};

template <> struct precision<float> {
    using plan = fft_plan_f32;
    static plan *in_plan(fftconv_unit *u) { return &u->in_plan_f32; }
    static plan *out_plan(fftconv_unit *u) { return &u->out_plan_f32; }
    static const plan *in_plan(const fftconv_unit *u) { return &u->in_plan_f32; }
    static const plan *out_plan(const fftconv_unit *u) { return &u->out_plan_f32; }
    static const float *spectrum(const fftconv_unit *u) { return u->spectrum_f32; }
    static int init(plan *p, uint64_t n) { return fft_plan_init_f32(p, n); }
    static int init_sub(plan *p, uint64_t n, const plan *larger) { return fft_plan_init_sub_f32(p, n, larger); }
    static int init_shared(plan *p, uint64_t n, const plan *tw, const plan *sc, bool single) {
        return fft_plan_init_shared_f32(p, n, tw, sc, single);
    }
    static float *array(const plan *p, int which) { return fft_plan_array_f32(p, which); }
    static float *forward(const plan *p, float *buf) { return fft_forward_f32(p, buf); }
    static auto product_first(const fft_kernels &k) { return k.product_first_f32; }
    static auto product_add(const fft_kernels &k) { return k.product_add_f32; }
    static auto product_pair(const fft_kernels &k) { return k.product_pair_f32; }
    static void clear(plan *p, bool both) { fft_plan_clear_f32(p, both); }
};

template <typename T> T *zeroed_array(uint64_t count) { return aligned_new_zeroed<T>(count); }

bool geometry_valid(uint64_t L, uint64_t B, uint64_t in_div, uint64_t out_div) {
    if (L < 1 || B < L || B > (uint64_t{1} << 61) - 1) return false;
    if (in_div != 1 && in_div != 2) return false;
    if (out_div != 1 && out_div != 2 && out_div != 4) return false;
    const uint64_t grid = B - L + 1;
    return grid % in_div == 0 && grid % out_div == 0 && (L - 1) % in_div == 0 && (L - 1) % out_div == 0;
}

bool channel_args_valid(uint64_t channels, uint32_t split_mono) {
    return (channels == 1 || channels == 2) && split_mono <= 1 && !(split_mono && channels != 1);
}

uint64_t hist_len(const fftconv_unit *u) { return (u->tap_count - 1) / u->in_div; }
// Per-channel stride of in_buf in FFT mode: a channel's history followed by its block.
uint64_t line_len(const fftconv_unit *u) { return hist_len(u) + u->in_len; }
uint64_t in_values(const fftconv_unit *u) { return u->channels * line_len(u); }
uint64_t out_values(const fftconv_unit *u) { return u->halfband ? u->grid_block : u->channels * u->out_len; }

// H = DFT_B(h zero-padded) / ((B / out_div) * out_div), computed and scaled in double. The
// transform runs in the spectrum array itself on the unit's own plan of B points when it has
// one (the plans are built first; only their scratch is used), else on a plan of its own.
int make_spectrum_f64(fftconv_unit *u, const double *taps) {
    const uint64_t B = u->fft_len;
    fft_plan tmp{};
    const fft_plan *plan = static_cast<uint64_t>(u->in_plan.len2) == 2 * B    ? &u->in_plan
                           : static_cast<uint64_t>(u->out_plan.len2) == 2 * B ? &u->out_plan
                                                                               : nullptr;
    if (!plan) {
        if (fft_plan_init(&tmp, B) != 0) return -1;
        plan = &tmp;
    }
    double *spectrum = aligned_new_array<double>(2 * B);
    if (!spectrum) {
        fft_plan_free(&tmp);
        return -1;
    }
    std::memset(spectrum, 0, 2 * B * sizeof(double));
    std::memcpy(spectrum, taps, u->tap_count * sizeof(double));
    // Small sizes leave the result in one of the plan's arrays, larger ones in place.
    const double *X = fft_forward(plan, spectrum);
    const double scale = 1.0 / static_cast<double>((B / u->out_div) * u->out_div);
    for (uint64_t i = 0; i < 2 * B; ++i) spectrum[i] = X[i] * scale;
    fft_plan_free(&tmp);
    u->spectrum = spectrum;
    return 0;
}

// The same spectrum computed in double by filter_spectrum_f32 and rounded once to float.
int make_spectrum_f32(fftconv_unit *u, const double *taps) {
    const uint64_t B = u->fft_len;
    if (B < 2 || (B & (B - 1)) != 0 || B > INT32_MAX) return -1;
    float *spectrum = aligned_new_array<float>(2 * B);
    if (!spectrum) return -1;
    const double scale = 1.0 / static_cast<double>((B / u->out_div) * u->out_div);
    if (filter_spectrum_f32(spectrum, taps, u->tap_count, B, scale) != 0) {
        aligned_free64(spectrum);
        return -1;
    }
    u->spectrum_f32 = spectrum;
    return 0;
}

// The larger of the two plans is built first; the smaller borrows its scratch and keeps one
// data array. With equal sizes there is only the input plan.
template <typename T> int build_plans(fftconv_unit *u) {
    using P = precision<T>;
    const uint64_t n = u->fft_len / u->in_div, g = u->fft_len / u->out_div;
    if (n >= g) {
        if (P::init(P::in_plan(u), n) != 0) return -1;
        if (g != n && P::init_sub(P::out_plan(u), g, P::in_plan(u)) != 0) return -1;
    } else {
        if (P::init(P::out_plan(u), g) != 0) return -1;
        if (P::init_sub(P::in_plan(u), n, P::out_plan(u)) != 0) return -1;
    }
    return 0;
}

// Plans with the layout build_plans gives, borrowing the twiddle tables of the source's plans.
template <typename T> int clone_plans(fftconv_unit *u, const fftconv_unit *src) {
    using P = precision<T>;
    const uint64_t n = u->fft_len / u->in_div, g = u->fft_len / u->out_div;
    if (n < g) {
        if (P::init_shared(P::out_plan(u), g, P::out_plan(src), nullptr, false) != 0) return -1;
        if (P::init_shared(P::in_plan(u), n, P::in_plan(src), P::out_plan(u), true) != 0) return -1;
    } else {
        if (P::init_shared(P::in_plan(u), n, P::in_plan(src), nullptr, false) != 0) return -1;
        if (g != n && P::init_shared(P::out_plan(u), g, P::out_plan(src), P::in_plan(u), true) != 0) return -1;
    }
    return 0;
}

int alloc_fft_buffers(fftconv_unit *u) {
    u->in_buf = zeroed_array<float>(in_values(u));
    u->out_buf = zeroed_array<float>(out_values(u));
    return u->in_buf && u->out_buf ? 0 : -1;
}

int alloc_halfband_buffers(fftconv_unit *u) {
    if (u->use_double) {
        u->hb_acc = zeroed_array<double>(u->grid_block / 2);
        if (!u->hb_acc) return -1;
    }
    u->hb_work = zeroed_array<float>(u->fft_len + 2);
    u->out_buf = zeroed_array<float>(out_values(u));
    return u->hb_work && u->out_buf ? 0 : -1;
}

template <typename T>
int init_fft_unit(fftconv_unit *u, const double *taps, uint64_t L, uint64_t B, uint64_t in_div, uint64_t out_div,
                  uint64_t channels, uint32_t split_mono) {
    if (!u || !taps || !channel_args_valid(channels, split_mono)) return -1;
    if (!geometry_valid(L, B, in_div, out_div) || B / in_div > INT32_MAX) return -1;
    if (fftconv_unit_set_geometry(u, L, B, in_div, out_div, channels, split_mono) != 0) return -1;
    u->use_double = std::is_same_v<T, double> ? 1 : 0;
    // The plans come first: the double spectrum is computed on one of them.
    if (build_plans<T>(u) != 0 || (u->use_double ? make_spectrum_f64(u, taps) : make_spectrum_f32(u, taps)) != 0 ||
        alloc_fft_buffers(u) != 0) {
        fftconv_unit_destroy(u);
        return -1;
    }
    return 0;
}

int init_halfband_unit(fftconv_unit *u, const double *taps, uint64_t L, bool use_double) {
    if (!u || !taps || L < 5 || (L - 1) % 4 != 0 || L > UINT64_MAX - 256) return -1;
    if (fftconv_unit_set_geometry(u, L, L + 255, 1, 2, 1, 0) != 0) return -1;
    u->halfband = 1;
    u->use_double = use_double ? 1 : 0;
    const uint64_t q = (L - 1) / 4;
    // h[1], h[3], ..., h[2q - 1], then the centre h[2q].
    auto coefficient = [&](uint64_t p) { return p < q ? taps[2 * p + 1] : taps[2 * q]; };
    if (u->use_double) {
        u->hb_coef_f64 = aligned_new_array<double>(q + 1);
        if (!u->hb_coef_f64) {
            fftconv_unit_destroy(u);
            return -1;
        }
        for (uint64_t p = 0; p <= q; ++p) u->hb_coef_f64[p] = coefficient(p);
    }
    u->hb_coef = zeroed_array<float>(q + 1);
    if (!u->hb_coef || alloc_halfband_buffers(u) != 0) {
        fftconv_unit_destroy(u);
        return -1;
    }
    for (uint64_t p = 0; p <= q; ++p) u->hb_coef[p] = static_cast<float>(coefficient(p));
    return 0;
}

int clone_unit(fftconv_unit *u, const fftconv_unit *src, uint64_t channels, uint32_t split_mono, bool shared) {
    if (!u || !src || u == src || !channel_args_valid(channels, split_mono)) return -1;
    if (src->halfband && (channels != 1 || split_mono)) return -1;
    const bool has_filter = src->halfband ? src->hb_coef != nullptr
                                          : (src->use_double ? src->spectrum != nullptr : src->spectrum_f32 != nullptr);
    if (!has_filter) return -1;
    if (fftconv_unit_set_geometry(u, src->tap_count, src->fft_len, src->in_div, src->out_div, channels,
                                  split_mono) != 0)
        return -1;
    u->borrowed_filter = 1;
    u->halfband = src->halfband;
    u->use_double = src->use_double;
    u->spectrum = src->spectrum;
    u->hb_coef_f64 = src->hb_coef_f64;
    u->hb_coef = src->hb_coef;
    u->spectrum_f32 = src->spectrum_f32;

    int rc;
    if (u->halfband) {
        rc = alloc_halfband_buffers(u);
    } else if (shared) {
        u->shares_plans = 1;
        u->in_plan_f32 = src->in_plan_f32;
        u->out_plan_f32 = src->out_plan_f32;
        u->in_plan = src->in_plan;
        u->out_plan = src->out_plan;
        rc = alloc_fft_buffers(u);
    } else {
        rc = u->use_double ? clone_plans<double>(u, src) : clone_plans<float>(u, src);
        if (rc == 0) rc = alloc_fft_buffers(u);
    }
    if (rc != 0) {
        fftconv_unit_destroy(u);
        return -1;
    }
    return 0;
}

// The transform of the block's two windows into A's plan: straight from the lines when both
// windows are there (two channels, or split mono), else window 0 copied into A with a zero
// imaginary part. Returns where the spectrum lies.
const float *forward_windows(const fftconv_unit *u, float *A, const float *w0, const float *w1, uint64_t n) {
    if (w1) return fft_forward_split_f32(&u->in_plan_f32, w0, w1, A);
    std::memcpy(A, w0, n * sizeof(float));
    std::memset(A + n, 0, n * sizeof(float));
    return fft_forward_f32(&u->in_plan_f32, A);
}
const double *forward_windows(const fftconv_unit *u, double *A, const float *w0, const float *w1, uint64_t n) {
    if (w1) return fft_forward_from_f32(&u->in_plan, w0, w1, A);
    copy_in(A, w0, n);
    std::memset(A + n, 0, n * sizeof(double));
    return fft_forward(&u->in_plan, A);
}

// With both windows there and a large input transform, that transform multiplied by the
// filter spectrum as its values come out, straight into Y (g points); false otherwise.
bool forward_windows_product(const fftconv_unit *u, const float *w0, const float *w1, uint64_t n, const float *H,
                             float *Y, uint64_t g) {
    return w1 && fft_forward_product_split_f32(&u->in_plan_f32, w0, w1, H, H + u->fft_len, Y, Y + g, g / n);
}
bool forward_windows_product(const fftconv_unit *u, const float *w0, const float *w1, uint64_t n, const double *H,
                             double *Y, uint64_t g) {
    return w1 && fft_forward_product_from_f32(&u->in_plan, w0, w1, H, H + u->fft_len, Y, Y + g, g / n);
}

// The spectrum product with the rate change, Y[k] = sum over i < out_div of the terms from
// X[(k + g i) mod n] and H[k + g i], in chunks of min(n, g) so that (k + g i) mod n stays
// contiguous inside a chunk. Returns Y, in the output plan's array that X does not occupy.
template <typename T>
T *spectrum_product(const fftconv_unit *u, const fft_kernels &k, const typename precision<T>::plan *pin,
                    const typename precision<T>::plan *pout, const T *X, const T *A, const T *H) {
    using P = precision<T>;
    const uint64_t n = static_cast<uint64_t>(pin->len2) / 2, g = static_cast<uint64_t>(pout->len2) / 2;
    T *Y = P::array(pout, pout == pin && X == A ? 1 : 0);
    const auto product_first = P::product_first(k), product_add = P::product_add(k);
    const auto product_pair = P::product_pair(k);
    const uint64_t chunk = n < g ? n : g;
    for (uint64_t k0 = 0; k0 < g; k0 += chunk) {
        // Term i of the fold: X from bin (k0 + g i) mod n, H from bin k0 + g i.
        auto term = [&](uint64_t i) {
            const uint64_t hk = k0 + g * i, xk = hk % n;
            return std::array<const T *, 4>{X + xk, X + n + xk, H + hk, H + u->fft_len + hk};
        };
        uint64_t i = 0;
        if (u->out_div >= 2) {
            // The first two terms in one sweep over Y.
            const auto t0 = term(0), t1 = term(1);
            product_pair(Y + k0, Y + g + k0, t0[0], t0[1], t0[2], t0[3], t1[0], t1[1], t1[2], t1[3], chunk);
            i = 2;
        }
        for (; i < u->out_div; ++i) {
            const auto t = term(i);
            if (i == 0)
                product_first(Y + k0, Y + g + k0, t[0], t[1], t[2], t[3], chunk);
            else
                product_add(Y + k0, Y + g + k0, t[0], t[1], t[2], t[3], chunk);
        }
    }
    return Y;
}

bool forward_window(const fft_plan_f32 *p, float *Y, float *d0, float *d1, uint64_t first, uint64_t count) {
    return fft_forward_window_f32(p, Y, d0, d1, first, count) ||
           fft_forward_window_small_f32(p, Y, d0, d1, first, count);
}
bool forward_window(const fft_plan *p, double *Y, float *d0, float *d1, uint64_t first, uint64_t count) {
    return fft_forward_window(p, Y, d0, d1, first, count);
}

template <typename T> int process_fft_block(fftconv_unit *u, float *out0, float *out1) {
    using P = precision<T>;
    const typename P::plan *pin = P::in_plan(u);
    const typename P::plan *pout = P::out_plan(u)->len2 != 0 ? P::out_plan(u) : pin;
    const T *H = P::spectrum(u);
    if (!H || !pin->data || !pout->data || !u->in_buf || !u->out_buf) return -1;

    const uint64_t n = static_cast<uint64_t>(pin->len2) / 2, g = static_cast<uint64_t>(pout->len2) / 2;
    const uint64_t e = hist_len(u), stride = line_len(u);
    const fft_kernels &k = pin->kernels ? *pin->kernels : *fft_default_kernels();

    // The two real signals of the complex transform: windows of the channel lines. Large
    // transforms pass their values on as they come out, so that neither X nor the result of
    // the output transform is stored: a single term of the product (Y[k] from X[k mod n] and
    // H[k]) is formed straight from the input transform's values (Y then takes array 1 when
    // both transforms share a plan, as array 0 may hold a mono window), and only the block's
    // outputs of the output transform are kept, rounded to float.
    T *A = P::array(pin, 0);
    const float *line0 = u->in_buf;
    const float *w1 = u->split_mono ? line0 + u->in_block : u->channels == 2 ? line0 + stride : nullptr;
    T *Y = u->out_div == 1 ? P::array(pout, pout == pin ? 1 : 0) : nullptr;
    if (!Y || !forward_windows_product(u, line0, w1, n, H, Y, g))
        Y = spectrum_product<T>(u, k, pin, pout, forward_windows(u, A, line0, w1, n), A, H);

    const uint64_t o = (u->tap_count - 1) / u->out_div;
    float *second = u->split_mono ? out0 + u->out_block : u->channels == 2 ? out1 : nullptr;
    if (!forward_window(pout, Y, out0, second, o, u->out_block)) {
        const T *R = P::forward(pout, Y);
        copy_out(k, out0, R + o, u->out_block);
        if (second) copy_out_negated(k, second, R + g + o, u->out_block);
    }

    if (e > 0)
        for (uint64_t c = 0; c < u->channels; ++c) {
            float *line = u->in_buf + c * stride;
            std::memmove(line, line + u->in_len, e * sizeof(float));
        }
    return 0;
}

int process_halfband_block(fftconv_unit *u, float *out) {
    if (!u->hb_coef || !u->hb_work || !u->out_buf) return -1;
    if (u->use_double && (!u->hb_coef_f64 || !u->hb_acc)) return -1;
    const uint64_t h = u->tap_count - 1, q = h / 4, half_line = u->fft_len / 2;
    float *odd = u->hb_work, *even = u->hb_work + half_line;
    const fft_kernels &k = *fft_default_kernels();
    if (u->use_double)
        k.halfband_f64(out, u->hb_acc, odd, even + q, u->hb_coef_f64, q);
    else
        k.halfband_f32(out, odd, even + q, u->hb_coef, q);
    std::memmove(odd, odd + kHalfbandIn / 2, h / 2 * sizeof(float));
    std::memmove(even, even + kHalfbandIn / 2, h / 2 * sizeof(float));
    return 0;
}

// Where the block being collected lives: in_buf, or the split line in half-band mode.
bool has_work_memory(const fftconv_unit *u) { return u->halfband ? u->hb_work != nullptr : u->in_buf != nullptr; }

// Input of a push: channel c's sample i at base[i * frame_stride + c * channel_stride].
struct unit_source {
    const float *base;
    uint64_t frame_stride;
    uint64_t channel_stride;
};

// Copies k samples per channel from the source's frame `from` on behind the collected ones;
// returns the OR of their exponent carries (kNonFinite set when one is not finite).
uint32_t collect(fftconv_unit *u, const unit_source &src, uint64_t from, uint64_t k) {
    const uint64_t fs = src.frame_stride;
    const float *s = src.base + from * fs;
    if (!u->halfband) {
        float *row0 = u->in_buf + hist_len(u) + u->in_fill;
        if (u->channels == 2) return split_copy(row0, row0 + line_len(u), s, fs, src.channel_stride, k);
        return gather_copy(row0, s, fs, k);
    }
    const uint64_t h2 = (u->tap_count - 1) / 2;
    float *odd = u->hb_work + h2, *even = u->hb_work + u->fft_len / 2 + h2;
    uint64_t i = u->in_fill;
    uint32_t bits = 0;
    if (i % 2 == 1 && k > 0) {
        odd[i / 2] = s[0];
        bits |= exponent_carry(s[0]);
        s += fs;
        ++i;
        --k;
    }
    const uint64_t pairs = k / 2;
    bits |= split_copy(even + i / 2, odd + i / 2, s, 2 * fs, fs, pairs);
    if (k % 2 == 1) {
        const float x = s[2 * pairs * fs];
        even[i / 2 + pairs] = x;
        bits |= exponent_carry(x);
    }
    return bits;
}

// Zeroes the rest of the block being collected, from in_fill on.
void clear_rest(fftconv_unit *u) {
    if (!u->halfband) {
        for (uint64_t c = 0; c < u->channels; ++c)
            std::memset(u->in_buf + c * line_len(u) + hist_len(u) + u->in_fill, 0,
                        (u->in_len - u->in_fill) * sizeof(float));
        return;
    }
    const uint64_t h2 = (u->tap_count - 1) / 2;
    float *odd = u->hb_work + h2, *even = u->hb_work + u->fft_len / 2 + h2;
    // Sample i of the block lies in odd[i / 2] for odd i, else in even[i / 2]: the rest from
    // in_fill on starts at odd[in_fill / 2] and even[(in_fill + 1) / 2].
    const uint64_t f = u->in_fill;
    std::memset(odd + f / 2, 0, (kHalfbandIn / 2 - f / 2) * sizeof(float));
    std::memset(even + (f + 1) / 2, 0, (kHalfbandIn / 2 - (f + 1) / 2) * sizeof(float));
}

// One block's output, out_len samples per channel: channel c's at rows[c].
int process_block(fftconv_unit *u, float *const *rows) {
    if (u->halfband) return process_halfband_block(u, rows[0]);
    float *second = u->channels > 1 ? rows[1] : nullptr;
    return u->use_double ? process_fft_block<double>(u, rows[0], second) : process_fft_block<float>(u, rows[0], second);
}

// The same into out_buf, where pull hands it out.
int process_block(fftconv_unit *u) {
    float *const rows[2] = {u->out_buf, u->out_buf + u->out_len};
    return process_block(u, rows);
}

// Copies up to `room` pending samples of every channel to rows[c] + offset.
uint64_t pull(fftconv_unit *u, float *const *rows, uint64_t offset, uint64_t room) {
    const uint64_t pending = u->out_avail - u->out_taken;
    const uint64_t k = pending < room ? pending : room;
    if (k > 0) {
        for (uint64_t c = 0; c < u->channels; ++c)
            std::memcpy(rows[c] + offset, u->out_buf + c * u->out_len + u->out_taken, k * sizeof(float));
        u->out_taken += k;
    }
    if (u->out_taken == u->out_avail) u->out_avail = u->out_taken = 0;
    return k;
}

} // namespace

int fftconv_unit_set_geometry(fftconv_unit *unit, uint64_t L, uint64_t B, uint64_t in_div, uint64_t out_div,
                              uint64_t channels, uint32_t split_mono) {
    if (!unit || !geometry_valid(L, B, in_div, out_div)) return -1;
    *unit = fftconv_unit{};
    unit->tap_count = L;
    unit->fft_len = B;
    unit->in_div = in_div;
    unit->out_div = out_div;
    unit->grid_block = B - L + 1;
    unit->in_block = unit->grid_block / in_div;
    unit->out_block = unit->grid_block / out_div;
    unit->channels = channels;
    unit->split_mono = split_mono;
    unit->in_len = split_mono ? 2 * unit->in_block : unit->in_block;
    unit->out_len = split_mono ? 2 * unit->out_block : unit->out_block;
    return 0;
}

int fftconv_unit_init(fftconv_unit *unit, const double *taps, uint64_t L, uint64_t B, uint64_t in_div,
                      uint64_t out_div, uint64_t channels, uint32_t split_mono) {
    return init_fft_unit<float>(unit, taps, L, B, in_div, out_div, channels, split_mono);
}

int fftconv_unit_init_f64(fftconv_unit *unit, const double *taps, uint64_t L, uint64_t B, uint64_t in_div,
                          uint64_t out_div, uint64_t channels, uint32_t split_mono, bool halfband) {
    if (halfband) return init_halfband_unit(unit, taps, L, true);
    return init_fft_unit<double>(unit, taps, L, B, in_div, out_div, channels, split_mono);
}

int fftconv_unit_init_halfband(fftconv_unit *unit, const double *taps, uint64_t L) {
    return init_halfband_unit(unit, taps, L, false);
}

int fftconv_unit_clone(fftconv_unit *unit, const fftconv_unit *source, uint64_t channels, uint32_t split_mono) {
    return clone_unit(unit, source, channels, split_mono, false);
}

int fftconv_unit_clone_shared(fftconv_unit *unit, const fftconv_unit *source, uint64_t channels,
                              uint32_t split_mono) {
    return clone_unit(unit, source, channels, split_mono, true);
}

int fftconv_unit_push(fftconv_unit *unit, const float *input, uint64_t n_in, uint64_t *consumed, float *output,
                      uint64_t cap, uint64_t *produced) {
    return fftconv_unit_push_rows(unit, input, n_in, consumed, output, cap, cap, produced);
}

namespace {

// Rows of the caller's output for the unit's channels: output + c * stride.
struct output_rows {
    float *row[2];
    output_rows(const fftconv_unit *unit, float *output, uint64_t stride)
        : row{output, output && unit->channels > 1 ? output + stride : nullptr} {}
};

int push_into_rows(fftconv_unit *unit, const unit_source &input, uint64_t n_in, uint64_t *consumed,
                   float *const *rows, uint64_t cap, uint64_t *produced) {
    if (unit->drain_started || unit->drain_done) return -1;
    if (!has_work_memory(unit)) return -1; // work memory released: only a clone source now
    *consumed = 0;
    *produced = pull(unit, rows, 0, cap);
    while (*consumed < n_in && unit->out_avail == 0) {
        const uint64_t room = unit->in_len - unit->in_fill, left = n_in - *consumed;
        const uint64_t k = room < left ? room : left;
        // The copy lands behind in_fill, which moves only once the samples have passed.
        if ((collect(unit, input, *consumed, k) & kNonFinite) != 0) return -1;
        unit->in_fill += k;
        *consumed += k;
        if (unit->in_fill == unit->in_len) {
            // A block that fits the caller's output goes there directly, else through out_buf.
            if (cap - *produced >= unit->out_len) {
                float *const at[2] = {rows[0] + *produced, unit->channels > 1 ? rows[1] + *produced : nullptr};
                if (process_block(unit, at) != 0) return -1;
                *produced += unit->out_len;
            } else {
                if (process_block(unit) != 0) return -1;
                unit->out_avail = unit->out_len;
                *produced += pull(unit, rows, *produced, cap - *produced);
            }
            unit->in_fill = 0;
        }
    }
    return 0;
}

} // namespace

int fftconv_unit_push_rows(fftconv_unit *unit, const float *input, uint64_t n_in, uint64_t *consumed, float *output,
                           uint64_t stride, uint64_t cap, uint64_t *produced) {
    if (!unit || !consumed || !produced || (!input && n_in > 0) || (!output && cap > 0)) return -1;
    if (unit->channels > 1 && stride < cap) return -1;
    const output_rows rows(unit, output, stride);
    return push_into_rows(unit, unit_source{input, 1, n_in}, n_in, consumed, rows.row, cap, produced);
}

int fftconv_unit_push_into(fftconv_unit *unit, const float *input, uint64_t n_in, uint64_t *consumed,
                           float *const *rows, uint64_t cap, uint64_t *produced) {
    if (!unit || !consumed || !produced || (!input && n_in > 0) || (!rows && cap > 0)) return -1;
    if (cap > 0)
        for (uint64_t c = 0; c < unit->channels; ++c)
            if (!rows[c]) return -1;
    return push_into_rows(unit, unit_source{input, 1, n_in}, n_in, consumed, rows, cap, produced);
}

int fftconv_unit_push_frames(fftconv_unit *unit, const float *input, uint64_t frame_stride, uint64_t n_in,
                             uint64_t *consumed, float *const *rows, uint64_t cap, uint64_t *produced) {
    if (!unit || !consumed || !produced || (!input && n_in > 0) || (!rows && cap > 0)) return -1;
    if (frame_stride < unit->channels) return -1;
    if (cap > 0)
        for (uint64_t c = 0; c < unit->channels; ++c)
            if (!rows[c]) return -1;
    return push_into_rows(unit, unit_source{input, frame_stride, 1}, n_in, consumed, rows, cap, produced);
}

int fftconv_unit_drain(fftconv_unit *unit, float *output, uint64_t cap, uint64_t *produced) {
    if (!unit || !produced || (!output && cap > 0)) return -1;
    *produced = 0;
    if (unit->drain_done) return 0;
    unit->drain_started = 1;
    const output_rows rows(unit, output, cap);
    *produced = pull(unit, rows.row, 0, cap);
    if (unit->out_avail == 0 && unit->in_fill > 0) {
        if (!has_work_memory(unit)) return -1;
        clear_rest(unit);
        if (process_block(unit) != 0) return -1;
        // Only the outputs whose grid positions lie within the received input.
        unit->out_avail = (unit->in_fill * unit->in_div + unit->out_div - 1) / unit->out_div;
        unit->out_taken = 0;
        unit->in_fill = 0;
        *produced += pull(unit, rows.row, *produced, cap - *produced);
    }
    if (unit->in_fill == 0 && unit->out_avail == 0) unit->drain_done = 1;
    return 0;
}

void fftconv_unit_reset(fftconv_unit *unit) {
    if (!unit) return;
    if (unit->halfband) {
        if (unit->hb_work) std::memset(unit->hb_work, 0, (unit->fft_len + 2) * sizeof(float));
        if (unit->hb_acc) std::memset(unit->hb_acc, 0, unit->grid_block / 2 * sizeof(double));
    } else if (unit->use_double) {
        fft_plan_clear(&unit->in_plan, unit->out_plan.len2 == 0);
        fft_plan_clear(&unit->out_plan, true);
    } else {
        fft_plan_clear_f32(&unit->in_plan_f32, unit->out_plan_f32.len2 == 0);
        fft_plan_clear_f32(&unit->out_plan_f32, true);
    }
    if (unit->in_buf) std::memset(unit->in_buf, 0, in_values(unit) * sizeof(float));
    if (unit->out_buf) std::memset(unit->out_buf, 0, out_values(unit) * sizeof(float));
    unit->in_fill = unit->out_avail = unit->out_taken = 0;
    unit->drain_started = unit->drain_done = 0;
}

void fftconv_unit_release_work(fftconv_unit *unit) {
    if (!unit) return;
    aligned_free64(unit->hb_work);
    aligned_free64(unit->hb_acc);
    aligned_free64(unit->in_buf);
    aligned_free64(unit->out_buf);
    unit->hb_work = unit->in_buf = unit->out_buf = nullptr;
    unit->hb_acc = nullptr;
    // A plan's own scratch lives in its data buffer; a borrowed one belongs to the other plan.
    if (!unit->shares_plans) {
        aligned_free64(unit->in_plan_f32.data);
        aligned_free64(unit->out_plan_f32.data);
        aligned_free64(unit->in_plan.data);
        aligned_free64(unit->out_plan.data);
    }
    unit->in_plan_f32.data = unit->in_plan_f32.scratch = nullptr;
    unit->out_plan_f32.data = unit->out_plan_f32.scratch = nullptr;
    unit->in_plan.data = unit->in_plan.scratch = nullptr;
    unit->out_plan.data = unit->out_plan.scratch = nullptr;
    unit->in_fill = unit->out_avail = unit->out_taken = 0;
    unit->drain_started = unit->drain_done = 0;
}

void fftconv_unit_destroy(fftconv_unit *unit) {
    if (!unit) return;
    if (!unit->borrowed_filter) {
        aligned_free64(unit->hb_coef);
        aligned_free64(unit->spectrum_f32);
        aligned_free64(unit->spectrum);
        aligned_free64(unit->hb_coef_f64);
    }
    aligned_free64(unit->hb_work);
    aligned_free64(unit->in_buf);
    aligned_free64(unit->out_buf);
    aligned_free64(unit->hb_acc);
    if (!unit->shares_plans) {
        fft_plan_free(&unit->in_plan_f32);
        fft_plan_free(&unit->out_plan_f32);
        fft_plan_free(&unit->in_plan);
        fft_plan_free(&unit->out_plan);
    }
    *unit = fftconv_unit{};
}

} // namespace vorl
