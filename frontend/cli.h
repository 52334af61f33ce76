// The command-line program: option handling, validation and the per-input loop.
#pragma once

// Runs the program with the given argument vector; returns the exit status (0 or 1).
int run_vorl(int argc, char **argv);
