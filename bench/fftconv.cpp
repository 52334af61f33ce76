// Throughput of the FFT block-convolution engine: input frames per second and times real time
// for a 48 kHz input, streaming noise in 2048-frame blocks through a preallocated engine, as
// the program does. Median of several runs, timed by this thread's CPU clock so that other
// work on a shared machine disturbs the figures less.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "fftconv.h"
#include "support/lowpass.h"

using namespace vorl;

namespace {

constexpr int kRuns = 7;
constexpr uint64_t kBlock = 2048;
constexpr uint64_t kSeconds = 20; // of 48 kHz input per run
constexpr double kRate = 48000;

struct engine_case {
    const char *name;
    uint16_t channels;
    uint64_t taps, fft_len, up, down;
    bool halfband, high;
};

// Blackman-windowed sinc lowpass of unit passband gain times up (zero insertion lowers the
// level by up), cutoff a little below the narrower of the two Nyquist limits on the grid.
std::vector<double> lowpass(uint64_t L, uint64_t up, uint64_t down) {
    return vorl_test::blackman_lowpass(L, 0.45 / static_cast<double>(std::max(up, down)), static_cast<double>(up));
}

// A half-band filter: the lowpass at a quarter of the rate has (numerically) zero taps at even
// distances from the centre; the engine uses only the odd ones and the centre.
std::vector<double> halfband(uint64_t L) {
    std::vector<double> h = lowpass(L, 1, 2);
    const uint64_t c = (L - 1) / 2;
    for (uint64_t k = 0; k < L; ++k)
        if (k != c && (k % 2) == (c % 2)) h[k] = 0;
    return h;
}

volatile float g_sink;

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds for one whole stream, or -1 on failure.
double run_once(const engine_case &bc, const std::vector<double> &taps, const std::vector<float> &input) {
    fftconv *e = fftconv_create(bc.channels, taps.data(), bc.taps, bc.fft_len, bc.up, bc.down, bc.halfband, bc.high);
    if (!e) return -1;
    uint64_t max_out = 0;
    if (fftconv_reserve(e, kBlock, 0, &max_out) != VORL_OK) {
        fftconv_free(e);
        return -1;
    }
    fftconv_set_fixed(e, true);
    std::vector<float> out(bc.channels * max_out);
    const uint64_t frames = input.size() / bc.channels;
    float sum = 0;
    const double start = thread_seconds();
    for (uint64_t pos = 0; pos < frames; pos += kBlock) {
        const uint64_t n = std::min(kBlock, frames - pos);
        uint64_t count = 0;
        if (fftconv_push(e, input.data() + pos * bc.channels, n, out.data(), max_out, &count) != 0) {
            fftconv_free(e);
            return -1;
        }
        if (count > 0) sum += out[count - 1];
    }
    uint64_t count = 0;
    do {
        if (fftconv_finish(e, out.data(), max_out, &count) != 0) {
            fftconv_free(e);
            return -1;
        }
    } while (count > 0);
    const double seconds = thread_seconds() - start;
    g_sink = sum;
    fftconv_free(e);
    return seconds;
}

} // namespace

int main() {
    const engine_case cases[] = {
        {"stereo  541 taps  B 4096  up 2  float ", 2, 541, 4096, 2, 1, false, false},
        {"stereo 5981 taps  B 32768 up 2  double", 2, 5981, 32768, 2, 1, false, true},
        {"stereo   41 taps  half-band     float ", 2, 41, 0, 1, 2, true, false},
        {"stereo   41 taps  half-band     double", 2, 41, 0, 1, 2, true, true},
    };
    std::printf("FFT block-convolution engine, %llu s of 48 kHz noise in %llu-frame blocks, median of %d runs (thread CPU time)\n",
                static_cast<unsigned long long>(kSeconds), static_cast<unsigned long long>(kBlock), kRuns);
    std::printf("%-42s %16s %14s\n", "engine", "input frames/s", "x real time");
    for (const engine_case &bc : cases) {
        const std::vector<double> taps = bc.halfband ? halfband(bc.taps) : lowpass(bc.taps, bc.up, bc.down);
        const uint64_t frames = kSeconds * static_cast<uint64_t>(kRate);
        std::vector<float> input(frames * bc.channels);
        uint32_t state = 2463534242u;
        for (float &v : input) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            v = static_cast<float>(static_cast<int32_t>(state)) * 0x1p-32f;
        }
        std::vector<double> times;
        for (int r = 0; r < kRuns; ++r) {
            const double t = run_once(bc, taps, input);
            if (t < 0) {
                std::fprintf(stderr, "%s: the engine refused\n", bc.name);
                return 1;
            }
            times.push_back(t);
        }
        std::sort(times.begin(), times.end());
        const double fps = static_cast<double>(frames) / times[kRuns / 2];
        std::printf("%-42s %16.0f %14.1f\n", bc.name, fps, fps / kRate);
    }
    return 0;
}
