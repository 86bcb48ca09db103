#!/usr/bin/env bash
# Real key presses in the settings window of the real program: the page gets
# every key first, so recording takes keys that the menu bar also has
# (Ctrl+Shift+S, Ctrl+Q) and Super combinations; with nothing recorded, the
# menu's keys still act (Ctrl+C copies in a text field, Ctrl+W closes the
# window, Ctrl+Q quits).
#   settings_keys.sh korvendal kv_paint_root kv_sni_watcher kv_grab_key
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
shots=${KV_E2E_SHOTS:-$work/shots}
mkdir -p "$shots"
at_exit() { exec 3>&- 2>/dev/null; }

private_home "$work"
settings="$XDG_CONFIG_HOME/Korvendal/settings.json"
echo '{"first_run_done": true}' >"$settings"

no_window() { [ -z "$(settings_window)" ]; }
running() { kill -0 "$pid" 2>/dev/null; }
ended() { ! running; }
saved() { grep -qF "\"shortcut\": \"$1\"" "$settings"; }
clipboard_is() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
recording_shown() { settings_window_shows "" 217,79,79; }  # the Change button in its recording red
page_drawn() { settings_window_shows "" 61,126,240; }       # the accent of Capture now
# The Change button has the focus after a recording ends: Space starts the next one.
record() {
  keys space
  wait_for 30 recording_shown || echo "(recording did not start)"
  xdotool key --clearmodifiers "$1"
}

# Another program holds Ctrl+Q (with NumLock on), so registering it is refused.
exec 3> >("$grab_key" q control >"$work/grab.out")
check "another program holds Ctrl+Q" wait_for 30 grep -q held "$work/grab.out"

"$bin" >"$work/korvendal.log" 2>&1 &
pid=$!
require "the settings window opens" wait_for 60 found 'Korvendal Settings'
win=$found_window
xdotool windowactivate --sync "$win" 2>/dev/null || true
check "the page is drawn" wait_for 60 page_drawn
check "the page shows the stored settings" settings_shown_within 60 "$win"

# Five tabs, Capture now, Open image…, then Change.
keys Tab Tab Tab Tab Tab Tab Tab Tab
record ctrl+shift+s
check "recording Ctrl+Shift+S saves Control+Shift+KeyS" wait_for 30 saved Control+Shift+KeyS

# The page shows the refusal in its error red once the attempt is over.
refusal_shown() { settings_window_shows "" 255,158,158; }
record ctrl+q
check "Ctrl+Q while recording is refused on the page" wait_for 30 refusal_shown
if has_window; then import -window "$(settings_window)" "$shots/ctrl-q-refused.png" || true; fi
check "Ctrl+Q while recording leaves the program running" running
check "Ctrl+Q while recording leaves the window open" has_window
check "the refused Ctrl+Q leaves the shortcut in force" saved Control+Shift+KeyS

record super+1
check "recording Super+1 saves Super+Digit1" wait_for 30 saved Super+Digit1
record alt+1
check "recording Alt+1 saves Alt+Digit1, without Super" wait_for 30 saved Alt+Digit1

# Nothing recorded: the pattern field on Output file (back to its tab button,
# then the other tabs, Capture now, Open image…, the folder field, Choose…, Open).
keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab space
keys Tab Tab Tab Tab Tab Tab Tab Tab
keys ctrl+a ctrl+c
check "Ctrl+C in a text field copies" wait_for 30 clipboard_is 'korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}'

keys ctrl+w
check "Ctrl+W closes the window" wait_for 30 no_window
check "the program goes on without a window" running

"$bin" >/dev/null 2>&1 || true  # a second launch opens the settings window again
require "the settings window opens again" wait_for 60 found 'Korvendal Settings'
win=$found_window
xdotool windowactivate --sync "$win" 2>/dev/null || true
check "the page shows the stored settings again" settings_shown_within 60 "$win"
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$win" ]; }
check "the window has the keyboard" wait_for 30 focused
xdotool key --clearmodifiers ctrl+q
check "Ctrl+Q quits" wait_for 30 ended
code=running
if exited "$pid"; then code=0; wait "$pid" || code=$?; else kill -KILL "$pid" 2>/dev/null || true; fi
check "with status 0" [ "$code" = 0 ]
exec 3>&-

report
