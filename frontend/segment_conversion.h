// One conversion on several threads by segments of its output: each thread converts its own
// range of output frames with a stream started there (vorl_stream_start_at), reading the
// input it needs at its position in the input file and writing its frames at their position
// in the output file. Every stream computes its frames as one stream over the whole input
// computes them, so the output is bit for bit that of one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "sample_codec.h"
#include "vorl/vorl.h"

// The two files, both regular files read and written at offsets: frame f of the input starts
// at input_offset + f * frame bytes, output frame f at output_offset + f * frame bytes.
struct segment_files {
    FILE *input;
    uint64_t input_offset;
    uint64_t input_frames;  // frames the input holds, exactly
    stored_sample stored;   // how the input stores a sample
    uint32_t channels;
    FILE *output;           // flushed; nothing of it is buffered in the stream
    uint64_t output_offset;
    sample_format format;
    uint32_t sample_bytes;  // per output sample
    bool clip_float;        // float output is clipped to -1..1 (else kept as it is)
    const char *output_name; // for messages
    uint32_t in_rate, out_rate; // for messages
};

struct segment_result {
    int status;              // 0, or 1 after the message was printed
    uint64_t output_frames;  // frames written
    clip_report clip;        // of every frame written
};

// The output frames at which to cut the total_out frames of in_frames input frames into up to
// `segments` parts of about equal length, each cut at a frame where the stream starts cheaply
// (vorl_stream_cut_point): the first bound is 0, the last total_out. A cut whose segment would
// read more than half a segment's input before its own (an output too short for the
// stream's block structure) is left out. Fewer than three bounds when no cut is left or the
// stream refuses cuts. The stream (fresh) is started at each cut to learn its reading
// position and reset after; it is fresh again afterwards.
std::vector<uint64_t> segment_bounds(vorl_stream *stream, uint64_t in_frames, uint64_t total_out, uint32_t segments);

// Opens a fresh stream of the conversion's configuration; called on the segments' threads,
// several at once.
using segment_stream_opener = std::function<vorl_status(vorl_stream **stream)>;

// Converts the segments between consecutive bounds, one thread each: the first on
// first_stream (fresh; taken over and destroyed here, the holder left null), each other one
// on a stream its thread opens with `open` (and destroys). progress is called on the calling
// thread now and then with the input frames converted so far. The first failure is printed
// once.
segment_result run_segments(vorl_stream *&first_stream, const segment_stream_opener &open,
                            const std::vector<uint64_t> &bounds, const segment_files &files,
                            const std::function<void(uint64_t input_frames)> &progress);
