// Entry point of the vorl program.
#include "cli.h"
#include "platform.h"

int main(int argc, char **argv) { return run_vorl(argc, utf8_arguments(argc, argv)); }
