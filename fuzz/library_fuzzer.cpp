// Library calls of every shape. The bytes choose a configuration, how the stream is made
// (directly or on a plan), an allocation to fail, and a script of process and finish calls with
// edge-value block sizes and capacities. The results are checked against the interface's
// promises: the status of each argument error, a broken stream staying broken, never more
// output than the input accounts for, exactly ceil(N * out / in) frames once drained, finite
// output for finite input, fixed-capacity streams that never run out of room when their
// output is collected, and the same output bits as a stream fed in whole blocks (a reset one
// when the plan is kept).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    default: return 1 + in.u8() % 64;
    }
}

uint64_t expected_total(uint64_t frames, uint32_t in_rate, uint32_t out_rate) {
    // frames <= 2^13 and out_rate < 2^32: the product fits.
    return (frames * out_rate + in_rate - 1) / in_rate;
}

// A buffer allocated once that hands out its first n floats at each use and keeps the rest
// poisoned, so that the sanitizer catches an access past them as it would past the end of an
// allocation of n floats (the allocation's own guard zone lies before them). Blocks of 160,000
// floats, allocated and freed for every call, took a large part of an input's time in the
// sanitizer's mapping allocator.
class fenced_buffer {
public:
    // n floats (n > 0), zeroed.
    float *take(size_t n) {
        if (n > size_) {
            ASAN_UNPOISON_MEMORY_REGION(base_, size_ * sizeof(float));
            std::free(base_);
            base_ = static_cast<float *>(std::malloc(n * sizeof(float)));
            check(base_ != nullptr, "out of memory");
            size_ = open_ = n;
        }
        if (n > open_) ASAN_UNPOISON_MEMORY_REGION(base_ + open_, (n - open_) * sizeof(float));
        else if (n < open_) ASAN_POISON_MEMORY_REGION(base_ + n, (open_ - n) * sizeof(float));
        open_ = n;
        std::memset(base_, 0, n * sizeof(float));
        return base_;
    }

private:
    float *base_ = nullptr;
    size_t size_ = 0; // floats allocated
    size_t open_ = 0; // floats handed out by the last take
};

fenced_buffer g_block, g_out, g_whole_out;
// Every frame a stream took and gave, and what the whole-block stream gave: kept from input
// to input with their capacity.
std::vector<float> g_input, g_output, g_whole_output;

struct script {
    script() {
        input.clear();
        output.clear();
    }
    vorl_stream *stream = nullptr;
    uint32_t in_rate = 0, out_rate = 0, channels = 0, max_block = 0;
    uint64_t limit = 0;        // largest count the interface takes
    uint64_t input_budget = 0; // input frames the bounds allow
    std::vector<float> &input = g_input;   // every frame the stream took
    std::vector<float> &output = g_output; // every frame it gave
    uint32_t noise = 1;
    bool injecting = false;  // an allocation failure is armed
    bool non_finite = false; // a non-finite sample went in
    bool broken = false;     // a call failed inside the stream
    bool finishing = false;  // finish has been called
    bool drained = false;    // finish reported 0 frames
    bool collected = true;   // no output is pending since the last push
    bool overfilled = false; // a block went in while output was pending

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

// Checks the result of a call the interface must carry out (no argument error).
bool accepted(script &s, vorl_status status, size_t produced, uint64_t capacity, const float *out) {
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
    for (size_t i = 0; i < produced * s.channels; ++i)
        check(s.non_finite || std::isfinite(out[i]), "non-finite output from finite input");
    s.output.insert(s.output.end(), out, out + produced * s.channels);
    return true;
}

void check_output_bound(const script &s) {
    check(s.frames_out() <= expected_total(s.frames_in(), s.in_rate, s.out_rate),
          "more output than the input accounts for");
}

// A zeroed buffer of exactly `frames` frames (one float at least, so that it is never null).
float *new_buffer(const script &s, uint64_t frames) { return g_out.take(frames * s.channels + 1); }

void process_call(script &s, fuzz_input &in, bool with_input, bool poison) {
    uint64_t frames = with_input ? pick_frames(in, s.max_block, s.limit) : 0;
    const uint64_t capacity = pick_capacity(in, s.limit);
    const bool null_input = with_input && (in.u8() % 16 == 0);
    const bool argument_error = capacity > s.limit || frames > s.limit || (frames > 0 && (null_input || s.finishing)) ||
                                (s.max_block != 0 && frames > s.max_block);
    if (!argument_error) {
        const uint64_t left = s.input_budget - s.frames_in();
        if (frames > left) frames = left;
    }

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
            if (frames > 0) s.collected = false;
            else if (capacity > 0 && produced == 0) s.collected = true;
            check_output_bound(s);
        }
    }
}

void finish_call(script &s, uint64_t capacity) {
    const bool argument_error = capacity > s.limit;
    float *out = new_buffer(s, argument_error ? 1 : capacity);
    size_t produced = 99;
    const vorl_status status = vorl_stream_finish(s.stream, out, capacity, &produced);
    trace_call("finish", 0, capacity, status, produced);
    if (argument_error) {
        check(status == VORL_ERR_INVALID && produced == 0, "an oversized capacity was not refused");
    } else {
        // A broken stream refuses the call before it ends the input.
        if (!s.broken) s.finishing = true;
        if (accepted(s, status, produced, capacity, out)) {
            check(!s.drained || produced == 0, "output after the drain ended");
            check_output_bound(s);
            if (capacity > 0 && produced == 0) {
                s.drained = true;
                check(s.frames_out() == expected_total(s.frames_in(), s.in_rate, s.out_rate),
                      "drained total is not ceil(N * out / in)");
            }
        }
    }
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
}

// Feeds everything the fuzzed stream took to another stream in whole blocks, collecting all
// output after each, and compares the output bits. The other stream is the one kept with a
// kept plan, reset (which must make it start over exactly as a new stream), or one opened on
// the fuzzed stream's own plan (cheap), else one made the other way than the fuzzed one (a
// second design).
void compare_with_whole_blocks(const script &s, const vorl_config &config, vorl_plan *cheap_plan,
                               bool fuzzed_on_plan, vorl_stream **kept_stream) {
    vorl_stream *stream = nullptr;
    vorl_plan *plan = nullptr;
    if (kept_stream && *kept_stream) {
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
    const uint64_t block = s.max_block != 0 && s.max_block < 2048 ? s.max_block : 2048;
    const uint64_t capacity = 8192;
    float *out = g_whole_out.take(capacity * s.channels);
    std::vector<float> &output = g_whole_output;
    output.clear();
    size_t produced = 0;
    for (uint64_t at = 0; at < s.frames_in(); at += block) {
        const uint64_t n = s.frames_in() - at < block ? s.frames_in() - at : block;
        check(vorl_stream_process(stream, s.input.data() + at * s.channels, n, out, capacity, &produced) ==
                  VORL_OK,
              "whole-block stream failed");
        while (produced > 0) {
            output.insert(output.end(), out, out + produced * s.channels);
            check(vorl_stream_process(stream, nullptr, 0, out, capacity, &produced) == VORL_OK,
                  "whole-block stream failed");
        }
    }
    do {
        check(vorl_stream_finish(stream, out, capacity, &produced) == VORL_OK, "whole-block drain failed");
        output.insert(output.end(), out, out + produced * s.channels);
    } while (produced > 0);
    check(output.size() == s.output.size(), "output length depends on the block sizes");
    check(output.empty() || std::memcmp(output.data(), s.output.data(), output.size() * sizeof(float)) == 0,
          "output bits depend on the block sizes, on the plan or on a reset");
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
};
kept_entry g_kept[kKeptPlans];
int g_next_kept = 0;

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
    kept_entry &slot = g_kept[g_next_kept];
    g_next_kept = (g_next_kept + 1) % kKeptPlans;
    check(vorl_stream_destroy(&slot.whole) == VORL_OK, "kept stream destroy");
    if (slot.plan) check(vorl_plan_release(&slot.plan) == VORL_OK, "kept plan release");
    slot.config = config;
    slot.plan = plan;
    return &slot;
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
    bound_ratio(config, in.u8());

    if (g_trace)
        std::fprintf(stderr, "config size %u in %u out %u channels %u quality %u dither %u decimate %u max_block %u; "
                     "made %u, injection %u after %u\n",
                     config.size, config.in_rate, config.out_rate, config.channels, config.quality,
                     config.dither_flags, config.decimate, config.max_block, how_made % 3, injection % 8 == 0,
                     fail_after % 1024);

    script s;
    s.injecting = injection % 8 == 0;

    // One script in ten designs its own stream or plan; the others open theirs on a kept plan.
    const bool fresh_design = how_made < 24;
    vorl_plan *plan = nullptr;
    vorl_plan *shared_plan = nullptr;
    vorl_status status = VORL_OK;
    kept_entry *kept = fresh_design ? nullptr : kept_plan_for(config, &status);
    if (kept) shared_plan = kept->plan;
    if (s.injecting) vorl::fail_allocation_after(fail_after % 1024);

    const bool on_plan = how_made % 3 != 0;
    if (!fresh_design) {
        if (shared_plan) {
            status = vorl_stream_open(shared_plan, &s.stream);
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
        s.limit = (UINT64_MAX / s.channels) / 4;
        const uint64_t by_output = kMaxOutputFrames * s.in_rate / s.out_rate; // both rates < 2^32
        s.input_budget = by_output < kMaxInputFrames ? by_output : kMaxInputFrames;
        s.noise = in.u32();
        const uint64_t drain_capacity = 1 + in.u16() % 8192;
        null_argument_calls(s);

        for (int call = 0; call < kMaxCalls && !in.exhausted(); ++call) {
            switch (in.u8() % 8) {
            case 0: case 1: case 2: process_call(s, in, true, false); break;
            case 3: case 4: process_call(s, in, false, false); break;
            case 5: finish_call(s, pick_capacity(in, s.limit)); break;
            case 6: process_call(s, in, true, in.u8() % 8 == 0); break;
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
        if (compare && !s.broken && !s.injecting && !s.non_finite)
            compare_with_whole_blocks(s, config, cheap, on_plan || shared_plan, kept ? &kept->whole : nullptr);
        check(vorl_stream_destroy(&s.stream) == VORL_OK && s.stream == nullptr, "stream destroy");
    }
    check(vorl_plan_release(&plan) == VORL_OK && plan == nullptr, "plan release");
    vorl::fail_allocation_after(-1);
    return 0;
}
