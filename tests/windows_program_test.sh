#!/usr/bin/env bash
# The Windows build of vorl run under an emulator (Wine) on real files: names that are not
# ASCII reach the program and open under their own spelling, standard output carries the
# audio byte for byte, one file under two spellings is refused as its own output, --version
# answers, and a long input converted on several threads gives one thread's output.
# Usage: windows_program_test.sh <emulator> <vorl.exe> <gen_signal.exe>
set -uo pipefail

emulator=$1
vorl=$2
gen_signal=$3
passed=0
failed=0

# Wine turns the Unix arguments into wide characters with the locale's character set.
export LC_ALL=C.UTF-8
export WINEDEBUG=${WINEDEBUG:--all}

check() {
    local name=$1 expected=$2 actual=$3
    if [[ $expected == "$actual" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
        echo "  expected: $expected"
        echo "  actual:   $actual"
    fi
}

vorl() { "$emulator" "$vorl" "$@"; }
size() { stat -c %s "$1" 2>/dev/null || echo missing; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1

# One second of 16-bit stereo at 44100 Hz; at 48000 Hz that is exactly 48000 frames.
"$emulator" "$gen_signal" tone.wav 1 >/dev/null || { echo "gen_signal failed"; exit 1; }
folder='Ärger – 音'
input="$folder/Ärger – 音.wav"
mkdir "$folder" 'Ziel – 目录'
mv tone.wav "$input"
input_sum=$(md5sum <"$input")

check "--version" "vorl 3.0.1 (libvorl 3.0.1)" "$(vorl --version | tr -d '\r')"
check "help header when not on a console" "VORL 3.0.1 (3.0.1)" "$(vorl -h | head -n 1 | tr -d '\r')"

# A named WAV output: an 80-byte header and 48000 frames of two 32-bit floats.
vorl -q -r 48000 "$input" "$folder/Ausgabe – 音.wav"
check "non-ASCII names: exit status" 0 $?
check "non-ASCII names: output size" $((80 + 48000 * 2 * 4)) "$(size "$folder/Ausgabe – 音.wav")"

# Standard output in binary mode: the same samples as the data of a WAV file written by name
# (a text-mode stream would put a carriage return before every byte 10).
samples=$((48000 * 2 * 2))
vorl -q -r 48000 -f s16le "$input" - >stdout.raw
check "standard output: exit status" 0 $?
vorl -q -r 48000 -f s16le "$input" "$folder/named.wav"
check "named WAV output: size" $((80 + samples)) "$(size "$folder/named.wav")"
check "standard output: size" $samples "$(size stdout.raw)"
named_samples=$(tail -c $samples "$folder/named.wav" | md5sum)
check "standard output: bytes as written to a file" "$named_samples" "$(md5sum <stdout.raw)"

# Standard input in binary mode: a WAV read through a pipe converts like the file.
vorl -q -r 48000 -f s16le - - <"$input" >stdin.raw
check "standard input: bytes as read from the file" "$named_samples" "$(md5sum <stdin.raw)"

# The input under other spellings (Windows separators, a detour) is the same file: refused.
for spelling in "$folder\\Ärger – 音.wav" "$folder/../$folder/Ärger – 音.wav" "$(winepath -w "$input" 2>/dev/null)"; do
    [[ -n $spelling ]] || continue
    vorl -q --overwrite -r 48000 "$input" "$spelling" 2>/dev/null
    check "same file as '$spelling': refused" 1 $?
done
check "same file: input untouched" "$input_sum" "$(md5sum <"$input")"

# An existing output stays as it is without --overwrite.
before=$(md5sum <"$folder/named.wav")
vorl -q -r 44100 -f s16le "$input" "$folder/named.wav" 2>/dev/null
check "existing output: refused" 1 $?
check "existing output: untouched" "$before" "$(md5sum <"$folder/named.wav")"

# Batch mode into a directory with a non-ASCII name; the input named with a backslash.
vorl -q -r 48000 -o 'Ziel – 目录' "$folder\\Ärger – 音.wav"
check "batch: exit status" 0 $?
check "batch: output under the input's name" $((80 + 48000 * 2 * 4)) "$(size 'Ziel – 目录/Ärger – 音.wav')"
# The directory named with a trailing separator, as people type it, is a directory too.
for spelling in 'Ziel – 目录/' 'Ziel – 目录\'; do
    rm -f 'Ziel – 目录/Ärger – 音.wav'
    vorl -q -r 48000 -o "$spelling" "$input"
    check "batch into '$spelling': exit status" 0 $?
    check "batch into '$spelling': output" $((80 + 48000 * 2 * 4)) "$(size 'Ziel – 目录/Ärger – 音.wav')"
done

# One long input on several threads: each thread reads its part of the input and writes its
# segment of the output at their own offsets (ReadFile and WriteFile given a position). The
# output equals that of one thread byte for byte, with WAV and raw outputs, with and without
# dither. Wine's trace of the file calls shows who wrote: positioned writes from as many
# threads of the program as it has segments, so that a conversion that quietly took another
# path does not pass.
positioned_writers() { # <trace> <output name>: threads of the program that wrote at offsets
    local pid
    pid=$(grep -m 1 -F "trace:file:CreateFileW L\"$2\"" "$1" | cut -d: -f1)
    [[ -n $pid ]] || { echo 0; return; }
    grep "^$pid:[0-9a-f]*:trace:file:WriteFile " "$1" |
        awk '$NF !~ /^0+$/ { split($1, id, ":"); print id[2] }' | sort -u | wc -l
}
"$emulator" "$gen_signal" long.wav 6 >/dev/null || { echo "gen_signal failed"; exit 1; }
segment_cases=(
    "wav_s16:wav:-f s16le"
    "wav_f32_fast:wav:--quality fast"
    "raw_s24_tpdf:raw:-f s24le -d tpdf"
)
for row in "${segment_cases[@]}"; do
    IFS=: read -r name suffix options <<<"$row"
    # shellcheck disable=SC2086 # the options are words
    vorl -q -j 1 -r 48000 $options long.wav "$name-1.$suffix"
    check "$name -j 1: exit status" 0 $?
    for jobs in 2 3; do
        # shellcheck disable=SC2086
        WINEDEBUG=+pid,trace+file vorl -q -j $jobs -r 48000 $options long.wav "$name-$jobs.$suffix" 2>trace.txt
        check "$name -j $jobs: exit status" 0 $?
        check "$name -j $jobs: output as -j 1" "$(md5sum <"$name-1.$suffix")" "$(md5sum <"$name-$jobs.$suffix")"
        check "$name -j $jobs: threads that wrote at offsets" $jobs "$(positioned_writers trace.txt "$name-$jobs.$suffix")"
    done
done
rm -f trace.txt

echo "$passed passed, $failed failed"
((failed == 0))
