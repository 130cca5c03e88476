#!/bin/sh
# The man page formats without a single warning from groff, at the 80 columns of a terminal.
#   man_page_format.sh MAN_PAGE
set -u
command -v groff > /dev/null || { echo "FAIL: groff is missing (Debian package groff-base)"; exit 1; }
warnings=$(groff -t -man -Tutf8 -ww -rLL=78n -z "$1" 2>&1)
if [ -n "$warnings" ]; then
    printf 'FAIL: groff warns about %s:\n%s\n' "$1" "$warnings"
    exit 1
fi
echo "$1 formats without warnings"
