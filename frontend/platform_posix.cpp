// POSIX implementation of the platform services.
#include "platform.h"

#include "cleanup_slots.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Answers questions about paths and streams from their stat data, and transfers bytes at given
// offsets without using the stream's position. The larger part looks after temporaries:
// create_temporary_beside opens one under a fresh name and registers it in cleanup_slots, and a
// successful rename_into_place or a discard_temporary takes it out again. The signal handler set
// up by install_interrupt_cleanup works on the same slots, so a temporary has to stay registered
// for as long as its name may need removing.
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
    // Inode numbers repeat across devices, so both fields must agree.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool identify_file(const char *path, file_key *key) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    key->device = static_cast<uint64_t>(st.st_dev);
    key->file = static_cast<uint64_t>(st.st_ino);
    return true;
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
    // A terminal that reports no size gives 0 columns here, which callers already take as unknown.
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
    // lstat looks at the link itself, so a dangling link counts as existing; stat would report
    // nothing there.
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

// ---- temporaries --------------------------------------------------------------------------

namespace {

bool register_cleanup(const char *path) { return cleanup_slots::claim(path); }

// When release returns true the calling thread does not come back: it sleeps in pause, over and
// over, until the process ends.
void unregister_cleanup(const char *path) {
    if (cleanup_slots::release(path))
        for (;;) pause();
}

extern "C" void remove_temporaries_and_end(int signal_number) {
    // Only async-signal-safe calls here: unlink, signal, raise.
    const int saved_errno = errno;
    cleanup_slots::end_and_remove([](const char *path) { unlink(path); });
    // With the default action restored, the signal raised next ends the process instead of
    // entering this handler again, and the parent sees a death by that signal.
    std::signal(signal_number, SIG_DFL);
    // The signal is blocked while its own handler runs, so it stays pending and takes effect when
    // the handler returns.
    raise(signal_number);
    errno = saved_errno;
}

// A name no other call of this process has used: the process id, a counter and the clock,
// mixed so that consecutive names differ in every digit.
uint64_t unique_number() {
    // Atomic, so that threads creating temporaries at the same moment draw different counts.
    static std::atomic<uint64_t> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1) ^
                 (static_cast<uint64_t>(ts.tv_nsec) << 16) ^ static_cast<uint64_t>(ts.tv_sec);
    // Each of these steps is reversible modulo 2^64, so different inputs stay different after
    // mixing.
    x += 0x9E3779B97F4A7C15ull; // splitmix64 finaliser
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Blocks the signals that remove temporaries while a temporary is created and registered,
// so that none can arrive in between.
class cleanup_signals_blocked {
  public:
    cleanup_signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        // Keeps the caller's mask, so that the destructor restores it and does not unblock a
        // signal that was blocked before.
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~cleanup_signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    cleanup_signals_blocked(const cleanup_signals_blocked &) = delete;
    cleanup_signals_blocked &operator=(const cleanup_signals_blocked &) = delete;

  private:
    sigset_t old_;
};

} // namespace

FILE *create_temporary_beside(const char *final_path, char **temporary_path) {
    *temporary_path = nullptr;
    const char *slash = std::strrchr(final_path, '/');
    // Counts the slash too: "out/a.wav" gives 4. Without a slash it is 0, the directory part
    // prints as nothing and the temporary lands in the current directory.
    const size_t dir_length = slash ? static_cast<size_t>(slash - final_path) + 1 : 0;
    // The temporary is "<dir>.<name>.<16 hex digits>.part"; a long name is shortened so that
    // the temporary's name stays within the usual 255-byte limit.
    size_t name_length = std::strlen(final_path + dir_length);
    // At 200 bytes the temporary's name comes to 1 + 200 + 1 + 16 + 5 = 223 bytes.
    if (name_length > 200) name_length = 200;
    // Directory, dot, name, dot, hex digits, ".part" and the terminator: "out/a.wav" needs 4 + 1 +
    // 5 + 1 + 16 + 5 + 1 = 33 bytes.
    const size_t size = dir_length + 1 + name_length + 1 + 16 + 5 + 1;
    char *path = static_cast<char *>(std::malloc(size));
    if (!path) {
        errno = ENOMEM;
        return nullptr;
    }
    // Only a name that is already taken leads to another attempt; other errors end the loop at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(path, size, "%.*s.%.*s.%016llx.part", static_cast<int>(dir_length), final_path,
                      static_cast<int>(name_length), final_path + dir_length,
                      static_cast<unsigned long long>(unique_number()));
        // Lives for one attempt. On success it goes after the registration, so a signal held back
        // until then finds the temporary in its slot.
        cleanup_signals_blocked blocked;
        // O_EXCL makes the creation fail if the name exists, so uniqueness does not rest on the
        // number alone. The umask reduces 0666 to the usual permissions.
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        FILE *stream = fdopen(fd, "wb");
        if (!stream || !register_cleanup(path)) {
            // Taken before the clean-up calls, which may change errno. A failed registration is
            // reported as ENFILE.
            const int saved = stream ? ENFILE : errno;
            // fclose also closes the descriptor, so close is called only when fdopen gave no
            // stream.
            if (stream) std::fclose(stream);
            else close(fd);
            unlink(path);
            errno = saved;
            break;
        }
        *temporary_path = path;
        return stream;
    }
    const int saved = errno;
    std::free(path);
    errno = saved;
    return nullptr;
}

bool rename_into_place(const char *temporary_path, const char *final_path, bool replace) {
    bool renamed;
    if (replace) {
        renamed = std::rename(temporary_path, final_path) == 0;
    } else {
        // The check for an existing name and the rename are one step in the kernel, so a file that
        // appears just before is not overwritten.
        renamed = renameat2(AT_FDCWD, temporary_path, AT_FDCWD, final_path, RENAME_NOREPLACE) == 0;
        if (!renamed && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without an exclusive rename: a hard link fails as well when the
            // name is taken, and the temporary's own name is removed afterwards.
            renamed = link(temporary_path, final_path) == 0;
            if (renamed) unlink(temporary_path);
        }
    }
    // After a failed rename the temporary stays registered, and the caller still has to discard it
    // or try again.
    if (renamed) unregister_cleanup(temporary_path);
    return renamed;
}

void discard_temporary(const char *temporary_path) {
    // Removed before it is unregistered: a signal in between finds nothing left to remove.
    unlink(temporary_path);
    unregister_cleanup(temporary_path);
}

int64_t stream_file_size(FILE *stream) {
    struct stat st;
    if (!stream || fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool read_stream_at(FILE *stream, uint64_t offset, void *buffer, size_t bytes) {
    auto *to = static_cast<unsigned char *>(buffer);
    while (bytes > 0) {
        // Checked on each round because offset grows with partial reads; a larger value would not
        // fit the signed off_t.
        if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
        const ssize_t got = pread(fileno(stream), to, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early; errno is then not set by this read.
        if (got <= 0) return false;
        to += got;
        offset += static_cast<uint64_t>(got);
        bytes -= static_cast<size_t>(got);
    }
    return true;
}

bool write_stream_at(FILE *stream, uint64_t offset, const void *buffer, size_t bytes) {
    const auto *from = static_cast<const unsigned char *>(buffer);
    while (bytes > 0) {
        if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
        const ssize_t put = pwrite(fileno(stream), from, bytes, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        // Zero counts as failure too, so the loop cannot spin without progress. A short write just
        // continues with the remaining bytes.
        if (put <= 0) return false;
        from += put;
        offset += static_cast<uint64_t>(put);
        bytes -= static_cast<size_t>(put);
    }
    return true;
}

bool stream_is_regular_file(FILE *stream) {
    struct stat st;
    return stream && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool stream_can_seek(FILE *stream) {
    struct stat st;
    return stream && fstat(fileno(stream), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

void copy_permissions(const char *source_path, FILE *stream) {
    struct stat st;
    // st_mode also holds the file type; the mask drops it, so 0100644 becomes 0644.
    if (source_path && stream && stat(source_path, &st) == 0 && S_ISREG(st.st_mode))
        (void)fchmod(fileno(stream), st.st_mode & 07777);
}

char *resolve_link_target(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return nullptr;
    // Follows the whole chain of links to an absolute path, and gives nullptr when the chain leads
    // nowhere.
    return realpath(path, nullptr);
}

bool may_write(const char *path) { return path && access(path, W_OK) == 0; }

bool is_regular_file(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// ---- process start and interruption ---------------------------------------------------------

void open_closed_standard_streams() {
    // Ascending order matters: once 0 is open, a closed 1 is the lowest free descriptor, and then
    // 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free descriptor, which is this one.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) close(opened);
    }
}

void install_interrupt_cleanup() {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old_action;
        // Passing no new action only reads the current one, so an ignored signal is left as it
        // was.
        if (sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = remove_temporaries_and_end;
        sigemptyset(&action.sa_mask);
        // All three are held back while the handler runs, so a second one cannot interrupt the
        // removal on that thread.
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        sigaddset(&action.sa_mask, SIGHUP);
        sigaction(signal_number, &action, nullptr);
    }
}

char **utf8_arguments(int, char **argv) { return argv; }
