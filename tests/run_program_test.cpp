// The child-process runner that the end-to-end tests rely on, checked with standard tools.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/scratch.h"

namespace {

// Runs a script through the shell. No argument follows the script, so $0 inside it is argv0, which
// the environment test uses.
program_run shell(const std::string &script) {
    program_run run;
    run.program = "/bin/sh";
    run.argv0 = "sh";
    run.args = {"-c", script};
    return run;
}

TEST(RunProgram, PumpsLargeInputAndCollectsBothOutputs) {
    std::string input;
    // The i / 256 term shifts the pattern by one in each run of 256 bytes, so a lost or repeated
    // run shows up. The size exceeds a usual pipe buffer: cat blocks on its output unless the
    // runner drains it while still feeding input.
    for (int i = 0; i < 300000; ++i) input += static_cast<char>(i * 7 + i / 256);
    program_run run = shell("cat; cat >/dev/null; printf 'err\\n' >&2; exit 3");
    run.has_stdin = true;
    run.stdin_data = input;
    program_result r = run_program(run);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, input);
    EXPECT_EQ(r.err, "err\n");
}

TEST(RunProgram, EnvironmentWorkingDirectoryAndArgumentZero) {
    // Set in the parent but expected as "unset" in the child: the runner drops this variable
    // unless set_env names it.
    setenv("POSIXLY_CORRECT", "1", 1);
    setenv("RUN_PROGRAM_DROPPED", "x", 1);
    program_run run = shell("echo \"$0|${POSIXLY_CORRECT-unset}|${RUN_PROGRAM_SET}|${RUN_PROGRAM_DROPPED-gone}\"; pwd");
    run.argv0 = "custom-name";
    run.set_env = {{"RUN_PROGRAM_SET", "value"}};
    run.unset_env = {"RUN_PROGRAM_DROPPED"};
    run.working_directory = "/";
    program_result r = run_program(run);
    unsetenv("POSIXLY_CORRECT");
    unsetenv("RUN_PROGRAM_DROPPED");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "custom-name|unset|value|gone\n/\n");

    // The `-` expansion without a colon replaces only unset variables, so an empty value prints as
    // nothing and differs from "unset".
    run.set_env = {{"POSIXLY_CORRECT", ""}, {"RUN_PROGRAM_SET", "value"}};
    EXPECT_EQ(run_program(run).out, "custom-name||value|gone\n/\n");
}

TEST(RunProgram, TerminalFileAndClosedPipeOutputs) {
    program_run run = shell("stty size <&1; printf 'a\\nb\\n'");
    run.terminal_width = 57;
    program_result r = run_program(run);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "24 57\na\nb\n"); // no newline translation

    scratch_dir dir;
    program_run to_file = shell("printf data");
    to_file.stdout_file = dir.file("out");
    r = run_program(to_file);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});

    // The child starts with SIGPIPE at its default action, so an unguarded writer dies of it.
    program_run closed = shell("sleep 0.1; while :; do echo x; done");
    // The endless loop can end only through the signal; exit_status is then -1.
    closed.stdout_closed_pipe = true;
    r = run_program(closed);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.term_signal, SIGPIPE);
}

TEST(RunProgram, KillsAChildThatRunsTooLong) {
    // `exec` replaces the shell, so the kill reaches sleep itself and leaves no orphan.
    program_run run = shell("exec sleep 30");
    run.timeout_seconds = 0.3;
    program_result r = run_program(run);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
}

} // namespace
