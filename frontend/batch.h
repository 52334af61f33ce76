// Batch mode on several threads: up to `jobs` inputs converted at once.
#pragma once

#include "cli_options.h"
#include "plan_cache.h"

// Converts every input into the directory dir as the one-thread batch loop does, up to
// options.jobs at a time, and returns the same exit status. Each input's messages are
// printed together and in input order; with verbosity 1 or more one progress line counts the
// whole batch. Inputs whose outputs could collide (the same output path, or with
// --overwrite an output that is another input) run one after the other, in input order, so
// that every input sees what it would see with one thread. cache may be nullptr.
int convert_batch_in_parallel(const cli_options &options, const char *dir, char **inputs, int input_count,
                              plan_cache *cache);
