// Speed of the forward FFT in both precisions: ns per transform and ns / (N log2 N) for
// N = 64 .. 65536, median of several timed batches on this thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fft/fft.h"
#include "support/fft_precision.h"

using namespace vorl;

namespace {

using bench_clock = std::chrono::steady_clock;
constexpr int kRepetitions = 15;
constexpr double kBatchSeconds = 0.002;

double seconds_since(bench_clock::time_point start) {
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

volatile double g_sink; // keeps the results alive

// Median time of one transform in ns. Every transform starts from a fresh copy of the input
// (a transform destroys its buffer); the copies are timed alone and subtracted.
template <typename Plan> double ns_per_transform(uint64_t n) {
    using C = vorl_test::fft_precision<Plan>;
    using T = typename C::T;
    Plan plan;
    if (C::init(&plan, n) != 0) return -1;
    std::vector<T> input(2 * n);
    uint32_t state = 12345;
    for (T &v : input) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<T>(static_cast<int32_t>(state >> 8) - (1 << 23)) / static_cast<T>(1 << 23);
    }
    T *buf = C::array(&plan, 0);
    const size_t bytes = 2 * n * sizeof(T);

    auto run = [&](uint64_t count, bool transform) {
        double sum = 0;
        const auto start = bench_clock::now();
        for (uint64_t i = 0; i < count; ++i) {
            std::memcpy(buf, input.data(), bytes);
            if (transform) sum += static_cast<double>(C::forward(&plan, buf)[i % (2 * n)]);
            else sum += static_cast<double>(buf[i % (2 * n)]);
        }
        const double elapsed = seconds_since(start);
        g_sink = sum;
        return elapsed;
    };

    uint64_t batch = 1;
    while (run(batch, true) < kBatchSeconds) batch *= 2;
    std::vector<double> with, copy_only;
    for (int r = 0; r < kRepetitions; ++r) {
        with.push_back(run(batch, true));
        copy_only.push_back(run(batch, false));
    }
    std::sort(with.begin(), with.end());
    std::sort(copy_only.begin(), copy_only.end());
    fft_plan_free(&plan);
    const double ns = (with[kRepetitions / 2] - copy_only[kRepetitions / 2]) * 1e9 / static_cast<double>(batch);
    return ns;
}

} // namespace

int main() {
    std::printf("Forward complex FFT, median of %d batches, ns per transform (input copy excluded)\n", kRepetitions);
    std::printf("%8s %12s %14s %12s %14s\n", "N", "double ns", "ns/(N log2N)", "float ns", "ns/(N log2N)");
    for (uint64_t n = 64, log2n = 6; n <= 65536; n *= 2, ++log2n) {
        const double d = ns_per_transform<fft_plan>(n);
        const double f = ns_per_transform<fft_plan_f32>(n);
        if (d < 0 || f < 0) {
            std::fprintf(stderr, "plan of %llu points failed\n", static_cast<unsigned long long>(n));
            return 1;
        }
        const double work = static_cast<double>(n * log2n);
        std::printf("%8llu %12.0f %14.3f %12.0f %14.3f\n", static_cast<unsigned long long>(n), d, d / work, f,
                    f / work);
    }
    return 0;
}
