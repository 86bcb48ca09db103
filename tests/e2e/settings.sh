#!/usr/bin/env bash
# The settings window of the real program, driven from the keyboard and the
# mouse: a switch writes settings.json, a recorded shortcut starts a capture,
# every tab is photographed at the opening size and at the minimum size, where
# only the tab panel scrolls, and the folder picker's choice is saved.
# KV_E2E_SHOTS names a folder that keeps the pictures.
#   settings.sh korvendal kv_paint_root kv_sni_watcher kv_grab_key
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
shots=${KV_E2E_SHOTS:-$work/shots}
mkdir -p "$shots"

private_home "$work"
settings="$XDG_CONFIG_HOME/Korvendal/settings.json"
# JPEG adds the quality row: the Output file panel then overflows at the minimum size.
echo '{"first_run_done": true, "show_toast": true, "image_format": "jpg"}' >"$settings"

in_file() { grep -qF "$1" "$settings"; }

# The colour of one pixel of a picture as "r,g,b".
pixel_rgb() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }
# The first and last row of the first run of one colour down a column: "top bottom".
column_run() {
  convert "$1" -crop "1x10000+$2+0" +repage -depth 8 txt:- |
    awk -v want="$3" -F'[ ,:()]+' 'NR > 1 { c = sprintf("%d,%d,%d", $3, $4, $5); y = $2
      if (c == want) { if (top == "") top = y; bottom = y } else if (top != "") exit }
      END { if (top != "") print top, bottom }'
}
size_of() { xdotool getwindowgeometry "$1" | awk '/Geometry:/ { sub("x", " ", $2); print $2 }'; }
same_region() {  # same_region A B WxH+X+Y
  convert "$1" -crop "$3" +repage "$work/a.png" && convert "$2" -crop "$3" +repage "$work/b.png"
  [ "$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1 || true)" = 0 ]
}
differs() { ! same_region "$@"; }
# At most MAX pixels apart: the focus ring of the button last pressed may go
# when a menu takes the keyboard, a few hundred pixels; a menu left unpainted
# over the page differs in many thousands.
nearly_same_region() {  # nearly_same_region A B WxH+X+Y MAX
  convert "$1" -crop "$3" +repage "$work/a.png" && convert "$2" -crop "$3" +repage "$work/b.png"
  local n
  n=$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1 || true)
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -le "$4" ]
}
# The middle row of the selected tab button (accent-coloured at x = 15).
selected_tab_row() {
  local top bottom
  read -r top bottom < <(column_run "$1" 15 "$accent") || return 1
  echo $(((top + bottom) / 2))
}
near() { [ "$1" -ge $(($2 - 4)) ] && [ "$1" -le $(($2 + 4)) ]; }
sidebar_at_200() { [ "$(pixel_rgb "$1" 199 45)" = "$line" ] && [ "$(pixel_rgb "$1" 198 45)" = 27,28,34 ]; }  # below the menu bar
footer_line_shows() {  # footer_line_shows PICTURE WIDTH HEIGHT
  local top
  read -r top _ < <(column_run "$1" $(($2 - 4)) "$line") && [ "$top" -gt $(($3 - 70)) ]
}

accent=61,126,240
line=46,48,56

log="$work/korvendal.log"
KORVENDAL_TEST_PAGE_STATE=1 "$bin" >"$log" 2>&1 &
pid=$!
require "the settings window opens" wait_for 60 found 'Korvendal Settings'
win=$found_window
xdotool windowactivate --sync "$win" 2>/dev/null || true
page_drawn() { settings_window_shows "$win" "$accent"; }  # the accent of Capture now
check "the page is drawn" wait_for 60 page_drawn
check "the page shows the stored settings" settings_shown_within 60 "$win"
# The shortcut field's own state, as the page watcher of test builds tells it.
recording_is() { [ "$(page_said "$log" settings 0 | sed -n 's/^recording //p' | tail -n 1)" = "$1" ]; }

# Keyboard order: five tabs, Capture now, Open image…, Change, Reset, then the first switch.
keys Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab space
check "turning a switch off writes settings.json" wait_for 30 in_file '"show_toast": false'

# Back to Change, record Ctrl+Shift+K.
keys shift+Tab shift+Tab space
check "Change starts recording" wait_for 30 recording_is on
xdotool key --clearmodifiers ctrl+shift+k
check "the recorded shortcut is saved" wait_for 30 in_file '"shortcut": "Control+Shift+KeyK"'
check "the shortcut field stops recording" wait_for 30 recording_is off
check "the program holds the new shortcut" wait_for 30 eval '! key_free k control shift'
xdotool key ctrl+shift+k
check "the new shortcut starts a capture" wait_for 30 overlays_shown
check "that capture takes Escape" wait_for 30 capture_ready
xdotool key Escape
check "Escape ends that capture" wait_for 30 overlays_gone
check "that capture gives Escape back" capture_torn_down
check "the old shortcut is let go" wait_for 30 key_free grave control

# The tab buttons, from the selected General button: one below the next, 2 apart.
xdotool windowactivate --sync "$win" 2>/dev/null || true
require "the window is photographed" wait_for 30 import -window "$win" "$work/probe.png"
# The page starts where the sidebar does, below the menu bar.
read -r bar _ < <(column_run "$work/probe.png" 100 27,28,34) || bar=0
bar_in_place() { [ "$bar" -ge 15 ] && [ "$bar" -le 40 ]; }
require "the menu bar is above the page" bar_in_place

# Each menu, opened and closed (openbox alone, no compositing manager): the
# page paints again what the menu covered. The footer's status line is left
# out: the "Saved" of the shortcut change fades on a timer of its own.
page_area="700x480+0+$bar"
# The screen under the window's page, before any menu is open, to compare
# with the same place while one is.
window_place() { local g; g=$(xdotool getwindowgeometry --shell "$win") && eval "$g"; }  # as X, Y
require "the window's place on the screen is known" window_place
on_screen_area="700x560+$X+$((Y + bar))"
require "the screen is photographed" import -window root "$work/probe-root.png"
page_steady() {
  import -window "$win" "$work/before-menu-a.png" && import -window "$win" "$work/before-menu.png" &&
    same_region "$work/before-menu-a.png" "$work/before-menu.png" "$page_area"
}
# The pointer rests on the menu bar's empty end, where each menu's click leaves
# it too: a tab it was left over by an earlier run would lose its hover
# colour once a menu is clicked, and the page would differ for that alone.
xdotool mousemove --window "$win" 650 $((bar / 2))
i=0
for x in 40 100 140 185 242; do  # Korvendal, File, Edit, View, Window
  # The page as it stands just before this menu opens, once two shots agree:
  # what went on before (the capture's end, the window coming back) is done.
  check "the page is still before menu $i opens" wait_for 30 page_steady
  xdotool mousemove --window "$win" "$x" $((bar / 2)) click 1
  menu_covers() { import -window root "$shots/menu-$i-open.png" && differs "$work/probe-root.png" "$shots/menu-$i-open.png" "$on_screen_area"; }
  check "menu $i covers the page while open" wait_for 30 menu_covers
  xdotool key Escape
  check "the page shows whole again after menu $i closes" wait_for 30 eval     'import -window "$win" "$shots/menu-$i-closed.png" && nearly_same_region "$work/before-menu.png" "$shots/menu-$i-closed.png" "$page_area" 2000'
  i=$((i + 1))
done
top=; bottom=
read -r top bottom < <(column_run "$work/probe.png" 15 "$accent") || true
require "General is selected at the start" [ -n "$top" ]
first=$(((top + bottom) / 2)); pitch=$((bottom - top + 1))  # a guess within the next button, measured below

# Every tab at the opening size and at the minimum size (asked smaller than it).
tabs=(general capture output editor about)
for size in 700x560 600x450; do
  asked_h=$((${size#*x} + bar))
  xdotool windowsize --sync "$win" "${size%x*}" "$asked_h" 2>/dev/null || xdotool windowsize "$win" "${size%x*}" "$asked_h"
  expected=$([ "$size" = 700x560 ] && echo "700 560" || echo "640 500")
  page_sized() { read -r w hgt < <(size_of "$win") && [ "$w $((hgt - bar))" = "$expected" ]; }
  check "the page is $expected, the window grown by the menu bar" wait_for 30 page_sized
  for i in "${!tabs[@]}"; do
    y=$((first + i * pitch))
    xdotool mousemove --window "$win" 100 "$y" click 1
    shot="$shots/${tabs[$i]}-${w}x$((hgt - bar)).png"
    # Until the click is drawn: the button under the pointer is selected (the
    # second one's row, unknown before, is taken as it comes).
    tab_drawn() {
      import -window "$win" "$shot" 2>/dev/null || return 1
      row=$(selected_tab_row "$shot" || echo none)
      [ "$row" != none ] && { [ "$i" = 1 ] && [ "$w" = 700 ] && [ "$row" -gt $((first + 4)) ] || near "$row" "$y"; }
    }
    check "${tabs[$i]} is drawn selected at ${w}x${hgt}" wait_for 30 tab_drawn
    if [ "$i" = 1 ] && [ "$row" != none ] && [ "$w" = 700 ]; then pitch=$((row - first)); y=$row; fi
    check "${tabs[$i]} is selected at ${w}x${hgt}" near "${row/none/-100}" "$y"
    check "the sidebar keeps its 200 width at ${w}x${hgt} (${tabs[$i]})" sidebar_at_200 "$shot"
    check "Capture now shows at ${w}x${hgt} (${tabs[$i]})" [ "$(pixel_rgb "$shot" 16 $((hgt - 72)))" = "$accent" ]
    check "the footer shows at ${w}x${hgt} (${tabs[$i]})" footer_line_shows "$shot" "$w" "$hgt"
  done
done

# At the minimum size the Output file panel scrolls; the sidebar and the footer stay put.
# Shown whole and still: two pictures a moment apart are the same.
settled() {  # settled PICTURE
  import -window "$win" "$work/s1.png" && sleep 0.2 && import -window "$win" "$1" && same_region "$work/s1.png" "$1" "640x$hgt+0+0"
}
xdotool mousemove --window "$win" 100 $((first + 2 * pitch)) click 1
output_selected() { import -window "$win" "$work/sel.png" && near "$(selected_tab_row "$work/sel.png" || echo -100)" $((first + 2 * pitch)); }
check "Output file is selected at the minimum size" wait_for 30 output_selected
# The pointer rests over the panel before the first picture, so that what
# the hover changes is in both.
xdotool mousemove --window "$win" 420 200
check "the Output file panel is still before the wheel" wait_for 30 settled "$work/before.png"
xdotool click 5 click 5 click 5 click 5
panel_scrolled() {
  import -window "$win" "$work/scrolled.png" && differs "$work/before.png" "$work/scrolled.png" "420x400+200+$bar"
}
check "the tab panel scrolls" wait_for 30 panel_scrolled
check "the scrolled panel comes to rest" wait_for 30 settled "$work/scrolled.png"
cp "$work/scrolled.png" "$shots/output-640x500-scrolled.png"
check "the sidebar does not scroll" same_region "$work/before.png" "$work/scrolled.png" "200x500+0+0"
check "the footer does not scroll" same_region "$work/before.png" "$work/scrolled.png" "420x50+200+$((450 + bar))"
# The wheel over the empty sidebar below the tabs, then the pointer onto the
# About button: once its hover shows, the wheel has been handled before it.
xdotool mousemove --window "$win" 100 330
check "the page is still before the wheel over the sidebar" wait_for 30 settled "$work/still.png"
xdotool click 5 click 5 click 4 mousemove --window "$win" 100 $((first + 4 * pitch))
hovered() { import -window "$win" "$work/sidebar-wheel.png" && differs "$work/still.png" "$work/sidebar-wheel.png" "200x40+0+$((first + 4 * pitch - 20))"; }
check "the About button shows the pointer after the wheel over the sidebar" wait_for 30 hovered
# (The panel's overlay scrollbar at the right edge fades on its own.)
check "the wheel over the sidebar moves nothing" same_region "$work/still.png" "$work/sidebar-wheel.png" "420x500+200+0"

# Choose… shows the folder picker; the folder picked there is saved.
mkdir -p "$work/picked"
xdotool mousemove --window "$win" 100 $((first + 2 * pitch)) click 1
check "Output file is selected again before Choose…" wait_for 30 output_selected
keys Tab Tab Tab Tab Tab Tab space  # the other tabs, Capture now, Open image…, the folder field, Choose…
picker() { xdotool search --onlyvisible --name '^Choose screenshot folder$' 2>/dev/null | head -1; }
has_picker() { [ -n "$(picker)" ]; }
no_picker() { [ -z "$(picker)" ]; }
check "Choose… shows the folder picker" wait_for 30 has_picker
# Keys reach the picker in order: the location field that Ctrl+L opens gets the path.
xdotool key --window "$(picker)" ctrl+l
xdotool type --delay 15 "$work/picked/"
xdotool key Return
check "the picker closes" wait_for 30 no_picker
check "the picked folder is saved" wait_for 30 in_file "\"save_dir\": \"$work/picked\""

stop_program $pid
report
