// The per-thread message stream and batch progress counter.
#include "message_sink.h"

namespace {

// Null outside any scope, which makes message_stream() fall back to stderr.
thread_local FILE *t_stream = nullptr;
thread_local batch_progress *t_progress = nullptr;

} // namespace

FILE *message_stream() { return t_stream ? t_stream : stderr; }

batch_progress *current_batch_progress() { return t_progress; }

// Scopes can nest: each restores what it found, so they must end in reverse order, on the thread
// that opened them.
message_sink_scope::message_sink_scope(FILE *stream, batch_progress *progress)
    : previous_stream_(t_stream), previous_progress_(t_progress) {
    t_stream = stream;
    t_progress = progress;
}

message_sink_scope::~message_sink_scope() {
    t_stream = previous_stream_;
    t_progress = previous_progress_;
}
