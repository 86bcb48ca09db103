#!/usr/bin/env bash
# Start-up of the real program on a display: first run, a second launch, a
# launch at login, a corrupt settings file, closing windows and quitting.
#   startup.sh path/to/korvendal
set -euo pipefail
bin=$(realpath "$1")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
settings="$XDG_CONFIG_HOME/Korvendal/settings.json"
failures=0; passed=0

check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failures=$((failures + 1)); echo "FAILED: $name"; fi
}
settings_windows() { xdotool search --onlyvisible --name '^Korvendal Settings$' 2>/dev/null | wc -l; }
wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ]; do "$@" && return 0; sleep 0.1; done
  return 1
}
one_window() { [ "$(settings_windows)" = 1 ]; }
no_window() { [ "$(settings_windows)" = 0 ]; }
alive() { kill -0 "$1" 2>/dev/null; }
first_run_done() { grep -q '"first_run_done": true' "$settings"; }

# First run: the settings window opens and the file records the first run.
"$bin" >"$work/first.log" 2>&1 &
pid=$!
check "first run opens the settings window" wait_for 20 one_window
check "first run writes first_run_done" wait_for 5 first_run_done

# Closing every window leaves the program running.
wmctrl -c 'Korvendal Settings'
check "closing the window closes it" wait_for 5 no_window
sleep 0.5
check "closing every window leaves the process running" alive $pid

# A second launch brings the first one's settings window and exits 0.
start=$SECONDS
"$bin" --autostart >"$work/second.log" 2>&1 && second=0 || second=$?
check "a second launch exits 0" [ "$second" = 0 ]
check "a second launch returns quickly" [ $((SECONDS - start)) -lt 5 ]
check "a second launch opens the first one's settings window" wait_for 10 one_window

# Asked to stop, the program ends with status 0.
kill -TERM $pid
wait $pid && code=0 || code=$?
check "a stop request ends the program with status 0" [ "$code" = 0 ]

# A launch at login after the first run opens no window.
"$bin" --autostart >"$work/login.log" 2>&1 &
pid=$!
sleep 3
check "a launch at login opens no window" no_window
check "a launch at login keeps running" alive $pid
kill -TERM $pid; wait $pid || true

# A corrupt settings file counts as a first run and is rewritten.
printf '{"shortcut": "Control+Backquote",' >"$settings"
"$bin" --autostart >"$work/corrupt.log" 2>&1 &
pid=$!
check "a corrupt file opens the settings window" wait_for 20 one_window
check "a corrupt file is rewritten with first_run_done" wait_for 5 first_run_done
check "the rewritten file holds the defaults" grep -q '"filename_pattern": "korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}"' "$settings"
kill -TERM $pid; wait $pid || true

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
