// Library calls of every shape. The bytes choose a configuration, how the stream is made
// (directly or on a plan), an allocation to fail, and a script of process and finish calls,
// plain or through buffer records of every format and layout, with edge-value block sizes and
// capacities. The results are checked against the interface's promises: the status of each
// argument error, a broken stream staying broken, never more output than the input accounts
// for, exactly ceil(N * out / in) frames once drained, finite output for finite input,
// fixed-capacity streams that never run out of room when their output is collected, output
// never above the stream's output bound and nothing left behind by a call with that capacity,
// output that reaches the input position less the latency, and the same output bits as a
// stream fed in whole blocks (a reset one when the plan is kept), integers from buffer calls
// being that output converted by hand with each saturated sample counted. That stream then
// converts a segment started at an output frame (or at a cut point), which must equal the tail
// of the one-pass output, and a pipeline split from a stream on the plan must give the
// one-pass output.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include "fuzz_input.h"
#include "memory.h"
#include "vorl/vorl.h"

namespace {

// Bounds that keep one input cheap: the script's input and the output it may produce. They
// still reach every buffer edge the scripts aim at (the 2048-frame fixed capacity, the
// 4096-frame link chunk, the 8192-frame portion) several times over.
constexpr uint64_t kMaxInputFrames = uint64_t{1} << 13;
constexpr uint64_t kMaxOutputFrames = uint64_t{1} << 15;
constexpr int kMaxCalls = 64;
// A capacity that stands for the stream's output bound.
constexpr uint64_t kUseBound = ~uint64_t{0};

const uint32_t kRates[] = {7350,   8000,   11025,  12000,  16000,  22050,   24000,      32000,
                           44100,  48000,  64000,  88200,  96000,  176400,  192000,     352800,
                           384000, 1,      2,      3,      7,      1000,    65536,      1000000,
                           0,      100000, 192001, 384001, 705600, 4000000, 0x7FFFFFFFu, 0xFFFFFFFFu};

// VORL_FUZZ_TRACE in the environment prints the configuration and every call to stderr.
const bool g_trace = std::getenv("VORL_FUZZ_TRACE") != nullptr;

void trace_call(const char *call, uint64_t frames, uint64_t capacity, vorl_status status, size_t produced) {
    if (g_trace)
        std::fprintf(stderr, "%s frames %llu capacity %llu: status %d, %zu frames\n", call,
                     static_cast<unsigned long long>(frames), static_cast<unsigned long long>(capacity),
                     static_cast<int>(status), produced);
}

void check(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "library_fuzzer: %s\n", what);
    std::abort();
}

// Arbitrary rates make rate pairs whose polyphase tables take most of a second to design;
// they come in one script in sixteen, the table of rates (common, edge and invalid ones) in
// the others.
uint32_t pick_rate(fuzz_input &in) {
    const uint8_t how = in.u8();
    if (how % 16 != 0) return kRates[in.u8() % (sizeof kRates / sizeof kRates[0])];
    switch (how / 16 % 3) {
    case 0: return in.u16();
    case 1: return 4000 + in.u32() % 400000;
    default: return in.u32();
    }
}

// The high and best presets design their filters in double precision and several times
// longer: one script in four that asks for one keeps it, the others run the good preset. A
// value of 4 or more is an invalid preset.
uint32_t pick_quality(fuzz_input &in) {
    const uint8_t how = in.u8();
    const uint32_t quality = how % 5;
    if (quality > VORL_QUALITY_BEST) return how;
    return quality >= VORL_QUALITY_HIGH && how / 5 % 4 != 0 ? VORL_QUALITY_GOOD : quality;
}

// Filters grow with the ratio of the rates: a pair 3000 apart takes seconds to design, and as
// long to open a stream on. One script in sixteen keeps its pair whatever the ratio; the
// others bring the output rate within 16 times the input rate.
constexpr uint64_t kCheapRatio = 16;

void bound_ratio(vorl_config &config, uint8_t how) {
    if (how % 16 == 0 || config.in_rate == 0 || config.out_rate == 0) return;
    const uint64_t in = config.in_rate;
    const uint64_t lowest = (in + kCheapRatio - 1) / kCheapRatio;
    const uint64_t highest = in * kCheapRatio < UINT32_MAX ? in * kCheapRatio : UINT32_MAX;
    if (config.out_rate < lowest) config.out_rate = static_cast<uint32_t>(lowest);
    if (config.out_rate > highest) config.out_rate = static_cast<uint32_t>(highest);
}

// The high and best presets design filters many times longer than the good one, a stream of
// theirs holds megabytes, and each frame costs several times more. Their rates always lie
// within 256 times of each other: the best preset designs a filter from 48000 Hz to 2 Hz in
// over half a minute under the sanitizers, as long as ten thousand ordinary scripts take;
// pairs further apart are left to the fast and good presets. The scripts that keep their rate
// pair whatever the ratio keep their rates within that, and so does one in eight of the
// others; the rest take their rates from the common audio rates, so that their plans come
// back from the kept ones, and a smaller input budget (see bounded_budget). True for those.
constexpr uint64_t kCostlyRatio = 256;

bool bound_costly(vorl_config &config, uint8_t how) {
    static const uint32_t kCommon[] = {22050, 32000, 44100, 48000, 88200, 96000};
    if (config.quality != VORL_QUALITY_HIGH && config.quality != VORL_QUALITY_BEST) return false;
    if (config.in_rate != 0 && config.out_rate != 0) {
        const uint64_t in = config.in_rate;
        const uint64_t lowest = (in + kCostlyRatio - 1) / kCostlyRatio;
        const uint64_t highest = in * kCostlyRatio < UINT32_MAX ? in * kCostlyRatio : UINT32_MAX;
        if (config.out_rate < lowest) config.out_rate = static_cast<uint32_t>(lowest);
        if (config.out_rate > highest) config.out_rate = static_cast<uint32_t>(highest);
    }
    if (how % 16 == 0 || how / 16 % 8 == 7 || config.in_rate == 0 || config.out_rate == 0) return false;
    config.in_rate = kCommon[config.in_rate % 6];
    config.out_rate = kCommon[config.out_rate % 6];
    return true;
}

// The input budget of a bounded costly script: 16384 samples, so 8192 frames of one or two
// channels, down to 2048 frames of eight (the 2048-frame fixed capacity is still reached).
uint64_t bounded_budget(uint64_t budget, uint32_t channels) {
    const uint64_t by_samples = 16384 / channels;
    return by_samples < budget ? by_samples : budget;
}

// A choice of the checks after the script, taken from all the input's bytes: the script's own
// bytes all go to its calls.
uint32_t choice_of(const uint8_t *data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

uint32_t pick_decimate(fuzz_input &in) {
    const uint8_t how = in.u8();
    if (how < 160) return 0;
    if (how < 240) return how % 10;
    return in.u32();
}

uint32_t pick_max_block(fuzz_input &in) {
    static const uint32_t kBlocks[] = {1, 2, 3, 7, 64, 1000, 2047, 2048, 2049, 4096, 8192};
    const uint8_t how = in.u8();
    if (how < 128) return 0;
    if (how < 240) return kBlocks[how % (sizeof kBlocks / sizeof kBlocks[0])];
    return 1 + in.u16();
}

// A block length with its edges: the fixed capacity, the link chunk, the FFT pass.
uint64_t pick_frames(fuzz_input &in, uint32_t max_block, uint64_t limit) {
    const uint8_t how = in.u8();
    switch (how % 16) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return max_block;
    case 4: return max_block > 0 ? max_block - 1 : 0;
    case 5: return uint64_t{max_block} + 1;
    case 6: return 2048;
    case 7: return 4095 + how % 3;
    case 8: return 8191 + how % 3;
    case 9: return in.u16() % 20000;
    case 10: return limit + 1; // an argument error: the buffer's size in bytes would overflow
    default: return in.u8();
    }
}

uint64_t pick_capacity(fuzz_input &in, uint64_t limit) {
    const uint8_t how = in.u8();
    switch (how % 12) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 4096;
    case 4: return 8192;
    case 5: return limit + 1; // an argument error: the buffer's size in bytes would overflow
    case 6: return in.u16() % 20000; // past every portion size; larger buffers only cost time
    case 7: return kUseBound;        // the stream's own output bound
    default: return 1 + in.u8() % 64;
    }
}

uint64_t expected_total(uint64_t frames, uint32_t in_rate, uint32_t out_rate) {
    // frames <= 2^13 and out_rate < 2^32: the product fits.
    return (frames * out_rate + in_rate - 1) / in_rate;
}

// A buffer allocated once that hands out its first n bytes at each use and keeps the rest
// poisoned, so that the sanitizer catches an access past them as it would past the end of an
// allocation of n bytes (the allocation's own guard zone lies before them). Blocks of 160,000
// floats, allocated and freed for every call, took a large part of an input's time in the
// sanitizer's mapping allocator.
class fenced_buffer {
public:
    // n bytes (n > 0), zeroed.
    void *take_bytes(size_t n) {
        if (n > size_) {
            ASAN_UNPOISON_MEMORY_REGION(base_, size_);
            std::free(base_);
            base_ = static_cast<unsigned char *>(std::malloc(n));
            check(base_ != nullptr, "out of memory");
            size_ = open_ = n;
        }
        if (n > open_) ASAN_UNPOISON_MEMORY_REGION(base_ + open_, n - open_);
        else if (n < open_) ASAN_POISON_MEMORY_REGION(base_ + n, open_ - n);
        open_ = n;
        std::memset(base_, 0, n);
        return base_;
    }
    // n floats (n > 0), zeroed.
    float *take(size_t n) { return static_cast<float *>(take_bytes(n * sizeof(float))); }

private:
    unsigned char *base_ = nullptr;
    size_t size_ = 0; // bytes allocated
    size_t open_ = 0; // bytes handed out by the last take
};

fenced_buffer g_block, g_out, g_whole_out, g_typed_in, g_typed_out;
fenced_buffer g_planes_in[VORL_MAX_CHANNELS], g_planes_out[VORL_MAX_CHANNELS];
// Every frame a stream took and gave, and what the whole-block stream gave: kept from input
// to input with their capacity. Output that a buffer call gave as integers is kept as those
// integers (g_output_int, one per sample) with a zero in g_output; g_output_format holds the
// format of every output frame.
std::vector<float> g_input, g_output, g_whole_output, g_piece;
std::vector<int32_t> g_output_int;
std::vector<uint8_t> g_output_format;

struct script {
    script() {
        input.clear();
        output.clear();
        output_int.clear();
        output_format.clear();
    }
    vorl_stream *stream = nullptr;
    uint32_t in_rate = 0, out_rate = 0, channels = 0, max_block = 0, dither_flags = 0;
    uint64_t limit = 0;        // largest count the interface takes
    uint64_t input_budget = 0; // input frames the bounds allow
    uint64_t lookahead = 0;    // the stream's latency
    std::vector<float> &input = g_input;   // every frame the stream took
    std::vector<float> &output = g_output; // every frame it gave
    std::vector<int32_t> &output_int = g_output_int;
    std::vector<uint8_t> &output_format = g_output_format;
    uint32_t noise = 1;
    bool injecting = false;  // an allocation failure is armed
    bool non_finite = false; // a non-finite sample went in
    bool broken = false;     // a call failed inside the stream
    bool finishing = false;  // finish has been called
    bool drained = false;    // finish reported 0 frames
    bool collected = true;   // no output is pending since the last push
    bool overfilled = false; // a block went in while output was pending
    bool integer_output = false; // a buffer call gave integers
    uint64_t saturated = 0;      // the stream's count of saturated samples at the end

    uint64_t frames_in() const { return input.size() / channels; }
    uint64_t frames_out() const { return output.size() / channels; }
};

// A block of signal: noise, a full-scale square, silence or a sine, with one non-finite sample
// when asked; null for no frames.
float *make_block(script &s, fuzz_input &in, uint64_t frames, bool poison) {
    const size_t samples = frames * s.channels;
    float *block = samples > 0 ? g_block.take(samples) : nullptr;
    const uint8_t kind = in.u8();
    for (size_t i = 0; i < samples; ++i) {
        s.noise = s.noise * 1664525u + 1013904223u;
        switch (kind % 4) {
        case 0: block[i] = static_cast<float>(static_cast<int32_t>(s.noise)) / 2147483648.0f; break;
        case 1: block[i] = (i / s.channels / (1 + kind / 4)) % 2 ? 1.0f : -1.0f; break;
        case 2: block[i] = 0.0f; break;
        default: block[i] = static_cast<float>(std::sin(0.001 * (1 + kind) * static_cast<double>(i))); break;
        }
    }
    if (poison && samples > 0) {
        const float values[] = {NAN, INFINITY, -INFINITY};
        block[in.u16() % samples] = values[kind % 3];
    }
    return block;
}

// Checks the status of a call the interface must carry out (no argument error): true when it
// succeeded.
bool succeeded(script &s, vorl_status status, size_t produced, uint64_t capacity) {
    if (s.broken) {
        check(status == VORL_ERR_FAILED && produced == 0, "a broken stream did not report its failure");
        return false;
    }
    if (status != VORL_OK) {
        check(produced == 0, "frames reported with a failure");
        // Lack of room is NOMEM, except in an FFT stage's engine, whose refusals are all FAILED.
        const bool out_of_room = s.injecting || (s.max_block != 0 && s.overfilled);
        if (status == VORL_ERR_NOMEM)
            check(out_of_room, "out of room although the output was collected");
        else if (status == VORL_ERR_FAILED)
            check(s.non_finite || out_of_room, "processing failed on finite samples");
        else
            check(false, "unexpected failure status");
        s.broken = true;
        return false;
    }
    check(produced <= capacity, "more frames than the capacity");
    return true;
}

// Checks the result of a float call the interface must carry out and keeps its output.
bool accepted(script &s, vorl_status status, size_t produced, uint64_t capacity, const float *out) {
    if (!succeeded(s, status, produced, capacity)) return false;
    for (size_t i = 0; i < produced * s.channels; ++i)
        check(s.non_finite || std::isfinite(out[i]), "non-finite output from finite input");
    s.output.insert(s.output.end(), out, out + produced * s.channels);
    s.output_int.insert(s.output_int.end(), produced * s.channels, 0);
    s.output_format.insert(s.output_format.end(), produced, VORL_FORMAT_F32);
    return true;
}

void check_output_bound(const script &s) {
    check(s.frames_out() <= expected_total(s.frames_in(), s.in_rate, s.out_rate),
          "more output than the input accounts for");
}

// After N input frames with nothing left to collect, the output reaches at least to input
// frame N - lookahead.
void check_latency(const script &s) {
    const uint64_t n = s.frames_in();
    const uint64_t complete = n > s.lookahead ? n - s.lookahead : 0;
    check(s.frames_out() >= expected_total(complete, s.in_rate, s.out_rate),
          "less output than the latency promises");
}

// The stream's output bound for a call with `frames` input frames, which the call's arguments
// make valid. Before it the rest of the whole output must fit the bound for no input. False
// when the stream is broken (and refuses).
bool query_bound(const script &s, uint64_t frames, size_t *bound) {
    *bound = 99;
    const vorl_status status = vorl_stream_output_bound(s.stream, frames, bound);
    if (s.broken) {
        check(status == VORL_ERR_FAILED && *bound == 0, "a broken stream gave an output bound");
        return false;
    }
    check(status == VORL_OK && *bound <= s.limit, "no output bound for a valid call");
    size_t rest = 99;
    check(vorl_stream_output_bound(s.stream, 0, &rest) == VORL_OK, "no bound for the rest of the output");
    check(s.frames_out() + rest >= expected_total(s.frames_in(), s.in_rate, s.out_rate),
          "the bound for no input is below the rest of the output");
    return true;
}

// The bound is refused for counts the process call refuses.
void check_bound_refused(const script &s, uint64_t frames) {
    size_t bound = 99;
    check(vorl_stream_output_bound(s.stream, frames, &bound) == VORL_ERR_INVALID && bound == 0,
          "an output bound for a call that is refused");
}

// A zeroed buffer of exactly `frames` frames (one float at least, so that it is never null).
float *new_buffer(const script &s, uint64_t frames) { return g_out.take(frames * s.channels + 1); }

// A capacity chosen as "the output bound" when it is no larger than a buffer the bounds allow.
uint64_t resolve_capacity(uint64_t capacity, bool have_bound, size_t bound) {
    if (capacity != kUseBound) return capacity;
    return have_bound && bound <= kMaxOutputFrames * 2 ? bound : 8192;
}

// The checks after a push of `frames` frames (0: a call that only collects) that the stream
// accepted as valid arguments; `produced` frames of output are already kept. A capacity at
// least the bound must have left nothing behind; a call that filled less than its capacity
// left nothing behind either, and the latency promise holds then.
void after_push(script &s, uint64_t frames, uint64_t capacity, size_t produced, bool have_bound, size_t bound) {
    if (frames > 0) s.collected = false;
    else if (capacity > 0 && produced == 0) s.collected = true;
    check_output_bound(s);
    if (!have_bound) return;
    check(produced <= bound, "more output than the output bound");
    if (capacity >= bound) {
        float spare[VORL_MAX_CHANNELS] = {};
        size_t more = 99;
        check(vorl_stream_process(s.stream, nullptr, 0, spare, 1, &more) == VORL_OK && more == 0,
              "output left behind by a call with the bound's capacity");
        s.collected = true;
    }
    // After finish only finish calls hand out what the end of the input makes ready.
    if ((s.collected || produced < capacity) && !s.finishing && !s.non_finite) check_latency(s);
}

void process_call(script &s, fuzz_input &in, bool with_input, bool poison) {
    uint64_t frames = with_input ? pick_frames(in, s.max_block, s.limit) : 0;
    uint64_t capacity = pick_capacity(in, s.limit);
    const bool null_input = with_input && (in.u8() % 16 == 0);
    const bool argument_error = (capacity > s.limit && capacity != kUseBound) ||
                                frames > s.limit || (frames > 0 && (null_input || s.finishing)) ||
                                (s.max_block != 0 && frames > s.max_block);
    if (!argument_error) {
        const uint64_t left = s.input_budget - s.frames_in();
        if (frames > left) frames = left;
    }
    size_t bound = 0;
    const bool have_bound = !argument_error && query_bound(s, frames, &bound);
    if (frames > s.limit || (frames > 0 && s.finishing) || (s.max_block != 0 && frames > s.max_block))
        check_bound_refused(s, frames);
    capacity = resolve_capacity(capacity, have_bound, bound);

    // Argument errors get a one-frame buffer: the call must not read or write it.
    const uint64_t block_frames = argument_error ? 1 : frames;
    const float *block = make_block(s, in, block_frames, poison);
    float *out = new_buffer(s, argument_error ? 1 : capacity);
    size_t produced = 99;
    const vorl_status status =
        vorl_stream_process(s.stream, null_input ? nullptr : block, frames, out, capacity, &produced);
    trace_call(null_input ? "process(null)" : "process", frames, capacity, status, produced);
    if (argument_error) {
        check(status == VORL_ERR_INVALID && produced == 0, "an argument error was not refused");
    } else {
        if (frames > 0 && !s.collected) s.overfilled = true;
        bool has_poison = false;
        for (size_t i = 0; i < block_frames * s.channels; ++i) has_poison |= !std::isfinite(block[i]);
        if (frames > 0 && has_poison) s.non_finite = true;
        if (accepted(s, status, produced, capacity, out)) {
            s.input.insert(s.input.end(), block, block + frames * s.channels);
            after_push(s, frames, capacity, produced, have_bound, bound);
        }
    }
}

// One finish call that the stream accepted, with `produced` frames of output already kept:
// the drain ends with the first call that gives nothing, and a capacity at least the bound
// for no input ends it at once.
void after_finish(script &s, uint64_t capacity, size_t produced, bool have_bound, size_t bound) {
    check(!s.drained || produced == 0, "output after the drain ended");
    check_output_bound(s);
    if (have_bound) {
        check(produced <= bound, "more output at finish than the output bound");
        if (capacity >= bound && produced > 0) {
            float spare[VORL_MAX_CHANNELS] = {};
            size_t more = 99;
            check(vorl_stream_finish(s.stream, spare, 1, &more) == VORL_OK && more == 0,
                  "output left behind by a finish with the bound's capacity");
            produced = 0;
            capacity = 1;
        }
    }
    if (capacity > 0 && produced == 0) {
        s.drained = true;
        check(s.frames_out() == expected_total(s.frames_in(), s.in_rate, s.out_rate),
              "drained total is not ceil(N * out / in)");
    }
}

void finish_call(script &s, uint64_t capacity) {
    size_t bound = 0;
    const bool argument_error = capacity > s.limit && capacity != kUseBound;
    const bool have_bound = !argument_error && query_bound(s, 0, &bound);
    capacity = resolve_capacity(capacity, have_bound, bound);
    float *out = new_buffer(s, argument_error ? 1 : capacity);
    size_t produced = 99;
    const vorl_status status = vorl_stream_finish(s.stream, out, capacity, &produced);
    trace_call("finish", 0, capacity, status, produced);
    if (argument_error) {
        check(status == VORL_ERR_INVALID && produced == 0, "an oversized capacity was not refused");
    } else {
        // A broken stream refuses the call before it ends the input.
        if (!s.broken) s.finishing = true;
        if (accepted(s, status, produced, capacity, out)) after_finish(s, capacity, produced, have_bound, bound);
    }
}

size_t sample_bytes(uint32_t format) {
    return format == VORL_FORMAT_F64 ? 8 : format == VORL_FORMAT_S16 ? 2 : 4;
}

// A buffer record of `frames` frames in format and layout, over fenced buffers (one per plane
// when planar) of exactly that size (one byte at least, so that no pointer is null).
struct typed_buffer {
    vorl_buffer record{};
    void *planes[VORL_MAX_CHANNELS] = {};

    void lay_out(const script &s, uint32_t format, uint32_t layout, uint64_t frames, uint64_t room,
                 fenced_buffer &whole, fenced_buffer *plane_buffers) {
        record.size = sizeof(vorl_buffer);
        record.format = format;
        record.layout = layout;
        record.frames = frames;
        const size_t bytes = sample_bytes(format);
        if (layout == VORL_LAYOUT_INTERLEAVED) {
            record.data = whole.take_bytes(room * s.channels * bytes + 1);
        } else {
            for (uint32_t c = 0; c < s.channels; ++c) planes[c] = plane_buffers[c].take_bytes(room * bytes + 1);
            record.planes = planes;
        }
    }
    void *at(const script &s, uint64_t frame, uint32_t c) const {
        const size_t bytes = sample_bytes(record.format);
        if (record.layout == VORL_LAYOUT_INTERLEAVED)
            return static_cast<unsigned char *>(record.data) + (frame * s.channels + c) * bytes;
        return static_cast<unsigned char *>(planes[c]) + frame * bytes;
    }
};

// Writes `frames` frames of block into the buffer in its format, and replaces each sample of
// block with the float the stream must make of it: doubles with bits below a float's
// precision, integers from the full scale of floats.
void fill_typed(const script &s, typed_buffer &b, float *block, uint64_t frames) {
    for (uint64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < s.channels; ++c) {
            float &x = block[f * s.channels + c];
            void *p = b.at(s, f, c);
            const bool finite = std::isfinite(x);
            const float clamped = !finite ? 0.0f : x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x;
            switch (b.record.format) {
            case VORL_FORMAT_F32: std::memcpy(p, &x, sizeof x); break;
            case VORL_FORMAT_F64: {
                const double d = finite ? static_cast<double>(x) * (1.0 + 0x1p-29 * static_cast<double>(f % 7)) : x;
                std::memcpy(p, &d, sizeof d);
                x = static_cast<float>(d);
                break;
            }
            case VORL_FORMAT_S16: {
                const int16_t v = static_cast<int16_t>(static_cast<double>(clamped) * 32767.0);
                std::memcpy(p, &v, sizeof v);
                x = static_cast<float>(v) * (1.0f / 32768.0f);
                break;
            }
            default: {
                const int32_t v = static_cast<int32_t>(static_cast<double>(clamped) * 2147483647.0) ^
                                  static_cast<int32_t>(f * 2654435761u % 251);
                std::memcpy(p, &v, sizeof v);
                x = static_cast<float>(v) * (1.0f / 2147483648.0f);
                break;
            }
            }
        }
    }
}

// Keeps `produced` frames of a buffer call's output: floats as floats (a float64 output must
// hold floats exactly), integers as integers.
void keep_typed_output(script &s, const typed_buffer &b, size_t produced) {
    for (uint64_t f = 0; f < produced; ++f) {
        for (uint32_t c = 0; c < s.channels; ++c) {
            const void *p = b.at(s, f, c);
            float x = 0.0f;
            int32_t v = 0;
            switch (b.record.format) {
            case VORL_FORMAT_F32: std::memcpy(&x, p, sizeof x); break;
            case VORL_FORMAT_F64: {
                double d;
                std::memcpy(&d, p, sizeof d);
                x = static_cast<float>(d);
                check(s.non_finite || static_cast<double>(x) == d, "float64 output that is no float");
                break;
            }
            case VORL_FORMAT_S16: {
                int16_t w;
                std::memcpy(&w, p, sizeof w);
                v = w;
                break;
            }
            default: std::memcpy(&v, p, sizeof v); break;
            }
            check(s.non_finite || std::isfinite(x), "non-finite output from finite input");
            s.output.push_back(x);
            s.output_int.push_back(v);
        }
        s.output_format.push_back(static_cast<uint8_t>(b.record.format));
    }
    if (b.record.format == VORL_FORMAT_S16 || b.record.format == VORL_FORMAT_S32) s.integer_output = true;
}

// A process or finish call through buffer records: every format and layout, with one record
// fault (an argument error) in about one call in three. kind 0 pushes input, 1 only collects
// (through a null record or one of 0 frames), 2 finishes.
void buffers_call(script &s, fuzz_input &in, int kind, bool poison) {
    const uint8_t shape = in.u8();
    const uint8_t fault_choice = in.u8();
    const uint32_t in_format = shape % 4, in_layout = shape / 4 % 2;
    const uint32_t out_format = shape / 8 % 4, out_layout = shape / 32 % 2;
    const bool null_in = kind == 2 || (kind == 1 && shape / 64 % 2 == 1);
    const int fault = fault_choice % 32 < 21 ? 0 : fault_choice % 32 - 20; // 1 to 11
    uint64_t frames = kind == 0 ? pick_frames(in, s.max_block, s.limit) : 0;
    uint64_t capacity = pick_capacity(in, s.limit);
    bool argument_error = (capacity > s.limit && capacity != kUseBound) || frames > s.limit ||
                          (frames > 0 && s.finishing) || (s.max_block != 0 && frames > s.max_block);
    if (!argument_error) {
        const uint64_t left = s.input_budget - s.frames_in();
        if (frames > left) frames = left;
    }
    size_t bound = 0;
    const bool have_bound = !argument_error && fault == 0 && query_bound(s, frames, &bound);
    capacity = resolve_capacity(capacity, have_bound, bound);

    const uint64_t block_frames = argument_error || fault ? 1 : frames;
    float *block = make_block(s, in, block_frames, poison && in_format == VORL_FORMAT_F32);
    typed_buffer input, output;
    input.lay_out(s, in_format, in_layout, frames, block_frames, g_typed_in, g_planes_in);
    fill_typed(s, input, block, block_frames < frames ? block_frames : frames);
    output.lay_out(s, out_format, out_layout, capacity, argument_error || fault ? 1 : capacity, g_typed_out,
                   g_planes_out);

    // The record faults: each one alone makes the call invalid.
    const uint64_t per_channel = UINT64_MAX / s.channels;
    const vorl_buffer *in_record = null_in ? nullptr : &input.record;
    const vorl_buffer *out_record = &output.record;
    switch (fault) {
    case 0: break;
    case 1: output.record.size = sizeof(vorl_buffer) - 1 - shape % 8; break;
    case 2: output.record.reserved = 1 + shape; break;
    case 3: output.record.format = 4 + shape % 3; break;
    case 4: output.record.layout = 2 + shape % 3; break;
    case 5:
        if (out_layout == VORL_LAYOUT_INTERLEAVED) output.record.data = nullptr;
        else if (shape / 128) output.record.planes = nullptr;
        else output.planes[shape % s.channels] = nullptr;
        break;
    case 6: out_record = nullptr; break;
    case 7: output.record.frames = per_channel / sample_bytes(out_format) + 1 + shape % 2; break;
    case 8:
        if (in_record) input.record.size = shape % 8;
        else output.record.size = 0;
        break;
    case 9:
        if (in_record) input.record.reserved = 1;
        else output.record.reserved = 0x80000000u;
        break;
    case 10:
        if (in_record) input.record.format = 0x100u + shape;
        else output.record.layout = 0xFFFFFFFFu;
        break;
    default:
        if (in_record) input.record.frames = per_channel / sample_bytes(in_format) + 1;
        else output.record.size = sizeof(vorl_buffer) / 2;
        break;
    }
    // A null input pointer with frames is refused as well, for either layout.
    if (kind == 0 && fault == 0 && frames > 0 && shape / 64 == 3) {
        if (in_layout == VORL_LAYOUT_INTERLEAVED) input.record.data = nullptr;
        else input.planes[shape % s.channels] = nullptr;
        argument_error = true;
    }
    argument_error |= fault != 0;

    size_t produced = 99;
    const vorl_status status = kind == 2 ? vorl_stream_finish_buffers(s.stream, out_record, &produced)
                                         : vorl_stream_process_buffers(s.stream, in_record, out_record, &produced);
    trace_call(kind == 2 ? "finish_buffers" : "process_buffers", frames, capacity, status, produced);
    if (argument_error) {
        check(status == VORL_ERR_INVALID && produced == 0, "a buffer call with an argument error was not refused");
        return;
    }
    if (kind == 2) {
        if (!s.broken) s.finishing = true;
        if (!succeeded(s, status, produced, capacity)) return;
        keep_typed_output(s, output, produced);
        after_finish(s, capacity, produced, have_bound, bound);
        return;
    }
    if (frames > 0 && !s.collected) s.overfilled = true;
    bool has_poison = false;
    for (size_t i = 0; i < frames * s.channels; ++i) has_poison |= !std::isfinite(block[i]);
    if (has_poison) s.non_finite = true;
    if (!succeeded(s, status, produced, capacity)) return;
    keep_typed_output(s, output, produced);
    s.input.insert(s.input.end(), block, block + frames * s.channels);
    after_push(s, frames, capacity, produced, have_bound, bound);
}

// The calls no stream may accept: missing out_frames, stream or out.
void null_argument_calls(script &s) {
    float buffer[8] = {};
    size_t produced = 99;
    check(vorl_stream_process(s.stream, buffer, 0, buffer, 1, nullptr) == VORL_ERR_INVALID, "null out_frames");
    check(vorl_stream_process(nullptr, buffer, 1, buffer, 1, &produced) == VORL_ERR_INVALID && produced == 0,
          "null stream");
    check(vorl_stream_process(s.stream, buffer, 0, nullptr, 0, &produced) == VORL_ERR_INVALID && produced == 0,
          "null out");
    check(vorl_stream_finish(s.stream, nullptr, 0, &produced) == VORL_ERR_INVALID && produced == 0,
          "null out at finish");
    check(vorl_stream_finish(s.stream, buffer, 1, nullptr) == VORL_ERR_INVALID, "null out_frames at finish");
    // The buffer calls, the queries and the segment and pipeline calls.
    vorl_buffer record{};
    record.size = sizeof record;
    record.data = buffer;
    record.frames = 1;
    check(vorl_stream_process_buffers(s.stream, nullptr, &record, nullptr) == VORL_ERR_INVALID, "null out_frames (buffers)");
    check(vorl_stream_process_buffers(s.stream, nullptr, nullptr, &produced) == VORL_ERR_INVALID && produced == 0,
          "null out (buffers)");
    check(vorl_stream_process_buffers(nullptr, nullptr, &record, &produced) == VORL_ERR_INVALID && produced == 0,
          "null stream (buffers)");
    check(vorl_stream_finish_buffers(s.stream, nullptr, &produced) == VORL_ERR_INVALID && produced == 0,
          "null out at finish (buffers)");
    check(vorl_stream_finish_buffers(nullptr, &record, &produced) == VORL_ERR_INVALID && produced == 0,
          "null stream at finish (buffers)");
    uint64_t value = 99;
    check(vorl_stream_latency(nullptr, &value) == VORL_ERR_INVALID && value == 0, "latency of no stream");
    check(vorl_stream_latency(s.stream, nullptr) == VORL_ERR_INVALID, "latency into null");
    value = 99;
    check(vorl_stream_saturated_samples(nullptr, &value) == VORL_ERR_INVALID && value == 0, "count of no stream");
    check(vorl_stream_saturated_samples(s.stream, nullptr) == VORL_ERR_INVALID, "count into null");
    produced = 99;
    check(vorl_stream_output_bound(nullptr, 0, &produced) == VORL_ERR_INVALID && produced == 0, "bound of no stream");
    check(vorl_stream_output_bound(s.stream, 0, nullptr) == VORL_ERR_INVALID, "bound into null");
    value = 99;
    check(vorl_stream_start_at(nullptr, 1, &value) == VORL_ERR_INVALID && value == 0, "start of no stream");
    check(vorl_stream_start_at(s.stream, 1, nullptr) == VORL_ERR_INVALID, "start into null");
    value = 99;
    check(vorl_stream_cut_point(nullptr, 1, &value) == VORL_ERR_INVALID && value == 0, "cut of no stream");
    check(vorl_stream_cut_point(s.stream, 1, nullptr) == VORL_ERR_INVALID, "cut into null");
    check(vorl_stream_split(s.stream, nullptr, nullptr) == VORL_ERR_INVALID, "split into null");
    vorl_stream *back = s.stream;
    check(vorl_stream_split(nullptr, &back, nullptr) == VORL_ERR_INVALID && back == nullptr, "split of no stream");
}

// Collects everything a stream has ready into output, through a buffer of 8192 frames.
void collect_all(vorl_stream *stream, uint32_t channels, float *out, std::vector<float> &output) {
    size_t produced = 0;
    do {
        check(vorl_stream_process(stream, nullptr, 0, out, 8192, &produced) == VORL_OK, "collecting failed");
        output.insert(output.end(), out, out + produced * channels);
    } while (produced > 0);
}

// Feeds `frames` frames to a stream in blocks of at most `block`, collecting all output after
// each, then drains it. After each block the output reaches at least to the input position
// minus the lookahead, counted from the first frame `first` of the whole input.
void run_in_blocks(vorl_stream *stream, const float *input, uint64_t frames, uint32_t channels, uint64_t block,
                   std::vector<float> &output, const script &s, uint64_t first, uint64_t out_first) {
    uint64_t lookahead = 99;
    check(vorl_stream_latency(stream, &lookahead) == VORL_OK && lookahead == s.lookahead,
          "the latency depends on more than the configuration");
    float *out = g_whole_out.take(8192 * channels);
    size_t produced = 0;
    for (uint64_t at = 0; at < frames; at += block) {
        const uint64_t n = frames - at < block ? frames - at : block;
        check(vorl_stream_process(stream, input + at * channels, n, out, 8192, &produced) == VORL_OK,
              "whole-block stream failed");
        output.insert(output.end(), out, out + produced * channels);
        collect_all(stream, channels, out, output);
        const uint64_t taken = first + at + n;
        const uint64_t complete = taken > lookahead ? taken - lookahead : 0;
        const uint64_t reached = out_first + output.size() / channels;
        check(reached >= expected_total(complete, s.in_rate, s.out_rate) || out_first > 0,
              "less output than the latency promises");
    }
    do {
        check(vorl_stream_finish(stream, out, 8192, &produced) == VORL_OK, "whole-block drain failed");
        output.insert(output.end(), out, out + produced * channels);
    } while (produced > 0);
}

// x * 2^(bits - 1) rounded half away from zero and saturated, as a buffer call must store it.
int32_t to_integer(float x, int bits, uint64_t *saturated) {
    const double scale = bits == 16 ? 32768.0 : 2147483648.0;
    const double highest = scale - 1.0, lowest = -scale;
    if (std::isnan(x)) {
        ++*saturated;
        return static_cast<int32_t>(lowest);
    }
    const double v = static_cast<double>(x) * scale;
    const double r = v >= 0.0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5);
    if (r > highest || r < lowest) {
        ++*saturated;
        return static_cast<int32_t>(r > highest ? highest : lowest);
    }
    return static_cast<int32_t>(r);
}

// The fuzzed stream's output (floats, and integers where a buffer call asked for them) against
// the float output of a stream fed the same input in whole blocks; the saturated samples
// counted by hand against the stream's count.
void compare_outputs(const script &s, const std::vector<float> &reference) {
    check(reference.size() == s.output.size(), "output length depends on the block sizes");
    uint64_t saturated = 0;
    if (!s.integer_output) {
        check(reference.empty() || std::memcmp(reference.data(), s.output.data(), reference.size() * sizeof(float)) == 0,
              "output bits depend on the block sizes, the buffer formats, the plan or a reset");
    } else {
        for (size_t i = 0; i < reference.size(); ++i) {
            const uint8_t format = s.output_format[i / s.channels];
            if (format == VORL_FORMAT_S16 || format == VORL_FORMAT_S32) {
                check(to_integer(reference[i], format == VORL_FORMAT_S16 ? 16 : 32, &saturated) == s.output_int[i],
                      "integer output of a buffer call differs from the float output converted");
            } else {
                check(std::memcmp(&reference[i], &s.output[i], sizeof(float)) == 0,
                      "output bits depend on the block sizes, the buffer formats, the plan or a reset");
            }
        }
    }
    check(s.saturated == saturated, "saturated sample count");
}

// The block every comparison feeds: the stream's max_block, at most 2048.
uint64_t whole_block(const script &s) { return s.max_block != 0 && s.max_block < 2048 ? s.max_block : 2048; }

// A segment of the conversion: the stream, fresh or reset, started at an output frame chosen
// from `choice` (the start, the end, any frame between, or the cut point nearest to one),
// fed the input from the frame it asks for, must give the tail of the one-pass output bit for
// bit, and refuse to be started or split again.
void check_segment(const script &s, vorl_stream *stream, const std::vector<float> &reference, uint32_t choice) {
    const uint64_t total = reference.size() / s.channels;
    uint64_t target = 0;
    switch (choice % 4) {
    case 0: target = total; break;
    case 1: target = choice / 4 % 8; break;
    default: target = total > 0 ? (choice / 4) % (total + 1) : 0; break;
    }
    if (target > total) target = total;
    const bool shaped = (s.dither_flags & 3) == VORL_DITHER_SHAPED;
    uint64_t cut = 99;
    const vorl_status cut_status = vorl_stream_cut_point(stream, target, &cut);
    check(cut_status == VORL_OK || (cut_status == VORL_ERR_UNSUPPORTED && cut == 0 && target > 0),
          "no cut point");
    check(!shaped || target == 0 || cut_status == VORL_ERR_UNSUPPORTED, "a cut point with shaped dither");
    if (choice % 4 == 3 && cut_status == VORL_OK) {
        if (cut > total) return;
        target = cut;
    }
    uint64_t in_frame = 99;
    const vorl_status status = vorl_stream_start_at(stream, target, &in_frame);
    if (target > 0 && (shaped || status == VORL_ERR_UNSUPPORTED)) {
        // Shaped dither has no segments; other trees whose block structure never repeats
        // within 64 bits have neither cut points nor segments.
        check(status == VORL_ERR_UNSUPPORTED && in_frame == 0 && cut_status == VORL_ERR_UNSUPPORTED,
              "a segment refused or started against its cut point");
        return;
    }
    check(status == VORL_OK, "a segment not started");
    check(target > 0 || in_frame == 0, "a segment from frame 0 does not start at input 0");
    // The first input frame lies no later than the output frame's position in the input.
    check(in_frame <= (target * s.in_rate + s.out_rate - 1) / s.out_rate, "a segment starts past its frame");
    check(in_frame <= s.frames_in() || target == total, "a segment starts past the input");
    uint64_t again = 99;
    vorl_stream *back = reinterpret_cast<vorl_stream *>(&again);
    check(vorl_stream_start_at(stream, 0, &again) == VORL_ERR_INVALID && again == 0, "a segment started twice");
    check(vorl_stream_split(stream, &back, nullptr) == VORL_ERR_INVALID && back == nullptr, "a started stream split");
    std::vector<float> &segment = g_piece;
    segment.clear();
    const uint64_t from = in_frame < s.frames_in() ? in_frame : s.frames_in();
    run_in_blocks(stream, s.input.data() + from * s.channels, s.frames_in() - from, s.channels, whole_block(s),
                  segment, s, from, target);
    check(segment.size() == reference.size() - target * s.channels, "a segment's length");
    check(segment.empty() ||
              std::memcmp(segment.data(), reference.data() + target * s.channels, segment.size() * sizeof(float)) == 0,
          "a segment differs from the tail of the one-pass output");
}

// A pipeline: a fresh stream on the plan cut once or twice with vorl_stream_split, each part
// fed all output of the part before it in blocks it takes, must give the one-pass output
// (cut to its length) bit for bit.
void check_pipeline(const script &s, vorl_plan *plan, const std::vector<float> &reference, uint32_t choice) {
    vorl_stream *parts[3] = {};
    uint64_t max_in[3] = {s.max_block, 0, 0};
    check(vorl_stream_open(plan, &parts[0]) == VORL_OK, "pipeline stream not opened");
    int count = 1;
    const int cuts = choice % 2 + 1;
    for (int i = 0; i < cuts; ++i) {
        size_t back_block = 99;
        vorl_stream *back = nullptr;
        // The back's block limit may go unasked when there is none.
        const bool unasked = i == 0 && choice / 2 % 2 && s.max_block == 0;
        const vorl_status status = vorl_stream_split(parts[count - 1], &back, unasked ? nullptr : &back_block);
        if (status == VORL_ERR_UNSUPPORTED) {
            check(back == nullptr, "a back after a refused split");
            break;
        }
        check(status == VORL_OK && back != nullptr, "split failed");
        // A back keeps the fixed-capacity mode of the part it was cut from, and only it.
        check(unasked || (back_block != 0) == (max_in[count - 1] != 0), "the back's block limit");
        max_in[count] = unasked ? 0 : back_block;
        parts[count++] = back;
    }
    std::vector<float> &piped = g_piece;
    piped.clear();
    std::vector<float> carry[2];
    float *out = g_whole_out.take(8192 * s.channels);
    // Pushes frames into part i and everything that comes out on down the pipeline.
    auto push = [&](auto &self, int i, const float *data, uint64_t frames, bool finish) -> void {
        std::vector<float> &got = i + 1 < count ? carry[i] : piped;
        const size_t start = got.size();
        const uint64_t block = max_in[i] != 0 ? max_in[i] : 4096;
        size_t produced = 0;
        for (uint64_t at = 0; at < frames; at += block) {
            const uint64_t n = frames - at < block ? frames - at : block;
            check(vorl_stream_process(parts[i], data + at * s.channels, n, out, 8192, &produced) == VORL_OK,
                  "a pipeline part failed");
            got.insert(got.end(), out, out + produced * s.channels);
            collect_all(parts[i], s.channels, out, got);
        }
        if (finish) {
            do {
                check(vorl_stream_finish(parts[i], out, 8192, &produced) == VORL_OK, "a pipeline part's drain failed");
                got.insert(got.end(), out, out + produced * s.channels);
            } while (produced > 0);
        }
        if (i + 1 < count) {
            const uint64_t more = (got.size() - start) / s.channels;
            std::vector<float> moved(got.begin() + static_cast<std::ptrdiff_t>(start), got.end());
            got.resize(start);
            self(self, i + 1, moved.data(), more, finish);
        }
    };
    const uint64_t block = whole_block(s);
    for (uint64_t at = 0; at < s.frames_in(); at += block) {
        const uint64_t n = s.frames_in() - at < block ? s.frames_in() - at : block;
        push(push, 0, s.input.data() + at * s.channels, n, false);
    }
    push(push, 0, nullptr, 0, true);
    check(piped.size() >= reference.size(), "a pipeline gave less output than one stream");
    check(reference.empty() || std::memcmp(piped.data(), reference.data(), reference.size() * sizeof(float)) == 0,
          "a pipeline's output differs from one stream's");
    for (vorl_stream *&part : parts) check(vorl_stream_destroy(&part) == VORL_OK, "pipeline destroy");
}

// Feeds everything the fuzzed stream took to another stream in whole blocks, collecting all
// output after each, and compares the output. The other stream is the one kept with a kept
// plan, reset (which must make it start over exactly as a new stream), or one opened on the
// fuzzed stream's own plan (cheap), else one made the other way than the fuzzed one (a second
// design). Then that stream, reset, converts a segment of the input, and a pipeline split
// from a stream on the plan converts all of it.
void compare_with_whole_blocks(const script &s, const vorl_config &config, vorl_plan *cheap_plan,
                               bool fuzzed_on_plan, vorl_stream **kept_stream, uint32_t choice) {
    vorl_stream *stream = nullptr;
    vorl_plan *plan = nullptr;
    if (kept_stream == &s.stream) {
        stream = s.stream;
        check(vorl_stream_reset(stream) == VORL_OK, "the fuzzed stream not reset");
    } else if (kept_stream && *kept_stream) {
        stream = *kept_stream;
        check(vorl_stream_reset(stream) == VORL_OK, "kept whole-block stream not reset");
    } else if (cheap_plan) {
        check(vorl_stream_open(cheap_plan, &stream) == VORL_OK, "second stream not opened on the plan");
        if (kept_stream) *kept_stream = stream;
    } else if (fuzzed_on_plan) {
        check(vorl_stream_create(&config, &stream) == VORL_OK, "second stream not created");
    } else {
        check(vorl_plan_create(&config, &plan) == VORL_OK, "plan not created");
        check(vorl_stream_open(plan, &stream) == VORL_OK, "stream not opened on the plan");
        check(vorl_plan_release(&plan) == VORL_OK && plan == nullptr, "plan release");
    }
    std::vector<float> &output = g_whole_output;
    output.clear();
    run_in_blocks(stream, s.input.data(), s.frames_in(), s.channels, whole_block(s), output, s, 0, 0);
    compare_outputs(s, output);
    // A segment runs the input once more: one script in two, one in four of the costly presets.
    // A pipeline needs a new stream: one script in four, one in sixteen of the costly presets.
    const bool costly = config.quality == VORL_QUALITY_HIGH || config.quality == VORL_QUALITY_BEST;
    if (choice % (costly ? 4 : 2) == 0) {
        check(vorl_stream_reset(stream) == VORL_OK, "whole-block stream not reset");
        check_segment(s, stream, output, choice / 4);
    }
    if (cheap_plan && choice / 2 % (costly ? 16 : 4) == 1) check_pipeline(s, cheap_plan, output, choice / 32);
    if (!kept_stream) check(vorl_stream_destroy(&stream) == VORL_OK && stream == nullptr, "stream destroy");
}

// Plans kept from earlier inputs. Designing a filter takes most of an input's time, while the
// scripts are about streams; so most scripts run on a stream opened on a kept plan. The plan
// for a configuration is always made with every allocation allowed, so an input behaves the
// same whether its plan was kept or is made now. With each plan goes the whole-block stream
// of the comparison, opened once and reset for every later input: opening a stream on a plan
// of the high preset clears and faults in megabytes of transform tables.
constexpr int kKeptPlans = 256;
struct kept_entry {
    vorl_config config;
    vorl_plan *plan;
    vorl_stream *whole; // the comparison's stream, or null before the first comparison
    vorl_stream *fuzzed; // the fuzzed stream of a costly configuration, kept when it is not broken
};
kept_entry g_kept[kKeptPlans];
int g_next_kept = 0;
// Kept fuzzed streams: one of the high preset holds megabytes, so their number is bounded.
constexpr int kKeptFuzzed = 128;
// Nor is a stream kept that took more than 16 MB to open (rate pairs far apart), or while the
// process holds 768 MB: the kept plans and streams stay well below the fuzzer's memory limit.
constexpr size_t kKeptStreamBytes = size_t{16} << 20;
constexpr size_t kKeptTotalBytes = size_t{768} << 20;
int g_kept_fuzzed = 0;

bool same_config(const vorl_config &a, const vorl_config &b) {
    return a.size == b.size && a.in_rate == b.in_rate && a.out_rate == b.out_rate && a.channels == b.channels &&
           a.quality == b.quality && a.dither_flags == b.dither_flags && a.decimate == b.decimate &&
           a.max_block == b.max_block;
}

// The kept plan for config, made (and kept, in place of the oldest) when there is none; the
// creation status comes back in *status. Null when none could be made.
kept_entry *kept_plan_for(const vorl_config &config, vorl_status *status) {
    for (kept_entry &k : g_kept) {
        if (k.plan && same_config(k.config, config)) {
            *status = VORL_OK;
            return &k;
        }
    }
    vorl_plan *plan = nullptr;
    *status = vorl_plan_create(&config, &plan);
    check((*status == VORL_OK) == (plan != nullptr), "plan holder after creation");
    if (!plan) return nullptr;
    // The oldest entry makes room, and more of the oldest while the process holds more than
    // the kept objects may (plans and streams of rate pairs far apart run to tens of
    // megabytes; the fuzzer stops at 2 GB of resident memory).
    kept_entry *slot = nullptr;
    for (int i = 0; i < kKeptPlans && (!slot || __sanitizer_get_current_allocated_bytes() > kKeptTotalBytes); ++i) {
        kept_entry &oldest = g_kept[g_next_kept];
        g_next_kept = (g_next_kept + 1) % kKeptPlans;
        check(vorl_stream_destroy(&oldest.whole) == VORL_OK, "kept stream destroy");
        if (oldest.fuzzed) --g_kept_fuzzed;
        check(vorl_stream_destroy(&oldest.fuzzed) == VORL_OK, "kept stream destroy");
        check(vorl_plan_release(&oldest.plan) == VORL_OK, "kept plan release");
        if (!slot) slot = &oldest;
    }
    slot->config = config;
    slot->plan = plan;
    return slot;
}

bool valid_config(const vorl_config &c) {
    const uint32_t d = c.dither_flags;
    return c.size >= VORL_CONFIG_SIZE && c.in_rate != 0 && c.out_rate != 0 && c.channels >= 1 &&
           c.channels <= VORL_MAX_CHANNELS && c.quality <= VORL_QUALITY_BEST &&
           (d == 0 || d == 5 || d == 6 || d == 9 || d == 10 || d == 17 || d == 18);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    vorl_config config;
    check(vorl_config_init(&config, VORL_CONFIG_SIZE) == VORL_OK, "config init");
    const uint8_t size_choice = in.u8();
    if (size_choice % 16 == 0) config.size = size_choice / 4;
    config.in_rate = pick_rate(in);
    config.out_rate = pick_rate(in);
    config.channels = in.u8() % 10;
    config.quality = pick_quality(in);
    const uint8_t dither = in.u8();
    // Mostly no dither, then the 16- and 24-bit words (and invalid values below 11), the 8-bit
    // words, and any value of the five flag bits.
    config.dither_flags = dither < 128 ? 0 : dither < 224 ? dither % 11 : dither < 240 ? 17 + dither % 2 : dither % 32;
    config.decimate = pick_decimate(in);
    config.max_block = pick_max_block(in);
    const uint8_t how_made = in.u8();
    const uint8_t injection = in.u8();
    const uint16_t fail_after = in.u16();
    const uint8_t ratio_choice = in.u8();
    bound_ratio(config, ratio_choice);
    const bool bounded_costly = bound_costly(config, ratio_choice);

    if (g_trace)
        std::fprintf(stderr, "config size %u in %u out %u channels %u quality %u dither %u decimate %u max_block %u; "
                     "made %u, injection %u after %u\n",
                     config.size, config.in_rate, config.out_rate, config.channels, config.quality,
                     config.dither_flags, config.decimate, config.max_block, how_made % 3, injection % 8 == 0,
                     fail_after % 1024);

    script s;
    s.injecting = injection % 8 == 0;

    // One script in ten designs its own stream or plan, one in thirty of the costly presets
    // (every new configuration still designs its kept plan); the others open theirs on a kept
    // plan.
    const bool costly = config.quality == VORL_QUALITY_HIGH || config.quality == VORL_QUALITY_BEST;
    const bool fresh_design = how_made < (costly ? 8 : 24);
    vorl_plan *plan = nullptr;
    vorl_plan *shared_plan = nullptr;
    vorl_status status = VORL_OK;
    kept_entry *kept = fresh_design ? nullptr : kept_plan_for(config, &status);
    if (kept) shared_plan = kept->plan;
    if (s.injecting) vorl::fail_allocation_after(fail_after % 1024);

    const bool on_plan = how_made % 3 != 0;
    // A stream of a costly preset takes more time to open than most scripts take to run:
    // when its kept stream is there, the script runs on it, reset. Scripts with an allocation
    // failure open a new one in one case of four, so that the failure also strikes the
    // opening; in the others it strikes the calls.
    const bool reuse = costly && (!s.injecting || fail_after / 1024 % 4 != 0);
    size_t opened_bytes = 0; // what opening the stream allocated
    if (!fresh_design) {
        if (shared_plan && kept->fuzzed && reuse) {
            // A kept stream, reset, must be as new: its saturation count back at 0, among
            // all the rest that the comparison checks.
            s.stream = kept->fuzzed;
            kept->fuzzed = nullptr;
            --g_kept_fuzzed;
            check(vorl_stream_reset(s.stream) == VORL_OK, "a kept stream not reset");
            uint64_t count = 99;
            check(vorl_stream_saturated_samples(s.stream, &count) == VORL_OK && count == 0,
                  "saturation count after a reset");
        } else if (shared_plan) {
            const size_t before = __sanitizer_get_current_allocated_bytes();
            status = vorl_stream_open(shared_plan, &s.stream);
            opened_bytes = __sanitizer_get_current_allocated_bytes() - before;
            check((status == VORL_OK) == (s.stream != nullptr), "stream holder after opening");
            check(status == VORL_OK || s.injecting, "opening a stream on a kept plan failed");
        }
    } else if (on_plan) {
        status = vorl_plan_create(&config, &plan);
        check((status == VORL_OK) == (plan != nullptr), "plan holder after creation");
        if (status == VORL_OK) {
            status = vorl_stream_open(plan, &s.stream);
            check((status == VORL_OK) == (s.stream != nullptr), "stream holder after opening");
            check(status == VORL_OK || s.injecting, "opening a stream on a plan failed");
            if (how_made % 3 == 2) {
                // A second stream on the plan, gone at once: the first must not notice.
                vorl_stream *other = nullptr;
                if (vorl_stream_open(plan, &other) == VORL_OK) vorl_stream_destroy(&other);
                check(other == nullptr, "stream holder after destroy");
            } else {
                check(vorl_plan_release(&plan) == VORL_OK && plan == nullptr, "plan release");
            }
        }
    } else {
        status = vorl_stream_create(&config, &s.stream);
        check((status == VORL_OK) == (s.stream != nullptr), "stream holder after creation");
    }
    if (g_trace) std::fprintf(stderr, "creation status %d\n", static_cast<int>(status));
    if (!valid_config(config)) check(status == VORL_ERR_INVALID, "an invalid configuration was accepted");
    else check(status == VORL_OK || status == VORL_ERR_UNSUPPORTED || status == VORL_ERR_NOMEM, "creation status");

    if (s.stream) {
        s.in_rate = config.in_rate;
        s.out_rate = config.out_rate;
        s.channels = config.channels;
        s.max_block = config.max_block;
        s.dither_flags = config.dither_flags;
        check(vorl_stream_latency(s.stream, &s.lookahead) == VORL_OK, "no latency");
        s.limit = (UINT64_MAX / s.channels) / 4;
        const uint64_t by_output = kMaxOutputFrames * s.in_rate / s.out_rate; // both rates < 2^32
        s.input_budget = by_output < kMaxInputFrames ? by_output : kMaxInputFrames;
        if (bounded_costly) s.input_budget = bounded_budget(s.input_budget, s.channels);
        s.noise = in.u32();
        const uint64_t drain_capacity = 1 + in.u16() % 8192;
        null_argument_calls(s);

        for (int call = 0; call < kMaxCalls && !in.exhausted(); ++call) {
            const uint8_t op = in.u8();
            // One call in four goes through buffer records.
            const bool through_buffers = op / 8 % 4 == 3;
            switch (op % 8) {
            case 0: case 1: case 2:
                if (through_buffers) buffers_call(s, in, 0, false);
                else process_call(s, in, true, false);
                break;
            case 3: case 4:
                if (through_buffers) buffers_call(s, in, 1, false);
                else process_call(s, in, false, false);
                break;
            case 5:
                if (through_buffers) buffers_call(s, in, 2, false);
                else finish_call(s, pick_capacity(in, s.limit));
                break;
            case 6: {
                const bool poison = in.u8() % 8 == 0;
                if (through_buffers) buffers_call(s, in, 0, poison);
                else process_call(s, in, true, poison);
                break;
            }
            default: null_argument_calls(s); break;
            }
        }
        // Drain to the end: every call hands out at least one frame until none is left.
        const uint64_t most_calls = expected_total(s.frames_in(), s.in_rate, s.out_rate) + 2;
        for (uint64_t i = 0; !s.broken && !s.drained; ++i) {
            check(i <= most_calls, "the drain does not end");
            finish_call(s, drain_capacity);
        }
        // A second design doubles the cost of an input, so only one script in sixteen asks for
        // it; a stream opened on a kept plan is cheap and compared every time.
        vorl_plan *cheap = plan ? plan : shared_plan;
        const bool compare = cheap != nullptr || (how_made / 3) % 16 == 0;
        check(vorl_stream_saturated_samples(s.stream, &s.saturated) == VORL_OK, "no saturation count");
        // A stream that has taken input or been finished is neither cut nor started at a frame.
        vorl_stream *back = nullptr;
        uint64_t in_frame = 99;
        const vorl_status split_status = vorl_stream_split(s.stream, &back, nullptr);
        const vorl_status start_status = vorl_stream_start_at(s.stream, 1, &in_frame);
        check(back == nullptr && in_frame == 0, "holders after a refused split or start");
        if (s.broken) {
            check((split_status == VORL_ERR_INVALID || split_status == VORL_ERR_FAILED) &&
                      (start_status == VORL_ERR_INVALID || start_status == VORL_ERR_FAILED),
                  "a broken stream split or started");
        } else if (s.finishing) {
            check(split_status == VORL_ERR_INVALID && start_status == VORL_ERR_INVALID,
                  "a finished stream split or started");
        }
        // A costly preset's stream, kept from script to script, is compared with itself reset
        // (it was new, or reset, at the start of the script): one stream of the high preset
        // holds megabytes, and a second one per kept plan would double them.
        const bool keep = costly && kept && !s.injecting;
        if (compare && !s.broken && !s.injecting && !s.non_finite)
            compare_with_whole_blocks(s, config, cheap, on_plan || shared_plan,
                                      keep ? &s.stream : kept ? &kept->whole : nullptr, choice_of(data, size));
        // The fuzzed stream of a costly configuration stays for the next script on its plan.
        if (keep) {
            if (!s.broken && !kept->fuzzed && g_kept_fuzzed < kKeptFuzzed && opened_bytes <= kKeptStreamBytes &&
                __sanitizer_get_current_allocated_bytes() < kKeptTotalBytes) {
                kept->fuzzed = s.stream;
                s.stream = nullptr;
                ++g_kept_fuzzed;
            }
        }
        check(vorl_stream_destroy(&s.stream) == VORL_OK && s.stream == nullptr, "stream destroy");
    }
    check(vorl_plan_release(&plan) == VORL_OK && plan == nullptr, "plan release");
    vorl::fail_allocation_after(-1);
    return 0;
}
