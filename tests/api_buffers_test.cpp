// vorl_stream_process_buffers and vorl_stream_finish_buffers: every sample format and layout,
// for input and for output, compared bit for bit with converting by hand around the float
// calls; the saturation counter; the refusals; no allocation with a fixed block size.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory.h"
#include "support/stream_runner.h"
#include "vorl/vorl.h"

namespace {

// Each test run pairs two of these, one for input and one for output. A kind sets how typed_buffer
// lays out its storage and what record() announces to the library, while `samples` keeps the same
// values in one fixed order, so results of different layouts can be compared byte for byte.
struct kind {
    uint32_t format, layout;
};
const kind kKinds[] = {
    {VORL_FORMAT_F32, VORL_LAYOUT_INTERLEAVED}, {VORL_FORMAT_F32, VORL_LAYOUT_PLANAR},
    {VORL_FORMAT_F64, VORL_LAYOUT_INTERLEAVED}, {VORL_FORMAT_F64, VORL_LAYOUT_PLANAR},
    {VORL_FORMAT_S16, VORL_LAYOUT_INTERLEAVED}, {VORL_FORMAT_S16, VORL_LAYOUT_PLANAR},
    {VORL_FORMAT_S32, VORL_LAYOUT_INTERLEAVED}, {VORL_FORMAT_S32, VORL_LAYOUT_PLANAR},
};

// The format value is used directly as an index, so the names must stay in the order of the
// constants' values, and a format outside 0 to 3 would read past the array.
std::string describe(const kind &k) {
    static const char *formats[] = {"f32", "f64", "s16", "s32"};
    return std::string(formats[k.format]) + (k.layout == VORL_LAYOUT_PLANAR ? " planar" : " interleaved");
}

// F32 and S32 both take the final 4; an unknown format would get 4 as well.
size_t bytes_of(uint32_t format) { return format == VORL_FORMAT_F64 ? 8 : format == VORL_FORMAT_S16 ? 2 : 4; }

// Samples of one format, kept as canonical interleaved bytes.
struct samples {
    uint32_t format;
    unsigned channels;
    std::vector<unsigned char> bytes; // frame after frame, channel after channel
    // Bytes become samples and then frames by whole division: 4000 bytes of s16 with 2 channels
    // are 2000 samples, or 1000 frames. `channels` must not be 0.
    size_t frames() const { return bytes.size() / bytes_of(format) / channels; }
};

// A caller's buffer of one kind, filled from or read back into canonical samples.
class typed_buffer {
  public:
    // Interleaved storage is one block, planar storage one block per channel. For 1000 stereo
    // frames of s16 that is one block of 4000 bytes or two of 2000. Nothing resizes the blocks
    // later, so the pointers handed out by record() hold as long as the buffer lives.
    typed_buffer(kind k, unsigned channels, size_t frames) : kind_(k), channels_(channels), frames_(frames) {
        const size_t b = bytes_of(k.format);
        if (k.layout == VORL_LAYOUT_INTERLEAVED) storage_.assign(1, std::vector<unsigned char>(frames * channels * b));
        else storage_.assign(channels, std::vector<unsigned char>(frames * b));
        planes_.resize(channels);
    }
    // Copying stops at the end of `s`, so after a short last block the tail still holds frames of
    // the previous fill. The caller has to pass the shorter count to record(). For stereo s16 with
    // first = 1000, frame 2 of channel 1 comes from byte ((1002 * 2) + 1) * 2 = 4010.
    void fill(const samples &s, size_t first) { // frames first .. of s into the buffer
        const size_t b = bytes_of(kind_.format);
        for (size_t f = 0; f < frames_ && first + f < s.frames(); ++f)
            for (unsigned c = 0; c < channels_; ++c)
                std::memcpy(at(f, c), &s.bytes[((first + f) * channels_ + c) * b], b);
    }
    // Appends in frame and channel order whatever the layout, which is what makes the final byte
    // comparison possible. `frames` is not checked against the size of the buffer, so it must not
    // exceed the capacity given to the library.
    void append_to(samples &s, size_t frames) const {
        const size_t b = bytes_of(kind_.format);
        for (size_t f = 0; f < frames; ++f)
            for (unsigned c = 0; c < channels_; ++c) {
                const unsigned char *p = at(f, c);
                s.bytes.insert(s.bytes.end(), p, p + b);
            }
    }
    // A record for `frames` frames starting at the buffer's start.
    vorl_buffer record(size_t frames) {
        vorl_buffer r;
        // Zeroing first leaves `reserved` at 0, which the library insists on, and leaves the
        // pointer of the other layout null, so a call that read the wrong one would not find
        // usable data.
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        r.format = kind_.format;
        r.layout = kind_.layout;
        r.frames = frames;
        if (kind_.layout == VORL_LAYOUT_INTERLEAVED) {
            r.data = storage_[0].data();
        } else {
            // The plane table belongs to the buffer, not to the record, so the record must not be
            // used after the typed_buffer is gone.
            for (unsigned c = 0; c < channels_; ++c) planes_[c] = storage_[c].data();
            r.planes = planes_.data();
        }
        return r;
    }

  private:
    unsigned char *at(size_t f, unsigned c) {
        const size_t b = bytes_of(kind_.format);
        return kind_.layout == VORL_LAYOUT_INTERLEAVED ? &storage_[0][(f * channels_ + c) * b] : &storage_[c][f * b];
    }
    // Casting const away does no harm here because the other overload only computes an address and
    // changes no member.
    const unsigned char *at(size_t f, unsigned c) const { return const_cast<typed_buffer *>(this)->at(f, c); }

    kind kind_;
    unsigned channels_;
    size_t frames_;
    std::vector<std::vector<unsigned char>> storage_;
    std::vector<void *> planes_;
};

// The width of T decides how many bytes are appended, so callers cast to the exact sample type
// first. Passing a double for an f32 sample would append 8 bytes and shift all samples after it.
template <typename T> void put(samples &s, T v) {
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    s.bytes.insert(s.bytes.end(), p, p + sizeof v);
}
// `i` counts single samples, not frames. Copying the bytes out avoids reading a T through a
// pointer of another type.
template <typename T> T get(const samples &s, size_t i) {
    T v;
    std::memcpy(&v, &s.bytes[i * sizeof v], sizeof v);
    return v;
}

// Input of each format: noise beyond full scale where the format allows it, the extreme
// integers, and doubles that a float cannot hold exactly.
samples make_input(uint32_t format, unsigned channels, size_t frames) {
    samples s{format, channels, {}};
    // The seed is fixed by format and channel count, so both layouts of a format get identical
    // input and a failure can be repeated.
    std::mt19937 random(format * 7 + channels);
    const size_t n = frames * channels;
    for (size_t i = 0; i < n; ++i) {
        // The generator gives 32-bit values, so the quotient lies in [0, 1) and u in [-1.2, 1.2),
        // a little beyond full scale on both sides.
        const double u = double(random()) / 4294967296.0 * 2.4 - 1.2;
        switch (format) {
        case VORL_FORMAT_F32: put(s, float(u)); break;
        case VORL_FORMAT_F64: put(s, u + 1e-12); break;
        case VORL_FORMAT_S16:
            // Sample 0 is -32768, sample 97 is 32767, sample 194 is -32768 again. The others are
            // clamped to +-1 before scaling by 32767, so they stay within +-32767 and the cast to
            // int16_t cannot overflow.
            put(s, int16_t(i % 97 == 0 ? (i % 2 ? 32767 : -32768) : std::lround(std::fmax(-1, std::fmin(u, 1)) * 32767)));
            break;
        default:
            // Same pattern with a period of 89. The clamp matters here too: 1.2 times full scale
            // would not fit in int32_t.
            put(s, int32_t(i % 89 == 0 ? (i % 2 ? INT32_MAX : INT32_MIN)
                                       : int32_t(std::llround(std::fmax(-1, std::fmin(u, 1)) * 2147483647.0))));
            break;
        }
    }
    return s;
}

// The hand conversions.
std::vector<float> to_floats(const samples &s) {
    const size_t n = s.bytes.size() / bytes_of(s.format);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) switch (s.format) {
        case VORL_FORMAT_F32: x[i] = get<float>(s, i); break;
        case VORL_FORMAT_F64: x[i] = float(get<double>(s, i)); break;
        // Scaling by a power of two is exact: -32768 becomes -1.0 and 32767 becomes
        // 0.999969482421875.
        case VORL_FORMAT_S16: x[i] = std::ldexp(float(get<int16_t>(s, i)), -15); break;
        // The rounding happens in the cast to float, which keeps 24 significant bits, so INT32_MAX
        // becomes 2^31 and then exactly 1.0.
        default: x[i] = std::ldexp(float(get<int32_t>(s, i)), -31); break;
        }
    return x;
}

// Adds to *saturated without clearing it, so the caller starts it at 0. The two float formats
// never touch it.
samples from_floats(const std::vector<float> &x, uint32_t format, unsigned channels, uint64_t *saturated) {
    samples s{format, channels, {}};
    for (float v : x) switch (format) {
        case VORL_FORMAT_F32: put(s, v); break;
        case VORL_FORMAT_F64: put(s, double(v)); break;
        case VORL_FORMAT_S16: {
            // The product is exact in double, and lround takes halves away from zero. A value of
            // 1.0 gives 32768, which is counted and clipped to 32767, while -1.0 gives -32768,
            // which fits and is not counted.
            const long r = std::lround(double(v) * 32768.0);
            *saturated += r > 32767 || r < -32768;
            put(s, int16_t(r > 32767 ? 32767 : r < -32768 ? -32768 : r));
            break;
        }
        default: {
            // long long is needed because 1.0 scales to 2147483648, which a 32-bit long cannot
            // hold. The range must be tested on this wide value, before the cast.
            const long long r = std::llround(double(v) * 2147483648.0);
            *saturated += r > INT32_MAX || r < INT32_MIN;
            put(s, int32_t(r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : r));
            break;
        }
        }
    return s;
}

// One stream configuration. Where max_block is not 0 it must be at least kBlock, since input
// longer than max_block is refused, and only those cases are held to making no allocations.
struct buffer_case {
    uint32_t in_rate, out_rate, channels, quality, dither, max_block;
};
const buffer_case kCases[] = {
    {44100, 48000, 2, VORL_QUALITY_GOOD, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT, 1024},
    {48000, 44100, 3, VORL_QUALITY_HIGH, VORL_DITHER_SHAPED | VORL_OUTPUT_24BIT, 0},
    {96000, 48000, 1, VORL_QUALITY_FAST, 0, 1024},
    {32000, 32000, 2, VORL_QUALITY_GOOD, 0, 0},
};

// A failed create only records a test failure and the function still returns, so callers check for
// null before using the stream. They also have to destroy it.
vorl_stream *create(const buffer_case &c) {
    const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, c.quality, 0, c.dither, c.max_block);
    vorl_stream *stream = nullptr;
    EXPECT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    return stream;
}

constexpr size_t kBlock = 1000;   // input frames per call
// From 44100 to 48000 a block of 1000 frames makes about 1088 output frames, so one call cannot
// hand over everything and the collecting loop in convert_buffers has work to do. From 96000 to
// 48000 about 500 come out, which fit.
constexpr size_t kCapacity = 700; // output capacity per call: smaller than a block's output

// Runs `in` through the buffer calls with input and output buffers of the given kinds.
samples convert_buffers(vorl_stream *stream, const samples &in, kind in_kind, kind out_kind, uint64_t *allocations) {
    const unsigned channels = in.channels;
    typed_buffer input(in_kind, channels, kBlock), output(out_kind, channels, kCapacity);
    samples out{out_kind.format, channels, {}};
    // Counting starts after the two typed buffers exist. `out` still grows inside the counted
    // span, so the later check for 0 relies on the library's counter leaving out the test's own
    // vectors.
    const uint64_t before = vorl::allocation_count();
    size_t got = 0;
    for (size_t pos = 0; pos < in.frames(); pos += kBlock) {
        const size_t n = std::min(kBlock, in.frames() - pos);
        input.fill(in, pos);
        vorl_buffer ir = input.record(n), orec = output.record(kCapacity);
        EXPECT_EQ(vorl_stream_process_buffers(stream, &ir, &orec, &got), VORL_OK);
        output.append_to(out, got);
        // A null input feeds nothing and only collects pending output. Draining until a call gives
        // 0 frames keeps output from piling up before the next block.
        while (got > 0) {
            EXPECT_EQ(vorl_stream_process_buffers(stream, nullptr, &orec, &got), VORL_OK);
            output.append_to(out, got);
        }
    }
    // `got` is 0 here after the draining loop, so the test has to come at the end: finish must run
    // at least once, then again until nothing is left.
    do {
        vorl_buffer orec = output.record(kCapacity);
        EXPECT_EQ(vorl_stream_finish_buffers(stream, &orec, &got), VORL_OK);
        output.append_to(out, got);
    } while (got > 0);
    *allocations = vorl::allocation_count() - before;
    return out;
}

// The same conversion through the float calls, converting by hand on both sides.
samples convert_by_hand(vorl_stream *stream, const samples &in, uint32_t out_format, uint64_t *saturated) {
    const std::vector<float> x = to_floats(in);
    // The block size and output capacity are those of convert_buffers, so both streams are driven
    // in the same steps.
    const stream_run run = run_stream(stream, x, in.channels, {kBlock, kCapacity, kCapacity, true});
    EXPECT_EQ(run.status, VORL_OK);
    return from_floats(run.out, out_format, in.channels, saturated);
}

} // namespace

class BufferKinds : public ::testing::TestWithParam<buffer_case> {};

TEST_P(BufferKinds, EveryInputAndOutputKindMatchesConvertingByHand) {
    const buffer_case &c = GetParam();
    // The extra 333 frames make the last block a short one: 44100 / 5 + 333 = 9153 frames, that is
    // nine blocks of 1000 and one of 153.
    const size_t frames = c.in_rate / 5 + 333;
    // Streams opened on one plan start exactly like created ones, without designing the
    // filters 128 times.
    const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, c.quality, 0, c.dither, c.max_block);
    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    for (const kind &in_kind : kKinds) {
        const samples in = make_input(in_kind.format, c.channels, frames);
        for (const kind &out_kind : kKinds) {
            SCOPED_TRACE(std::to_string(c.in_rate) + "->" + std::to_string(c.out_rate) + ", " + describe(in_kind) +
                         " to " + describe(out_kind));
            vorl_stream *by_hand = nullptr, *through = nullptr;
            ASSERT_EQ(vorl_stream_open(plan, &by_hand), VORL_OK);
            ASSERT_EQ(vorl_stream_open(plan, &through), VORL_OK);
            // `saturated` starts at 99 so that the query has to write its result even when nothing
            // was clipped, as with float output.
            uint64_t saturated_by_hand = 0, allocations = 0, saturated = 99;
            const samples want = convert_by_hand(by_hand, in, out_kind.format, &saturated_by_hand);
            const samples got = convert_buffers(through, in, in_kind, out_kind, &allocations);
            ASSERT_EQ(vorl_stream_saturated_samples(through, &saturated), VORL_OK);
            vorl_stream_destroy(&by_hand);
            vorl_stream_destroy(&through);

            // The sizes are compared first and end the test on a mismatch, so the byte comparison
            // below speaks only of content, and its failure message does not print both vectors.
            ASSERT_EQ(got.bytes.size(), want.bytes.size());
            EXPECT_TRUE(got.bytes == want.bytes);
            EXPECT_EQ(saturated, saturated_by_hand);
            // With max_block 0 the library may allocate during the calls, so the count is not
            // checked there.
            if (c.max_block != 0) {
                EXPECT_EQ(allocations, 0u);
            }
        }
    }
    vorl_plan_release(&plan);
}

INSTANTIATE_TEST_SUITE_P(Configurations, BufferKinds, ::testing::ValuesIn(kCases));

TEST(BufferSaturation, ClippedSamplesAreCountedAndTheResetClearsTheCount) {
    // Equal rates copy the input: +-1.5 and +1.0 saturate in int16, 0.5 does not.
    const buffer_case c{48000, 48000, 1, VORL_QUALITY_GOOD, 0, 0};
    vorl_stream *stream = create(c);
    ASSERT_NE(stream, nullptr);
    float in[5] = {1.5f, -1.5f, 1.0f, -1.0f, 0.5f};
    int16_t out[5] = {};
    vorl_buffer ir{sizeof(vorl_buffer), VORL_FORMAT_F32, VORL_LAYOUT_INTERLEAVED, 0, in, nullptr, 5};
    vorl_buffer orec{sizeof(vorl_buffer), VORL_FORMAT_S16, VORL_LAYOUT_INTERLEAVED, 0, out, nullptr, 5};
    size_t got = 0;
    ASSERT_EQ(vorl_stream_process_buffers(stream, &ir, &orec, &got), VORL_OK);
    ASSERT_EQ(got, 5u);
    // 0.5 * 32768 = 16384 exactly, and -1.0 lands on -32768 without clipping, which is why the
    // count below is 3 and not 4.
    const int16_t want[5] = {32767, -32768, 32767, -32768, 16384};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], want[i]) << i;
    uint64_t count = 0;
    ASSERT_EQ(vorl_stream_saturated_samples(stream, &count), VORL_OK);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(vorl_stream_reset(stream), VORL_OK);
    ASSERT_EQ(vorl_stream_saturated_samples(stream, &count), VORL_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vorl_stream_saturated_samples(stream, nullptr), VORL_ERR_INVALID);
    // Preset to a nonzero value to show that a refused call still writes 0 to the result.
    count = 5;
    EXPECT_EQ(vorl_stream_saturated_samples(nullptr, &count), VORL_ERR_INVALID);
    EXPECT_EQ(count, 0u);
    vorl_stream_destroy(&stream);
}

TEST(BufferRefusals, BadRecordsAndStatesChangeNothing) {
    const buffer_case c{44100, 48000, 2, VORL_QUALITY_GOOD, 0, 512};
    vorl_stream *stream = create(c);
    ASSERT_NE(stream, nullptr);
    std::vector<int16_t> in(600 * 2, 1000), out(600 * 2);
    // One allocation of 1200 samples serves as two planes of 600, so writing through planes_in
    // also changes the data good_in points to.
    int16_t *planes_in[2] = {in.data(), in.data() + 600};
    int16_t *null_plane[2] = {out.data(), nullptr};
    const vorl_buffer good_in{sizeof(vorl_buffer), VORL_FORMAT_S16, VORL_LAYOUT_INTERLEAVED, 0, in.data(), nullptr, 500};
    const vorl_buffer good_out{sizeof(vorl_buffer), VORL_FORMAT_S16, VORL_LAYOUT_INTERLEAVED, 0, out.data(), nullptr,
                               600};

    // One call that must be refused. With in_null the call passes a null input, so the output
    // record alone is at fault, and the same record can be tried on finish too.
    struct refusal {
        const char *what;
        vorl_buffer in, out;
        bool in_null;
    };
    // Takes the record by value, so each case is a changed copy and good_in and good_out stay
    // valid for the later calls.
    auto with = [](vorl_buffer b, auto change) {
        change(b);
        return b;
    };
    // Each case departs from a valid pair in one record only, so the refusal can be traced to it.
    // 513 is one above max_block. An output of SIZE_MAX / 8 + 1 frames at 4 bytes each is 2^63
    // bytes with a 64-bit size_t: the product does not wrap, yet it is one more than the largest
    // ptrdiff_t. Output without data is refused even at capacity 0, unlike empty input further
    // down.
    const refusal cases[] = {
        {"short record", good_in, with(good_out, [](vorl_buffer &b) { b.size = sizeof(vorl_buffer) - 1; }), false},
        {"reserved set", with(good_in, [](vorl_buffer &b) { b.reserved = 1; }), good_out, false},
        {"unknown format", good_in, with(good_out, [](vorl_buffer &b) { b.format = 4; }), false},
        {"unknown layout", with(good_in, [](vorl_buffer &b) { b.layout = 2; }), good_out, false},
        {"output without data", good_in, with(good_out, [](vorl_buffer &b) { b.data = nullptr; }), false},
        {"output without data, no capacity", good_in,
         with(good_out, [](vorl_buffer &b) { b.data = nullptr, b.frames = 0; }), true},
        {"input without data", with(good_in, [](vorl_buffer &b) { b.data = nullptr; }), good_out, false},
        {"planar without planes", with(good_in, [](vorl_buffer &b) { b.layout = VORL_LAYOUT_PLANAR; }), good_out,
         false},
        {"planar with a null plane", good_in,
         with(good_out,
              [&](vorl_buffer &b) {
                  b.layout = VORL_LAYOUT_PLANAR;
                  b.planes = reinterpret_cast<void *const *>(null_plane);
              }),
         false},
        {"above max_block", with(good_in, [](vorl_buffer &b) { b.frames = 513; }), good_out, false},
        {"oversized input", with(good_in, [](vorl_buffer &b) { b.frames = SIZE_MAX / 4; }), good_out, false},
        {"oversized output", good_in, with(good_out, [](vorl_buffer &b) { b.frames = SIZE_MAX / 8 + 1; }), false},
    };
    size_t got = 77;
    for (const refusal &r : cases) {
        // Reset for each case, so a 0 afterwards shows that this very call wrote the count.
        got = 77;
        EXPECT_EQ(vorl_stream_process_buffers(stream, r.in_null ? nullptr : &r.in, &r.out, &got), VORL_ERR_INVALID)
            << r.what;
        EXPECT_EQ(got, 0u) << r.what;
        if (r.in_null) {
            got = 77;
            EXPECT_EQ(vorl_stream_finish_buffers(stream, &r.out, &got), VORL_ERR_INVALID) << r.what;
            EXPECT_EQ(got, 0u);
        }
    }
    EXPECT_EQ(vorl_stream_process_buffers(stream, &good_in, &good_out, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_process_buffers(nullptr, &good_in, &good_out, &got), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_process_buffers(stream, &good_in, nullptr, &got), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_finish_buffers(stream, nullptr, &got), VORL_ERR_INVALID);

    // Input with 0 frames needs no data; planar input works with its planes.
    vorl_buffer empty = with(good_in, [](vorl_buffer &b) { b.data = nullptr, b.frames = 0; });
    // No input has been accepted before this call, so there is no pending output and 0 frames is
    // the only right answer.
    EXPECT_EQ(vorl_stream_process_buffers(stream, &empty, &good_out, &got), VORL_OK);
    EXPECT_EQ(got, 0u);

    // None of the refusals changed the stream: it converts exactly like a new one.
    vorl_stream *fresh = create(c);
    ASSERT_NE(fresh, nullptr);
    vorl_buffer planar = with(good_in, [&](vorl_buffer &b) {
        b.layout = VORL_LAYOUT_PLANAR;
        b.planes = reinterpret_cast<void *const *>(planes_in);
    });
    // The record holds only the plane pointers, so filling the samples after building it works.
    // The largest values, 599 * 37 = 22163 and -599 * 53 = -31747, fit in int16_t.
    for (int i = 0; i < 600; ++i) planes_in[0][i] = int16_t(i * 37), planes_in[1][i] = int16_t(-i * 53);
    std::vector<int16_t> all, all_fresh;
    std::vector<int16_t> out2(600 * 2);
    vorl_buffer out2_rec = with(good_out, [&](vorl_buffer &b) { b.data = out2.data(); });
    size_t got2 = 0;
    // Each block has 500 input frames, about 544 at the output rate, which is within the capacity
    // of 600, so no collecting loop is needed.
    for (int block = 0; block < 12; ++block) {
        ASSERT_EQ(vorl_stream_process_buffers(stream, &planar, &good_out, &got), VORL_OK);
        ASSERT_EQ(vorl_stream_process_buffers(fresh, &planar, &out2_rec, &got2), VORL_OK);
        // `got` counts frames and the output is interleaved stereo, hence the factor 2. Whatever
        // lies beyond it in the buffer is not part of this call's result.
        all.insert(all.end(), out.begin(), out.begin() + long(got * 2));
        all_fresh.insert(all_fresh.end(), out2.begin(), out2.begin() + long(got2 * 2));
    }
    // Without a lower bound, two streams that gave nothing would compare equal and prove nothing.
    EXPECT_GT(all.size(), 2000u);
    EXPECT_TRUE(all == all_fresh);

    // After the end of input, more input is refused; a broken stream fails.
    ASSERT_EQ(vorl_stream_finish_buffers(stream, &good_out, &got), VORL_OK);
    EXPECT_EQ(vorl_stream_process_buffers(stream, &good_in, &good_out, &got), VORL_ERR_INVALID);
    std::vector<double> bad(100 * 2, std::numeric_limits<double>::quiet_NaN());
    vorl_buffer nan_in{sizeof(vorl_buffer), VORL_FORMAT_F64, VORL_LAYOUT_INTERLEAVED, 0, bad.data(), nullptr, 100};
    // The NaN goes to `fresh` because `stream` has already been finished and would refuse any
    // input. The failure is lasting: collecting and finishing afterwards report it again instead
    // of returning output.
    EXPECT_EQ(vorl_stream_process_buffers(fresh, &nan_in, &out2_rec, &got2), VORL_ERR_FAILED);
    EXPECT_EQ(got2, 0u);
    EXPECT_EQ(vorl_stream_process_buffers(fresh, nullptr, &out2_rec, &got2), VORL_ERR_FAILED);
    EXPECT_EQ(vorl_stream_finish_buffers(fresh, &out2_rec, &got2), VORL_ERR_FAILED);
    vorl_stream_destroy(&fresh);
    vorl_stream_destroy(&stream);
}
