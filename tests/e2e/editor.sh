#!/usr/bin/env bash
# Editor windows of the real program, with the test build's stand-in editor
# page: a cancelled capture drops the editor it built ahead, leaving no window
# or web process; a capture with only "open in editor" on opens editor-1 focused on the
# exact pixels of the selection (the page sends back what editor_image gave
# it, through editor_save); "Open Image in Editor…" of the status-bar menu, a
# file chosen in the real file chooser, opens a window titled after the file;
# a closed window's image is gone; a broken file shows the error dialog; an
# editor closed after the overlays have rested gives its picture's memory back.
#   editor.sh path/to/korvendal path/to/kv_paint_root path/to/kv_sni_watcher
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
editor_desktop 11 "$paint_root" "$watcher"

KORVENDAL_TEST_EDITOR_PAGE=1 "$bin" --autostart >"$work/korvendal.log" 2>&1 &
pid=$!

gone() { [ -z "$(window_named "$1")" ]; }

check "the status-bar item registers" wait_for 30 watcher_registered

# A capture with the editor on builds editor-1 ahead, hidden, in a web process
# of its own; cancelled, it leaves no window and no process behind.
web_processes() { pgrep -c -P "$pid" -f WebKitWebProcess || true; }
processes_settled() {
  local a b
  a=$(web_processes); sleep 2; b=$(web_processes)
  [ "$a" = "$b" ] && [ "$b" -ge 1 ]
}
check "the program's web processes settle after start-up" wait_for 60 processes_settled
before=$(web_processes)
logged() { grep -q "^$1\$" "$work/korvendal.log"; }
no_editor_window() { [ -z "$(xdotool search --name '^Korvendal Editor' 2>/dev/null)" ]; }
"$watcher" click "Capture Region"
check "Capture Region lays the overlay" wait_for 30 overlays_shown
check "the showing capture builds editor-1 ahead" wait_for 30 logged "editor built ahead: editor-1"
more_processes() { [ "$(web_processes)" -gt "$before" ]; }
check "the editor built ahead has a web process of its own" wait_for 30 more_processes
check "no editor window is mapped meanwhile" no_editor_window
xdotool key Escape
check "Escape ends the capture" wait_for 20 overlays_gone
check "the cancelled capture drops the editor it built" wait_for 20 logged "editor built ahead dropped: editor-1"
check "the cancelled capture leaves no editor window" no_editor_window
back_to_before() { [ "$(web_processes)" -le "$before" ]; }
check "and no web process of it" wait_for 30 back_to_before

# One click of the menu item: a shortcut pressed again while the overlay comes
# up would end the capture.
"$watcher" click "Capture Region"
check "Capture Region lays the overlay again" wait_for 30 overlays_shown
x0=140; y0=200
capture_title="Korvendal Editor — 200 × 150"
check "the capture opens the editor window, titled for the capture" drag_capture_until_shown $x0 $y0 200 150 "$capture_title"
check "the overlays end as usual" wait_for 20 overlays_gone
check "the editor window has the focus" wait_for 20 active_is "$capture_title"
editor1=$found_window
key_until_shown() {  # key_until_shown KEY TITLE: pressed until the page's title says TITLE
  for _ in $(seq 5); do
    xdotool key "$1"
    wait_for 10 shown "$2" && return 0
  done
  return 1
}
# The stand-in page tells what editor_info answers for its own label.
check "the capture's window is editor-1, the cancelled one's number given back" \
  key_until_shown ctrl+equal "editor-1: 200x150 @1"

# Ctrl+S goes through the menu to the page, which saves what editor_image gave it.
saved="save: Saved ed-200x150.png"
check "the page's save of the image it received replies Saved" key_until_shown ctrl+s "$saved"
convert "$work/pattern.png" -crop "200x150+${x0}+${y0}" +repage PNG24:"$work/expected.png"
convert "$shots/ed-200x150.png" -alpha off PNG24:"$work/editor-image.png" 2>/dev/null || true
check "editor-1 holds exactly the pixels of the selection" same_pixels "$work/expected.png" "$work/editor-image.png"

# Asked again until it goes: the window manager may be remapping it when first asked.
# Closed by its id, as its page retitles it.
close_and_gone() {  # close_and_gone WINDOW-ID
  [ -n "$1" ] || return 1
  wmctrl -i -c "$1" 2>/dev/null || true
  ! xwininfo -id "$1" >/dev/null 2>&1
}
check "closing the editor window takes it away" wait_for 20 close_and_gone "$editor1"

# An image file chosen in the real file chooser, from the status-bar menu.
convert -size 64x48 gradient:red-blue -depth 8 PNG24:"$work/shot.png"
chooser="Open image in Korvendal editor"
choose_file() {  # choose_file PATH: through the menu item and the chooser's location field
  "$watcher" click "Open Image in Editor…"
  wait_for 30 shown "$chooser" || return 1
  # Typed only once the chooser has the keyboard: on a busy machine the window
  # manager may hand it over late, and the keys would go to another window
  # while Return then took whatever the chooser had selected.
  chooser_has_keys() {
    active_is "$chooser" && return 0
    xdotool windowactivate "$(window_named "$chooser")" 2>/dev/null || true
    sleep 0.2  # asked again at most five times a second
    return 1
  }
  wait_for 20 chooser_has_keys || { echo "the chooser never took the keyboard"; return 1; }
  xdotool key --delay 40 ctrl+l
  sleep 0.3
  xdotool type --delay 20 "$1"
  # Return acts once the field has taken the whole path (and its completion
  # has settled): pressed until the chooser goes.
  for _ in $(seq 10); do
    xdotool key Return
    wait_for 4 gone "$chooser" && return 0
  done
  echo "still on the screen:"; for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do xdotool getwindowname "$w"; done
  [ -z "${KV_SHOT_DIR:-}" ] || import -window root "$KV_SHOT_DIR/chooser.png"
  return 1
}
check "the file chooser opens and takes the chosen file" choose_file "$work/shot.png"
file_title="shot.png — 64 × 48"
check "the image opens in a window titled after the file" wait_for 30 shown "$file_title"

# The stand-in page tells what editor_info answers now for editor-1 and editor-2.
expected_info="editor-1: image not found | editor-2: 64x48 @1"
for _ in $(seq 5); do
  xdotool windowactivate --sync "$(window_named "$file_title")" 2>/dev/null || true
  xdotool key ctrl+equal
  wait_for 10 shown "$expected_info" && break
done
check "the closed window's image is gone, the open one's is there at scale 1" shown "$expected_info"

# Save As: the real save dialog, a name typed without an extension, and the
# image written there with the configured format's extension added.
save_dialog="Save screenshot"
for _ in $(seq 5); do
  xdotool windowactivate --sync "$(window_named "$expected_info")" 2>/dev/null || true
  xdotool key ctrl+shift+s
  wait_for 10 shown "$save_dialog" && break
done
check "Save As shows the save dialog" shown "$save_dialog"
xdotool windowactivate --sync "$(window_named "$save_dialog")" 2>/dev/null || true
xdotool key ctrl+a
xdotool type --delay 20 "$shots/copy"
for _ in $(seq 10); do
  xdotool key Return
  wait_for 4 gone "$save_dialog" && break
done
check "the page writes its image to the chosen name with .png added" wait_for 20 shown "save-as: Saved copy.png"
convert "$shots/copy.png" -alpha off PNG24:"$work/copy.png" 2>/dev/null || true
check "the file holds the opened image's pixels" same_pixels "$work/shot.png" "$work/copy.png"

# A broken file: the dialog with the failure's text.
printf 'not an image' >"$work/broken.png"
check "the chooser takes the broken file" choose_file "$work/broken.png"
message_logged() { grep -q "^message: Korvendal: Couldn't open the image:$" "$work/korvendal.log"; }
check "a dialog titled Korvendal says it couldn't open the image" wait_for 30 message_logged
reason=$(grep -A1 "^message: Korvendal: Couldn't open the image:$" "$work/korvendal.log" | sed -n 2p)
echo "reason: $reason"
check "the dialog gives the decoder's reason on its second line" [ -n "$reason" ]
dialog_shown() { [ "$(overlays_on_screen)" = 1 ]; }
check "the dialog is on the screen" wait_for 20 dialog_shown
xdotool windowactivate --sync "$(xdotool search --onlyvisible --name '^Korvendal$' | tail -1)" 2>/dev/null || true
xdotool key Return
check "OK dismisses it" wait_for 20 overlays_gone

# An editor kept open past the overlays' rest: once it closes, its picture's
# memory goes back to the system instead of waiting for a capture that may
# never come.
whole_editor() { xdotool search --name '^Korvendal Editor — ' 2>/dev/null | head -1; }
has_whole_editor() { [ -n "$(whole_editor)" ]; }
read -r sw sh < <(xdotool getdisplaygeometry)
base=$(anon_of $pid)
"$watcher" click "Capture Region"
check "Capture Region lays the overlay for a whole-screen capture" wait_for 30 overlays_shown
ids=$(overlay_ids)
xdotool mousemove 0 0 mousedown 1 mousemove $((sw / 2)) $((sh / 2)) mousemove $((sw - 1)) $((sh - 1)) mouseup 1
check "the whole-screen capture opens an editor" wait_for 30 has_whole_editor
whole=$(whole_editor)
check "the overlays rest while that editor stays open" wait_for 60 rested_since "$ids"
check "closing it takes it away" wait_for 20 close_and_gone "$whole"
cut_kib=$((sw * sh * 4 / 1024))
given_back() { [ "$(anon_of $pid)" -lt $((base + cut_kib / 2)) ]; }
check "its picture's memory goes back to the system once it has closed" wait_for 30 given_back
echo "the program's memory: $base KiB before that capture, $(anon_of $pid) KiB after its editor closed (a cut is $cut_kib KiB)"

check "the program is still running" kill -0 $pid
stop_program $pid
report
