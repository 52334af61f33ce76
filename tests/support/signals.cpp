// Test signals (see signals.h).
#include "support/signals.h"

// Produces repeatable noise from wrapping 32-bit integer arithmetic, and computes rounded-up
// output lengths in integers.
std::vector<float> noise_signal(size_t samples, uint32_t seed, float amplitude) {
    std::vector<float> v(samples);
    uint32_t s = seed * 2654435761u + 12345u;
    for (float &x : v) {
        s = s * 1664525u + 1013904223u;
        x = amplitude * static_cast<float>(static_cast<int32_t>(s) / 2147483648.0);
    }
    return v;
}

uint64_t expected_frames(uint64_t frames, uint64_t in_rate, uint64_t out_rate) {
    // One frame from 44100 to 48000 gives 92099 / 44100 = 2.
    return (frames * out_rate + in_rate - 1) / in_rate;
}
