// The program under faults: each of its allocations failed in turn, a full disk, a closed
// pipe, a read error, closed standard descriptors, a FIFO as output, and the signals that end
// it. Whatever happens, a named output path holds either the complete result or exactly what
// it held before (nothing, or the old file), and no temporary is left beside it.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/scratch.h"

namespace {

using bytes = std::vector<unsigned char>;

void put(bytes &b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A 16-bit PCM WAV file of a sweep-like tone at the given amplitude (1.0: full scale).
bytes tone_wav(uint32_t rate, uint16_t channels, uint32_t frames, double amplitude = 0.5) {
    bytes data;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint16_t c = 0; c < channels; ++c) {
            const double phase = 0.0003 * i * i / (1 + c) + 0.01 * i;
            put(data, static_cast<uint32_t>(static_cast<int32_t>(amplitude * 32767.0 * std::sin(phase))), 2);
        }
    bytes w = {'R', 'I', 'F', 'F'};
    put(w, static_cast<uint32_t>(36 + data.size()), 4);
    for (char ch : std::string("WAVEfmt ")) w.push_back(static_cast<unsigned char>(ch));
    put(w, 16, 4);
    put(w, 1, 2);
    put(w, channels, 2);
    put(w, rate, 4);
    put(w, rate * channels * 2, 4);
    put(w, channels * 2u, 2);
    put(w, 16, 2);
    for (char ch : std::string("data")) w.push_back(static_cast<unsigned char>(ch));
    put(w, static_cast<uint32_t>(data.size()), 4);
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

// What a directory holds: every entry with its contents.
struct snapshot {
    std::vector<std::string> names;
    std::vector<bytes> contents;
    bool operator==(const snapshot &) const = default;
};

snapshot take_snapshot(const scratch_dir &dir) {
    snapshot s;
    s.names = dir.entries();
    for (const std::string &name : s.names) {
        struct stat st;
        const std::string path = dir.file(name);
        s.contents.push_back(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? read_file(path) : bytes{});
    }
    return s;
}

std::string describe(const snapshot &s) {
    std::string text;
    for (size_t i = 0; i < s.names.size(); ++i)
        text += s.names[i] + " (" + std::to_string(s.contents[i].size()) + " bytes) ";
    return text;
}

// ---- each allocation failed in turn ---------------------------------------------------------

#ifdef VORL_FAILING_MALLOC

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct scenario {
    const char *name;
    std::vector<std::string> args;   // run in the scratch directory
    std::vector<std::string> inputs; // files the scenario reads, made before each run
    std::vector<std::string> outputs;
    bool old_output;                 // an old file sits at every output path (--overwrite)
};

void prepare(const scratch_dir &dir, const scenario &s) {
    for (const std::string &input : s.inputs) write_file(dir.file(input), tone_wav(44100, 2, 30000));
    if (!exists(dir.file("batch"))) mkdir(dir.file("batch").c_str(), 0755);
    for (const std::string &output : s.outputs)
        if (s.old_output) write_file(dir.file(output), std::string("the old file"));
        else std::remove(dir.file(output).c_str());
}

program_result run_failing(const scratch_dir &dir, const scenario &s, int64_t fail_at, const std::string &count_file) {
    program_run run;
    run.args = s.args;
    run.working_directory = dir.path;
    run.set_env = {{"LD_PRELOAD", VORL_FAILING_MALLOC}, {"VORL_ALLOCATION_COUNT", count_file}};
    if (fail_at >= 0) run.set_env.push_back({"VORL_FAIL_ALLOCATION", std::to_string(fail_at)});
    return run_vorl_program(run);
}

// Walks the allocations of one scenario. With VORL_FULL_ALLOCATION_WALK set in the
// environment every allocation is failed; otherwise at most `sampled` of them, evenly spread
// and always including the first and the last ones.
void walk_scenario(const scenario &s, int64_t sampled) {
    SCOPED_TRACE(s.name);
    scratch_dir dir;
    scratch_dir counts;
    const std::string count_file = counts.file("count");
    prepare(dir, s);
    program_result clean = run_failing(dir, s, -1, count_file);
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    std::ifstream count_in(count_file);
    int64_t allocations = -1;
    count_in >> allocations;
    ASSERT_GT(allocations, 0) << "the preloaded allocator counted nothing";
    std::vector<bytes> results;
    for (const std::string &output : s.outputs) results.push_back(read_file(dir.file(output)));

    std::vector<int64_t> indices;
    const bool full = std::getenv("VORL_FULL_ALLOCATION_WALK") != nullptr;
    const int64_t step = full || allocations <= sampled ? 1 : (allocations + sampled - 1) / sampled;
    for (int64_t n = 0; n < allocations; n += step) indices.push_back(n);
    if (indices.back() != allocations - 1) indices.push_back(allocations - 1);

    int succeeded = 0, refused = 0;
    for (int64_t n : indices) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations) + " failing");
        prepare(dir, s);
        const snapshot before = take_snapshot(dir);
        program_result r = run_failing(dir, s, n, count_file);
        ASSERT_EQ(r.term_signal, 0) << r.err;
        ASSERT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.exit_status << r.err;
        if (r.exit_status == 0) {
            ++succeeded;
            for (size_t i = 0; i < s.outputs.size(); ++i)
                EXPECT_EQ(read_file(dir.file(s.outputs[i])), results[i]) << s.outputs[i] << " incomplete";
        } else {
            ++refused;
            EXPECT_NE(r.err.find("Error"), std::string::npos) << "no message: " << r.err;
            // Outputs that were converted before the failure stay; the failed one is gone.
            for (size_t i = 0; i < s.outputs.size(); ++i) {
                const std::string path = dir.file(s.outputs[i]);
                if (!exists(path)) continue;
                const bytes now = read_file(path);
                EXPECT_TRUE(now == results[i] || (s.old_output && now == bytes{'t', 'h', 'e', ' ', 'o', 'l', 'd', ' ',
                                                                                'f', 'i', 'l', 'e'}))
                    << s.outputs[i] << " is neither the result nor what was there";
            }
        }
        const snapshot after = take_snapshot(dir);
        for (const std::string &name : after.names)
            EXPECT_TRUE(std::find(before.names.begin(), before.names.end(), name) != before.names.end() ||
                        std::find(s.outputs.begin(), s.outputs.end(), name) != s.outputs.end())
                << "left behind: " << name;
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::printf("[ %s ] %lld allocations, %zu failed in turn: %d runs succeeded, %d refused\n", s.name,
                static_cast<long long>(allocations), indices.size(), succeeded, refused);
}

// Every scenario in one table; a batch's outputs are listed with their directory.
const scenario kScenarios[] = {
    {"conversion", {"-r", "48000", "in.wav", "out.wav"}, {"in.wav"}, {"out.wav"}, false},
    {"high quality over an old file", {"-r", "48000", "--quality", "high", "--overwrite", "in.wav", "out.wav"},
     {"in.wav"}, {"out.wav"}, true},
    {"two-file batch", {"-r", "32000", "-o", "batch", "a.wav", "b.wav"}, {"a.wav", "b.wav"},
     {"batch/a.wav", "batch/b.wav"}, false},
};

TEST(FaultAllocations, EveryRunEndsCompleteOrRefusedWithNothingLeftBehind) {
    for (const scenario &s : kScenarios) walk_scenario(s, 60);
}

#else

TEST(FaultAllocations, EveryRunEndsCompleteOrRefusedWithNothingLeftBehind) {
    GTEST_SKIP() << "the preloaded allocator cannot run beside a sanitizer's allocator";
}

#endif

// ---- full disk, read errors, odd outputs and standard descriptors -----------------------------

program_result shell_in(const scratch_dir &dir, const std::string &script) {
    program_run run;
    run.program = "/bin/sh";
    run.argv0 = "sh";
    run.args = {"-c", script, "sh", VORL_BINARY};
    run.working_directory = dir.path;
    return run_program(run);
}

// A file-size limit makes the n-th write fail ("File too large") wherever it falls: before
// the header, inside it, in the audio, at the final header. The output path keeps what it
// had, and the message says why.
TEST(FaultWrites, AFullDiskLeavesTheOutputPathAsItWas) {
    scratch_dir dir;
    write_file(dir.file("in.wav"), tone_wav(44100, 2, 40000));
    program_result whole = shell_in(dir, "\"$1\" -q -r 48000 in.wav whole.wav");
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    const bytes result = read_file(dir.file("whole.wav"));
    // ulimit -f counts blocks of 512 bytes.
    for (int blocks : {0, 1, 16, 200, static_cast<int>(result.size() / 512)}) {
        for (bool old_file : {false, true}) {
            SCOPED_TRACE(std::to_string(blocks) + " blocks" + (old_file ? ", old file" : ""));
            std::remove(dir.file("out.wav").c_str());
            if (old_file) write_file(dir.file("out.wav"), std::string("old"));
            const snapshot before = take_snapshot(dir);
            program_result r = shell_in(dir, "ulimit -f " + std::to_string(blocks) +
                                                 "; trap '' XFSZ; exec \"$1\" -q -r 48000 --overwrite in.wav out.wav");
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_EQ(r.err.rfind("out.wav: File too large\nError: ", 0), 0u) << r.err;
            EXPECT_EQ(take_snapshot(dir), before) << describe(take_snapshot(dir));
        }
    }
}

// Standard output cannot be taken back: what was written stays, the failure is reported.
TEST(FaultWrites, AClosedPipeOrAFullDeviceOnStandardOutputIsReported) {
    scratch_dir dir;
    write_file(dir.file("in.wav"), tone_wav(44100, 2, 40000));
    program_run run;
    run.args = {"-q", "-r", "48000", "in.wav", "-"};
    run.working_directory = dir.path;
    run.stdout_closed_pipe = true;
    program_result r = run_vorl_program(run);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "standard output: Broken pipe\nError: Couldn't write converted audio to output\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
}

// Reading the process's own memory from address 0 fails with an input/output error.
TEST(FaultReads, AReadErrorLeavesNoOutput) {
    scratch_dir dir;
    for (const char *mode : {"--raw", "-I"}) {
        SCOPED_TRACE(mode);
        program_result r = shell_in(dir, std::string("exec \"$1\" -q -r 48000 ") + mode + " /proc/self/mem out.wav");
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
        EXPECT_TRUE(dir.entries().empty()) << describe(take_snapshot(dir));
    }
}

// With standard descriptors closed, the output must not be opened on one of them: messages
// would land in the audio. The result is the same file as with all descriptors open.
TEST(FaultDescriptors, ClosedStandardDescriptorsNeverCarryTheOutput) {
    scratch_dir dir;
    write_file(dir.file("in.wav"), tone_wav(44100, 2, 20000));
    program_result normal = shell_in(dir, "exec \"$1\" -r 48000 in.wav normal.wav");
    ASSERT_EQ(normal.exit_status, 0) << normal.err;
    const bytes expected = read_file(dir.file("normal.wav"));
    const char *closings[] = {"2>&-", "<&- >&- 2>&-", ">&-", "<&-"};
    int n = 0;
    for (const char *closing : closings) {
        SCOPED_TRACE(closing);
        const std::string name = "out" + std::to_string(n++) + ".wav";
        program_result r = shell_in(dir, "exec \"$1\" -r 48000 in.wav " + name + " " + closing);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(read_file(dir.file(name)), expected);
    }
}

// A FIFO cannot be rewritten at the end: it gets the header of a stream of unknown length
// and the conversion succeeds; reading the FIFO back gives every sample.
TEST(FaultOutputs, AFifoGetsTheStreamingHeader) {
    scratch_dir dir;
    write_file(dir.file("in.wav"), tone_wav(44100, 2, 20000));
    ASSERT_EQ(shell_in(dir, "exec \"$1\" -q -r 48000 in.wav file.wav").exit_status, 0);
    const bytes file = read_file(dir.file("file.wav"));
    ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0644), 0);
    program_result r = shell_in(dir, "cat fifo.wav > read.wav & \"$1\" -q -r 48000 --overwrite in.wav fifo.wav; "
                                     "status=$?; wait; exit $status");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const bytes streamed = read_file(dir.file("read.wav"));
    ASSERT_EQ(streamed.size(), file.size());
    // Sizes "unknown" at offsets 4 and 76; everything else as in the file's header and audio.
    bytes expected = file;
    for (int offset : {4, 76})
        for (int i = 0; i < 4; ++i) expected[static_cast<size_t>(offset + i)] = 0xFF;
    EXPECT_EQ(streamed, expected);
    // Read back by the program itself: the audio runs to the end of the stream.
    EXPECT_EQ(shell_in(dir, "exec \"$1\" -q -r 48000 read.wav again.raw").exit_status, 0);
}

// ---- signals -----------------------------------------------------------------------------------

// Starts the program reading raw audio from a pipe, feeds it part of the input, waits until
// the output's temporary has audio in it, sends the signal and checks how it ended and what
// is left in the directory.
void interrupt_conversion(int signal_number, bool old_file) {
    SCOPED_TRACE(strsignal(signal_number) + std::string(old_file ? ", old file" : ""));
    scratch_dir dir;
    const std::string output = dir.file("out.wav");
    if (old_file) write_file(output, std::string("the old file"));
    const snapshot before = take_snapshot(dir);

    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(feed[0], 0);
        close(feed[0]);
        close(feed[1]);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        execl(VORL_BINARY, "vorl", "-q", "--raw", "-r", "48000", "--overwrite", "-", output.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    std::vector<char> block(1 << 16, 0x11);
    bool temporary_seen = false;
    for (int round = 0; round < 2000 && !temporary_seen; ++round) {
        if (write(feed[1], block.data(), block.size()) < 0) break;
        for (const std::string &name : dir.entries()) {
            struct stat st;
            if (name[0] == '.' && stat(dir.file(name).c_str(), &st) == 0 && st.st_size > 80) temporary_seen = true;
        }
    }
    EXPECT_TRUE(temporary_seen) << "no temporary with audio appeared";
    kill(pid, signal_number);
    close(feed[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    EXPECT_EQ(take_snapshot(dir), before) << describe(take_snapshot(dir));
}

TEST(FaultSignals, InterruptTerminationAndHangUpLeaveTheOutputPathAsItWas) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        for (bool old_file : {false, true}) interrupt_conversion(signal_number, old_file);
}

} // namespace
