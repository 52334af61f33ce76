// Path texts: the name of the standard streams and output naming in batch mode.
#include "paths.h"

#include <cstdlib>
#include <cstring>

// Recognises the lone dash and joins a batch directory with an input's file name.
bool is_standard_stream_path(const char *path) { return std::strcmp(path, "-") == 0; }

char *batch_output_path(const char *directory, const char *input) {
    const char *name = input;
    // Each separator moves name past itself, so "a/b\c.wav" yields "c.wav".
    for (const char *p = input; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;

    size_t dir_len = std::strlen(directory);
    // The length is tested first so that an empty directory is not indexed at -1.
    bool has_separator = dir_len > 0 && (directory[dir_len - 1] == '/' || directory[dir_len - 1] == '\\');
    const char *joiner = has_separator ? "" : "/";
    size_t total = dir_len + std::strlen(joiner) + std::strlen(name) + 1;

    char *path = static_cast<char *>(std::malloc(total));
    if (!path) return nullptr;
    std::memcpy(path, directory, dir_len);
    std::strcpy(path + dir_len, joiner);
    std::strcat(path, name);
    return path;
}
