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

// What tells one existing file from every other: its device and its number there. Two
// paths name the same file (as same_file says) exactly when their keys are equal.
struct file_key {
    uint64_t device;
    uint64_t file;
};

// The key of the existing file at path (symbolic links followed); false when path cannot be
// examined.
bool identify_file(const char *path, file_key *key);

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

// ---- writing a named output under a temporary name ------------------------------------------

// Creates a new, empty file for writing in the directory of final_path, under a hidden name
// of its own that no other file has (the creation is exclusive), with the permissions a new
// file gets. Stores the temporary's path (malloc'd; the caller frees it after the temporary
// was renamed or discarded) in *temporary_path. Until then the temporary is removed if an
// interrupt, termination or hang-up signal ends the process (see install_interrupt_cleanup).
// nullptr when no such file can be created (errno says why).
FILE *create_temporary_beside(const char *final_path, char **temporary_path);

// Gives the temporary the name final_path. With replace, a file already at final_path is
// replaced in one step (it stays intact until then); without, the rename fails with EEXIST
// when anything exists at final_path, even if it appeared a moment ago. False when the file
// could not be renamed (errno says why); the temporary then still exists.
bool rename_into_place(const char *temporary_path, const char *final_path, bool replace);

// Removes a temporary that will not be renamed.
void discard_temporary(const char *temporary_path);

// The size in bytes of the regular file the open stream reads or writes, or -1.
int64_t stream_file_size(FILE *stream);

// Reads exactly bytes bytes at offset of the stream's file, without moving the stream or
// using its buffer, so that several threads may read one file at once. False on a read
// error or when the file ends before (errno says why when the system gave a reason).
bool read_stream_at(FILE *stream, uint64_t offset, void *buffer, size_t bytes);

// Writes bytes bytes at offset of the stream's file, without moving the stream or using its
// buffer (flush it first), so that several threads may write disjoint ranges of one file at
// once. False when not everything was written (errno says why).
bool write_stream_at(FILE *stream, uint64_t offset, const void *buffer, size_t bytes);

// True when the open stream is a regular file (not a pipe, terminal, socket or device).
bool stream_is_regular_file(FILE *stream);

// True when the open stream can be moved back to its start and rewritten (a regular file or
// a block device); false for pipes, terminals, sockets and character devices.
bool stream_can_seek(FILE *stream);

// Copies the permission bits of the existing regular file at source_path onto the open
// stream's file, so that a replaced file keeps its mode. Does nothing otherwise.
void copy_permissions(const char *source_path, FILE *stream);

// The file that writing to path reaches when path is a symbolic link: its target (malloc'd),
// so that the target is replaced and the link kept. nullptr when path is no symbolic link or
// its target cannot be resolved.
char *resolve_link_target(const char *path);

// True when something exists at path and it is a regular file (symbolic links followed).
bool is_regular_file(const char *path);

// True when the existing file at path may be written by this process; false (errno says
// why) when it may not or does not exist.
bool may_write(const char *path);

// ---- process start and interruption -----------------------------------------------------------

// Opens the null device on each of standard input, output and error that is closed, so
// that no file the program opens later lands on a standard descriptor.
void open_closed_standard_streams();

// Makes an interrupt, termination or hang-up signal remove the temporaries that are still
// open and then end the process as the signal would have (a signal ignored when the program
// started stays ignored). Call once at start-up.
void install_interrupt_cleanup();

// The program's arguments as UTF-8 texts: argv itself where arguments arrive as bytes, a
// vector converted from the wide-character command line on Windows (argv when that fails).
char **utf8_arguments(int argc, char **argv);
