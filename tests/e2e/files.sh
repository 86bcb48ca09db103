#!/usr/bin/env bash
# The real program against a file-size limit: the first run's settings write
# fails with its error text, and the program keeps running instead of dying
# of the signal the kernel sends. A capture whose save fails while the
# editor opens shows the failure on the overlay first. An unusable settings
# file is kept beside it before the defaults take over; a stored Escape
# shortcut gives way to the default one, and "~/" is the home folder.
#   files.sh korvendal kv_paint_root kv_sni_watcher
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"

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

# A capture whose save fails while the editor opens: the overlay shows the
# failure, naming the folder, before the editor takes over; no file is
# written. The folder cannot be made, a file standing in its way (a
# read-only folder would not stop root).
second="$work/second"
private_home "$second"
: >"$second/plain"
shots="$second/plain/shots"
cat >"$XDG_CONFIG_HOME/Korvendal/settings.json" <<JSON
{"first_run_done": true, "copy_to_clipboard": false, "save_enabled": true, "open_editor": true,
 "show_toast": false, "save_dir": "$shots", "filename_pattern": "shot", "image_format": "png"}
JSON
start_watcher "$watcher"
log="$second/korvendal.log"
KORVENDAL_TEST_PAGE_STATE=1 "$bin" --autostart >"$log" 2>&1 &
pid=$!
toast_said() { page_said "$log" 'overlay-[0-9]*' 0 | grep -qxF "toast $1"; }
check "the status-bar item registers" wait_for 30 watcher_registered
"$watcher" click "Capture Region"
check "Capture Region lays the overlay" wait_for 30 overlays_shown
check "the capture opens the editor" drag_capture_until_shown 140 200 200 150 "Korvendal Editor — 200 × 150"
check "the overlay shows that the save failed, and where" \
  wait_for 20 toast_said "save failed: $shots: Not a directory (os error 20)"
check "the overlay goes once the failure has been shown" wait_for 20 overlays_gone
check "no file is written" [ ! -e "$shots" ]
check "the editor stays open" shown "Korvendal Editor — 200 × 150"
stop_program $pid
[ "$failures" = 0 ] || cat "$log"

# A settings file that cannot be used: the program starts with the defaults
# (so as on a first run), but first keeps the old bytes beside it and says
# so once, though start-up reads the file twice.
third="$work/third"
private_home "$third"
settings="$XDG_CONFIG_HOME/Korvendal/settings.json"
printf '{"first_run_done": true, "save_dir": "/srv/shots",}' >"$settings"
cp "$settings" "$third/old.json"
log="$third/korvendal.log"
"$bin" >"$log" 2>&1 &
pid=$!
check "a start with an unusable settings file opens the settings window" wait_for 60 one_window
check "its bytes are kept as settings.json.bad-1" cmp -s "$third/old.json" "$settings.bad-1"
check "one copy only" [ "$(ls "$XDG_CONFIG_HOME/Korvendal" | grep -c '\.bad-')" = 1 ]
said() { grep -c "^settings: $settings could not be used (.*); its bytes are kept in $settings.bad-1, and the defaults are used\$" "$log" || true; }
check "one line on standard error names the copy and the reason" [ "$(said)" = 1 ]
first_run_written() { grep -q '"first_run_done": true' "$settings"; }
check "the first run's write then puts the defaults in place" wait_for 30 first_run_written
stop_program $pid
[ "$failures" = 0 ] || cat "$log"

# A stored shortcut of Escape would end every capture instead of starting
# one: the default shortcut is used, and captures keep coming. A folder of
# "~/shots" is the one in the home folder, not in the working folder.
fourth="$work/fourth"
private_home "$fourth"
mkdir -p "$fourth/elsewhere"
cat >"$XDG_CONFIG_HOME/Korvendal/settings.json" <<JSON
{"first_run_done": true, "shortcut": "Escape", "copy_to_clipboard": false, "save_enabled": true,
 "show_toast": false, "save_dir": "~/shots", "filename_pattern": "shot", "image_format": "png"}
JSON
log="$fourth/korvendal.log"
(cd "$fourth/elsewhere" && exec "$bin" --autostart) >"$log" 2>&1 &
pid=$!
check "the run with a stored Escape shortcut starts up" wait_startup_done 60
# Pressed until the program has the shortcut: it registers it during setup.
capture_by_shortcut() {
  local i
  for i in $(seq 10); do
    xdotool key ctrl+grave
    wait_for 6 overlays_shown && return 0
  done
  return 1
}
saved_in_home() { [ -s "$HOME/shots/shot.png" ]; }
drag_until_saved() {
  local i
  for i in $(seq 10); do
    xdotool mousemove 140 200 mousedown 1 mousemove 240 275 mousemove 340 350 mouseup 1
    wait_for 10 saved_in_home && return 0
  done
  return 1
}
check "the default shortcut starts a capture" capture_by_shortcut
check "the capture is saved in ~/shots of the home folder" drag_until_saved
check "nothing is saved below the working folder" [ ! -e "$fourth/elsewhere/~" ]
check "the capture ends" wait_for 20 overlays_gone
check "the shortcut starts a second capture" capture_by_shortcut
xdotool key Escape
check "Escape ends it" wait_for 20 overlays_gone
check "and a third capture starts" capture_by_shortcut
xdotool key Escape
check "Escape ends the third one" wait_for 20 overlays_gone
stop_program $pid
[ "$failures" = 0 ] || cat "$log"

report
