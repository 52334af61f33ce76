// Operating-system services of the front end: opening by UTF-8 path, the directory and
// same-file tests, 64-bit stream positions, the console width, binary mode of the standard
// streams, the broken-pipe signal and the clock. Every call of the front end that the C++
// standard library does not offer goes through here. Paths are UTF-8 everywhere; platforms
// with byte-string paths pass them through.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens path with a C stdio mode ("rb", "wb", "wbx" for exclusive creation, ...); nullptr
// when either argument is missing or the open fails (errno says why).
FILE *fopen_utf8(const char *path, const char *mode);

// True when path names an existing directory.
bool is_directory(const char *path);

// True when both paths name the same existing file (same device and inode); false when
// either cannot be examined.
bool same_file(const char *path_a, const char *path_b);

// True when the open stream reads or writes the existing file at path (same device and
// inode); false when either cannot be examined.
bool stream_is_file(FILE *stream, const char *path);

// The stream's position in bytes from its start (64-bit on every platform), or -1 when it
// cannot be told, e.g. for a pipe.
int64_t stream_position(FILE *stream);

// Moves the stream to offset bytes from its start; false when it cannot seek.
bool seek_stream_to(FILE *stream, int64_t offset);

// Columns of the terminal on standard output, or 0 when standard output is not a terminal
// or its size is unknown.
int console_width();

// Puts a standard stream into binary mode (nothing to do on POSIX).
void set_binary_mode(FILE *stream);

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the
// process (nothing to do where no such signal exists).
void ignore_broken_pipe_signal();

// Seconds on a monotonic clock with sub-second resolution; only differences are meaningful.
double monotonic_seconds();

// True when something exists at path (a file, a directory, a special file or a symbolic
// link, dangling or not), whether or not it can be read.
bool path_exists(const char *path);

// True when path names a file that can be opened again and read from its start with the
// same contents: a regular file or a block device, not a pipe, socket or terminal.
bool can_read_again(const char *path);

// True when the open stream is a directory (on POSIX, opening a directory for reading
// succeeds; reading it fails later).
bool stream_is_directory(FILE *stream);

// The program's arguments as UTF-8 texts: argv itself where arguments arrive as bytes, a
// vector converted from the wide-character command line on Windows (argv when that fails).
char **utf8_arguments(int argc, char **argv);
