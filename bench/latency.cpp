// Prints the look-ahead of each preset for a table of rate pairs (as reported, and the least
// value that a stream fed one frame at a time actually needed), and the slack of the output
// bound (bound minus the frames the call gave) for process calls of 256 and 2048 frames.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vorl/vorl.h"

namespace {

// Rates are in Hz; channels also sets the interleaving stride of the sample buffers below.
struct pair_row {
    uint32_t in_rate, out_rate, channels;
};
const pair_row kPairs[] = {
    {44100, 48000, 2}, {48000, 44100, 2}, {44100, 96000, 2}, {96000, 44100, 2}, {48000, 96000, 2},
    {96000, 48000, 2}, {192000, 44100, 2}, {44100, 192000, 2}, {8000, 44100, 1}, {44100, 8000, 1},
    {48000, 8000, 1},  {22050, 44100, 2}, {44100, 22050, 2}, {44100, 32000, 2}, {12000, 11025, 2},
};
// main passes an index into this array as the quality value itself, so the order here has to
// follow the library's quality numbering.
const char *kPresets[] = {"fast", "good", "high"};

// Values lie in [-0.5, 0.5] and repeat exactly for a given seed. The step wraps modulo 2^32; seed
// 3 first becomes 1018897798, which gives about 0.237.
std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (float &x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = 0.5f * float(int32_t(seed)) / 2147483648.0f;
    }
    return v;
}

// Returns null when the library refuses the configuration. The caller owns the stream and has to
// destroy it.
vorl_stream *open_stream(const pair_row &p, uint32_t quality) {
    vorl_config c;
    vorl_config_init(&c, sizeof c);
    c.in_rate = p.in_rate;
    c.out_rate = p.out_rate;
    c.channels = p.channels;
    c.quality = quality;
    vorl_stream *s = nullptr;
    return vorl_stream_create(&c, &s) == VORL_OK ? s : nullptr;
}

// The least look-ahead that the stream's counts satisfy, fed one frame at a time.
int64_t observed_lookahead(const pair_row &p, uint32_t quality, uint64_t reported) {
    vorl_stream *s = open_stream(p, quality);
    if (!s) return -1;
    // The run has to last well past the point where output starts, so its length grows with the
    // reported value: 1000 gives 42000 frames.
    const uint64_t frames = 2 * reported + 40000;
    const std::vector<float> in = noise(frames * p.channels, 3);
    std::vector<float> out(65536 * p.channels);
    uint64_t total = 0;
    int64_t least = 0;
    for (uint64_t n = 1; n <= frames; ++n) {
        size_t got = 0;
        vorl_stream_process(s, &in[(n - 1) * p.channels], 1, out.data(), 65536, &got);
        total += got;
        // Input frames fed minus the input position that the output has reached. The division
        // rounds that position down, so a partly covered input frame counts as still needed. At
        // 44100->48000, 100 frames in and 98 out reach position 90, so need is 10.
        const int64_t need = int64_t(n) - int64_t(total * p.in_rate / p.out_rate);
        // A look-ahead fits the whole run only if it covers the worst moment, so the least
        // sufficient value is the maximum of need.
        least = std::max(least, need);
    }
    vorl_stream_destroy(&s);
    return least;
}

struct slack {
    uint64_t largest = 0, sum = 0, calls = 0;
};

// Calls of `block` frames, each with exactly the bound as its capacity.
slack bound_slack(const pair_row &p, uint32_t quality, size_t block) {
    slack r;
    vorl_stream *s = open_stream(p, quality);
    // calls stays 0 here, which main checks before dividing for the mean.
    if (!s) return r;
    const size_t frames = p.in_rate * 2;
    const std::vector<float> in = noise(frames * p.channels, 5);
    std::vector<float> out;
    // Only full blocks are fed: 88200 frames at 44100 Hz make 43 calls of 2048, and the remainder
    // is left out.
    for (size_t pos = 0; pos + block <= frames; pos += block) {
        size_t bound = 0, got = 0;
        vorl_stream_output_bound(s, block, &bound);
        // The extra frame keeps the buffer non-empty when the bound is 0; the capacity passed
        // below is still the bound alone.
        out.resize((bound + 1) * p.channels);
        vorl_stream_process(s, &in[pos * p.channels], block, out.data(), bound, &got);
        // The subtraction is unsigned and relies on got staying within the capacity passed.
        r.largest = std::max<uint64_t>(r.largest, bound - got);
        r.sum += bound - got;
        ++r.calls;
    }
    vorl_stream_destroy(&s);
    return r;
}

} // namespace

int main() {
    std::printf("look-ahead in input frames (reported / least observed), and output bound slack in frames\n");
    std::printf("(bound minus frames given; max and mean per call) for process calls of 256 and 2048 frames\n\n");
    std::printf("%-16s %-5s %17s %20s %20s\n", "pair", "preset", "look-ahead", "slack @256 max/mean", "slack @2048 max/mean");
    for (const pair_row &p : kPairs)
        for (uint32_t q = 0; q < 3; ++q) {
            vorl_stream *s = open_stream(p, q);
            if (!s) {
                std::printf("%6u->%-6u    %-5s  (refused)\n", p.in_rate, p.out_rate, kPresets[q]);
                continue;
            }
            uint64_t lookahead = 0;
            vorl_stream_latency(s, &lookahead);
            vorl_stream_destroy(&s);
            // Each measurement opens its own stream, so none starts with frames buffered by
            // another.
            const int64_t least = observed_lookahead(p, q, lookahead);
            const slack a = bound_slack(p, q, 256), b = bound_slack(p, q, 2048);
            std::printf("%6u->%-6u    %-5s %8llu / %6lld %12llu / %6.2f %12llu / %6.2f\n", p.in_rate, p.out_rate,
                        kPresets[q], (unsigned long long)lookahead, (long long)least, (unsigned long long)a.largest,
                        a.calls ? double(a.sum) / double(a.calls) : 0.0, (unsigned long long)b.largest,
                        b.calls ? double(b.sum) / double(b.calls) : 0.0);
        }
    return 0;
}
