#!/usr/bin/env bash
# A pixelation in the real editor page, where WebKit draws it: a capture opens
# the editor, the pixelation tool's button is chosen and a box is dragged from
# inside the image past its bottom-right corner; Ctrl+S saves the flattened
# image. The saved file holds, from the box's corner to the image's edges,
# only whole blocks of 7 x 7 pixels (cut at the edges), each the exact mean of
# the captured pixels it covers, and the capture unchanged elsewhere; the
# screen shows the same.
#   editor_pixelate.sh path/to/korvendal path/to/kv_paint_root path/to/kv_sni_watcher
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
editor_desktop 23 "$paint_root" "$watcher"

"$bin" --autostart >"$work/korvendal.log" 2>&1 &
pid=$!

iw=200; ih=150
title="Korvendal Editor — $iw × $ih"
x0=300; y0=220
active_is() { [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = "$1" ]; }
overlays_shown() { [ "$(overlays_on_screen)" -ge 1 ]; }
pixel() {  # pixel FILE X Y: as #RRGGBB
  convert "$1" -alpha off -crop "1x1+$2+$3" +repage -depth 8 txt:- 2>/dev/null | awk 'NR == 2 { print $3 }'
}
geometry() { xwininfo -id "$win" 2>/dev/null | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
  /Width:/ { w = $2 } /Height:/ { h = $2 } END { if (h) print w "x" h "+" x "+" y }'; }
snap() {
  local g
  g=$(geometry) && [ -n "$g" ] || return 1
  timeout 60 import -window root -crop "$g" +repage "$work/window.png" 2>/dev/null
}
window_shows() { snap && [ "$(pixel "$work/window.png" "$1" "$2")" = "$3" ]; }  # window_shows X Y COLOUR
# The canvas as shown, into $work/shown.png.
snap_canvas() {
  snap || return 1
  convert "$work/window.png" -crop "${iw}x${ih}+${cx}+${cy}" +repage -alpha off PNG24:"$work/shown.png"
}
canvas_is() {  # canvas_is FILE: the canvas shows FILE pixel for pixel
  snap_canvas && [ "$(compare -metric AE "$1" "$work/shown.png" null: 2>&1 || true)" = 0 ]
}
page_top() {
  snap || return 1
  top=$(convert "$work/window.png" -crop "1x${wh}+$((ww / 2))+0" +repage -depth 8 txt:- |
    awk '/#1F2026/ { split($1, p, "[,:]"); print p[2]; exit }')
  [ -n "$top" ]
}
# The pixelation tool's button (the tenth), clicked and shown active.
choose_pixelate() {
  local x=$((8 + 36 * 9))
  xdotool mousemove --window "$win" $((x + 17)) $((top + 25)) click 1
  wait_for 30 window_shows $((x + 3)) $((top + 25)) "#3D7EF0"
}
drag_on_canvas() {  # drag_on_canvas X1 Y1 X2 Y2 (image pixels, the end may lie off the image)
  local i
  xdotool mousemove --window "$win" $((cx + $1)) $((cy + $2)) mousedown 1
  for i in 1 2 3 4; do
    xdotool mousemove --window "$win" $((cx + $1 + ($3 - $1) * i / 4)) $((cy + $2 + ($4 - $2) * i / 4))
  done
  xdotool mouseup 1
}
saved="$shots/ed-${iw}x${ih}.png"
saved_png() { identify "$saved" >/dev/null 2>&1; }

check "the status-bar item registers" wait_for 60 watcher_registered
"$watcher" click "Capture Region"
check "Capture Region lays the overlay" wait_for 60 overlays_shown
check "the capture opens an editor window" drag_capture_until_shown $x0 $y0 $iw $ih "$title"
win=$(window_named "$title")
check "the editor window has the focus" wait_for 30 active_is "$title"
read -r ww wh < <(geometry | awk -F'[x+]' '{ print $1, $2 }')
check "the page shows its toolbar" wait_for 60 page_top
cx=$(((ww - iw) / 2)); cy=$((top + 90 + (wh - top - 120 - ih) / 2))
convert "$work/pattern.png" -crop "${iw}x${ih}+${x0}+${y0}" +repage PNG24:"$work/expected.png"
check "the page shows the capture at 100 %" wait_for 60 canvas_is "$work/expected.png"

# From inside the image to 25 pixels past its bottom-right corner. The kept
# box is selected, its corner handle a white square; Escape, sent once the
# page has taken the release (a key may overtake pointer events still queued
# for the page), takes the marks away.
bx=131; by=94
check "the pixelation tool's button is chosen" choose_pixelate
drag_on_canvas $bx $by $((iw + 25)) $((ih + 25))
check "the released box is kept and selected" wait_for 30 window_shows $((cx + bx)) $((cy + by)) "#FFFFFF"
xdotool key Escape
unmarked() { snap && [ "$(pixel "$work/window.png" $((cx + bx)) $((cy + by)))" != "#FFFFFF" ]; }
check "Escape takes the selection away" wait_for 30 unmarked
xdotool key ctrl+s
check "Ctrl+S saves a PNG into the screenshots folder" wait_for 60 saved_png

# The pointer's place on the canvas may fall a pixel either way of the one
# aimed at, so the box's corner is looked for near it: the one at which the
# saved image is the capture pixelated as it must be. None fits when a cell
# samples pixels instead of averaging them, or strips along the edges keep
# the capture's pixels.
convert "$work/expected.png" -alpha off -depth 8 rgb:"$work/expected.rgb"
convert "$saved" -alpha on -depth 8 rgba:"$work/saved.rgba"
cells_are_means() {
  python3 - "$work/expected.rgb" "$work/saved.rgba" $iw $ih $bx $by 7 <<'PY'
import sys
exp = open(sys.argv[1], 'rb').read()
rgba = open(sys.argv[2], 'rb').read()
w, h, bx, by, cell = map(int, sys.argv[3:])
assert len(exp) == w * h * 3 and len(rgba) == w * h * 4, (len(exp), len(rgba))
# Every pixel is opaque: a block blended with nothing would let the page behind through.
translucent = sum(1 for a in rgba[3::4] if a != 255)
got = bytes(b for i, b in enumerate(rgba) if i % 4 != 3)

def check(ox, oy):
    bad = own = 0
    want = bytearray(exp)
    for top in range(oy, h, cell):
        for left in range(ox, w, cell):
            xs = range(left, min(w, left + cell))
            ys = range(top, min(h, top + cell))
            n = len(xs) * len(ys)
            sums = [0, 0, 0]
            for y in ys:
                for x in xs:
                    i = (y * w + x) * 3
                    for c in range(3):
                        sums[c] += exp[i + c]
            mean = [int(s / n + 0.5) for s in sums]
            for y in ys:
                for x in xs:
                    i = (y * w + x) * 3
                    want[i:i + 3] = bytes(mean)
    first = None
    for p in range(w * h):
        i = p * 3
        if got[i:i + 3] != want[i:i + 3]:
            bad += 1
            own += got[i:i + 3] == exp[i:i + 3]
            first = first or (p % w, p // w, tuple(got[i:i + 3]), tuple(want[i:i + 3]))
    return bad, own, first

results = sorted(((check(ox, oy), ox, oy) for ox in range(bx - 1, bx + 2) for oy in range(by - 1, by + 2)),
                 key=lambda r: r[0][:2])
(bad, own, first), ox, oy = results[0]
# Cells whose top-left pixel shows one of the cell's captured pixels verbatim.
cells = sampled = 0
for top in range(oy, h, cell):
    for left in range(ox, w, cell):
        cells += 1
        i = (top * w + left) * 3
        inside = {exp[(y * w + x) * 3:(y * w + x) * 3 + 3] for y in range(top, min(h, top + cell))
                  for x in range(left, min(w, left + cell))}
        sampled += got[i:i + 3] in inside
print(f"nearest fit: corner {ox},{oy}: {bad} pixels differ, {own} of them the capture's own; first {first}; "
      f"{sampled} of {cells} cells show a captured pixel of theirs verbatim; {translucent} pixels not opaque")
sys.exit(0 if bad == 0 and translucent == 0 else 1)
PY
}
check "the saved image is the capture with whole cells of exact means from the box's corner to the image's edges" cells_are_means
convert "$saved" -alpha off PNG24:"$work/saved-rgb.png"
check "the screen shows what was saved" wait_for 30 canvas_is "$work/saved-rgb.png"

check "the program is still running" kill -0 $pid
stop_program $pid
report
