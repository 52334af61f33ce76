// POSIX implementation of the platform services.
#include "platform.h"

#include <csignal>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

FILE *fopen_utf8(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    return std::fopen(path, mode);
}

bool is_directory(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_file(const char *path_a, const char *path_b) {
    struct stat a, b;
    if (!path_a || !path_b || stat(path_a, &a) != 0 || stat(path_b, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stream_is_file(FILE *stream, const char *path) {
    struct stat a, b;
    if (!stream || !path || fstat(fileno(stream), &a) != 0 || stat(path, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int64_t stream_position(FILE *stream) {
    const off_t position = ftello(stream);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

bool seek_stream_to(FILE *stream, int64_t offset) {
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int console_width() {
    struct winsize ws;
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void set_binary_mode(FILE *) {}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool path_exists(const char *path) {
    struct stat st;
    return path && lstat(path, &st) == 0;
}

bool can_read_again(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

bool stream_is_directory(FILE *stream) {
    struct stat st;
    return stream && fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

char **utf8_arguments(int, char **argv) { return argv; }
