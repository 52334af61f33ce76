#!/usr/bin/env bash
# The Windows build of vorl run under an emulator (Wine) on real files: names that are not
# ASCII reach the program and open under their own spelling, standard output carries the
# audio byte for byte, one file under two spellings is refused as its own output, and
# --version answers.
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

echo "$passed passed, $failed failed"
((failed == 0))
