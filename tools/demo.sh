#!/usr/bin/env bash
# The demo: generates a stereo multitone test signal at 44100 Hz and converts it to 48000 Hz
# with the vorl program of the given build directory. Results go to demo-out/ at the top of
# the repository.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
out_dir=$top/demo-out
source_wav=$out_dir/multitone_44100.wav
result_wav=$out_dir/multitone_48000.wav

mkdir -p "$out_dir"
"$build/tools/gen_signal" "$source_wav" 3
echo "demo: test signal written to $source_wav"

if ! "$build/vorl" -v 2 -r 48000 --overwrite "$source_wav" "$result_wav"; then
    echo "demo: the conversion failed" >&2
    exit 1
fi
echo "demo: converted to 48000 Hz: $result_wav"
