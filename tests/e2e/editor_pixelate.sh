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
x0=300; y0=220
saved="$shots/ed-${iw}x${ih}.png"
saved_png() { identify "$saved" >/dev/null 2>&1; }

check "the status-bar item registers" wait_for 60 watcher_registered
capture_into_editor $x0 $y0 $iw $ih

# From inside the image to 25 pixels past its bottom-right corner. The kept
# box is selected, its corner handle a white square; Escape, sent once the
# page has taken the release (a key may overtake pointer events still queued
# for the page), takes the marks away.
bx=131; by=94
check "the pixelation tool's button (the tenth) is chosen" choose_tool 9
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
