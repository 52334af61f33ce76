// The per-file conversion driver.
#include "driver.h"

#include <cstdio>

int convert_file(const cli_options *, const char *, const char *, plan_cache *, conversion_stats *) {
    std::fputs("Error: conversion is not available yet\n", stderr);
    return 1;
}
