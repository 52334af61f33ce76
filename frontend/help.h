// Help and licence texts of the vorl program, laid out for the console width.
#pragma once

#include <cstdio>

// One row of the help table: the option label, a one-line summary and a paragraph.
struct help_entry {
    const char *usage;
    const char *summary;
    const char *details;
};

// One section of the help: its title, the help option that shows it, its entries (ended by a
// row without a summary) and whether the short help shows it.
struct help_section {
    const char *title;
    const char *option;
    const help_entry *entries;
    bool in_short_help;
};

// Help modes.
inline constexpr int HELP_MINIMAL = '?'; // usage and the help options only
inline constexpr int HELP_SHORT = 'h';   // plus one line per option
inline constexpr int HELP_DETAILED = 'H'; // plus a paragraph per option

// Width the help is laid out for: the columns of the terminal on standard output, or 80 when
// standard output is not a terminal.
int help_width();

// Column where the help texts start for the given width (at least 40 is assumed).
int help_label_column(int width);

// Prints the header, the usage, the help options and, by mode, the option lists, laid out for
// width columns (widths below 40 are raised to 40). version is the text shown after "VORL".
void print_help(FILE *out, int mode, const char *version, int width);

// Prints one section's entries: a label line each and, with details, the paragraph below it.
void print_help_entries(FILE *out, const help_entry *entries, bool with_details, int label_column,
                        int width);

// Prints text word-wrapped to width, the cursor standing at column; continuation lines start
// at indent. Words are separated by single blanks; a word longer than the room is not split.
void print_wrapped(FILE *out, const char *text, int column, int indent, int width);

// Prints the examples that follow every help text.
void print_examples(FILE *out);

// Prints the library's identification, the patent statement and the licence notice.
void print_license(FILE *out);
