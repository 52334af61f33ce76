#!/usr/bin/env bash
# Builds the programs in examples/ as another project would and runs them:
#   1. against the installed tree through find_package(vorl),
#   2. against the installed tree through pkg-config (shared, and fully static with --static),
#   3. with this source tree as a CMake subproject.
# The installed tree is made from the given build directory (default build/release) in a
# scratch prefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

run() {
    echo "   $*"
    "$@"
}

# Every example must run, and the shared ones must load libvorl from the installed tree.
run_examples() {
    local dir=$1 link=$2
    "$dir/resample"
    "$dir/plan_streams"
    # ldd's output is taken whole first: grep -q stops reading at its match, and under
    # pipefail the SIGPIPE that ldd may get then would count as a failure.
    [[ $link == shared ]] || return 0
    local loaded
    loaded=$(ldd "$dir/plan_streams")
    if ! grep -q "=> $prefix/.*libvorl" <<<"$loaded"; then
        echo "check-package: $dir/plan_streams does not load libvorl from $prefix" >&2
        echo "$loaded" >&2
        exit 1
    fi
}

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release -Wno-dev)

echo "== examples with find_package(vorl)"
cmake -S "$top/examples" -B "$work/find_package" "${cmake_flags[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find_package" >/dev/null
run_examples "$work/find_package" shared

echo "== examples with pkg-config"
pc_file=$(find "$prefix" -name vorl.pc -print -quit)
export PKG_CONFIG_PATH=${pc_file%/vorl.pc}
libdir=$(pkg-config --variable=libdir vorl)
mkdir -p "$work/pkg-config/static"
cc=${CC:-cc}
cxx=${CXX:-c++}
# shellcheck disable=SC2046
run $cc -std=c11 -Wall -Wextra -Werror "$top/examples/resample.c" -o "$work/pkg-config/resample" \
    $(pkg-config --cflags --libs vorl) -lm -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
run $cxx -std=c++20 -Wall -Wextra -Werror "$top/examples/plan_streams.cpp" -o "$work/pkg-config/plan_streams" \
    $(pkg-config --cflags --libs vorl) -Wl,-rpath,"$libdir"
run_examples "$work/pkg-config" shared
# shellcheck disable=SC2046
run $cc -std=c11 -Wall -Wextra -Werror -static "$top/examples/resample.c" -o "$work/pkg-config/static/resample" \
    $(pkg-config --cflags --libs --static vorl)
# shellcheck disable=SC2046
run $cxx -std=c++20 -Wall -Wextra -Werror -static "$top/examples/plan_streams.cpp" \
    -o "$work/pkg-config/static/plan_streams" $(pkg-config --cflags --libs --static vorl)
run_examples "$work/pkg-config/static" static

echo "== examples with VORL as a subproject"
cmake -S "$top/examples" -B "$work/subproject" "${cmake_flags[@]}" -DVORL_SOURCE_DIR="$top" >/dev/null
cmake --build "$work/subproject" --target resample plan_streams >/dev/null
run_examples "$work/subproject" subproject
echo "check-package: all examples built and ran"
