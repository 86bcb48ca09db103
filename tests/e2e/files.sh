#!/usr/bin/env bash
# The real program against a file-size limit: the first run's settings write
# fails with its error text, and the program keeps running instead of dying
# of the signal the kernel sends.
#   files.sh path/to/korvendal
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
bin=$(realpath "$1")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; remove_work "$work"' EXIT

private_home "$work"
folder="$XDG_CONFIG_HOME/Korvendal"
nothing_in_folder() { [ -z "$(ls -A "$folder")" ]; }

# The first run writes settings.json right after asking for its window, so
# once the window shows, the write has been tried.
(ulimit -f 0 && exec "$bin") >"$work/limited.log" 2>&1 &
pid=$!
check "the first run opens its window under a file-size limit" wait_for 60 one_window
check "the program is still running after the refused write" alive $pid
check "the refused write leaves no file behind" nothing_in_folder
kill -TERM $pid
wait_for 30 exited $pid || kill -KILL $pid
wait $pid && code=0 || code=$?
check "a stop request still ends it with status 0 (got $code)" [ "$code" = 0 ]
[ "$failures" = 0 ] || cat "$work/limited.log"

report
