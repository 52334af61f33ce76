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
#include <utility>

#include "message_sink.h"
#include "platform.h"

namespace {

constexpr uint64_t kBlockFrames = 2048;   // input frames per process call
constexpr uint64_t kReadBlocks = 16;      // blocks read from the input at a time
constexpr uint64_t kPieceFrames = 8192;   // output frames collected from the stream at a time
constexpr size_t kWriteBytes = 1 << 18;   // encoded output gathered before a write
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
    vorl_stream *stream;   // null until the segment's thread has opened it
    uint64_t first, end;   // output frames [first, end)
    clip_report clip{};
    uint64_t written = 0;  // frames encoded (written, or waiting in the segment's output buffer)
};

// The system's reason first, as a failed write on one thread prints it.
std::string write_failure(const segment_files &f, const char *what) {
    std::string message;
    if (errno != 0)
        message.append(f.output_name ? f.output_name : "standard output").append(": ").append(std::strerror(errno)).append("\n");
    return message + what;
}

// A segment's encoded output on its way to the file: frames are gathered and written in a few
// large writes, each at the file offset of its first frame.
class segment_writer {
  public:
    segment_writer(const segment_files &f, segment_work &w, shared_state &shared)
        : f_(f), w_(w), shared_(shared), frame_bytes_(uint64_t{f.channels} * f.sample_bytes),
          buffer_(kWriteBytes > kPieceFrames * frame_bytes_ ? kWriteBytes : kPieceFrames * frame_bytes_) {}

    // Encodes the first `count` frames of `frames` (no more than the segment still needs);
    // final frames come from the stream's drain.
    bool put(const float *frames, uint64_t count, bool final) {
        const uint64_t room = w_.end - w_.first - w_.written;
        if (count > room) count = room;
        if (count == 0) return true;
        if (used_ + count * frame_bytes_ > buffer_.size() && !flush()) return false;
        if (!final) only_final_ = false;
        const uint64_t samples = count * f_.channels;
        unsigned char *to = buffer_.data() + used_;
        if (f_.format == FORMAT_F32LE && !f_.clip_float) encode_float_unclipped(frames, to, samples);
        else encode_samples(frames, to, samples, f_.format);
        measure_clipping(frames, samples, f_.format, f_.clip_float, &w_.clip);
        used_ += static_cast<size_t>(count * frame_bytes_);
        w_.written += count;
        return true;
    }

    // Writes what is gathered. A failure names the final audio only when all of it came from
    // the drain, so that the message does not depend on where the gathering happened to stop.
    bool flush() {
        if (used_ == 0) return true;
        errno = 0;
        if (!write_stream_at(f_.output, f_.output_offset + (w_.first + flushed_) * frame_bytes_, buffer_.data(), used_)) {
            shared_.fail(write_failure(f_, only_final_ ? "Error: Couldn't write final audio to output\n"
                                                       : "Error: Couldn't write converted audio to output\n"));
            return false;
        }
        flushed_ += used_ / frame_bytes_;
        used_ = 0;
        only_final_ = true;
        return true;
    }

  private:
    const segment_files &f_;
    segment_work &w_;
    shared_state &shared_;
    const uint64_t frame_bytes_;
    std::vector<unsigned char> buffer_;
    size_t used_ = 0;       // bytes gathered
    bool only_final_ = true; // every frame gathered came from the drain
    uint64_t flushed_ = 0;  // frames written to the file
};

std::string resampler_failure(const char *what, vorl_status status) {
    return std::string("Error: ") + what + ": " + vorl_status_string(status) + "\n";
}

void convert_segment(const segment_files &f, segment_work &w, const segment_stream_opener &open, shared_state &shared) {
    if (!w.stream) {
        if (const vorl_status status = open(&w.stream); status != VORL_OK) {
            shared.fail("Error: Couldn't create resampler instance for " + std::to_string(f.in_rate) + " Hz -> " +
                        std::to_string(f.out_rate) + " Hz: " + vorl_status_string(status) + "\n");
            return;
        }
    }
    uint64_t at = 0;
    if (const vorl_status status = vorl_stream_start_at(w.stream, w.first, &at); status != VORL_OK) {
        shared.fail(resampler_failure("Resampling failed", status));
        return;
    }
    // Progress counts the input at the segment's own output frames, not the frames around it
    // that the stream reads to reach its state and to finish its last frames.
    const uint64_t own_from = static_cast<uint64_t>(double(w.first) * f.in_rate / f.out_rate);
    const uint64_t own_end = static_cast<uint64_t>(double(w.end) * f.in_rate / f.out_rate);
    const uint64_t frame_bytes = uint64_t{f.channels} * f.stored.bytes_per_sample;
    std::vector<unsigned char> raw(kReadBlocks * kBlockFrames * frame_bytes);
    std::vector<float> in(kBlockFrames * f.channels), out(kPieceFrames * f.channels);
    segment_writer writer(f, w, shared);
    const uint64_t want = w.end - w.first;
    size_t produced = 0;
    while (w.written < want && at < f.input_frames) {
        if (shared.has_failed()) return;
        const uint64_t left = f.input_frames - at;
        const uint64_t n = left < kReadBlocks * kBlockFrames ? left : kReadBlocks * kBlockFrames;
        if (!read_stream_at(f.input, f.input_offset + at * frame_bytes, raw.data(), static_cast<size_t>(n * frame_bytes))) {
            shared.fail("Error: Input read failed\n");
            return;
        }
        for (uint64_t block = 0; block < n && w.written < want; block += kBlockFrames) {
            const uint64_t frames = n - block < kBlockFrames ? n - block : kBlockFrames;
            decode_samples(raw.data() + block * frame_bytes, in.data(), frames * f.channels, f.stored);
            vorl_status status = vorl_stream_process(w.stream, in.data(), frames, out.data(), kPieceFrames, &produced);
            while (status == VORL_OK && produced > 0) {
                if (!writer.put(out.data(), produced, false)) return;
                status = vorl_stream_process(w.stream, nullptr, 0, out.data(), kPieceFrames, &produced);
            }
            if (status != VORL_OK) {
                shared.fail(resampler_failure("Resampling failed", status));
                return;
            }
            const uint64_t from = at > own_from ? at : own_from, to = at + frames < own_end ? at + frames : own_end;
            if (to > from) shared.input_frames.fetch_add(to - from, std::memory_order_relaxed);
            at += frames;
        }
    }
    // The last segment reaches the end of the input: the stream's drain gives its last frames.
    while (w.written < want) {
        vorl_status status = vorl_stream_finish(w.stream, out.data(), kPieceFrames, &produced);
        if (status != VORL_OK) {
            shared.fail(resampler_failure("Resampler finalize failed", status));
            return;
        }
        if (produced == 0) break;
        if (!writer.put(out.data(), produced, true)) return;
    }
    if (!writer.flush()) return;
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

segment_result run_segments(vorl_stream *&first_stream, const segment_stream_opener &open,
                            const std::vector<uint64_t> &bounds, const segment_files &files,
                            const std::function<void(uint64_t input_frames)> &progress) {
    segment_result result{};
    std::vector<segment_work> work;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) work.push_back({nullptr, bounds[k], bounds[k + 1]});
    if (!work.empty()) work[0].stream = std::exchange(first_stream, nullptr);

    shared_state shared;
    shared.running = static_cast<unsigned>(work.size());
    std::vector<std::thread> threads;
    for (segment_work &w : work)
        threads.emplace_back([&files, &w, &open, &shared] {
            convert_segment(files, w, open, shared);
            vorl_stream_destroy(&w.stream);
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
