// Conversions on several threads against one thread, bit for bit: a stream cut into a
// pipeline with vorl_stream_split and run with one thread per part, one input converted in
// segments by streams started with vorl_stream_start_at, one thread each, and the program's
// -j option for one input and for a batch.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/scratch.h"
#include "support/sha256.h"
#include "support/signals.h"
#include "support/stream_runner.h"
#include "support/wav_builder.h"
#include "vorl/vorl.h"

namespace {

constexpr bool kSanitized = VORL_SANITIZED;

// ---- the library: a stream cut into parts on threads ------------------------------------

struct split_case {
    const char *name;
    uint32_t in_rate, out_rate, channels, quality, decimate, dither_flags;
};

const split_case kSplitCases[] = {
    {"good_44100_48000", 44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0},
    {"high_44100_48000", 44100, 48000, 2, VORL_QUALITY_HIGH, 0, 0},
    {"fast_44100_48000_mono", 44100, 48000, 1, VORL_QUALITY_FAST, 0, 0},
    {"good_48000_44100_tpdf16", 48000, 44100, 2, VORL_QUALITY_GOOD, 0, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT},
    {"high_96000_44100_shaped24", 96000, 44100, 3, VORL_QUALITY_HIGH, 0, VORL_DITHER_SHAPED | VORL_OUTPUT_24BIT},
    {"good_192000_8000_cascade", 192000, 8000, 2, VORL_QUALITY_GOOD, 0, 0},
    {"good_176400_44100_decimate4_shaped16", 176400, 44100, 2, VORL_QUALITY_GOOD, 4,
     VORL_DITHER_SHAPED | VORL_OUTPUT_16BIT},
    {"high_22050_48000", 22050, 48000, 1, VORL_QUALITY_HIGH, 0, 0},
    {"good_8000_192000_tpdf24", 8000, 192000, 2, VORL_QUALITY_GOOD, 0, VORL_DITHER_TPDF | VORL_OUTPUT_24BIT},
    {"good_48000_48000", 48000, 48000, 2, VORL_QUALITY_GOOD, 0, 0},
};

// A queue of blocks between two test threads; an empty block ends it.
class frame_queue {
  public:
    void push(std::vector<float> block) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(std::move(block));
        ready_.notify_one();
    }
    std::vector<float> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !blocks_.empty(); });
        std::vector<float> block = std::move(blocks_.front());
        blocks_.pop_front();
        return block;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<float>> blocks_;
};

// Runs part k of a pipeline: blocks from `in` (or the signal itself for part 0) through the
// part, everything it outputs to `out` in pieces of at most `piece` frames (or into *result
// for the last part), then the end.
void run_part(vorl_stream *part, unsigned channels, const std::vector<float> *signal, frame_queue *in,
              frame_queue *out, size_t piece, std::vector<float> *result, vorl_status *status) {
    std::vector<float> buffer(piece * channels);
    auto hand_on = [&](size_t frames) {
        if (out)
            out->push(std::vector<float>(buffer.begin(), buffer.begin() + long(frames * channels)));
        else
            result->insert(result->end(), buffer.begin(), buffer.begin() + long(frames * channels));
    };
    auto push = [&](const float *frames, size_t count) {
        size_t produced = 0;
        vorl_status s = vorl_stream_process(part, frames, count, buffer.data(), piece, &produced);
        while (s == VORL_OK && produced > 0) {
            hand_on(produced);
            s = vorl_stream_process(part, nullptr, 0, buffer.data(), piece, &produced);
        }
        if (s != VORL_OK && *status == VORL_OK) *status = s;
    };
    if (signal) {
        const size_t frames = signal->size() / channels;
        for (size_t at = 0; at < frames; at += 2048) push(signal->data() + at * channels, std::min<size_t>(2048, frames - at));
    } else {
        for (std::vector<float> block = in->pop(); !block.empty(); block = in->pop())
            push(block.data(), block.size() / channels);
    }
    size_t produced = 0;
    vorl_status s = vorl_stream_finish(part, buffer.data(), piece, &produced);
    while (s == VORL_OK && produced > 0) {
        hand_on(produced);
        s = vorl_stream_finish(part, buffer.data(), piece, &produced);
    }
    if (s != VORL_OK && *status == VORL_OK) *status = s;
    if (out) out->push({});
}

// Cuts stream as often as it allows and runs the parts on one thread each; the output is cut
// to the whole stream's total. *part_count gets the number of parts.
std::vector<float> run_split(vorl_stream *stream, const split_case &c, size_t frames, const std::vector<float> &signal,
                             size_t *part_count) {
    std::vector<vorl_stream *> parts{stream};
    std::vector<size_t> max_blocks{2048};
    for (;;) {
        vorl_stream *back = nullptr;
        size_t back_max = 0;
        const vorl_status status = vorl_stream_split(parts.back(), &back, &back_max);
        if (status != VORL_OK) {
            EXPECT_EQ(status, VORL_ERR_UNSUPPORTED);
            EXPECT_EQ(back, nullptr);
            break;
        }
        EXPECT_GT(back_max, 0u); // the stream has fixed capacity, and so has its back
        parts.push_back(back);
        max_blocks.push_back(back_max);
    }
    *part_count = parts.size();
    std::vector<frame_queue> queues(parts.size());
    std::vector<vorl_status> statuses(parts.size(), VORL_OK);
    std::vector<float> result;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < parts.size(); ++k) {
        const bool last = k + 1 == parts.size();
        // Odd piece sizes: the back must not depend on how its input is cut.
        const size_t piece = last ? 8192 : std::min<size_t>(max_blocks[k + 1], 1000 + 37 * k);
        threads.emplace_back(run_part, parts[k], c.channels, k == 0 ? &signal : nullptr, k == 0 ? nullptr : &queues[k - 1],
                             last ? nullptr : &queues[k], piece, last ? &result : nullptr, &statuses[k]);
    }
    for (std::thread &t : threads) t.join();
    for (size_t k = 0; k < parts.size(); ++k) {
        EXPECT_EQ(statuses[k], VORL_OK) << "part " << k;
        vorl_stream_destroy(&parts[k]);
    }
    const size_t total = expected_frames(frames, c.in_rate, c.out_rate) * c.channels;
    EXPECT_GE(result.size(), total);
    if (result.size() > total) result.resize(total);
    return result;
}

class StreamSplitThreads : public ::testing::TestWithParam<split_case> {};

TEST_P(StreamSplitThreads, PipelineOnThreadsEqualsOneStreamBitForBit) {
    const split_case &c = GetParam();
    const size_t frames = kSanitized ? 30011 : 120011;
    const std::vector<float> signal = noise_signal(frames * c.channels, 7);
    const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, c.quality, c.decimate, c.dither_flags, 2048);

    vorl_stream *whole = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &whole), VORL_OK);
    const stream_run reference = run_stream(whole, signal, c.channels);
    vorl_stream_destroy(&whole);
    ASSERT_EQ(reference.status, VORL_OK);
    ASSERT_EQ(reference.out.size(), expected_frames(frames, c.in_rate, c.out_rate) * c.channels);

    // A stream of its own, and one opened on a plan whose reference is dropped at once: each
    // part must keep the plan's tables alive.
    for (bool on_plan : {false, true}) {
        SCOPED_TRACE(on_plan ? "opened on a plan" : "created");
        vorl_stream *stream = nullptr;
        if (on_plan) {
            vorl_plan *plan = nullptr;
            ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
            ASSERT_EQ(vorl_stream_open(plan, &stream), VORL_OK);
            vorl_plan_release(&plan);
        } else {
            ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
        }
        size_t parts = 0;
        const std::vector<float> split = run_split(stream, c, frames, signal, &parts);
        EXPECT_EQ(sha256_hex(split.data(), split.size() * sizeof(float)),
                  sha256_hex(reference.out.data(), reference.out.size() * sizeof(float)))
            << parts << " parts";
        if (c.in_rate != c.out_rate) {
            EXPECT_GE(parts, 2u) << "a resampling tree has at least two stages";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, StreamSplitThreads, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<split_case> &row) { return std::string(row.param.name); });

TEST(StreamSplit, RefusesWhatItCannotCut) {
    vorl_stream *back = reinterpret_cast<vorl_stream *>(&back); // must be cleared
    size_t back_max = 99;
    EXPECT_EQ(vorl_stream_split(nullptr, &back, &back_max), VORL_ERR_INVALID);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(back_max, 0u);

    const vorl_config config = make_config(44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0, 2048);
    vorl_stream *stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    EXPECT_EQ(vorl_stream_split(stream, nullptr, nullptr), VORL_ERR_INVALID);

    // Once input has been taken the stream is no longer fresh.
    std::vector<float> in(2 * 100, 0.25f), out(2 * 8192);
    size_t produced = 0;
    ASSERT_EQ(vorl_stream_process(stream, in.data(), 100, out.data(), 8192, &produced), VORL_OK);
    EXPECT_EQ(vorl_stream_split(stream, &back, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(back, nullptr);
    vorl_stream_destroy(&stream);

    // Equal rates make a single stage: nothing to cut, and the stream still converts.
    const vorl_config same = make_config(48000, 48000, 1, VORL_QUALITY_GOOD, 0, 0, 2048);
    ASSERT_EQ(vorl_stream_create(&same, &stream), VORL_OK);
    EXPECT_EQ(vorl_stream_split(stream, &back, nullptr), VORL_ERR_UNSUPPORTED);
    EXPECT_EQ(back, nullptr);
    ASSERT_EQ(vorl_stream_process(stream, in.data(), 100, out.data(), 8192, &produced), VORL_OK);
    EXPECT_EQ(produced, 100u);
    vorl_stream_destroy(&stream);
}

// ---- the library: one input in segments on threads --------------------------------------

struct segment_case {
    const char *name;
    uint32_t in_rate, out_rate, channels, quality, decimate, dither_flags;
    size_t frames; // long enough for several repeats of the tree's block structure
};

const segment_case kSegmentCases[] = {
    {"good_44100_48000", 44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0, 400011},
    {"high_44100_48000", 44100, 48000, 2, VORL_QUALITY_HIGH, 0, 0, 1500007},
    {"fast_44100_48000_mono", 44100, 48000, 1, VORL_QUALITY_FAST, 0, 0, 300007},
    {"best_48000_44100_tpdf16", 48000, 44100, 2, VORL_QUALITY_BEST, 0, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT, 400011},
    {"good_48000_44100_tpdf8", 48000, 44100, 2, VORL_QUALITY_GOOD, 0, VORL_DITHER_TPDF | VORL_OUTPUT_8BIT, 300007},
    {"high_22050_48000_mono", 22050, 48000, 1, VORL_QUALITY_HIGH, 0, 0, 1200007},
    {"good_192000_8000_cascade", 192000, 8000, 2, VORL_QUALITY_GOOD, 0, 0, 3000017},
    {"good_176400_44100_decimate4_tpdf24", 176400, 44100, 3, VORL_QUALITY_GOOD, 4,
     VORL_DITHER_TPDF | VORL_OUTPUT_24BIT, 800011},
    {"good_8000_192000_tpdf24", 8000, 192000, 2, VORL_QUALITY_GOOD, 0, VORL_DITHER_TPDF | VORL_OUTPUT_24BIT, 100003},
    {"good_48000_48000", 48000, 48000, 2, VORL_QUALITY_GOOD, 0, 0, 100003},
    {"high_96000_44100_shaped24", 96000, 44100, 3, VORL_QUALITY_HIGH, 0, VORL_DITHER_SHAPED | VORL_OUTPUT_24BIT,
     100003},
};

// Output frames [first, end) of the whole conversion of `signal`, by a stream opened on plan
// and started at `first`: fed from the input frame it names in blocks of 1531 frames until it
// has given enough, or to the end of the input and then finished.
void run_segment(vorl_plan *plan, unsigned channels, const std::vector<float> *signal, uint64_t first,
                 uint64_t end, std::vector<float> *out, vorl_status *status) {
    vorl_stream *stream = nullptr;
    *status = vorl_stream_open(plan, &stream);
    if (*status != VORL_OK) return;
    uint64_t from = 0;
    *status = vorl_stream_start_at(stream, first, &from);
    const size_t frames = signal->size() / channels;
    const size_t want = size_t(end - first) * channels;
    std::vector<float> buffer(4000 * channels);
    size_t at = size_t(from);
    size_t produced = 0;
    while (*status == VORL_OK && out->size() < want && at < frames) {
        const size_t n = std::min<size_t>(1531, frames - at);
        *status = vorl_stream_process(stream, signal->data() + at * channels, n, buffer.data(), 4000, &produced);
        at += n;
        while (*status == VORL_OK && produced > 0) {
            out->insert(out->end(), buffer.begin(), buffer.begin() + long(produced * channels));
            *status = vorl_stream_process(stream, nullptr, 0, buffer.data(), 4000, &produced);
        }
    }
    if (*status == VORL_OK && out->size() < want) {
        do {
            *status = vorl_stream_finish(stream, buffer.data(), 4000, &produced);
            out->insert(out->end(), buffer.begin(), buffer.begin() + long(produced * channels));
        } while (*status == VORL_OK && produced > 0);
    }
    if (out->size() > want) out->resize(want);
    vorl_stream_destroy(&stream);
}

// Runs the segments between consecutive bounds, one thread each, and joins their outputs.
std::vector<float> run_segments(vorl_plan *plan, unsigned channels, const std::vector<float> &signal,
                                const std::vector<uint64_t> &bounds) {
    const size_t count = bounds.size() - 1;
    std::vector<std::vector<float>> outputs(count);
    std::vector<vorl_status> statuses(count, VORL_OK);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < count; ++k)
        threads.emplace_back(run_segment, plan, channels, &signal, bounds[k], bounds[k + 1], &outputs[k], &statuses[k]);
    for (std::thread &t : threads) t.join();
    std::vector<float> joined;
    for (size_t k = 0; k < count; ++k) {
        EXPECT_EQ(statuses[k], VORL_OK) << "segment from " << bounds[k];
        EXPECT_EQ(outputs[k].size(), size_t(bounds[k + 1] - bounds[k]) * channels) << "segment from " << bounds[k];
        joined.insert(joined.end(), outputs[k].begin(), outputs[k].end());
    }
    return joined;
}

class StreamSegmentThreads : public ::testing::TestWithParam<segment_case> {};

TEST_P(StreamSegmentThreads, SegmentsOnThreadsEqualOneStreamBitForBit) {
    const segment_case &c = GetParam();
    const size_t frames = kSanitized ? c.frames / 8 : c.frames;
    const std::vector<float> signal = noise_signal(frames * c.channels, 3);
    const vorl_config config = make_config(c.in_rate, c.out_rate, c.channels, c.quality, c.decimate, c.dither_flags, 2048);
    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    vorl_stream *whole = nullptr;
    ASSERT_EQ(vorl_stream_open(plan, &whole), VORL_OK);
    const stream_run reference = run_stream(whole, signal, c.channels);
    ASSERT_EQ(reference.status, VORL_OK);
    const uint64_t total = expected_frames(frames, c.in_rate, c.out_rate);
    ASSERT_EQ(reference.out.size(), total * c.channels);
    const std::string expected = sha256_hex(reference.out.data(), reference.out.size() * sizeof(float));

    uint64_t from = 7, cut = 7;
    if ((c.dither_flags & VORL_DITHER_SHAPED) != 0) {
        // Shaped dither exists only in one pass over the whole output.
        EXPECT_EQ(vorl_stream_cut_point(whole, total / 2, &cut), VORL_ERR_UNSUPPORTED);
        ASSERT_EQ(vorl_stream_reset(whole), VORL_OK);
        EXPECT_EQ(vorl_stream_start_at(whole, total / 2, &from), VORL_ERR_UNSUPPORTED);
        EXPECT_EQ(from, 0u);
        EXPECT_EQ(cut, 0u);
        vorl_stream_destroy(&whole);
        const std::vector<float> one = run_segments(plan, c.channels, signal, {0, total});
        EXPECT_EQ(sha256_hex(one.data(), one.size() * sizeof(float)), expected);
        vorl_plan_release(&plan);
        return;
    }

    std::vector<std::pair<std::string, std::vector<uint64_t>>> cuttings;
    for (uint64_t k : {2u, 3u, 5u}) {
        std::vector<uint64_t> even{0}, cheap{0};
        for (uint64_t i = 1; i < k; ++i) {
            even.push_back(total * i / k);
            ASSERT_EQ(vorl_stream_cut_point(whole, total * i / k, &cut), VORL_OK);
            if (cut > cheap.back() && cut < total) cheap.push_back(cut);
        }
        even.push_back(total);
        cheap.push_back(total);
        cuttings.push_back({std::to_string(k) + " even segments", even});
        if (k != 2) cuttings.push_back({std::to_string(k) + " segments at cut points", cheap});
    }
    // Segments of one and two frames at both ends, and a cut just before the middle.
    cuttings.push_back({"edges", {0, 1, 3, total / 2 - 1, total - 2, total - 1, total}});
    vorl_stream_destroy(&whole);

    for (const auto &[name, bounds] : cuttings) {
        SCOPED_TRACE(name);
        const std::vector<float> joined = run_segments(plan, c.channels, signal, bounds);
        EXPECT_EQ(sha256_hex(joined.data(), joined.size() * sizeof(float)), expected);
    }

    // A stream started at or past the end gives nothing.
    for (uint64_t first : {total, total + 5}) {
        std::vector<float> rest;
        vorl_status status = VORL_OK;
        run_segment(plan, c.channels, &signal, first, first + 100, &rest, &status);
        EXPECT_EQ(status, VORL_OK);
        EXPECT_TRUE(rest.empty()) << "started at " << first;
    }
    vorl_plan_release(&plan);
}

INSTANTIATE_TEST_SUITE_P(Configurations, StreamSegmentThreads, ::testing::ValuesIn(kSegmentCases),
                         [](const ::testing::TestParamInfo<segment_case> &row) { return std::string(row.param.name); });

TEST(StreamSegments, RefusesWhatItCannotStart) {
    uint64_t from = 9, cut = 9;
    EXPECT_EQ(vorl_stream_start_at(nullptr, 10, &from), VORL_ERR_INVALID);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(vorl_stream_cut_point(nullptr, 10, &cut), VORL_ERR_INVALID);
    EXPECT_EQ(cut, 0u);

    const vorl_config config = make_config(44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0, 2048);
    vorl_stream *stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    EXPECT_EQ(vorl_stream_start_at(stream, 10, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_cut_point(stream, 10, nullptr), VORL_ERR_INVALID);

    // Started once, the stream refuses a second start; a reset undoes the first.
    ASSERT_EQ(vorl_stream_start_at(stream, 500000, &from), VORL_OK);
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, uint64_t{500000} * 44100 / 48000);
    uint64_t again = 1;
    EXPECT_EQ(vorl_stream_start_at(stream, 500000, &again), VORL_ERR_INVALID);
    EXPECT_EQ(again, 0u);
    ASSERT_EQ(vorl_stream_reset(stream), VORL_OK);
    ASSERT_EQ(vorl_stream_start_at(stream, 500000, &again), VORL_OK);
    EXPECT_EQ(again, from);

    // A started stream cannot be cut into a pipeline: its dropped frames and its dither count
    // the whole tree's output.
    vorl_stream *back = nullptr;
    EXPECT_EQ(vorl_stream_split(stream, &back, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(back, nullptr);

    // Once input has been taken the stream is no longer fresh.
    ASSERT_EQ(vorl_stream_reset(stream), VORL_OK);
    std::vector<float> in(2 * 100, 0.25f), out(2 * 8192);
    size_t produced = 0;
    ASSERT_EQ(vorl_stream_process(stream, in.data(), 100, out.data(), 8192, &produced), VORL_OK);
    EXPECT_EQ(vorl_stream_start_at(stream, 500000, &from), VORL_ERR_INVALID);
    EXPECT_EQ(from, 0u);
    vorl_stream_destroy(&stream);
}

// ---- the program: -j against -j 1 -------------------------------------------------------

bytes float_bytes(const std::vector<float> &samples) {
    const auto *p = reinterpret_cast<const unsigned char *>(samples.data());
    return {p, p + samples.size() * sizeof(float)};
}

std::string file_hash(const std::string &path) {
    const std::vector<unsigned char> bytes = read_file(path);
    return sha256_hex(bytes.data(), bytes.size());
}

struct program_case {
    const char *name;
    uint32_t in_rate;
    std::vector<std::string> options;
    size_t frames; // long inputs are converted in segments, one thread each
};

// The segment rows are long enough for each -j to cut at points of the stage tree's block
// structure (its step is about 2 s of input at good, 15 s at high, 7 s for the cascade); the
// rows around 176400 frames put the input's end just before and after the second step of
// 44100 to 48000 at good. Shaped dither and short inputs take the pipeline.
const program_case kProgramCases[] = {
    {"good", 44100, {"-r", "48000"}, 400000},
    {"high", 44100, {"-r", "48000", "--quality", "high"}, 1500000},
    {"best_s24_tpdf", 48000, {"-r", "44100", "--quality", "best", "-f", "s24le", "-d", "tpdf"}, 400000},
    {"fast_down", 48000, {"-r", "44100", "--quality", "fast"}, 400000},
    {"tpdf_s16", 44100, {"-r", "48000", "-f", "s16le", "-d", "tpdf"}, 400000},
    {"good_edge_below_step", 44100, {"-r", "48000", "-f", "s16le"}, 176399},
    {"good_edge_above_step", 44100, {"-r", "48000", "-f", "s24le", "-d", "tpdf"}, 176401},
    {"shaped_s24_high", 96000, {"-r", "44100", "--quality", "high", "-f", "s24le", "-d", "shaped"}, 90000},
    {"shaped_s16_decimate", 192000, {"-r", "44100", "-D4", "-f", "s16le", "-d", "shaped"}, 90000},
    {"halving_cascade", 192000, {"-r", "8000"}, 3000000},
    {"halving_cascade_short", 192000, {"-r", "8000"}, 90000},
    {"equal_rates", 48000, {"-r", "48000", "-f", "s16le", "-d", "tpdf"}, 200000},
};

class ProgramJobsThreads : public ::testing::TestWithParam<program_case> {};

// A stereo 32-bit float WAV file (so that -f chooses the output format only).
bytes float_wav(uint32_t rate, const std::vector<float> &samples) {
    const bytes audio = float_bytes(samples);
    wav_builder b;
    b.header("RIFF", uint32_t(4 + 8 + 16 + 8 + audio.size()));
    b.chunk("fmt ", fmt_plain(3, 2, rate, 32));
    b.chunk("data", audio);
    return b.data;
}

// One stereo input converted with -j 1, 2, 3 and 5: every output has the same hash.
TEST_P(ProgramJobsThreads, OneInputOnSeveralThreadsEqualsOneThread) {
    const program_case &c = GetParam();
    scratch_dir dir;
    const size_t frames = kSanitized ? c.frames / 8 : c.frames;
    write_file(dir.file("in.wav"), float_wav(c.in_rate, noise_signal(frames * 2, 11)));
    std::string reference;
    for (const char *jobs : {"1", "2", "3", "5"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string out = dir.file(std::string("out") + jobs + ".wav");
        program_run run;
        run.args = {"-q", "-j", jobs};
        run.args.insert(run.args.end(), c.options.begin(), c.options.end());
        run.args.insert(run.args.end(), {dir.file("in.wav"), out});
        const program_result r = run_vorl_program(run);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string hash = file_hash(out);
        if (reference.empty())
            reference = hash;
        else
            EXPECT_EQ(hash, reference);
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, ProgramJobsThreads, ::testing::ValuesIn(kProgramCases),
                         [](const ::testing::TestParamInfo<program_case> &row) { return std::string(row.param.name); });

// The clip warning of a conversion on several threads counts what one thread counts (the
// segments' counts summed, their peaks compared), and
// --no-clip keeps float samples beyond full scale there too.
TEST(ProgramJobsThreads, ClippingIsCountedAsOnOneThread) {
    scratch_dir dir;
    const size_t frames = kSanitized ? 50000 : 400000; // long enough for segments at good
    std::vector<float> loud = noise_signal(frames * 2, 5);
    for (float &x : loud) x *= 4.0f;
    write_file(dir.file("in.wav"), float_wav(44100, loud));
    struct clip_case {
        const char *name;
        std::vector<std::string> options;
        bool warns;
    };
    const clip_case cases[] = {
        {"s16", {"-f", "s16le"}, true},
        {"f32", {"-f", "f32le"}, true},
        {"f32_no_clip", {"-f", "f32le", "--no-clip"}, false},
    };
    for (const clip_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reference_warning, reference_hash;
        for (const char *jobs : {"1", "2", "3"}) {
            SCOPED_TRACE(std::string("-j ") + jobs);
            const std::string out = dir.file(std::string(c.name) + jobs + ".wav");
            program_run run;
            run.args = {"-v1", "-j", jobs, "-r", "48000"};
            run.args.insert(run.args.end(), c.options.begin(), c.options.end());
            run.args.insert(run.args.end(), {dir.file("in.wav"), out});
            const program_result r = run_vorl_program(run);
            ASSERT_EQ(r.exit_status, 0) << r.err;
            const size_t at = r.err.find("Warning: ");
            const std::string warning = at == std::string::npos ? "" : r.err.substr(at, r.err.find('\n', at) - at);
            EXPECT_EQ(!warning.empty(), c.warns) << r.err;
            const std::string hash = file_hash(out);
            if (reference_hash.empty()) {
                reference_warning = warning;
                reference_hash = hash;
            } else {
                EXPECT_EQ(warning, reference_warning);
                EXPECT_EQ(hash, reference_hash);
            }
        }
    }
}

// A write that fails part way through the output (the file size limit of the process is
// reached: EFBIG) is reported on several threads as on one: the system's reason, then the
// failed write, exit status 1, and no output left behind. The limit falls inside the
// first segment at -j 2 and -j 3, so that threads fail at once and after a few writes.
TEST(ProgramJobsThreads, FailedWriteIsReportedAsOnOneThread) {
    scratch_dir dir;
    const size_t frames = kSanitized ? 50000 : 400000; // long enough for segments at good
    write_file(dir.file("in.wav"), float_wav(44100, noise_signal(frames * 2, 7)));
    const rlim_t limit = frames * 4 / 8; // an eighth of the s16 stereo output's size, about
    // The limit holds for the program only; ignored, SIGXFSZ turns into the error EFBIG (in
    // the child too). Both are put back however the test ends.
    struct limit_guard {
        struct rlimit saved {};
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        limit_guard() { getrlimit(RLIMIT_FSIZE, &saved); }
        ~limit_guard() {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previous);
        }
    } guard;
    const struct rlimit saved = guard.saved;
    std::string reference;
    for (const char *jobs : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        program_run run;
        run.args = {"-q", "-j", jobs, "-r", "48000", "-f", "s16le", dir.file("in.wav"), dir.file("out.wav")};
        struct rlimit limited = saved;
        limited.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const program_result r = run_vorl_program(run);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(r.exit_status, 1);
        if (reference.empty()) {
            reference = r.err;
            EXPECT_EQ(r.err, dir.file("out.wav") + ": " + std::strerror(EFBIG) +
                                 "\nError: Couldn't write converted audio to output\n");
        } else {
            EXPECT_EQ(r.err, reference);
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1)
            << "only the input is left";
    }
}

// A batch with inputs of different rates and channel counts, one missing input and two
// inputs that map to the same output: with -j 3 every output, the messages (in input order)
// and the exit status are those of -j 1.
TEST(ProgramJobsThreads, BatchOnSeveralThreadsEqualsOneThread) {
    scratch_dir dir;
    for (const char *sub : {"a", "b", "out1", "out3"}) std::filesystem::create_directory(dir.file(sub));
    const size_t frames = kSanitized ? 8000 : 40000;
    std::vector<std::string> inputs;
    for (int i = 0; i < 5; ++i) {
        const std::string path = dir.file("a/in" + std::to_string(i) + ".raw");
        write_file(path, float_bytes(noise_signal(frames * 2, 20 + uint32_t(i))));
        inputs.push_back(path);
    }
    inputs.insert(inputs.begin() + 2, dir.file("a/missing.raw"));
    write_file(dir.file("b/in1.raw"), float_bytes(noise_signal(frames * 2, 99))); // same name as a/in1.raw
    inputs.push_back(dir.file("b/in1.raw"));

    std::string reference_err;
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string out_dir = dir.file(std::string("out") + jobs);
        program_run run;
        run.args = {"-q", "--raw", "-R", "44100", "-c", "2", "-r", "48000", "-f", "s16le", "-d", "shaped",
                    "-j", jobs, "-o", out_dir};
        run.args.insert(run.args.end(), inputs.begin(), inputs.end());
        const program_result r = run_vorl_program(run);
        EXPECT_EQ(r.exit_status, 1);
        std::string err = r.err; // the same text but for the output directory's name
        for (size_t at = err.find(out_dir); at != std::string::npos; at = err.find(out_dir, at))
            err.replace(at, out_dir.size(), "<out>");
        if (reference_err.empty()) {
            reference_err = err;
            EXPECT_NE(err.find("missing.raw"), std::string::npos);
            EXPECT_NE(err.find("<out>/in1.raw already exists"), std::string::npos);
        } else {
            EXPECT_EQ(err, reference_err);
        }
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = "in" + std::to_string(i) + ".raw";
        EXPECT_EQ(file_hash(dir.file("out3/" + name)), file_hash(dir.file("out1/" + name))) << name;
    }
}


// Every regular file below dir (symbolic links left out) with its contents' hash, by path
// relative to dir.
std::map<std::string, std::string> tree_hashes(const std::string &dir) {
    std::map<std::string, std::string> hashes;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        if (!entry.is_symlink() && entry.is_regular_file())
            hashes[std::filesystem::relative(entry.path(), dir).string()] = file_hash(entry.path().string());
    return hashes;
}

// With --overwrite, a batch whose outputs are its own inputs under other names: a symbolic
// link in the output directory that makes one input's output replace a later input (which
// must then read the converted file), one that replaces an earlier input, and an input in
// the output directory that is its own output. With -j 3 every file ends as with -j 1, with
// the same messages and exit status. The input whose result a later input reads is the
// longest, so that a later input started too early would find the old file.
TEST(ProgramJobsThreads, BatchReplacingItsOwnInputsEqualsOneThread) {
    const size_t frames = kSanitized ? 6000 : 30000;
    std::string reference_err;
    std::map<std::string, std::string> reference_files;
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        scratch_dir dir;
        for (const char *sub : {"a", "out"}) std::filesystem::create_directory(dir.file(sub));
        for (int i = 0; i < 4; ++i)
            write_file(dir.file("a/in" + std::to_string(i) + ".raw"),
                       float_bytes(noise_signal(frames * 2 * (i == 1 ? 6 : 1), 40 + uint32_t(i))));
        write_file(dir.file("out/in4.raw"), float_bytes(noise_signal(frames * 2, 44)));
        std::filesystem::create_symlink("../a/in3.raw", dir.file("out/in1.raw")); // a later input
        std::filesystem::create_symlink("../a/in0.raw", dir.file("out/in2.raw")); // an earlier input
        program_run run;
        run.args = {"-q", "--overwrite", "--raw", "-R", "44100", "-c", "2", "-r", "48000", "-f", "s16le",
                    "-j", jobs, "-o", dir.file("out")};
        for (const char *input : {"a/in0.raw", "a/in1.raw", "a/in2.raw", "a/in3.raw", "out/in4.raw"})
            run.args.push_back(dir.file(input));
        const program_result r = run_vorl_program(run);
        EXPECT_EQ(r.exit_status, 1);
        std::string err = r.err; // the same text but for the directory's name
        for (size_t at = err.find(dir.path); at != std::string::npos; at = err.find(dir.path, at))
            err.replace(at, dir.path.size(), "<dir>");
        const std::map<std::string, std::string> files = tree_hashes(dir.path);
        if (reference_err.empty()) {
            reference_err = err;
            reference_files = files;
            EXPECT_NE(err.find("Input and output refer to the same file"), std::string::npos) << err;
            EXPECT_EQ(files.size(), 7u); // a/in0 to a/in3, out/in0, out/in3 and out/in4
        } else {
            EXPECT_EQ(err, reference_err);
            EXPECT_EQ(files, reference_files);
        }
    }
}

} // namespace
