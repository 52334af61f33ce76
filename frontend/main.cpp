// Entry point of the vorl program.
#include "cli.h"

int main(int argc, char **argv) { return run_vorl(argc, argv); }
