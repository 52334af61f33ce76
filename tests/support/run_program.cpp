// Child-process runner for end-to-end tests: fork, set up the standard streams, exec, then
// pump standard input and collect standard output and error until the child ends.
#include "support/run_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Runs one child from start to finish: the argument and environment arrays are built first, then
// the streams are opened, the child is forked and executes the program, and the parent feeds and
// drains it before reaping it. The streams live in one child_streams object whose descriptors turn
// to -1 when closed, which lets the pump and the clean-up paths share them. One deadline on the
// monotonic clock covers both the pumping and the wait for exit. Failures to set up, fork or wait
// are reported to the running test.
extern char **environ;

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Leaves -1 behind, which makes a second close of the same variable do nothing; run_program relies
// on this when close_all follows close_child_ends and the pump's own closes.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string env_name(const char *entry) {
    const char *equals = std::strchr(entry, '=');
    return equals ? std::string(entry, static_cast<size_t>(equals - entry)) : std::string(entry);
}

// Names in set_env are dropped from the inherited entries before being appended, so an override
// replaces the inherited variable instead of appearing beside it: an inherited A=1 with A=2 in
// set_env yields only A=2.
std::vector<std::string> child_environment(const program_run &run) {
    std::vector<std::string> names = run.unset_env;
    names.push_back("POSIXLY_CORRECT");
    for (const auto &[name, value] : run.set_env) names.push_back(name);
    std::vector<std::string> env;
    for (char **entry = environ; entry && *entry; ++entry)
        if (std::find(names.begin(), names.end(), env_name(*entry)) == names.end()) env.push_back(*entry);
    for (const auto &[name, value] : run.set_env) env.push_back(name + "=" + value);
    return env;
}

// The result points into the strings of texts, which must stay alive and unchanged while it is
// used; the closing null is the end mark execve needs.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> result;
    for (auto &text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Opens a pseudo-terminal pair in raw mode (no newline translation) with the given width.
bool open_terminal(int width, int *master, int *slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0) return false;
    if (grantpt(*master) != 0 || unlockpt(*master) != 0) {
        close_fd(*master);
        return false;
    }
    const char *name = ptsname(*master);
    *slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (*slave < 0) {
        close_fd(*master);
        return false;
    }
    termios mode;
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(width);
    if (tcgetattr(*slave, &mode) != 0 || (cfmakeraw(&mode), tcsetattr(*slave, TCSANOW, &mode) != 0) ||
        ioctl(*master, TIOCSWINSZ, &size) != 0) {
        close_fd(*master);
        close_fd(*slave);
        return false;
    }
    return true;
}

// The three standard streams of the child: the child's ends and the parent's ends.
struct child_streams {
    int child_in = -1, child_out = -1, child_err = -1;
    int parent_in = -1, parent_out = -1, parent_err = -1;

    void close_child_ends() {
        close_fd(child_in);
        close_fd(child_out);
        close_fd(child_err);
    }
    void close_all() {
        close_child_ends();
        close_fd(parent_in);
        close_fd(parent_out);
        close_fd(parent_err);
    }
};

bool make_pipe(int *read_end, int *write_end) {
    int fds[2];
    // Close-on-exec keeps the parent's ends out of the executed program, where an inherited write
    // end of its own input pipe would keep it from seeing end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end = fds[0];
    *write_end = fds[1];
    return true;
}

// May return false with some descriptors already open; the caller then has to call close_all. A
// terminal width takes precedence over stdout_file, and that over stdout_closed_pipe.
bool open_streams(const program_run &run, child_streams *s) {
    if (run.has_stdin) {
        if (!make_pipe(&s->child_in, &s->parent_in)) return false;
    } else if ((s->child_in = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        return false;
    }

    if (run.terminal_width > 0) {
        if (!open_terminal(run.terminal_width, &s->parent_out, &s->child_out)) return false;
    } else if (!run.stdout_file.empty()) {
        s->child_out = open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (s->child_out < 0) return false;
    } else {
        if (!make_pipe(&s->parent_out, &s->child_out)) return false;
        if (run.stdout_closed_pipe) close_fd(s->parent_out);
    }

    return make_pipe(&s->parent_err, &s->child_err);
}

// Pumps standard input and collects the outputs until both output streams are closed or
// the deadline passes. Returns false on timeout.
bool pump(child_streams *s, const std::string &input, program_result *result, double deadline) {
    size_t written = 0;
    if (s->parent_in >= 0) {
        // Non-blocking, since a blocking write to a child that is itself stuck on a full output
        // pipe would stop both sides.
        fcntl(s->parent_in, F_SETFL, fcntl(s->parent_in, F_GETFL) | O_NONBLOCK);
        if (input.empty()) close_fd(s->parent_in);
    }
    char buffer[65536];
    // Standard input is left out of the condition: a child may close its outputs without reading
    // all of its input.
    while (s->parent_out >= 0 || s->parent_err >= 0) {
        pollfd fds[3];
        int count = 0;
        int *owners[3];
        std::string *sinks[3];
        auto watch = [&](int &fd, short events, std::string *sink) {
            if (fd < 0) return;
            fds[count] = pollfd{fd, events, 0};
            owners[count] = &fd;
            sinks[count] = sink;
            ++count;
        };
        watch(s->parent_in, POLLOUT, nullptr);
        watch(s->parent_out, POLLIN, &result->out);
        watch(s->parent_err, POLLIN, &result->err);

        double left = deadline - now_seconds();
        if (left <= 0) return false;
        // Rounded up by one millisecond: with 0.0004 s left the product truncates to 0, and a zero
        // timeout would make the loop spin.
        int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno != EINTR) return false;
        for (int i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            int &fd = *owners[i];
            if (!sinks[i]) {
                ssize_t n = write(fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // A write may take only part of the input. The descriptor closes once all of it is
                // written, which gives the child end of file, or on a lasting error such as EPIPE.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(fd);
                continue;
            }
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                close_fd(fd); // end of file; a terminal reports EIO once its last writer is gone
        }
    }
    return true;
}

} // namespace

program_result run_program(const program_run &run) {
    program_result result;

    std::vector<std::string> argv_texts = {run.argv0};
    argv_texts.insert(argv_texts.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env_texts = child_environment(run);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);

    child_streams streams;
    if (!open_streams(run, &streams)) {
        ADD_FAILURE() << "cannot set up the standard streams of " << run.program << ": " << std::strerror(errno);
        streams.close_all();
        return result;
    }

    // Writes to a child that stopped reading must fail with EPIPE here, not end the test.
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on. The child starts with the default
        // disposition of SIGPIPE, whatever the test process does with it.
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &default_action, nullptr);
        // dup2 clears close-on-exec on its copies, so these three stay open across execve while
        // the originals close.
        if (dup2(streams.child_in, 0) < 0 || dup2(streams.child_out, 1) < 0 || dup2(streams.child_err, 2) < 0)
            _exit(127);
        if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0) _exit(127);
        execve(run.program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process, and the parent sees status 127.
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        streams.close_all();
        return result;
    }
    // The parent's copies of the write ends must go, or the pump would never read end of file.
    streams.close_child_ends();

    // Blocked only after the fork, because a signal mask survives execve and the child would
    // otherwise start with SIGPIPE blocked.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    double deadline = now_seconds() + run.timeout_seconds;
    bool in_time = pump(&streams, run.stdin_data, &result, deadline);
    streams.close_all();
    timespec no_wait = {0, 0};
    // Takes a SIGPIPE raised during the pump off the pending set while it is still blocked;
    // restoring the mask could otherwise deliver it.
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    // The child has closed its outputs; give it until the deadline to exit.
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && in_time && now_seconds() < deadline)
        usleep(1000);
    if (done == 0) {
        kill(pid, SIGKILL);
        result.timed_out = true;
        // Blocks until the killed child is reaped, so status is filled in and no zombie remains.
        done = waitpid(pid, &status, 0);
    } else if (!in_time) {
        result.timed_out = true;
    }
    if (done != pid) {
        ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
        return result;
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}
