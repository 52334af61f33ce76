// Where the conversion of one input prints its messages. Normally standard error; a batch that
// converts several inputs at once gives each input's thread a buffer of its own, so that every
// input's messages can be printed together and in input order.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// The stream for this thread's messages: standard error unless a sink is in force.
FILE *message_stream();

// Frames converted by every input of a parallel batch: the batch prints one progress line for
// all of them, and an input converted with this counter in force prints no line of its own.
struct batch_progress {
    std::atomic<uint64_t> frames_done{0};
};

// This thread's batch counter, or nullptr when the thread converts on its own.
batch_progress *current_batch_progress();

// Sends this thread's messages to stream and its progress to progress (either may be
// nullptr: standard error, or a line of its own) until the object goes.
class message_sink_scope {
  public:
    message_sink_scope(FILE *stream, batch_progress *progress);
    ~message_sink_scope();
    message_sink_scope(const message_sink_scope &) = delete;
    message_sink_scope &operator=(const message_sink_scope &) = delete;

  private:
    FILE *previous_stream_;
    batch_progress *previous_progress_;
};
