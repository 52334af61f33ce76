// The segments of one conversion, side by side:
//
//   input   [ .......... | ............... | .............. ]
//            thread 0      thread 1 reads from its stream's start frame, a little before its
//                          segment's inputs, so that its stream reaches the whole stream's state
//   output  [ segment 0  | segment 1       | segment 2      ]   each written at its offset
#include "segment_conversion.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "message_sink.h"
#include "platform.h"

namespace {

constexpr uint64_t kReadFrames = 2048;   // input frames per read and per process call
constexpr uint64_t kPieceFrames = 8192;  // output frames collected from the stream at a time
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// What the threads share: the first failure, the input frames converted, and the count of
// threads still running.
struct shared_state {
    std::mutex mutex;
    std::condition_variable done;
    unsigned running = 0;
    bool failed = false;
    std::string message;
    std::atomic<uint64_t> input_frames{0};

    void fail(std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) message = std::move(text);
        failed = true;
    }
    bool has_failed() {
        std::lock_guard<std::mutex> lock(mutex);
        return failed;
    }
};

struct segment_work {
    vorl_stream *stream;
    uint64_t first, end; // output frames [first, end)
    clip_report clip{};
    uint64_t written = 0;
};

// The system's reason first, as a failed write on one thread prints it.
std::string write_failure(const segment_files &f, const char *what) {
    std::string message;
    if (errno != 0)
        message.append(f.output_name ? f.output_name : "standard output").append(": ").append(std::strerror(errno)).append("\n");
    return message + what;
}

// Encodes and writes the first `count` frames of `frames` at the segment's next output frame.
bool put_frames(const segment_files &f, segment_work &w, const float *frames, uint64_t count,
                std::vector<unsigned char> &encoded, bool final, shared_state &shared) {
    const uint64_t room = w.end - w.first - w.written;
    if (count > room) count = room;
    if (count == 0) return true;
    const uint64_t samples = count * f.channels;
    if (f.format == FORMAT_F32LE && !f.clip_float) encode_float_unclipped(frames, encoded.data(), samples);
    else encode_samples(frames, encoded.data(), samples, f.format);
    measure_clipping(frames, samples, f.format, f.clip_float, &w.clip);
    const uint64_t frame_bytes = uint64_t{f.channels} * f.sample_bytes;
    errno = 0;
    if (!write_stream_at(f.output, f.output_offset + (w.first + w.written) * frame_bytes, encoded.data(),
                         static_cast<size_t>(samples * f.sample_bytes))) {
        shared.fail(write_failure(f, final ? "Error: Couldn't write final audio to output\n"
                                        : "Error: Couldn't write converted audio to output\n"));
        return false;
    }
    w.written += count;
    return true;
}

void convert_segment(const segment_files &f, segment_work &w, shared_state &shared) {
    uint64_t at = 0;
    if (const vorl_status status = vorl_stream_start_at(w.stream, w.first, &at); status != VORL_OK) {
        shared.fail(std::string("Error: Resampling failed: ") + vorl_status_string(status) + "\n");
        return;
    }
    const uint64_t frame_bytes = uint64_t{f.channels} * f.stored.bytes_per_sample;
    std::vector<unsigned char> raw(kReadFrames * frame_bytes);
    std::vector<float> in(kReadFrames * f.channels), out(kPieceFrames * f.channels);
    std::vector<unsigned char> encoded(kPieceFrames * f.channels * f.sample_bytes);
    const uint64_t want = w.end - w.first;
    size_t produced = 0;
    while (w.written < want && at < f.input_frames) {
        if (shared.has_failed()) return;
        const uint64_t n = f.input_frames - at < kReadFrames ? f.input_frames - at : kReadFrames;
        if (!read_stream_at(f.input, f.input_offset + at * frame_bytes, raw.data(), static_cast<size_t>(n * frame_bytes))) {
            shared.fail("Error: Input read failed\n");
            return;
        }
        decode_samples(raw.data(), in.data(), n * f.channels, f.stored);
        vorl_status status = vorl_stream_process(w.stream, in.data(), n, out.data(), kPieceFrames, &produced);
        while (status == VORL_OK && produced > 0) {
            if (!put_frames(f, w, out.data(), produced, encoded, false, shared)) return;
            status = vorl_stream_process(w.stream, nullptr, 0, out.data(), kPieceFrames, &produced);
        }
        if (status != VORL_OK) {
            shared.fail(std::string("Error: Resampling failed: ") + vorl_status_string(status) + "\n");
            return;
        }
        at += n;
        shared.input_frames.fetch_add(n, std::memory_order_relaxed);
    }
    // The last segment reaches the end of the input: the stream's drain gives its last frames.
    while (w.written < want) {
        vorl_status status = vorl_stream_finish(w.stream, out.data(), kPieceFrames, &produced);
        if (status != VORL_OK) {
            shared.fail(std::string("Error: Resampler finalize failed: ") + vorl_status_string(status) + "\n");
            return;
        }
        if (produced == 0) break;
        if (!put_frames(f, w, out.data(), produced, encoded, true, shared)) return;
    }
    if (w.written != want) shared.fail("Error: Resampling failed: resampling failed; discard this stream\n");
}

} // namespace

std::vector<uint64_t> segment_bounds(vorl_stream *stream, uint64_t in_frames, uint64_t total_out, uint32_t segments) {
    std::vector<uint64_t> bounds{0};
    if (segments < 2 || total_out == 0) return {0, total_out};
    const double in_per_out = double(in_frames) / double(total_out);
    const double most_extra = 0.5 * double(in_frames) / segments;
    for (uint64_t k = 1; k < segments; ++k) {
        // total_out * k / segments without overflow.
        const uint64_t target = total_out / segments * k + total_out % segments * k / segments;
        uint64_t cut = 0, from = 0;
        if (vorl_stream_cut_point(stream, target, &cut) != VORL_OK) return {0, total_out};
        if (cut <= bounds.back() || cut >= total_out) continue;
        const vorl_status started = vorl_stream_start_at(stream, cut, &from);
        if (vorl_stream_reset(stream) != VORL_OK || started != VORL_OK) return {0, total_out};
        if (double(cut) * in_per_out - double(from) <= most_extra) bounds.push_back(cut);
    }
    bounds.push_back(total_out);
    return bounds;
}

segment_result run_segments(std::vector<vorl_stream *> &streams, const std::vector<uint64_t> &bounds,
                            const segment_files &files, const std::function<void(uint64_t input_frames)> &progress) {
    segment_result result{};
    std::vector<segment_work> work;
    for (size_t k = 0; k + 1 < bounds.size() && k < streams.size(); ++k)
        work.push_back({streams[k], bounds[k], bounds[k + 1]});

    shared_state shared;
    shared.running = static_cast<unsigned>(work.size());
    std::vector<std::thread> threads;
    for (segment_work &w : work)
        threads.emplace_back([&files, &w, &shared] {
            convert_segment(files, w, shared);
            std::lock_guard<std::mutex> lock(shared.mutex);
            --shared.running;
            shared.done.notify_one();
        });
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.running > 0) {
            shared.done.wait_for(lock, kProgressInterval);
            lock.unlock();
            if (progress) progress(shared.input_frames.load(std::memory_order_relaxed));
            lock.lock();
        }
    }
    for (std::thread &t : threads) t.join();
    for (vorl_stream *&stream : streams) vorl_stream_destroy(&stream);

    if (shared.failed) {
        std::fputs(shared.message.c_str(), message_stream());
        result.status = 1;
        return result;
    }
    for (const segment_work &w : work) {
        result.output_frames += w.written;
        result.clip.clipped += w.clip.clipped;
        if (w.clip.peak > result.clip.peak) result.clip.peak = w.clip.peak;
    }
    return result;
}
