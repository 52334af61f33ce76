// The pipelined conversion of one stream:
//
//   calling thread            thread 1              thread P-1
//   read, decode, part 0 --> queue --> part 1 --> ... --> part P-1, encode, write
//
// With a stream that cannot be cut (a single stage), a second thread still takes the
// encoding and writing: read, decode, part 0 --> queue --> encode, write.
//
// Blocks carry the input's total frame count once the input has ended, so that the writer
// can cut the last part's output to ceil(N * out_rate / in_rate) frames, the total the whole
// stream would have given (see vorl_stream_split).
#include "stream_pipeline.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "message_sink.h"

namespace {

constexpr uint64_t kOutputPieceFrames = 8192; // frames collected from a part at a time
constexpr size_t kQueueBlocks = 8;            // blocks waiting between two threads

// A piece of audio on its way between two threads, or the end of the input.
struct block {
    std::vector<float> samples;
    uint64_t frames = 0;
    bool end = false;
    bool final = false;       // came out of a finish call of the part before the writer
    bool total_known = false; // total_in holds the input's frame count
    uint64_t total_in = 0;
};

// The first failure of any thread, and the stop signal for the others.
class pipeline_failure {
  public:
    void raise(std::string message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_) message_ = std::move(message);
        failed_ = true;
    }
    bool failed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    std::string message() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return message_;
    }

  private:
    mutable std::mutex mutex_;
    bool failed_ = false;
    std::string message_;
};

// A bounded queue of blocks between two threads. close() wakes both sides: after it, push
// fails and pop fails at once, whatever is still queued.
class block_queue {
  public:
    bool push(block b) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_full_.wait(lock, [&] { return closed_ || blocks_.size() < kQueueBlocks; });
        if (closed_) return false;
        blocks_.push_back(std::move(b));
        not_empty_.notify_one();
        return true;
    }
    bool pop(block *b) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [&] { return closed_ || !blocks_.empty(); });
        if (closed_) return false;
        *b = std::move(blocks_.front());
        blocks_.pop_front();
        not_full_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        not_full_.notify_all();
        not_empty_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::deque<block> blocks_;
    bool closed_ = false;
};

// ceil(total_in * out_rate / in_rate) without forming the full product.
uint64_t expected_output(uint64_t total_in, uint64_t in_rate, uint64_t out_rate) {
    return (in_rate - 1 + out_rate * (total_in % in_rate)) / in_rate + out_rate * (total_in / in_rate);
}

struct pipeline {
    uint32_t channels;
    uint64_t in_rate, out_rate;
    const pipeline_ends *ends;
    std::vector<vorl_stream *> parts;
    std::vector<uint64_t> piece_frames; // frames collected from part k at a time
    std::vector<std::unique_ptr<block_queue>> queues; // queues[k] feeds the thread after part k
    bool writer_thread = false;         // a thread of its own encodes and writes
    pipeline_failure failure;
    std::atomic<uint64_t> written{0};   // output frames written so far

    void fail(std::string message) {
        failure.raise(std::move(message));
        for (auto &q : queues) q->close();
    }

    // Writes frames, cut to the stream's total once the input's length is known.
    bool write(const float *frames, uint64_t count, const block &tags) {
        const uint64_t done = written.load(std::memory_order_relaxed);
        if (tags.total_known) {
            const uint64_t expected = expected_output(tags.total_in, in_rate, out_rate);
            const uint64_t room = expected > done ? expected - done : 0;
            if (count > room) count = room;
        }
        if (count == 0) return true;
        std::string message = ends->write(frames, count, tags.final);
        if (!message.empty()) {
            fail(std::move(message));
            return false;
        }
        written.store(done + count, std::memory_order_relaxed);
        return true;
    }

    // Hands what part k produced to the next thread, or writes it when part k is the last.
    bool emit(size_t k, const float *frames, uint64_t count, const block &tags) {
        const bool last = k + 1 == parts.size();
        if (last && !writer_thread) return write(frames, count, tags);
        block b;
        b.samples.assign(frames, frames + count * channels);
        b.frames = count;
        b.final = tags.final;
        b.total_known = tags.total_known;
        b.total_in = tags.total_in;
        return queues[k]->push(std::move(b));
    }

    bool send_end(size_t k, const block &tags) {
        const bool last = k + 1 == parts.size();
        if (last && !writer_thread) return true;
        block b;
        b.end = true;
        b.total_known = tags.total_known;
        b.total_in = tags.total_in;
        return queues[k]->push(std::move(b));
    }

    // Pushes frames into part k and hands on everything it outputs.
    bool process(size_t k, const float *in, uint64_t frames, std::vector<float> &out, const block &tags) {
        size_t produced = 0;
        vorl_status status = vorl_stream_process(parts[k], in, frames, out.data(), piece_frames[k], &produced);
        while (status == VORL_OK && produced > 0) {
            if (!emit(k, out.data(), produced, tags)) return false;
            status = vorl_stream_process(parts[k], nullptr, 0, out.data(), piece_frames[k], &produced);
        }
        if (status == VORL_OK) return true;
        fail(std::string("Error: Resampling failed: ") + vorl_status_string(status) + "\n");
        return false;
    }

    // Finishes part k, hands on its remaining output and then the end.
    bool finish(size_t k, std::vector<float> &out, block tags) {
        tags.final = k + 1 == parts.size();
        size_t produced = 0;
        vorl_status status = vorl_stream_finish(parts[k], out.data(), piece_frames[k], &produced);
        while (status == VORL_OK && produced > 0) {
            if (!emit(k, out.data(), produced, tags)) return false;
            status = vorl_stream_finish(parts[k], out.data(), piece_frames[k], &produced);
        }
        if (status != VORL_OK) {
            fail(std::string("Error: Resampler finalize failed: ") + vorl_status_string(status) + "\n");
            return false;
        }
        return send_end(k, tags);
    }

    // The thread of part k >= 1: takes blocks from the part before until the end.
    void run_part(size_t k) {
        std::vector<float> out(piece_frames[k] * channels);
        block b;
        while (queues[k - 1]->pop(&b)) {
            if (b.end) {
                finish(k, out, b);
                return;
            }
            if (!process(k, b.samples.data(), b.frames, out, b)) return;
        }
    }

    // The writing thread behind a single part.
    void run_writer() {
        block b;
        while (queues[0]->pop(&b)) {
            if (b.end) return;
            if (!write(b.samples.data(), b.frames, b)) return;
        }
    }

    // The calling thread: reads and decodes the input and runs part 0.
    uint64_t run_front(uint64_t block_frames) {
        std::vector<float> in(block_frames * channels);
        std::vector<float> out(piece_frames[0] * channels);
        uint64_t input_frames = 0;
        block tags;
        for (;;) {
            if (failure.failed()) return input_frames;
            uint64_t frames = 0;
            std::string message = ends->read(in.data(), &frames);
            if (!message.empty()) {
                fail(std::move(message));
                return input_frames;
            }
            if (frames == 0) break;
            if (!process(0, in.data(), frames, out, tags)) return input_frames;
            input_frames += frames;
            if (ends->progress) ends->progress(input_frames, written.load(std::memory_order_relaxed));
        }
        tags.total_known = true;
        tags.total_in = input_frames;
        finish(0, out, tags);
        return input_frames;
    }
};

// Cuts the stream into at most `most` parts; piece sizes follow each part's block limit.
void cut_stream(pipeline &p, vorl_stream *stream, uint32_t most) {
    p.parts.push_back(stream);
    std::vector<uint64_t> max_blocks{0};
    while (p.parts.size() < most) {
        vorl_stream *back = nullptr;
        size_t back_max_block = 0;
        if (vorl_stream_split(p.parts.back(), &back, &back_max_block) != VORL_OK) break;
        p.parts.push_back(back);
        max_blocks.push_back(back_max_block);
    }
    for (size_t k = 0; k < p.parts.size(); ++k) {
        const uint64_t next = k + 1 < p.parts.size() ? max_blocks[k + 1] : 0;
        p.piece_frames.push_back(next != 0 && next < kOutputPieceFrames ? next : kOutputPieceFrames);
    }
}

} // namespace

pipeline_result run_stream_pipeline(vorl_stream **stream, uint32_t channels, uint32_t in_rate,
                                    uint32_t out_rate, uint32_t threads, uint64_t block_frames,
                                    const pipeline_ends &ends) {
    pipeline p;
    p.channels = channels;
    p.in_rate = in_rate;
    p.out_rate = out_rate;
    p.ends = &ends;
    cut_stream(p, *stream, threads > 1 ? threads : 1);
    *stream = nullptr;
    p.writer_thread = threads > 1 && p.parts.size() == 1;
    const size_t queue_count = p.parts.size() - 1 + (p.writer_thread ? 1 : 0);
    for (size_t k = 0; k < queue_count; ++k) p.queues.push_back(std::make_unique<block_queue>());

    pipeline_result result{};
    std::vector<std::thread> workers;
    try {
        for (size_t k = 1; k < p.parts.size(); ++k) workers.emplace_back([&p, k] { p.run_part(k); });
        if (p.writer_thread) workers.emplace_back([&p] { p.run_writer(); });
    } catch (const std::exception &) {
        p.fail("Error: Couldn't start a conversion thread\n");
    }
    if (!p.failure.failed()) result.input_frames = p.run_front(block_frames);
    for (std::thread &t : workers) t.join();
    for (vorl_stream *&part : p.parts) vorl_stream_destroy(&part);

    result.output_frames = p.written.load();
    result.status = 0;
    if (p.failure.failed()) {
        std::fputs(p.failure.message().c_str(), message_stream());
        result.status = 1;
    }
    return result;
}
