// The output files opened so far in one run.
#pragma once

#include <cstdint>

// An output on this list is never opened again, not even with --overwrite: in batch mode two
// inputs with the same file name in different folders map to one output path, and the
// second must not replace the first's result. Start it zeroed; release it with
// output_record_free after the last input.
struct output_record {
    uint64_t count;
    uint64_t capacity;
    char **paths; // malloc'd copies
};

// True when path was already opened in this run: the same spelling, or (only when the
// output exists) the same file under another name, e.g. on a case-insensitive volume.
// A null record holds nothing.
bool output_record_holds(const output_record *record, const char *path);

// Makes room for one more entry and returns a copy of path to hand to output_record_add once
// the output is open (or to free when it is not); nullptr when memory runs out.
char *output_record_reserve(output_record *record, const char *path);

// Stores a copy made by output_record_reserve; the record owns it from here.
void output_record_add(output_record *record, char *reserved_copy);

// Frees the paths and the list and leaves the record empty; nullptr is fine.
void output_record_free(output_record *record);
