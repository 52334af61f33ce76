#!/usr/bin/env bash
# Asks bash for the completions of vorl command lines, through the function that the
# completion file registers, and compares them with what the program itself accepts: the
# options its detailed help lists and the keywords its error messages name.
# Usage: completion_test.sh <completion file> <vorl program>
set -uo pipefail

completion_file=$1
vorl=$2
passed=0
failed=0

# shellcheck source=/dev/null
source "$completion_file" || { echo "cannot source $completion_file"; exit 1; }
function=$(complete -p vorl 2>/dev/null | sed -n 's/.*-F \([^ ]*\).*/\1/p')
if [[ -z $function ]]; then
    echo "$completion_file registers no completion function for vorl"
    echo "0 passed, 1 failed"
    exit 1
fi

# Runs the completion for a command line given as words (the last one is being completed)
# and prints the candidates sorted, one per line. Words are split the way bash splits them
# with its default COMP_WORDBREAKS, so "--quality=h" arrives as "--quality" "=" "h".
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" vorl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort -u
}

words() { printf '%s\n' "$@" | sed '/^$/d' | LC_ALL=C sort -u; }

check() {
    local name=$1 expected=$2 actual=$3
    if [[ $expected == "$actual" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
        echo "  expected: $(echo "$expected" | tr '\n' ' ')"
        echo "  actual:   $(echo "$actual" | tr '\n' ' ')"
    fi
}

# The keywords an option accepts, read from the program's refusal of a bad one, e.g.
# "Error: Invalid dither mode 'x' (choose none, tpdf, or shaped)".
accepted_keywords() {
    "$vorl" "$@" not-a-keyword -h 2>&1 >/dev/null | sed -n 's/.*(choose \(.*\)).*/\1/p' |
        sed 's/,/ /g; s/\bor\b/ /g' | tr -s ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u
}

help_text=$("$vorl" -H)
help_long_options=$(grep -o -- '--[a-z][a-z-]*' <<<"$help_text" | LC_ALL=C sort -u)
help_short_options=$(sed -n 's/^    \(-[A-Za-z]\)\b.*/\1/p' <<<"$help_text" | LC_ALL=C sort -u)
if [[ -z $help_long_options || -z $help_short_options ]]; then
    echo "FAILED: no options found in the output of $vorl -H"
    echo "0 passed, 1 failed"
    exit 1
fi

# Options: every long option of the help, and nothing else; every short one.
check "long options" "$help_long_options" "$(complete_line vorl --)"
check "short options" "$help_short_options" "$(complete_line vorl - | grep -v -- '^--')"
check "long option prefix" "$(words --quality --quiet)" "$(complete_line vorl --qu)"
check "option after operands" "$(words --overwrite --output)" "$(complete_line vorl -r 48000 a.wav --o)"

# Keyword values, in each spelling of the option, against what the program accepts.
quality=$(accepted_keywords --quality)
format=$(accepted_keywords -f)
dither=$(accepted_keywords -d)
for list in quality format dither; do
    [[ -n ${!list} ]] || check "keywords of $list in the program's message" "something" ""
done
check "--quality value" "$quality" "$(complete_line vorl --quality '')"
check "--quality= value" "$quality" "$(complete_line vorl --quality = '')"
check "--quality=h" "$(grep '^h' <<<"$quality")" "$(complete_line vorl --quality = h)"
check "-f value" "$format" "$(complete_line vorl -f '')"
check "--format value" "$format" "$(complete_line vorl -r 44100 --format '')"
check "--format=s2" "$(grep '^s2' <<<"$format")" "$(complete_line vorl --format = s2)"
check "-d value" "$dither" "$(complete_line vorl -d '')"
check "--dither=sh" "$(grep '^sh' <<<"$dither")" "$(complete_line vorl --dither = sh)"
check "-v value" "$(words 0 1 2)" "$(complete_line vorl -v '')"
check "-c value" "$(words 1 2 3 4 5 6 7 8)" "$(complete_line vorl --channels '')"
check "-r value 4" "$(words 44100 48000)" "$(complete_line vorl -r 4)"

# File names, non-ASCII ones included, for operands, --output and everything after "--".
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/out"
touch "$dir/Ärger – 音.wav" "$dir/Ärmel.raw" "$dir/b.wav" "$dir/--quiet.wav"
cd "$dir" || exit 1
check "operand" "$(words 'Ärger – 音.wav' 'Ärmel.raw')" "$(complete_line vorl -r 48000 Är)"
check "operand after a keyword" "$(words b.wav)" "$(complete_line vorl --quality high b)"
check "--output path" "$(words out)" "$(complete_line vorl -o o)"
check "--output= path" "$(words 'Ärger – 音.wav' 'Ärmel.raw')" "$(complete_line vorl --output = Är)"
check "operand after --" "$(words --quiet.wav)" "$(complete_line vorl -r 48000 -- --q)"

echo "$passed passed, $failed failed"
((failed == 0))
