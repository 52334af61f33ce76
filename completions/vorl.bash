# bash completion for vorl: options, the values of the options that take a keyword or a
# number, and file names for the operands and --output.
# Installed as share/bash-completion/completions/vorl; works without the bash-completion
# package too when sourced.

_vorl_long_options='--rate --in-rate --quality --channels --format --type --dither --decimate
    --allow-extreme-rates --ignorelength --raw --output --quiet --jobs --overwrite --no-clip
    --license --help --version'
_vorl_short_options='-r -R -c -f -t -d -D -I -v -q -j -o -h -H -V'

# Prints the candidates for the value of option $1 (one word per line); returns 1 when the
# value is a path.
_vorl_values() {
    case $1 in
    -r | --rate | -R | --in-rate)
        echo '8000 11025 16000 22050 32000 44100 48000 88200 96000 176400 192000' ;;
    --quality) echo 'fast good high best' ;;
    -f | --format) echo 'f32le s16le s24le s32le f64le u8' ;;
    -t | --type) echo 'wav raw flac aiff w64 caf ogg opus' ;;
    -j | --jobs) echo '0 1 2 4 8' ;;
    -d | --dither) echo 'none tpdf shaped' ;;
    -c | --channels) echo '1 2 3 4 5 6 7 8' ;;
    -v) echo '0 1 2' ;;
    --decimate) echo '2 4 8' ;;
    *) return 1 ;;
    esac
}

# True when option $1 takes its value from the next word.
_vorl_takes_value() {
    case $1 in
    -r | --rate | -R | --in-rate | --quality | -f | --format | -t | --type | -d | --dither | -c | \
        --channels | -v | -j | --jobs | -o | --output) return 0 ;;
    esac
    return 1
}

_vorl_files() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$1"))
}

_vorl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev='' option='' i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # bash splits "--quality=hi" at the "=": the words are "--quality", "=", "hi".
    if [[ $cur == '=' && $prev == --* ]]; then
        option=$prev
        cur=''
    elif [[ $prev == '=' ]] && ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        # COMP_WORDBREAKS without "=": the value is the text after it.
        option=${cur%%=*}
        cur=${cur#*=}
    fi

    # After a lone "--" every word is an operand.
    for ((i = 1; i < COMP_CWORD; ++i)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _vorl_files "$cur"
            return 0
        fi
    done

    if [[ -z $option ]] && _vorl_takes_value "$prev"; then
        option=$prev
    fi
    if [[ -n $option ]]; then
        local values
        if values=$(_vorl_values "$option"); then
            COMPREPLY=($(compgen -W "$values" -- "$cur"))
        else
            _vorl_files "$cur"
        fi
        return 0
    fi

    case $cur in
    --*) COMPREPLY=($(compgen -W "$_vorl_long_options" -- "$cur")) ;;
    -*) COMPREPLY=($(compgen -W "$_vorl_short_options $_vorl_long_options" -- "$cur")) ;;
    *) _vorl_files "$cur" ;;
    esac
    return 0
}

complete -F _vorl vorl
