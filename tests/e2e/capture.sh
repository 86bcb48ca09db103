#!/usr/bin/env bash
# The main road on a real display split into two monitors: the shortcut, right
# after launch, lays both overlays, a drag selects a region, and the clipboard
# holds exactly the pixels that were on screen there, as does the file saved
# into the screenshots folder. Escape, a right click
# and the shortcut again cancel; the program that had the focus gets it back.
# A cancelled capture leaves the clipboard alone; a monitor added later and a
# web process that dies mid-capture never leave a dead overlay; a capture after
# the overlays have rested works as the first did. A drag from the screen's
# first pixel to its last takes the whole screen.
#   capture.sh korvendal kv_paint_root kv_sni_watcher kv_grab_key
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
monitors_set=0
at_exit() {
  if [ "$monitors_set" = 1 ]; then
    xrandr --delmonitor kv-left >/dev/null 2>&1 || true
    xrandr --delmonitor kv-right >/dev/null 2>&1 || true
    xrandr --delmonitor kv-late >/dev/null 2>&1 || true
  fi
}

private_home "$work"
mkdir "$work/shots"
cat >"$XDG_CONFIG_HOME/Korvendal/settings.json" <<JSON
{"first_run_done": true, "copy_to_clipboard": true, "save_enabled": true, "save_dir": "$work/shots",
 "filename_pattern": "shot", "image_format": "png", "open_editor": false, "show_toast": false}
JSON

require "the screen's size is known" screen_size
half=$((sw / 2))

# Two monitors side by side on the one screen.
xrandr --setmonitor kv-left "${half}/1x${sh}/1+0+0" none >/dev/null
xrandr --setmonitor kv-right "$((sw - half))/1x${sh}/1+${half}+0" none >/dev/null
monitors_set=1

# A known picture on the screen: every pixel different from its neighbours.
show_pattern "$paint_root" 7

# The program's overlay windows exist, mapped or not: start-up has built them,
# and takes the shortcut right after.
overlays_built() { xdotool search --name '^Korvendal$' >/dev/null 2>&1; }
# The program's web processes, found among its descendants.
web_processes() {
  local p c
  for c in $(pgrep -P "$1"); do
    case "$(ps -o comm= -p "$c" 2>/dev/null)" in WebKitWebProc*) echo "$c" ;; esac
    web_processes "$c"
  done
}
# Drags on the screen from (x0, y0) to (x1, y1), in steps.
drag() { xdotool mousemove "$1" "$2" mousedown 1 mousemove $(( ($1 + $3) / 2 )) $(( ($2 + $4) / 2 )) mousemove "$3" "$4" mouseup 1; }
# The image FILE holds exactly the screen's pattern at WxH+X+Y.
is_region() {
  convert "$work/pattern.png" -crop "$2" +repage PNG24:"$work/expected.png"
  local diff
  diff=$(compare -metric AE "$work/expected.png" "$1" null: 2>&1 || true)
  echo "differing pixels: $diff"
  [ "$diff" = 0 ]
}
clipboard_is_region() { is_region "$work/clip.png" "$1"; }
file_saved() { [ -s "$work/shots/shot.png" ]; }

# A program of someone else's has the focus; it tells which keys reach it.
stdbuf -oL xev -name kv-other -event keyboard >"$work/xev.log" 2>&1 &
xev_pid=$!
other_shown() { xdotool search --onlyvisible --name '^kv-other$' >/dev/null 2>&1; }
check "the other program's window shows" wait_for 20 other_shown
other=$(xdotool search --onlyvisible --name '^kv-other$' 2>/dev/null | head -1 || true)
xdotool windowactivate --sync "$other" 2>/dev/null || true
other_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$other" ]; }
check "the other program has the focus before the launch" wait_for 10 other_active

"$bin" --autostart >"$work/korvendal.log" 2>&1 &
pid=$!

# The shortcut right after launch, while the overlays' pages still load: they
# come up once they can show the capture, and the capture works. It is
# pressed until the program has taken it: until then the other program gets it.
graves_seen() { grep -c 'keysym 0x60, grave' "$work/xev.log" || true; }
require "start-up builds the overlays" wait_for 60 overlays_built
for _ in $(seq 60); do
  seen=$(graves_seen)
  xdotool key ctrl+grave
  reached_other() { [ "$(graves_seen)" -gt "$seen" ]; }
  wait_for 3 reached_other || break
done
check "the shortcut right after launch lays an overlay on both monitors" wait_for 30 overlays_shown 2
# The pointer decides which overlay is key: drag on the right-hand monitor.
x0=$((half + 140)); y0=200
drag $x0 $y0 $((x0 + 200)) $((y0 + 150))
check "the clipboard offers the PNG" wait_for 20 png_on_clipboard
check "the clipboard holds exactly the pixels of the region" clipboard_is_region "200x150+${x0}+${y0}"
check "the capture is saved into the screenshots folder" wait_for 20 file_saved
check "the saved file holds exactly the pixels of the region" is_region "$work/shots/shot.png" "200x150+${x0}+${y0}"
check "the overlays go away after the capture" wait_for 20 overlays_gone
check "the other program has the focus again" wait_for 10 other_active

xdotool key ctrl+grave
check "a second capture lays the overlays" wait_for 20 overlays_shown 2
xdotool key Escape
check "Escape cancels" wait_for 20 overlays_gone

xdotool key ctrl+grave
check "the shortcut lays the overlays for a right click" wait_for 30 overlays_shown 2
xdotool mousemove 300 300 click 3
check "a right click cancels" wait_for 20 overlays_gone

xdotool key ctrl+grave
check "the shortcut lays the overlays to be ended by itself" wait_for 30 overlays_shown 2
xdotool key ctrl+grave
check "the shortcut again ends the capture" wait_for 20 overlays_gone

# Someone's text on the clipboard, held by a client of our own.
check "someone's text is on the clipboard" hold_text_on_clipboard

# Released, then Escape at once: the capture ends. An Escape seen before the
# page's finish_capture cancels it and the clipboard is kept; on a loaded machine
# the page's call and its copy can land before the Escape is seen, so the
# clipboard may then hold that region, and nothing else.
xdotool key ctrl+grave
check "the shortcut lays the overlays for a release then Escape" wait_for 30 overlays_shown 2
xdotool mousemove 300 200 mousedown 1 mousemove 400 300 mousemove 500 400 mouseup 1 key Escape
check "release then Escape ends the capture" wait_for 20 overlays_gone
# Once the capture is over, a wrong copy would have come.
check "the ended capture gives Escape back" capture_torn_down
kept_or_whole_region() {
  clipboard_kept && return 0
  png_on_clipboard && clipboard_is_region "200x200+300+200"
}
check "release then Escape leaves the clipboard as it was, or with exactly the region" kept_or_whole_region
if clipboard_kept; then
  check "the clipboard's owner still holds it" kill -0 $holder
else
  check "someone's text is on the clipboard again" hold_text_on_clipboard
fi

# The right button pressed while the left one drags cancels; the release captures nothing.
xdotool key ctrl+grave
check "the shortcut lays the overlays for a right press during a drag" wait_for 30 overlays_shown 2
xdotool mousemove 300 200 mousedown 1 mousemove 400 300 mousemove 500 400 mousedown 3
check "a right press during a drag cancels" wait_for 20 overlays_gone
xdotool mouseup 3 mouseup 1
check "the capture cancelled by the right button gives Escape back" capture_torn_down
check "the drag cancelled by the right button leaves the clipboard as it was" clipboard_kept

# A monitor that came after start-up: its overlay is built during the capture
# and goes live once its page has loaded.
xrandr --delmonitor kv-right >/dev/null
lw=$((sw - half - 100)); lh=$((sh - 120)); lx=$((half + 50)); ly=60
xrandr --setmonitor kv-late "${lw}/1x${lh}/1+${lx}+${ly}" none >/dev/null
xdotool key ctrl+grave
check "a monitor added after start-up gets a live overlay" wait_for 30 overlays_shown 2
x0=$((lx + 60)); y0=$((ly + 40))
drag $x0 $y0 $((x0 + 180)) $((y0 + 120))
check "a capture on the added monitor reaches the clipboard" wait_for 20 png_on_clipboard
check "it holds exactly the pixels of the region" clipboard_is_region "180x120+${x0}+${y0}"
check "the overlays go away after the capture on the added monitor" wait_for 20 overlays_gone

# The web processes die while the overlays show: the capture ends, nothing stays on screen.
xdotool key ctrl+grave
check "the shortcut lays the overlays before the web processes die" wait_for 30 overlays_shown 2
webs=$(web_processes $pid)
echo "web processes: $webs"
check "the program has web processes" [ -n "$webs" ]
kill -KILL $webs 2>/dev/null || true
check "no overlay stays on screen after its web process died" wait_for 20 overlays_gone
xdotool key ctrl+grave
check "the next capture lays the overlays again" wait_for 30 overlays_shown 2
xdotool key Escape
check "and ends on Escape" wait_for 20 overlays_gone

# A while after the last capture the overlays are built anew, hidden, and
# the next capture works through them as through those of start-up.
check "a while after the last capture the overlays are built anew, hidden" wait_startup_done 60
check "someone's text is on the clipboard before it" hold_text_on_clipboard
xdotool key ctrl+grave
check "the first capture after that rest lays the overlays" wait_for 30 overlays_shown 2
drag 100 100 300 240
check "it reaches the clipboard" wait_for 20 png_on_clipboard
check "with exactly the pixels of the region" clipboard_is_region "200x140+100+100"
check "and its overlays go away" wait_for 20 overlays_gone

# A drag from the first pixel to the last takes the whole screen: with the
# monitors gone there is one display, and once the other program's window
# has gone the screen shows only the pattern. Text goes on the clipboard
# first, so that only the new capture's PNG passes.
kill $holder 2>/dev/null || true
check "someone's text is on the clipboard" hold_text_on_clipboard
kill $xev_pid 2>/dev/null || true
other_gone() { ! other_shown; }
check "the other program's window is gone" wait_for 20 other_gone
xrandr --delmonitor kv-left >/dev/null
xrandr --delmonitor kv-late >/dev/null
one_overlay_shown() { [ "$(overlays_on_screen)" = 1 ]; }
xdotool key ctrl+grave
check "with one display, a capture lays one overlay" wait_for 30 one_overlay_shown
drag 0 0 $((sw - 1)) $((sh - 1))
check "a drag from the first pixel to the last reaches the clipboard" wait_for 20 png_on_clipboard
echo "the clipboard's image: $(identify -format '%wx%h' "$work/clip.png" 2>/dev/null)"
check "with the whole screen, ${sw}x${sh}" clipboard_is_region "${sw}x${sh}+0+0"
check "and its overlay goes away" wait_for 20 overlays_gone

check "the program is still running" kill -0 $pid
stop_program $pid
kill $holder 2>/dev/null || true
[ "$failures" = 0 ] || { echo "--- the program's output"; cat "$work/korvendal.log"; }
report
