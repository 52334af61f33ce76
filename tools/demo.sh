#!/usr/bin/env bash
# Runs the demo conversion with the program built in the given build directory.
set -euo pipefail
build=${1:-build/release}
"$build/vorl" "$@" || { echo "demo: conversion is not available yet"; exit 1; }
