#!/usr/bin/env bash
# The Standalone app under a virtual display: it must start, show its window, and exit with
# status 0 when that window is closed the way a user closes it.
#
#   standalone_window.sh <Standalone executable> <kz_close_window>
set -eu
app="$1"
closer="$2"

# A fresh home: no audio settings or window size saved by earlier runs.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# In-memory GLib settings: a gsettings call the app leaves running writes nothing into that home.
HOME="$home" GSETTINGS_BACKEND=memory xvfb-run -a "$closer" "KZ Loudness" 30 "$app"
