// The status line: frames done (and total), output data rate, elapsed and estimated times,
// speed relative to real time. Redrawn in place with a carriage return.
#include "progress.h"

#include "platform.h"

namespace {

constexpr double kMinInterval = 0.25; // seconds between lines, and before the first
constexpr uint64_t kMaxShown = 4294967295u;

// Decides whether a non-final call prints, and records it when it does.
bool line_is_due(progress_state *state, double elapsed, uint64_t frames_done, uint64_t expected_total) {
    bool forced = false;
    if (expected_total != 0 && frames_done >= expected_total) {
        forced = !state->reached_end;
        state->reached_end = true; // the forcing is used up even if nothing prints now
    }
    if (elapsed < kMinInterval) return false;
    if (!forced && state->last_update >= 0.0 && elapsed - state->last_update < kMinInterval) return false;
    state->last_update = elapsed;
    return true;
}

} // namespace

progress_state progress_start() { return progress_state{-1.0, false}; }

void show_progress_at(FILE *dest, double now, progress_state *state, double start_time,
                      uint64_t frames_done, uint64_t expected_total, uint32_t in_rate,
                      uint16_t channels, uint64_t output_bytes, bool final) {
    const double elapsed = now - start_time;
    if (!final && !line_is_due(state, elapsed, frames_done, expected_total)) return;

    const auto shown_frames = static_cast<unsigned>(frames_done < kMaxShown ? frames_done : kMaxShown);
    const auto shown_total = static_cast<unsigned>(expected_total <= kMaxShown ? expected_total : 0);
    const double rate = in_rate ? static_cast<double>(in_rate) : 1.0;
    const double speed = elapsed > 0.0 ? static_cast<double>(frames_done) / rate / elapsed : 0.0;
    const double remaining = expected_total > frames_done && speed > 0.0
                                 ? static_cast<double>(expected_total - frames_done) / rate / speed
                                 : 0.0;

    if (shown_total != 0) {
        uint64_t percent = uint64_t{shown_frames} * 100 / shown_total;
        if (percent > 100) percent = 100;
        // Kilobits of output per second of audio, per channel.
        const double audio = static_cast<double>(frames_done) * channels / rate;
        const double kbps = audio > 0.0 ? static_cast<double>(output_bytes) * 8.0 / 1000.0 / audio : 0.0;
        std::fprintf(dest, "\r%7u/%-7u (%3d%%) | %7.1f | %6.1f/%-6.1f | %7.2fx | %-7.1f", shown_frames,
                     shown_total, static_cast<int>(percent), kbps, elapsed, elapsed + remaining, speed,
                     remaining);
    } else {
        std::fprintf(dest, "\r %7u | %7.1f | %7.2fx ", shown_frames, elapsed, speed);
    }
    std::fflush(dest);
    if (final) std::fputs("\n", dest);
}

void show_progress(progress_state *state, double start_time, uint64_t frames_done,
                   uint64_t expected_total, uint32_t in_rate, uint16_t channels,
                   uint64_t output_bytes, bool final) {
    show_progress_at(stderr, monotonic_seconds(), state, start_time, frames_done, expected_total,
                     in_rate, channels, output_bytes, final);
}
