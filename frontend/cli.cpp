// Option handling and the per-input loop of the vorl program.
#include "cli.h"

#include <cstdio>

int run_vorl(int, char **) {
    std::fputs("vorl: conversion is not available yet\n", stderr);
    return 1;
}
