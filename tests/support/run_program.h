// Runs a program (normally the built vorl) as a child process and captures what it does:
// exit status, standard output and standard error, with chosen arguments, environment,
// standard-input bytes, working directory and, optionally, a pseudo-terminal of a given width
// as standard output.
//
//     program_run run;
//     run.args = {"-r", "48000", "in.wav", "out.wav"};
//     run.set_env = {{"POSIXLY_CORRECT", "1"}};
//     program_result r = run_vorl_program(run);
//     EXPECT_EQ(r.exit_status, 1);
//     EXPECT_EQ(r.err, "...");
#pragma once

#include <string>
#include <utility>
#include <vector>

struct program_run {
    std::string program;                 // path of the executable
    std::string argv0 = "vorl";          // element 0 of the argument vector (the name as invoked)
    std::vector<std::string> args;       // elements 1 and up
    // Environment: the test's own, minus unset_env, plus set_env (which wins). POSIXLY_CORRECT
    // is removed unless set here, so that a variable in the caller's environment cannot
    // change how options are scanned.
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    std::string working_directory;       // empty: the test's own
    // Standard input: these bytes through a pipe when has_stdin is set, else /dev/null.
    bool has_stdin = false;
    std::string stdin_data;
    // Standard output: a pipe that is captured (the default); a pseudo-terminal of this many
    // columns when terminal_width > 0 (captured as well, without any newline translation);
    // the file stdout_file when it is not empty (created or truncated; nothing is captured);
    // or a pipe whose reading end is already closed when stdout_closed_pipe is set.
    int terminal_width = 0;
    std::string stdout_file;
    bool stdout_closed_pipe = false;
    double timeout_seconds = 120; // the child is killed after this long
};

struct program_result {
    int exit_status = -1;   // the exit code, or -1 when the child did not exit normally
    int term_signal = 0;    // the signal that ended the child, or 0
    bool timed_out = false; // the child was killed for running too long
    std::string out;        // standard output as written
    std::string err;        // standard error as written
};

// Runs run.program; fails the current test (and returns a result with exit_status -1) when the
// child cannot be started.
program_result run_program(const program_run &run);

#ifdef VORL_BINARY
// Runs the vorl program of this build.
inline program_result run_vorl_program(program_run run) {
    run.program = VORL_BINARY;
    return run_program(run);
}
#endif
