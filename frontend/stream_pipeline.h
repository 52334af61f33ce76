// One conversion on several threads: the stream is cut into parts (vorl_stream_split) that
// run as a pipeline, one thread each, joined by bounded queues of blocks, with reading and
// decoding on the calling thread and encoding and writing on the last thread. Every part does
// the arithmetic it does in the whole stream, so the output is bit for bit that of one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vorl/vorl.h"

// The ends of a pipelined conversion. Each callback returns an empty string on success or
// the message to print ("Error: ...\n"); the pipeline prints the first failure only.
struct pipeline_ends {
    // Called on the calling thread: fills block with up to block_frames frames and sets
    // *frames (0 at the end of the input).
    std::function<std::string(float *block, uint64_t *frames)> read;
    // Called on the writing thread with frames in order; final marks frames that came out
    // while the stream was being finished.
    std::function<std::string(const float *frames, uint64_t count, bool final)> write;
    // Called on the calling thread after each block: input frames so far, output frames so far.
    std::function<void(uint64_t input_frames, uint64_t output_frames)> progress;
};

struct pipeline_result {
    int status;             // 0, or 1 after the message was printed
    uint64_t input_frames;  // frames pushed into the stream
    uint64_t output_frames; // frames written
};

// Runs *stream (fresh, fixed capacity for block_frames) over up to threads threads. The stream
// is cut into as many parts as the threads allow and its tree permits; the parts are destroyed
// here and *stream is null afterwards. in_rate and out_rate are the stream's. With one thread,
// or with one part and no second thread worth having, the conversion runs on the calling thread.
pipeline_result run_stream_pipeline(vorl_stream **stream, uint32_t channels, uint32_t in_rate,
                                    uint32_t out_rate, uint32_t threads, uint64_t block_frames,
                                    const pipeline_ends &ends);

