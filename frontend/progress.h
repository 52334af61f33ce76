// The status line on standard error while a file is converted.
#pragma once

#include <cstdint>
#include <cstdio>

// One per file.
struct progress_state {
    double last_update; // elapsed seconds of the last line printed; -1.0 before the first
    bool reached_end;   // the frames done have reached the expected total once
};

// A fresh state for a new file.
progress_state progress_start();

// Redraws the status line (at most every quarter second, none in the first quarter second;
// the first call that finds the input complete skips the spacing). The final call always
// prints and ends the line. start_time is from monotonic_seconds(); expected_total is 0
// when unknown.
void show_progress(progress_state *state, double start_time, uint64_t frames_done,
                   uint64_t expected_total, uint32_t in_rate, uint16_t channels,
                   uint64_t output_bytes, bool final);

// The same with the clock reading and the destination given: the whole meter without the
// clock, so that its throttle and formats can be checked.
void show_progress_at(FILE *dest, double now, progress_state *state, double start_time,
                      uint64_t frames_done, uint64_t expected_total, uint32_t in_rate,
                      uint16_t channels, uint64_t output_bytes, bool final);
