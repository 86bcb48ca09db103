#!/usr/bin/env bash
# The main road on a real display split into two monitors: the shortcut lays
# both overlays, a drag selects a region, and the clipboard holds exactly the
# pixels that were on screen there. Escape, a right click and the shortcut
# again cancel; the program that had the focus gets it back.
#   capture.sh path/to/korvendal path/to/kv_paint_root
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
bin=$(realpath "$1")
paint_root=$(realpath "$2")
work=$(mktemp -d)
monitors_set=0
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  if [ "$monitors_set" = 1 ]; then
    xrandr --delmonitor kv-left >/dev/null 2>&1 || true
    xrandr --delmonitor kv-right >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

private_home "$work"
cat >"$XDG_CONFIG_HOME/Korvendal/settings.json" <<'JSON'
{"first_run_done": true, "copy_to_clipboard": true, "save_enabled": false, "open_editor": false, "show_toast": false}
JSON

read -r sw sh < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
half=$((sw / 2))

# Two monitors side by side on the one screen.
xrandr --setmonitor kv-left "${half}/1x${sh}/1+0+0" none >/dev/null
xrandr --setmonitor kv-right "$((sw - half))/1x${sh}/1+${half}+0" none >/dev/null
monitors_set=1

# A known picture on the screen: every pixel different from its neighbours.
convert -size "${sw}x${sh}" -seed 7 plasma:fractal -depth 8 PNG24:"$work/pattern.png"
"$paint_root" "$work/pattern.png"
sleep 0.5

overlays_shown() { [ "$(overlays_on_screen)" -ge 2 ]; }
overlays_gone() { [ "$(overlays_on_screen)" = 0 ]; }
png_on_clipboard() { xclip -selection clipboard -t image/png -o >"$work/clip.png" 2>/dev/null && [ -s "$work/clip.png" ]; }

"$bin" --autostart >"$work/korvendal.log" 2>&1 &
pid=$!
sleep 3

# A program of someone else's has the focus.
xmessage -title kv-other 'another program' 2>/dev/null &
other_shown() { xdotool search --onlyvisible --name '^kv-other$' >/dev/null 2>&1; }
wait_for 10 other_shown || true
other=$(xdotool search --onlyvisible --name '^kv-other$' 2>/dev/null | head -1 || true)
xdotool windowactivate --sync "$other" 2>/dev/null || true
sleep 0.3

xdotool key ctrl+grave
check "the shortcut lays an overlay on both monitors" wait_for 10 overlays_shown
# The pointer decides which overlay is key: drag on the right-hand monitor.
x0=$((half + 140)); y0=200; x1=$((x0 + 200)); y1=$((y0 + 150))
xdotool mousemove $x0 $y0 mousedown 1 mousemove $((x0 + 50)) $((y0 + 40)) mousemove $x1 $y1 mouseup 1
check "the clipboard offers the PNG" wait_for 10 png_on_clipboard
convert "$work/pattern.png" -crop "200x150+${x0}+${y0}" +repage PNG24:"$work/expected.png"
diff=$(compare -metric AE "$work/expected.png" "$work/clip.png" null: 2>&1 || true)
check "the clipboard holds exactly the pixels of the region (differing: $diff)" [ "$diff" = 0 ]
check "the overlays go away after the capture" wait_for 10 overlays_gone
sleep 0.3
echo "focus: $(xdotool getwindowfocus 2>/dev/null) active: $(xdotool getactivewindow 2>/dev/null) other: $other"
check "the other program has the focus again" [ "$(xdotool getactivewindow 2>/dev/null)" = "$other" ]

xdotool key ctrl+grave
check "a second capture lays the overlays" wait_for 10 overlays_shown
sleep 0.2
xdotool key Escape
check "Escape cancels" wait_for 10 overlays_gone

xdotool key ctrl+grave
wait_for 10 overlays_shown
sleep 0.2
xdotool mousemove 300 300 click 3
check "a right click cancels" wait_for 10 overlays_gone

xdotool key ctrl+grave
wait_for 10 overlays_shown
sleep 0.2
xdotool key ctrl+grave
check "the shortcut again ends the capture" wait_for 10 overlays_gone
check "the program is still running" kill -0 $pid

kill -TERM $pid; wait $pid || true
report
