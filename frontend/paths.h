// Output naming in batch mode.
#pragma once

// directory + "/" (unless it already ends in '/' or '\\') + the file name part of input
// (the text after its last '/' or '\\'). Newly allocated with malloc; nullptr when memory
// runs out.
char *batch_output_path(const char *directory, const char *input);
