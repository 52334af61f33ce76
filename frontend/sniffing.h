// Recognising audio files by their first bytes, so that a file we cannot decode is refused by
// name instead of being read as raw PCM.
#pragma once

#include <cstddef>

// How many leading bytes sniff_audio_bytes looks at, at most.
inline constexpr size_t kSniffBytes = 4096;

// The name of the container or codec whose signature starts head (n bytes), such as "FLAC",
// "Ogg", "AIFF", "W64", "big-endian RIFX WAV" or "MPEG audio"; nullptr when none does. An
// MPEG audio frame without a tag in front counts only when a second frame header follows
// where the first frame ends, so that raw samples that happen to look like one frame header
// stay raw.
const char *sniff_audio_bytes(const unsigned char *head, size_t n);

// Reads the first bytes of a named file and sniffs them; nullptr when nothing is recognised
// or the file cannot be read.
const char *sniff_audio_file(const char *path);
