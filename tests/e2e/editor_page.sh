#!/usr/bin/env bash
# The editor page itself in the real program: a capture with "open in editor"
# on opens it; clicks on the tool buttons and drags on the canvas draw a
# rectangle and an arrow; Ctrl+S saves the flattened image into the
# screenshots folder and Ctrl+C puts the same image on the clipboard; after a
# further change Ctrl+W asks in the page before closing, and its "Close"
# button destroys the window, whose image the program then lets go. In a
# second window a rectangle copied, undone and replaced by another still
# makes Ctrl+W ask, and the toolbar's Undo pressed while a text is typed
# cancels the typing without touching the history; two lines of text of
# size 20, and one of size 56 picked with the mouse in the size list's popup,
# are drawn where their field showed them; that pick, and one in the colour
# picker's dialog, give the focus back to the stage.
#   editor_page.sh path/to/korvendal path/to/kv_paint_root path/to/kv_sni_watcher
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
editor_desktop 5 "$paint_root" "$watcher"

# Someone's text on the clipboard, so that an image there is the editor's.
check "someone's text is on the clipboard" hold_text_on_clipboard

KORVENDAL_TEST_PAGE_STATE=1 "$bin" --autostart >"$work/korvendal.log" 2>&1 &
pid=$!

red="#FF3B30"
title="Korvendal Editor — 200 × 150"  # the first window's
x0=140; y0=200
gone() { [ -z "$(xdotool search --name "^$1\$" 2>/dev/null)" ]; }
canvas_shows() { window_shows $((cx + $1)) $((cy + $2)) "$3"; }
canvas_is_capture() { canvas_is "$work/expected.png"; }
saved_png() { identify "$shots/ed-200x150.png" >/dev/null 2>&1; }
# The close question's red "Close" button, found on the screen as a user
# would: its box, as WxH+X+Y in the window, or nothing.
close_button_box() {
  snap || return 1
  convert "$work/window.png" -alpha off -fuzz 3% -fill black +opaque "#D64545" -fill white -opaque "#D64545" \
    -format '%@' info: 2>/dev/null
}
question_shown() {
  local box
  box=$(close_button_box) || return 1
  [[ "$box" =~ ^([0-9]+)x([0-9]+)\+ ]] && [ "${BASH_REMATCH[1]}" -ge 30 ] && [ "${BASH_REMATCH[2]}" -ge 20 ]
}
# The style bar's pixels in the colour of the page's own list button.
stylebar_pixels_of() {  # stylebar_pixels_of COLOUR
  snap || return 1
  convert "$work/window.png" -crop "${ww}x40+0+$((top + 50))" +repage -alpha off \
    -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean * w * h)]' info: 2>/dev/null
}
size_list_drawn_dark() { [ "$(stylebar_pixels_of "#101116")" -ge 300 ]; }
image_forgotten() { grep -q '^editor image forgotten: editor-1$' "$work/korvendal.log"; }

check "the status-bar item registers" wait_for 60 watcher_registered
capture_into_editor $x0 $y0 200 150

# The text tool's size list, drawn by the page, not as the light theme's button.
xdotool key t
check "the size list of the text tool's style bar is drawn dark, its number legible" wait_for 30 size_list_drawn_dark
check "the rectangle tool's button is chosen" choose_tool 1
drag_on_canvas 30 30 110 90
check "a drag draws the rectangle" wait_for 30 canvas_shows 30 60 "$red"
check "the arrow tool's button is chosen" choose_tool 3
drag_on_canvas 120 130 190 130
check "a drag draws the arrow" wait_for 30 canvas_shows 150 130 "$red"

xdotool key ctrl+s
check "Ctrl+S saves a PNG into the screenshots folder" wait_for 60 saved_png
saved="$shots/ed-200x150.png"
# The colour, give or take the rounding of two inks of one colour laid over
# each other by WebKit's CPU rasteriser (a level or two per channel).
about() {  # about #RRGGBB #RRGGBB
  local a=$1 b=$2 i d
  [[ $a =~ ^#[0-9A-F]{6}$ && $b =~ ^#[0-9A-F]{6}$ ]] || return 1
  for i in 1 3 5; do
    d=$((16#${a:i:2} - 16#${b:i:2}))
    [ "${d#-}" -le 2 ] || return 1
  done
}
points_of_drawing() {
  local p bad=0
  for p in "30 60" "110 60" "70 30" "70 90" "130 130" "160 130" "186 130"; do
    # shellcheck disable=SC2086
    about "$(pixel "$saved" $p)" "$red" || { echo "at $p: $(pixel "$saved" $p)"; bad=1; }
  done
  return $bad
}
check "the saved image has the rectangle's edges and the arrow's shaft and head in the stroke colour" points_of_drawing
# Everything outside the two shapes is the capture, pixel for pixel.
unmasked() {  # unmasked IN OUT
  convert "$1" -alpha off -fill black -draw "rectangle 26,26 114,94" -draw "rectangle 116,120 194,140" PNG24:"$2"
}
unmasked "$work/expected.png" "$work/expected-rest.png"
unmasked "$saved" "$work/saved-rest.png"
check "the rest of the saved image is the captured region" same_pixels "$work/expected-rest.png" "$work/saved-rest.png"
check "inside the rectangle the capture shows unchanged" \
  [ "$(pixel "$saved" 70 60)" = "$(pixel "$work/expected.png" 70 60)" ]

xdotool key ctrl+c
check "Ctrl+C puts a PNG on the clipboard" wait_for 60 png_on_clipboard
convert "$work/clip.png" -alpha off PNG24:"$work/clip-rgb.png"
convert "$saved" -alpha off PNG24:"$work/saved-rgb.png"
check "the clipboard holds the same flattened image as the file" same_pixels "$work/saved-rgb.png" "$work/clip-rgb.png"

# While shapes are drawn the page repaints only the parts of the canvas they
# change: a second rectangle drawn away from a first takes the first one's
# marks away and draws itself that way. The screen then shows what the whole
# flattened image holds, but for the marks of the one drawn last.
check "the rectangle tool's button is chosen again" choose_tool 1
drag_on_canvas 20 100 80 140
check "a drag draws a rectangle at the bottom left" wait_for 30 canvas_shows 20 120 "$red"
drag_on_canvas 130 20 180 60
check "a drag draws another at the top right" wait_for 30 canvas_shows 180 40 "$red"
check "the text put on the clipboard is there" hold_text_on_clipboard
xdotool key ctrl+c
check "Ctrl+C puts the image with both on the clipboard" wait_for 60 png_on_clipboard
marks_masked() {  # marks_masked IN OUT
  convert "$1" -alpha off -fill black -draw "rectangle 118,8 192,72" PNG24:"$2"
}
screen_is_flattened() {
  snap || return 1
  convert "$work/window.png" -crop "${iw}x${ih}+${cx}+${cy}" +repage "$work/shown.png"
  marks_masked "$work/shown.png" "$work/shown-masked.png"
  marks_masked "$work/clip.png" "$work/clip-masked.png"
  same_pixels "$work/clip-masked.png" "$work/shown-masked.png"
}
check "the screen shows the flattened image, the last rectangle's marks aside" wait_for 30 screen_is_flattened
check "the arrow tool's button is chosen again" choose_tool 3

# One more arrow, not saved: closing asks first.
drag_on_canvas 20 120 90 120
check "a further arrow is drawn" wait_for 30 canvas_shows 50 120 "$red"
xdotool key ctrl+w
check "Ctrl+W with an unsaved change shows the close question" wait_for 30 question_shown
check "the window stays while the question shows" shown "$title"
box=$(close_button_box)
[[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]]
xdotool mousemove --window "$win" $((BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) $((BASH_REMATCH[4] + BASH_REMATCH[2] / 2)) click 1
check "its Close button destroys the window" wait_for 30 gone "$title"
check "and the program lets go of the window's image" wait_for 30 image_forgotten

# A second window: work copied, then undone and replaced by other work, is
# not what the clipboard holds, so closing asks.
mark=$(log_lines "$work/korvendal.log")
capture_into_editor 400 260 200 150
title="Korvendal Editor — 200 × 150"
# The window's label, from the first focus its page tells of after the capture.
page_label() {
  label=$(tail -n +"$((mark + 1))" "$work/korvendal.log" | sed -n 's/^page state: \(editor-[0-9]*\): [0-9]* focus #stage$/\1/p' | tail -1)
  [ -n "$label" ]
}
# The toast, up: its face below its text, 48 pixels above the window's bottom.
toast_shown() { window_shows $((ww / 2)) $((wh - 52)) "#2B2D36"; }
question_gone() { ! question_shown; }
# The toolbar's Undo and Redo sit left of the Copy button, the one button on
# the toolbar's right half filled with the accent colour.
find_history_buttons() {
  local left
  snap || return 1
  left=$(convert "$work/window.png" -crop "$((ww / 2))x1+$((ww / 2))+$((top + 25))" +repage -depth 8 txt:- |
    awk '/#3D7EF0/ { split($1, p, "[,:]"); print p[1]; exit }')
  [ -n "$left" ] || return 1
  redo_x=$((ww / 2 + left - 8 - 17)); undo_x=$((redo_x - 36))
}
# A history button drawn at full strength: enabled (a disabled one is dimmed to a third).
lit() {  # lit X
  local m
  snap || return 1
  m=$(convert "$work/window.png" -crop "24x24+$(($1 - 12))+$((top + 13))" +repage -colorspace gray \
    -format '%[fx:round(maxima * 255)]' info: 2>/dev/null)
  [ -n "$m" ] && [ "$m" -ge 150 ]
}
dim() { ! lit "$1"; }
# A part of the canvas shows the capture pixel for pixel.
region_is_capture() {  # region_is_capture X Y W H
  snap || return 1
  convert "$work/window.png" -crop "$3x$4+$((cx + $1))+$((cy + $2))" +repage -alpha off PNG24:"$work/part.png"
  convert "$work/expected.png" -crop "$3x$4+$1+$2" +repage -alpha off PNG24:"$work/expected-part.png"
  [ "$(compare -metric AE "$work/expected-part.png" "$work/part.png" null: 2>&1 || true)" = 0 ]
}
check "the page tells where its focus goes" wait_for 30 page_label
check "the toolbar's Undo and Redo are found" wait_for 30 find_history_buttons
echo "Undo at x ${undo_x}, Redo at x ${redo_x}"
check "the rectangle tool's button is chosen in the second window" choose_tool 1
drag_on_canvas 30 30 110 90
check "a drag draws a rectangle" wait_for 30 canvas_shows 30 60 "$red"
check "the text put on the clipboard is there again" hold_text_on_clipboard
xdotool key ctrl+c
check "Ctrl+C puts it on the clipboard" wait_for 60 png_on_clipboard
check "the page has the copy's reply" wait_for 30 toast_shown
xdotool key ctrl+z
check "Ctrl+Z takes the copied rectangle away" wait_for 30 canvas_is_capture
check "Redo is enabled after the undo" wait_for 30 lit "$redo_x"
drag_on_canvas 120 20 180 60
check "a drag draws another rectangle" wait_for 30 canvas_shows 120 40 "$red"
check "Redo is disabled after the new change" wait_for 30 dim "$redo_x"
xdotool key ctrl+w
check "Ctrl+W after copy, undo and another change shows the close question" wait_for 30 question_shown
check "the window stays" shown "$title"
xdotool key Escape
check "Escape in the question goes back to editing" wait_for 30 question_gone

# The toolbar's Undo while a text is typed cancels the typing and nothing else.
mark=$(log_lines "$work/korvendal.log")
xdotool key t
xdotool mousemove --window "$win" $((cx + 30)) $((cy + 115)) click 1
typing() { page_said "$work/korvendal.log" "$label" "$mark" | grep -qx 'focus #text-input'; }
check "a click with the text tool starts a text" wait_for 30 typing
xdotool type --delay 40 "ab"
differs_from_capture() { ! region_is_capture "$@"; }
check "the text typed shows" wait_for 30 differs_from_capture 20 95 80 35
mark=$(log_lines "$work/korvendal.log")
xdotool mousemove --window "$win" "$undo_x" $((top + 25)) click 1
back_on_stage() { page_said "$work/korvendal.log" "$label" "$mark" | grep -qx 'focus #stage'; }
check "the click on Undo ends the typing" wait_for 30 back_on_stage
xdotool mousemove --window "$win" $((cx + 100)) $((cy + 140))
check "the typed text is not kept" wait_for 30 region_is_capture 20 95 80 35
check "the rectangle drawn last stays" canvas_shows 120 40 "$red"
check "Redo stays disabled: the typing made no entry" dim "$redo_x"
check "Undo stays enabled" lit "$undo_x"
xdotool key ctrl+z
check "Ctrl+Z then takes the rectangle away, the change before the typing" wait_for 30 canvas_is_capture

# A kept text stays where it was typed: its glyphs (the red not in the
# capture) have the same box in the text field and on the canvas, the
# line height included.
ink_box() {  # ink_box COLOUR X Y W H: WxH+X+Y on the canvas part, or nothing
  local box
  snap || return 1
  convert "$work/window.png" -crop "$4x$5+$((cx + $2))+$((cy + $3))" +repage -alpha off -fuzz 4% \
    -fill black +opaque "$1" -fill white -opaque "$1" PNG24:"$work/ink.png"
  convert "$work/expected.png" -crop "$4x$5+$2+$3" +repage -alpha off -fuzz 4% \
    -fill black +opaque "$1" -fill white -opaque "$1" -negate PNG24:"$work/ink-not.png"
  box=$(convert "$work/ink.png" "$work/ink-not.png" -compose darken -composite -format '%@' info: 2>/dev/null)
  [[ "$box" =~ ^([0-9]+)x([0-9]+)\+ ]] && [ "${BASH_REMATCH[1]}" -ge 3 ] && [ "${BASH_REMATCH[2]}" -ge 3 ] && echo "$box"
}
has_ink() { ink_box "$@" >/dev/null; }
no_ink() { ! has_ink "$@"; }
# Within a pixel of each other.
near_box() {  # near_box WxH+X+Y WxH+X+Y
  local a b i d
  IFS='x+' read -r -a a <<<"$1"; IFS='x+' read -r -a b <<<"$2"
  [ "${#a[@]}" = 4 ] && [ "${#b[@]}" = 4 ] || return 1
  for i in 0 1 2 3; do d=$((a[i] - b[i])); [ "${d#-}" -le 1 ] || return 1; done
}
text_stays() {  # text_stays SIZE X Y LINES: LINES of text of SIZE points typed at X, Y of the canvas
  local typed drawn i part_y=$(($3 - $1 * 6 / 10 - 3)) part_h=$((($4 - 1) * $1 * 5 / 4 + $1 * 11 / 10 + 6))
  mark=$(log_lines "$work/korvendal.log")
  xdotool mousemove --window "$win" $((cx + $2)) $((cy + $3)) click 1
  wait_for 30 typing || return 1
  xdotool type --delay 40 "HIH"
  for ((i = 1; i < $4; i++)); do xdotool key Return type --delay 40 "HIH"; done
  wait_for 30 has_ink "$red" 0 "$part_y" 200 "$part_h" || return 1
  typed=$(ink_box "$red" 0 "$part_y" 200 "$part_h")
  mark=$(log_lines "$work/korvendal.log")
  xdotool key ctrl+Return
  wait_for 30 back_on_stage || return 1
  xdotool key Escape
  # The field's border and then the selection marks gone: the canvas shows the kept text.
  wait_for 30 no_ink "#3D7EF0" 0 "$part_y" 200 "$part_h" || return 1
  drawn=$(ink_box "$red" 0 "$part_y" 200 "$part_h")
  echo "size $1: typed $typed, drawn $drawn"
  near_box "$typed" "$drawn"
}
check "a text of two lines of size 20 is drawn where it was typed" text_stays 20 30 40 2

# A size picked with the mouse in the list's popup gives the keys back to the stage.
list_box() {
  snap || return 1
  convert "$work/window.png" -crop "${ww}x40+0+$((top + 50))" +repage -alpha off \
    -fill black +opaque "#101116" -fill white -opaque "#101116" -format '%@' info: 2>/dev/null
}
windows_now() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
# The list's popup: a window that was not there before the click, as WxH+X+Y on the screen.
popup_box() {  # popup_box WINDOWS-BEFORE
  local w g
  for w in $(comm -13 <(echo "$1") <(windows_now)); do
    g=$(xwininfo -id "$w" 2>/dev/null | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
      /Width:/ { w = $2 } /Height:/ { h = $2 } END { if (w > 20 && h > 100) print w "x" h "+" x "+" y }')
    [ -n "$g" ] && echo "$g" && return 0
  done
  return 1
}
popup_shown() { popup_box "$1" >/dev/null; }
popup_gone() { ! popup_shown "$1"; }
box=$(list_box)
[[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]]
before=$(windows_now)
mark=$(log_lines "$work/korvendal.log")
xdotool mousemove --window "$win" $((BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) $((top + 50 + BASH_REMATCH[4] + BASH_REMATCH[2] / 2)) click 1
check "a click on the text tool's size list opens its popup" wait_for 30 popup_shown "$before"
popup=$(popup_box "$before")
echo "the popup at $popup"
[[ "$popup" =~ ^([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+)$ ]]
# Its last entry, 56, at its bottom.
xdotool mousemove $((BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) $((BASH_REMATCH[4] + BASH_REMATCH[2] - 10)) click 1
check "the popup goes once 56 is clicked" wait_for 30 popup_gone "$before"
check "the pick gives the focus back to the stage" wait_for 30 back_on_stage
check "a text of size 56 is drawn where it was typed" text_stays 56 20 118 1

# A colour picked in the picker's dialog gives the keys back to the stage too.
swatch=$(snap && convert "$work/window.png" -crop "${ww}x40+0+$((top + 50))" +repage -alpha off \
  -fill black +opaque "#FF9500" -fill white -opaque "#FF9500" -format '%@' info: 2>/dev/null)
[[ "$swatch" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]]
# The picker sits six swatches of 24 pixels and 28 more right of the orange one.
mark=$(log_lines "$work/korvendal.log")
xdotool mousemove --window "$win" $((BASH_REMATCH[3] + BASH_REMATCH[1] / 2 + 172)) $((top + 50 + BASH_REMATCH[4] + BASH_REMATCH[2] / 2)) click 1
picker_dialog="Select Color"
check "a click on the colour picker opens its dialog" wait_for 30 shown "$picker_dialog"
# The next colour of its palette, taken: asked again until the dialog goes,
# as the window manager may not have given it the keyboard yet.
pick_next_colour() {
  local i
  for i in $(seq 5); do
    xdotool windowactivate --sync "$(window_named "$picker_dialog")" 2>/dev/null || true
    [ "$i" = 1 ] && xdotool key Right
    xdotool key Return
    wait_for 6 gone "$picker_dialog" && return 0
  done
  return 1
}
check "the dialog goes with the colour picked" pick_next_colour
check "the pick gives the focus back to the stage" wait_for 30 back_on_stage
xdotool key e
check "a tool key then chooses its tool" wait_for 30 window_shows $((8 + 36 * 2 + 3)) $((top + 25)) "#3D7EF0"

xdotool key ctrl+w
check "Ctrl+W shows the close question again" wait_for 30 question_shown
box=$(close_button_box)
[[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]]
xdotool mousemove --window "$win" $((BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) $((BASH_REMATCH[4] + BASH_REMATCH[2] / 2)) click 1
check "its Close button destroys the second window" wait_for 30 gone "$title"

# A larger capture gets a window with room for its image at 100 % beside the
# page's three bars.
capture_into_editor 100 120 600 400

check "the program is still running" kill -0 $pid
stop_program $pid
report
