// Path texts: the name of the standard streams and output naming in batch mode.
#pragma once

// True for "-", which names standard input as an input and standard output as an output.
bool is_standard_stream_path(const char *path);

// directory + "/" (unless it already ends in '/' or '\\') + the file name part of input
// (the text after its last '/' or '\\'). Newly allocated with malloc; nullptr when memory
// runs out.
char *batch_output_path(const char *directory, const char *input);
