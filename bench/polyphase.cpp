// Throughput of polyphase stages: input frames per second for the stage kinds the planner
// uses, with the inner loops of every variant this processor has.
#include <chrono>
#include <cstdio>
#include <vector>

#include "polyphase.h"
#include "polyphase_kernel_ops.h"
#include "stage.h"
#include "stage_memory.h"

using namespace vorl;

namespace {

// One row of the table. The rates are in Hz; main also takes a len of 0 as the mark of a preset
// case and times it on 10 seconds of audio instead of 60.
struct bench_case {
    const char *what;
    uint32_t in, out;
    int quality;
    uint64_t len, cap;
    uint16_t channels;
};

const bench_case kCases[] = {
    {"20-tap exact, good", 96000, 44100, 1, 20, 0, 2},
    {"21-tap exact, good", 88200, 48000, 1, 21, 0, 2},
    {"41-tap exact, good", 88200, 48000, 1, 41, 0, 2},
    {"21-tap interpolated, good", 64000, 88200, 1, 21, 512, 2},
    {"20-tap exact, high", 96000, 44100, 2, 20, 0, 2},
    {"21-tap interpolated, high", 64000, 88200, 2, 21, 512, 2},
    {"preset 255 taps, good", 44100, 48000, 1, 0, 0, 2},
    {"preset 511 taps, high", 44100, 48000, 2, 0, 0, 2},
};

// Builds a fresh stage for each measurement, so no variant starts from another's state. A stage
// that cannot be created, or that refuses the variant, gives 0, which main prints as 0.00 and
// which never becomes the best rate.
double frames_per_second(const bench_case &bc, uint64_t seconds_of_audio, kernel_variant variant) {
    stage *st = polyphase_stage_create(bc.in, bc.out, bc.channels, bc.quality, bc.len, bc.cap);
    if (!st) return 0;
    if (!polyphase_use_kernel(st, variant)) {
        stage_free(st);
        return 0;
    }
    const uint64_t block = 4096;
    // Output room for one block plus 64 spare frames: 44100 to 48000 gives 4096 * 48000 / 44100 =
    // 4458, so 4522 frames, or 9044 floats in stereo.
    std::vector<float> in(block * bc.channels), out((block * bc.out / bc.in + 64) * bc.channels);
    uint32_t s = 1;
    for (float &x : in) {
        // Unsigned wraparound keeps s in 32 bits; read as signed and divided by 2^32 it lies
        // between -0.5 and 0.5. The fixed seed gives every variant the same signal.
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(s) / 4294967296.0);
    }
    const uint64_t total = seconds_of_audio * bc.in;
    const auto start = std::chrono::steady_clock::now();
    // Reading one output sample per block into a volatile keeps the result in use, so the compiler
    // cannot drop the work being timed.
    volatile float sink = 0;
    for (uint64_t done = 0; done < total; done += block) {
        uint64_t k = polyresample_process(st, in.data(), block, out.data(), out.size() / bc.channels);
        sink = sink + out[k / 2];
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stage_free(st);
    return static_cast<double>(total) / elapsed;
}

} // namespace

int main() {
    const kernel_variant variants[] = {kernel_variant::scalar, kernel_variant::sse2, kernel_variant::avx2,
                                       kernel_variant::avx512};
    std::printf("input Mframe/s per variant (- where this processor lacks it)\n");
    std::printf("%-28s %8s", "stage (stereo)", "rates");
    for (kernel_variant v : variants)
        std::printf(" %9s", kernel_ops_for(v) ? kernel_ops_for(v)->name : "-");
    std::printf(" %12s\n", "best/scalar");
    for (const bench_case &bc : kCases) {
        const uint64_t seconds = bc.len == 0 ? 10 : 60;
        std::printf("%-28s %3u->%-3u", bc.what, bc.in / 1000, bc.out / 1000);
        double scalar = 0, best = 0;
        for (kernel_variant v : variants) {
            if (!kernel_ops_for(v)) {
                std::printf(" %9s", "-");
                continue;
            }
            const double rate = frames_per_second(bc, seconds, v);
            if (v == kernel_variant::scalar) scalar = rate;
            if (rate > best) best = rate;
            std::printf(" %9.2f", rate / 1e6);
        }
        // best includes the scalar rate, so the ratio is at least 1 unless scalar gave 0, which
        // the test keeps out of the division.
        std::printf(" %11.2fx\n", scalar > 0 ? best / scalar : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
