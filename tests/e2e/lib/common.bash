# Shared by the end-to-end scripts: a private home for the program, checks
# that count, waiting with a deadline, and the overlays on the screen.

# The opening of every script, called with the script's arguments (korvendal
# kv_paint_root kv_sni_watcher kv_grab_key, as the tests pass them): their
# paths as bin, paint_root, watcher and grab_key, a scratch folder as work,
# and on exit whatever the script put in at_exit, then everything started
# stopped and the folder removed. The private home is the script's to make.
e2e_begin() {  # e2e_begin ARGS...
  bin=$(realpath "$1")
  paint_root=${2:+$(realpath "$2")}
  watcher=${3:+$(realpath "$3")}
  grab_key=${4:+$(realpath "$4")}
  work=$(mktemp -d)
  bus_pid=
  trap e2e_end EXIT
}
at_exit() { :; }
e2e_end() {
  at_exit || true
  kill $(jobs -p) 2>/dev/null || true
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  remove_work "$work"
}

# Presses each key in turn, a moment apart, the modifiers held now let go.
keys() { for k in "$@"; do xdotool key --clearmodifiers "$k"; sleep 0.08; done; }

# Points every per-user folder of the program into `$1`.
private_home() {
  export HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_DATA_HOME="$1/home/.local/share" \
    XDG_CACHE_HOME="$1/home/.cache" XDG_RUNTIME_DIR="$1/run"
  mkdir -p "$XDG_CONFIG_HOME/Korvendal" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# The program's web processes outlive it for a moment and may still be
# writing caches into the private home; a failed removal must not fail the run.
remove_work() {  # remove_work DIR
  local i
  for i in $(seq 1 30); do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "note: could not remove $1" >&2
  return 0
}

# No outside tool may hold a run for good. ImageMagick's import, given an
# empty window or one that has just gone (a window the previous run's program
# was still taking down, say), waits for the user to pick one by hand; and
# xdotool's --sync waits for a state the window manager may never report.
import() {
  local prev= a
  for a in "$@"; do
    [ "$prev" = -window ] && [ -z "$a" ] && return 1
    prev=$a
  done
  timeout 60 import "$@"
}
xdotool() { timeout 60 xdotool "$@"; }

failures=0; passed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failures=$((failures + 1)); echo "FAILED: $name"; fi
}
# A check the steps after it cannot do without (a window's id, a picture, a
# size): failing, it ends the run there, saying so, instead of leaving set -e
# to end the script without a word at the first step that uses the value.
require() {  # require NAME COMMAND...
  local before=$failures
  check "$@"
  [ "$failures" = "$before" ] && return 0
  echo "stopping: the rest of the run needs that"
  report || true
  exit 1
}
# Ends a program of the run with TERM and reaps it. One still there after 30 s
# is killed and fails the run: a program that hangs on its way out must not
# hold the suite.
stop_program() {  # stop_program PID
  kill -TERM "$1" 2>/dev/null || true
  if ! wait_for 30 exited "$1"; then
    failures=$((failures + 1)); echo "FAILED: the program ends when asked to stop"
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}
alive() { kill -0 "$1" 2>/dev/null; }
exited() { ! alive "$1"; }
report() {
  echo "$passed passed, $failures failed"
  [ "$failures" = 0 ]
}

wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ]; do "$@" && return 0; sleep 0.02; done
  return 1
}

# Overlays on the screen (hidden ones are parked far off it).
overlays_on_screen() {
  local n=0 w
  for w in $(xdotool search --onlyvisible --name '^Korvendal$' 2>/dev/null); do
    xdotool getwindowgeometry "$w" 2>/dev/null | grep -q 'Position: -' || n=$((n + 1))
  done
  echo $n
}
overlays_shown() { [ "$(overlays_on_screen)" -ge "${1:-1}" ]; }  # overlays_shown [AT_LEAST]
overlays_gone() { [ "$(overlays_on_screen)" = 0 ]; }

# Settings windows on the screen; the first of them, or nothing (never fails:
# the window manager may be remapping the window at that moment).
settings_window() { xdotool search --onlyvisible --name '^Korvendal Settings$' 2>/dev/null | head -1 || true; }
has_window() { [ -n "$(settings_window)" ]; }
settings_windows() { xdotool search --onlyvisible --name '^Korvendal Settings$' 2>/dev/null | wc -l; }
one_window() { [ "$(settings_windows)" = 1 ]; }

# The colours of a picture, one "(r,g,b)" per line with its count.
colours_of() { convert "$1" -format %c histogram:info:- 2>/dev/null; }
# The settings page shows the stored record: the switch of the tray icon,
# off in the page's markup and on unless a test stores it off, is drawn on
# (accent blue) in its row at the opening size.
tray_switch_region=90x70+580+335
# The window given, or the settings window on the screen now when none was
# found before (it may have been looked up while it was being remapped).
settings_window_now() { [ -n "$1" ] && echo "$1" || xdotool search --onlyvisible --name '^Korvendal Settings$' 2>/dev/null | head -1 || true; }
# The settings window shows a colour, within the region CROP when given.
# The colour list is read whole, not piped into grep -q: grep leaving at the
# first match kills convert with SIGPIPE once the list passes a buffer's size
# (text in the region does that), and pipefail then fails the check.
settings_window_shows() {  # settings_window_shows WINDOW R,G,B [CROP]
  local win colours
  win=$(settings_window_now "$1")
  [ -n "$win" ] || return 1
  colours=$(import -window "$win" ${3:+-crop "$3" +repage} png:- 2>/dev/null | colours_of -) &&
    [[ $colours == *"($2)"* ]]
}
live_settings_shown() { settings_window_shows "$1" 61,126,240 "$tray_switch_region"; }  # live_settings_shown WINDOW
# The same within SECONDS; when it does not come, what the window showed and
# what was on the screen go to standard error, so a failed run tells why.
settings_shown_within() {  # settings_shown_within SECONDS WINDOW
  wait_for "$1" live_settings_shown "$2" && return 0
  local win
  win=$(settings_window_now "$2")
  {
    echo "the settings window '$win' at the end of the wait:"
    [ -n "$win" ] && timeout 10 xwininfo -id "$win" 2>&1 | grep -E 'Absolute|Width|Height|Map State' || true
    echo "its switch region's main colours:"
    [ -n "$win" ] && import -window "$win" -crop "$tray_switch_region" +repage png:- 2>/dev/null | colours_of - | sort -rn | head -5 || true
    echo "the pointer: $(xdotool getmouselocation 2>/dev/null || true)"
    echo "windows on the screen, top last:"
    xwininfo -root -children 2>/dev/null | grep -E '^ +0x' | grep -v '(has no name)' | tail -n 12 || true
  } >&2
  return 1
}

# A key combination is free: no other client (the program) holds it. Needs
# kv_grab_key as $grab_key; it fails by itself when the grab is refused.
key_free() {  # key_free KEYSYM [control] [shift]
  "$grab_key" "$@" </dev/null 2>/dev/null | grep -q held
}
# A capture has taken Escape while it shows, and gives it back last, after
# the focus has been handed back.
capture_ready() { ! key_free Escape; }
capture_torn_down() { wait_for "${1:-20}" key_free Escape; }

# The program's anonymous memory in KiB.
anon_of() { awk '/^Anonymous:/ { print $2 }' "/proc/$1/smaps_rollup"; }
# The overlays have rested since their windows were IDS (overlay_ids): they
# are built anew and parked.
overlay_ids() { xdotool search --name '^Korvendal$' 2>/dev/null | sort | tr '\n' ' '; }
rested_since() { [ "$(overlay_ids)" != "$1" ] && overlays_parked; }

# Start-up is over once the overlays for every monitor have been built ahead,
# hidden: override-redirect windows that were never mapped.
overlays_parked() {
  local want n=0 w info
  want=$(xrandr --listmonitors 2>/dev/null | awk 'NR == 1 { print $2 }')
  for w in $(xdotool search --name '^Korvendal$' 2>/dev/null); do
    info=$(xwininfo -id "$w" 2>/dev/null)
    [[ $info == *IsUnMapped* && $info == *"Override Redirect State: yes"* ]] && n=$((n + 1))
  done
  [ "$n" -ge "${want:-1}" ]
}
wait_startup_done() { wait_for "${1:-60}" overlays_parked; }

# The editor scripts' settings: a capture opens the editor and does nothing
# else; the editor saves into `$1` as ed-{w}x{h}.png.
editor_only_settings() {  # editor_only_settings SHOTS
  cat >"$XDG_CONFIG_HOME/Korvendal/settings.json" <<JSON
{"first_run_done": true, "copy_to_clipboard": false, "save_enabled": false, "open_editor": true,
 "show_toast": false, "save_dir": "$1", "filename_pattern": "ed-{w}x{h}", "image_format": "png"}
JSON
}

# The editor scripts' desktop: a private home whose settings open the editor,
# a status-bar watcher, and the screen painted with a pattern of SEED into
# $work/pattern.png. Sets shots, sw and sh; on exit the program's output is
# shown if a check failed, and everything started is stopped.
editor_desktop() {  # editor_desktop SEED PAINT_ROOT WATCHER
  bus_pid=
  at_exit() { finish_editor_run; }
  private_home "$work"
  shots="$work/shots"
  editor_only_settings "$shots"
  start_watcher "$3"
  require "the screen's size is known" screen_size
  show_pattern "$2" "$1"
}
finish_editor_run() {
  [ "$failures" = 0 ] || { echo "--- the program's output"; cat "$work/korvendal.log"; }
  [ "$failures" = 0 ] || [ -z "${KV_SHOT_DIR:-}" ] || cp "$work"/*.png "$KV_SHOT_DIR"/ 2>/dev/null || true
}

# A status-bar watcher of our own on a bus of our own, to click the item's
# menu; its log is $work/watch.log, its bus's daemon $bus_pid.
start_watcher() {  # start_watcher KV_SNI_WATCHER
  eval "$(dbus-launch --sh-syntax)"
  bus_pid=$DBUS_SESSION_BUS_PID
  "$1" watch >"$work/watch.log" 2>&1 &
  require "the status-bar watcher is up" wait_for 60 grep -q "^ready$" "$work/watch.log"
}
watcher_registered() { grep -q '^registered ' "$work/watch.log"; }

# The screen's size as sw and sh.
screen_size() {
  read -r sw sh < <(xdpyinfo 2>/dev/null | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }') && [ -n "$sh" ]
}
# The screen's top-left WxH shows PICTURE pixel for pixel.
screen_shows() {  # screen_shows PICTURE WxH
  [ "$(import -window root -crop "$2+0+0" +repage png:- 2>/dev/null | compare -metric AE "$1" - null: 2>&1 || true)" = 0 ]
}
# A pattern of SEED, WxH or as large as the screen, made as $work/pattern.png
# and painted on the root window, there once the screen shows it.
show_pattern() {  # show_pattern PAINT_ROOT SEED [WxH]
  local size=${3:-${sw}x${sh}}
  require "the test pattern is made" convert -size "$size" -seed "$2" plasma:fractal -depth 8 PNG24:"$work/pattern.png"
  require "the test pattern is painted on the screen" "$1" "$work/pattern.png"
  require "the screen shows the test pattern" wait_for 30 screen_shows "$work/pattern.png" "$size"
}

# Never fails: the window manager may be remapping a window at that moment.
window_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true; }
shown() { [ -n "$(window_named "$1")" ]; }
# A window titled TITLE shows; its id is left in found_window. Looked up once
# after the window was seen, the id may come back empty for a remap's moment:
# take the id from here, not from a second look.
found() { found_window=$(window_named "$1"); [ -n "$found_window" ]; }  # found TITLE

# Drags the region W x H at X, Y on the capture overlay until a window titled
# TITLE shows, its id left in found_window. The overlay takes the drag once
# its page shows the capture: until then a drag passes unseen and the overlay
# stays, so it is dragged again.
drag_capture_until_shown() {  # drag_capture_until_shown X Y W H TITLE
  local i
  for i in $(seq 10); do
    xdotool mousemove "$1" "$2" mousedown 1 mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) \
      mousemove $(($1 + $3)) $(($2 + $4)) mouseup 1
    wait_for 15 found "$5" && return 0
    [ "$(overlays_on_screen)" -ge 1 ] || break
  done
  # The overlay took a drag: the window may still be on its way.
  wait_for 60 found "$5"
}

same_pixels() {  # same_pixels EXPECTED ACTUAL
  local diff
  diff=$(compare -metric AE "$1" "$2" null: 2>&1 || true)
  echo "differing pixels: $diff"
  [ "$diff" = 0 ]
}

# The clipboard offers a PNG, copied into $work/clip.png.
png_on_clipboard() {
  xclip -selection clipboard -t image/png -o >"$work/clip.png" 2>/dev/null && [ "$(head -c 4 "$work/clip.png" | tail -c 3)" = PNG ]
}
# Someone's text on the clipboard: "kept", held by a client of our own
# ($holder) until another takes the clipboard, and there once this returns.
clipboard_kept() { [ "$(xclip -selection clipboard -o 2>/dev/null)" = kept ]; }
hold_text_on_clipboard() {
  printf kept | xclip -selection clipboard -quiet >/dev/null 2>&1 &
  holder=$!
  wait_for 30 clipboard_kept
}

# The window with the focus is titled TITLE.
active_is() { [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = "$1" ]; }  # active_is TITLE
# The colour of one pixel of an image file, as #RRGGBB.
pixel() {  # pixel FILE X Y
  convert "$1" -alpha off -crop "1x1+$2+$3" +repage -depth 8 txt:- 2>/dev/null | awk 'NR == 2 { print $3 }'
}

# An editor window on the screen, for the editor scripts: its id is $win, its
# size $ww x $wh, its page below the menu bar from $top, the image of
# $iw x $ih on its canvas at $cx, $cy, all set by capture_into_editor.
# Its box on the screen as WxH+X+Y, or nothing.
geometry() { xwininfo -id "$win" 2>/dev/null | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
  /Width:/ { w = $2 } /Height:/ { h = $2 } END { if (h) print w "x" h "+" x "+" y }'; }
window_size() { read -r ww wh < <(geometry | awk -F'[x+]' '{ print $1, $2 }') && [ -n "$wh" ]; }  # as ww, wh
# The window as it is on the screen now, into $work/window.png: cut from the
# whole screen, as import asks to pick a window by hand (holding the server)
# when the one named has gone.
snap() {
  local g
  g=$(geometry) && [ -n "$g" ] || return 1
  timeout 60 import -window root -crop "$g" +repage "$work/window.png" 2>/dev/null
}
# The window shows COLOUR at X, Y of its own.
window_shows() {  # window_shows X Y COLOUR
  snap && [ "$(pixel "$work/window.png" "$1" "$2")" = "$3" ]
}
# The canvas shows FILE pixel for pixel; what it shows is left in $work/shown.png.
canvas_is() {  # canvas_is FILE
  snap || return 1
  convert "$work/window.png" -crop "${iw}x${ih}+${cx}+${cy}" +repage -alpha off PNG24:"$work/shown.png"
  [ "$(compare -metric AE "$1" "$work/shown.png" null: 2>&1 || true)" = 0 ]
}
# A press, a few steps and a release, at image pixels of the canvas (the end
# may lie off the image).
drag_on_canvas() {  # drag_on_canvas X1 Y1 X2 Y2
  local i
  xdotool mousemove --window "$win" $((cx + $1)) $((cy + $2)) mousedown 1
  for i in 1 2 3 4; do
    xdotool mousemove --window "$win" $((cx + $1 + ($3 - $1) * i / 4)) $((cy + $2 + ($4 - $2) * i / 4))
  done
  xdotool mouseup 1
}
# A tool button of the toolbar (n-th from the left, from 0), clicked, and
# shown active (the accent fill at its left edge).
choose_tool() {  # choose_tool N
  local x=$((8 + 36 * $1))
  xdotool mousemove --window "$win" $((x + 17)) $((top + 25)) click 1
  wait_for 30 window_shows $((x + 3)) $((top + 25)) "#3D7EF0"
}
# The page starts below the window's menu bar, where its toolbar's colour
# begins; the image sits in the middle of its stage, below the 50-pixel
# toolbar and the 40-pixel style bar, above the 30-pixel status bar.
page_top() {
  snap || return 1
  top=$(convert "$work/window.png" -crop "1x${wh}+$((ww / 2))+0" +repage -depth 8 txt:- |
    awk '/#1F2026/ { split($1, p, "[,:]"); print p[2]; exit }')
  [ -n "$top" ]
}
# A capture through the status-bar watcher ($watcher) of the region W x H at
# X, Y of the screen's pattern into an editor window, shown there pixel for
# pixel; the region cut from the pattern is $work/expected.png.
capture_into_editor() {  # capture_into_editor X Y W H
  local title="Korvendal Editor — $3 × $4"
  "$watcher" click "Capture Region"
  check "Capture Region lays the overlay" wait_for 60 overlays_shown
  require "the capture of $3 × $4 opens an editor window" drag_capture_until_shown "$1" "$2" "$3" "$4" "$title"
  win=$found_window
  check "the editor window has the focus" wait_for 30 active_is "$title"
  require "the editor window's size is known" wait_for 30 window_size
  require "the page shows its toolbar" wait_for 60 page_top
  iw=$3; ih=$4
  cx=$(((ww - iw) / 2)); cy=$((top + 90 + (wh - top - 120 - ih) / 2))
  echo "window ${ww}x${wh}, page from y ${top}, canvas at ${cx},${cy}"
  convert "$work/pattern.png" -crop "${iw}x${ih}+$1+$2" +repage PNG24:"$work/expected.png"
  check "the page shows the captured region at 100 %" wait_for 60 canvas_is "$work/expected.png"
}

# What a page told through the page watcher of test builds (the program run
# with KORVENDAL_TEST_PAGE_STATE=1, its standard error in LOG): the texts of
# one window's page after the first MARK lines of LOG, numbers dropped.
log_lines() { wc -l <"$1"; }
page_said() {  # page_said LOG LABEL MARK
  tail -n +"$(($3 + 1))" "$1" | sed -n "s/^page state: $2: [0-9]* //p"
}
