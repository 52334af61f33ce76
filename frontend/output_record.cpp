// The run-wide list of output paths.
#include "output_record.h"

#include <cstdlib>
#include <cstring>

#include "platform.h"

// Keeps the output paths of one run in a growing array of owned strings, where a path is reserved
// before its output is opened and added only afterwards, so that adding needs no memory and cannot
// fail.
bool output_record_holds(const output_record *record, const char *path) {
    if (!record) return false;
    const bool exists = path_exists(path);
    for (uint64_t i = 0; i < record->count; ++i)
        if (std::strcmp(record->paths[i], path) == 0 || (exists && same_file(record->paths[i], path)))
            return true;
    return false;
}

char *output_record_reserve(output_record *record, const char *path) {
    if (record->count == record->capacity) {
        // Room grows 16, 32, 64; a failed realloc leaves the old array valid and still owned by
        // the record.
        uint64_t capacity = record->capacity ? record->capacity * 2 : 16;
        auto *paths = static_cast<char **>(std::realloc(record->paths, capacity * sizeof(char *)));
        if (!paths) return nullptr;
        record->paths = paths;
        record->capacity = capacity;
    }
    const size_t size = std::strlen(path) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy) std::memcpy(copy, path, size);
    return copy;
}

// Uses the slot the last reserve made sure of; two reserves in a row guarantee only one.
void output_record_add(output_record *record, char *reserved_copy) {
    record->paths[record->count++] = reserved_copy;
}

void output_record_free(output_record *record) {
    if (!record) return;
    for (uint64_t i = 0; i < record->count; ++i) std::free(record->paths[i]);
    std::free(record->paths);
    *record = output_record{};
}
