#!/bin/sh
# Every long option that "kz-loudness COMMAND --help" lists has an entry (.TP) in the man page, under
# that command's heading (".SS render", ".SS measure"); --help, --version and the options of the
# commands without a heading of their own under ".SS General".
#   man_page_options.sh KZ_LOUDNESS MAN_PAGE
set -u
program=$1
page=$2

# The page as text: roff's \- as -, font changes and special characters left out.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(..//g' "$page") || exit 1

# The entries of one ".SS" section of the page: the tag line after each ".TP".
entries() {
    printf '%s\n' "$text" | awk -v name="$1" '
        /^\.S[SH] / { inside = ($0 == ".SS " name); next }
        inside && tag { print; tag = 0; next }
        inside && /^\.TP/ { tag = 1 }'
}

missing=0 checked=0
for command in "" render measure presets demo-programme; do
    case $command in
        render | measure) heading=$command ;;
        *) heading=General ;;
    esac
    # shellcheck disable=SC2086 # no command means the program's own --help
    help=$("$program" $command --help) || { echo "FAIL: kz-loudness $command --help exited with $?"; exit 1; }
    # The options are the first word of the lines that start with a dash ("  -q,--quiet",
    # "  --exact,--no-exact{false}"), not the options the descriptions mention.
    options=$(printf '%s\n' "$help" | grep -E '^ +-' | awk '{ print $1 }' | tr ',' '\n' | grep -oE -- '^--[a-z0-9][a-z0-9-]*' | sort -u)
    [ -n "$options" ] || { echo "FAIL: kz-loudness $command --help names no option"; exit 1; }
    for option in $options; do
        checked=$((checked + 1))
        # --help is one of the general options, whichever command it follows.
        where=$heading
        [ "$option" = --help ] && where=General
        body=$(entries "$where")
        [ -n "$body" ] || { echo "FAIL: $page has no entries under .SS $where"; exit 1; }
        if ! printf '%s\n' "$body" | grep -qE -- "$option([^a-z0-9-]|\$)"; then
            echo "FAIL: kz-loudness ${command:+$command }$option has no entry in $page under .SS $where"
            missing=$((missing + 1))
        fi
    done
done
[ "$missing" -eq 0 ] || exit 1
echo "all $checked options that kz-loudness and its commands list in --help have an entry in $page"
