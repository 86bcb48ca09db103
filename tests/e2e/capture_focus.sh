#!/usr/bin/env bash
# Where the focus goes after a capture of the real program, and a monitor
# that reaches past the screen's left edge. A program that was in front and
# has been minimised since stays minimised; a monitor at -100 is captured with
# exactly the pixels it shows; the settings window that had the keyboard when
# the shortcut was pressed has it again afterwards, and keys typed then reach
# its page, each exactly once, the first one too; so do keys typed there
# without a capture between.
#   capture_focus.sh korvendal kv_paint_root kv_sni_watcher kv_grab_key
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
monitors_set=0
drop_monitors() {
  xrandr --delmonitor kv-neg >/dev/null 2>&1 || true
  xrandr --delmonitor kv-rest >/dev/null 2>&1 || true
}
at_exit() { [ "$monitors_set" = 1 ] && drop_monitors; }

private_home "$work"
settings="$XDG_CONFIG_HOME/Korvendal/settings.json"
cat >"$settings" <<'JSON'
{"first_run_done": true, "copy_to_clipboard": true, "save_enabled": false, "open_editor": false, "show_toast": false}
JSON

require "the screen's size is known" screen_size
show_pattern "$paint_root" 11

map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }'; }
minimised() { [ "$(map_state "$1")" = IsUnMapped ]; }
has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
in_front() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
capture_and_escape() {
  xdotool key ctrl+grave
  wait_for 60 overlays_shown || return 1
  wait_for 60 capture_ready || return 1
  xdotool key Escape
  wait_for 60 overlays_gone && capture_torn_down
}

# A monitor partly left of the screen (100 of its pixels lie off it), and the
# rest of the screen, both there before the program starts.
xrandr --setmonitor kv-neg "600/1x${sh}/1+-100+0" none >/dev/null
xrandr --setmonitor kv-rest "$((sw - 500))/1x${sh}/1+500+0" screen >/dev/null
monitors_set=1

log="$work/korvendal.log"
KORVENDAL_TEST_PAGE_STATE=1 "$bin" --autostart >"$log" 2>&1 &
pid=$!
check "start-up builds the overlays ahead, hidden" wait_startup_done

# 1. Another program in front, minimised between two captures.
xmessage -title kv-a 'program A' 2>/dev/null &
check "program A shows" wait_for 60 found kv-a
a=$found_window
xdotool windowactivate --sync "$a" 2>/dev/null || true
check "program A is in front" wait_for 30 in_front "$a"
check "a capture ended with Escape" capture_and_escape
check "program A is in front again after it" wait_for 30 in_front "$a"
xdotool windowminimize --sync "$a" 2>/dev/null || xdotool windowminimize "$a"
check "program A is minimised" wait_for 30 minimised "$a"
check "a second capture ended with Escape" capture_and_escape
check "program A stays minimised (map state: $(map_state "$a"))" minimised "$a"

# 2. A drag on the monitor that reaches past the screen's left edge.
xdotool key ctrl+grave
check "the shortcut lays the overlays" wait_for 60 overlays_shown
x0=150; y0=200; x1=350; y1=350
xdotool mousemove $x0 $y0 mousedown 1 mousemove $((x0 + 60)) $((y0 + 40)) mousemove $x1 $y1 mouseup 1
check "the clipboard offers the PNG of the region" wait_for 60 png_on_clipboard
convert "$work/pattern.png" -crop "200x150+${x0}+${y0}" +repage PNG24:"$work/expected.png"
diff=$(compare -metric AE "$work/expected.png" "$work/clip.png" null: 2>&1 || true)
check "it holds exactly the pixels shown there (differing: $diff)" [ "$diff" = 0 ]
check "the overlays go away after the capture" wait_for 60 overlays_gone

# 3. The settings window has the keyboard when the shortcut is pressed.
"$bin" >/dev/null 2>&1  # a second launch opens the settings window
check "the settings window opens" wait_for 60 found 'Korvendal Settings'
win=$found_window
xdotool windowactivate --sync "$win" 2>/dev/null || true
check "the settings window has the focus" wait_for 30 has_focus "$win"
# The page is up once its Capture now button is painted (accent blue).
painted() {
  import -window "$win" "$work/settings.png" 2>/dev/null &&
    [ "$(convert "$work/settings.png" -format '%[fx:int(255*p{16,h-72}.r)],%[fx:int(255*p{16,h-72}.g)],%[fx:int(255*p{16,h-72}.b)]' info:)" = 61,126,240 ]
}
check "the settings page is painted" wait_for 60 painted
check "a capture from the settings window ended with Escape" capture_and_escape
check "the settings window has the focus again (focus: $(xdotool getwindowfocus 2>/dev/null), window: $win)" \
  wait_for 30 has_focus "$win"
# What the settings page says it received, from the mark on: its keys
# ("CODE KEY" each) and where its focus went.
said() { page_said "$log" settings "$mark"; }
keys_since_mark() { said | sed -n 's/^key //p' | grep -v '^F12 ' || true; }
focus_now() { said | sed -n 's/^focus //p' | tail -n 1; }
# Every key sent so far has reached the page: F12, which nothing here acts
# on, is sent after them and received.
f12s() { said | grep -c '^key F12 ' || true; }
settle() {
  local before
  before=$(f12s)
  xdotool key --clearmodifiers F12
  wait_for 30 eval '[ "$(f12s)" -gt '"$before"' ]' || echo "note: the page did not say it received F12"
}
# The typed text as the page received it: the keys' characters, modifiers left out.
typed_since_mark() { keys_since_mark | grep -Ev '^(Shift|Control)(Left|Right) ' | cut -d' ' -f2- | tr -d '\n'; }
pattern_saved() { grep -qF "\"filename_pattern\": \"$1\"" "$settings"; }
tabs() {  # tabs N [shift]: N Tabs, then settled
  local i
  for i in $(seq 1 "$1"); do xdotool key --clearmodifiers "${2:+shift+}Tab"; done
  settle
}
expect() {  # expect NAME WANTED ACTUAL
  check "$1 (wanted: '$2', got: '$3')" [ "$2" = "$3" ]
}
# Over the whole text of the focused field: the typed text as the page
# received it, and as the field holds it once saved.
type_text() {  # type_text WHEN TEXT
  xdotool key --clearmodifiers ctrl+a
  settle
  mark=$(log_lines "$log")
  xdotool type --delay 30 "$2"
  settle
  expect "the text typed $1 reaches the page key by key, once each" "$2" "$(typed_since_mark)"
  check "the field holds exactly the text typed $1: it is saved as the file name" wait_for 30 pattern_saved "$2"
}

# Two Tabs right after the capture: the page gets both, once each, and its
# focus moves from none to the first tab button and on to the second.
mark=$(log_lines "$log")
tabs 2
expect "two Tabs after the capture reach the page, once each" "Tab Tab" "$(keys_since_mark | cut -d' ' -f1 | paste -sd' ')"
expect "they put the focus on After capture" tab:capture "$(focus_now)"

# On to the file name field of the Output file tab, and a text typed there.
mark=$(log_lines "$log")
xdotool key --clearmodifiers Tab space
tabs 8  # Editor, About, Capture now, Open image…, the folder, Choose…, Open, the field
expect "Space on the Output file button, then eight Tabs, reach the file name field" "#pattern" "$(focus_now)"
type_text "after the capture" 'KvAfterCapture_{HH}-42 Shot'

# Ordinary use, no capture between: out of the field and back, and a new text.
mark=$(log_lines "$log")
tabs 1 shift
expect "Shift+Tab leaves the field for the Open button" "#open-dir-btn" "$(focus_now)"
tabs 1
expect "Tab comes back to the field" "#pattern" "$(focus_now)"
type_text "in ordinary use" 'Plain Typing {mm} 7_x'
mark=$(log_lines "$log")
tabs 3 shift
expect "three Shift+Tabs land on the folder field" "#save-dir" "$(focus_now)"
check "the program is still running" kill -0 $pid

stop_program $pid
report
