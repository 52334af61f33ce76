#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian/Ubuntu, apt-get).
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
# Benchmark only: bench_conversion compares against it; nothing else links it.
[ -f /usr/include/zita-resampler/resampler.h ] || missing+=(libzita-resampler-dev)
# The libFuzzer harnesses: clang and its runtime libraries (libFuzzer, the sanitizers).
command -v clang++ >/dev/null 2>&1 || missing+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-dev)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
[ -f /usr/include/sndfile.h ] || missing+=(libsndfile1-dev)
# Test-only: writers of the files users have, for the end-to-end format tests (the rows of a
# tool that is absent are skipped).
command -v flac >/dev/null 2>&1 || missing+=(flac)
command -v lame >/dev/null 2>&1 || missing+=(lame)
command -v opusdec >/dev/null 2>&1 || missing+=(opus-tools)
# The quality report and its test (tools/quality_report.py) use Debian's Python packages.
/usr/bin/python3 -c "import numpy" >/dev/null 2>&1 || missing+=(python3-numpy)
/usr/bin/python3 -c "import matplotlib" >/dev/null 2>&1 || missing+=(python3-matplotlib)
# The Python package (python/): its tests, the dataset example and the benchmark, all from
# Debian's packages for /usr/bin/python3 (no package index needed).
for package in python3 python3-venv python3-setuptools python3-wheel python3-numpy python3-pytest \
               python3-soundfile python3-distributed python3-scipy; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
# The Windows cross build (MinGW-w64 with POSIX threads, GoogleTest from its Debian sources)
# and Wine to run its tests.
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v wine >/dev/null 2>&1 || missing+=(wine wine64)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
