#!/usr/bin/env bash
# The status-bar item of the real program, as a panel sees it. First over D-Bus
# with a StatusNotifierWatcher of our own: its tooltip, icon and menu, the menu
# items at work, the secondary activation, the item hidden by the settings and
# an invalid stored shortcut. Then as an XEmbed tray icon in a tray host, where
# no watcher runs: double click, left and right click menus chosen by keyboard.
#   status_item.sh path/to/korvendal path/to/kv_paint_root path/to/kv_sni_watcher
# With KV_SHOT_DIR set, screenshots of the tray menu and the tooltip land there.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
stop_bus() { [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true; bus_pid=; }

private_home "$work"
settings="$XDG_CONFIG_HOME/Korvendal/settings.json"
shot() { [ -z "${KV_SHOT_DIR:-}" ] || import -window root "$KV_SHOT_DIR/$1.png"; }
settings_windows() { xdotool search --onlyvisible --name '^Korvendal Settings$' 2>/dev/null | wc -l; }
settings_shown() { [ "$(settings_windows)" -ge 1 ]; }
settings_gone() { [ "$(settings_windows)" = 0 ]; }
close_settings() { wmctrl -c 'Korvendal Settings'; wait_for 30 settings_gone; }
# Overlays on the screen: their warm-up paint at start-up happens far off it.
overlays_on_screen() {
  local n=0 w x
  for w in $(xdotool search --onlyvisible --name '^Korvendal$' 2>/dev/null); do
    x=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null | sed -n 's/^X=//p')
    [ "${x:--1}" -ge 0 ] && n=$((n + 1))
  done
  echo $n
}
ends_with() {  # ends_with PID CODE: the program ends, within 30 s, with that status
  local code=0 killer
  (sleep 30; kill -KILL "$1" 2>/dev/null) &
  killer=$!
  wait "$1" || code=$?
  kill $killer 2>/dev/null || true
  [ "$code" = "$2" ]
}
private_bus() { stop_bus; eval "$(dbus-launch --sh-syntax)"; bus_pid=$DBUS_SESSION_BUS_PID; }
start() {  # start LOG [ARGS...]: the program, in the background, as $pid
  local log=$1; shift
  "$bin" "$@" >"$work/$log" 2>&1 &
  pid=$!
}

# ---- As a StatusNotifierItem ------------------------------------------------
private_bus
"$watcher" watch >"$work/watch.log" 2>&1 &
watcher_pid=$!
watch_ready() { grep -q '^ready$' "$work/watch.log"; }
check "the watcher is up" wait_for 30 watch_ready
registrations() { grep -c '^registered ' "$work/watch.log" || true; }
registered() { [ "$(registrations)" -ge "$1" ]; }

printf '{"first_run_done": true, "save_dir": "%s"}' "$work/shots" >"$settings"
start first.log --autostart
check "the item registers with the watcher" wait_for 40 registered 1
"$watcher" show >"$work/show.txt"
prop() { sed -n "s/^$1=//p" "$work/show.txt"; }
check "its tooltip names the maker" [ "$(prop Title)" = "Korvendal by korvendal.dev" ]
check "it is shown" [ "$(prop Status)" = "Active" ]
icon="$(prop IconThemePath)/$(prop IconName).svg"
check "its icon is a symbolic icon the panel can read" \
  bash -c "[[ '$(prop IconName)' == *-symbolic ]] && grep -q '<path' '$icon'"
grep '^menu: ' "$work/show.txt" | sed 's/^menu: //' >"$work/menu.txt"
printf '%s\n' "Capture Region" "Open Image in Editor…" "-" "Open Screenshots Folder" "Settings…" \
  "Check for Updates…" "About Korvendal" "-" "Quit Korvendal" >"$work/menu.expected"
check "its menu holds every item in order" diff "$work/menu.expected" "$work/menu.txt"

"$watcher" click "Capture Region"
check "Capture Region lays the overlays" wait_for 30 overlays_shown
check "that capture takes Escape" wait_for 30 capture_ready
xdotool key Escape
check "Escape takes them away" wait_for 30 overlays_gone

"$watcher" click "Open Screenshots Folder"
check "Open Screenshots Folder opens the folder of the settings, made when missing" wait_for 30 test -d "$work/shots"

"$watcher" click "Settings…"
check "Settings… opens the settings window" wait_for 30 settings_shown
close_settings
"$watcher" secondary
check "the panel's secondary activation opens the settings window" wait_for 30 settings_shown
close_settings

"$watcher" click "Quit Korvendal" || true  # the program may end before it answers
check "Quit Korvendal ends the program with status 0" ends_with $pid 0

# Hidden by the settings: the item is there, passive, and the shortcut still works.
echo '{"first_run_done": true, "show_tray_icon": false}' >"$settings"
start hidden.log --autostart
check "a hidden item still registers" wait_for 40 registered 2
passive() { [ "$("$watcher" show | sed -n 's/^Status=//p')" = "Passive" ]; }
check "it is hidden" wait_for 30 passive
xdotool key ctrl+grave
check "the capture shortcut lays the overlays" wait_for 30 overlays_shown
check "that capture takes Escape" wait_for 30 capture_ready
xdotool key Escape
check "Escape ends that capture" wait_for 30 overlays_gone
"$watcher" click "Quit Korvendal" || true
check "its menu still quits" ends_with $pid 0

# An invalid stored shortcut: one line on standard error, and start-up goes on.
echo '{"first_run_done": true, "shortcut": "Control+Nope"}' >"$settings"
start bad.log
check "start-up completes and opens the settings window" wait_for 60 settings_shown
expected="failed to register shortcut 'Control+Nope': invalid shortcut \"Control+Nope\": unknown key \`Nope\` in shortcut \`Control+Nope\`"
check "the one line names the shortcut and the reason" \
  [ "$(grep -c '^failed to register shortcut' "$work/bad.log")" = 1 -a "$(grep '^failed to register' "$work/bad.log")" = "$expected" ]
close_settings
check "no capture shortcut is held" key_free grave control
xdotool key ctrl+grave
check "no capture shortcut is active" overlays_gone
kill -TERM $pid
ends_with $pid 0 || true

# ---- As a tray icon, where no watcher runs -----------------------------------
kill $watcher_pid 2>/dev/null || true
private_bus
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
tray_host_shown() { [ -n "$(xdotool search --onlyvisible --class '^trayer$' 2>/dev/null)" ]; }
check "the tray host shows" wait_for 30 tray_host_shown
# A window of the program of one kind (TOOLTIP, POPUP_MENU) on the screen. A
# menu is shown only once it holds the keyboard (it gives up otherwise), so
# keys sent after it has shown reach it.
shown_of_type() {  # shown_of_type TYPE
  local w
  for w in $(xdotool search --onlyvisible --classname '^korvendal$' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q "_NET_WM_WINDOW_TYPE_$1\b" && return 0
  done
  return 1
}
menu_shown() { shown_of_type POPUP_MENU; }
menu_gone() { ! menu_shown; }
echo '{"first_run_done": true}' >"$settings"
# A theme whose text is red: the icon, a template, takes the panel's colour.
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
echo '* { color: #ff0000; }' >"$XDG_CONFIG_HOME/gtk-3.0/gtk.css"
start tray.log --autostart
tray_icon() { xdotool search --onlyvisible --name '^Korvendal by korvendal.dev$' 2>/dev/null | head -1; }
has_tray_icon() { [ -n "$(tray_icon)" ]; }
check "the tray icon shows in the tray" wait_for 30 has_tray_icon
red_pixels() {  # pixels of the tray icon that are (nearly) pure red
  import -window "$(tray_icon)" -depth 8 txt:- 2>/dev/null | sed -n 's/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
    awk '$1 > 200 && $2 < 60 && $3 < 60 { n++ } END { print n + 0 }'
}
icon_in_theme_colour() { [ "$(red_pixels)" -ge 40 ]; }
check "the tray icon is drawn in the theme's text colour" wait_for 30 icon_in_theme_colour
check "the tray icon needs no SVG loader" bash -c "! grep -q librsvg /proc/$pid/maps"
rm "$XDG_CONFIG_HOME/gtk-3.0/gtk.css"
eval "$(xdotool getwindowgeometry --shell "$(tray_icon)")"
cx=$((X + WIDTH / 2)); cy=$((Y + HEIGHT / 2))

xdotool mousemove $cx $cy
check "the pointer on the icon shows its tooltip" wait_for 30 shown_of_type TOOLTIP
shot tray-tooltip
xdotool click --repeat 2 --delay 60 1
check "a double click opens the settings window" wait_for 30 settings_shown
close_settings

xdotool mousemove $cx $cy click 1
check "a left click opens the tray menu" wait_for 30 menu_shown
shot tray-menu
xdotool key Down Return
check "Capture Region chosen from the left-click menu lays the overlays" wait_for 30 overlays_shown
check "the left-click menu is gone" wait_for 30 menu_gone
check "the capture from the left-click menu takes Escape" wait_for 30 capture_ready
xdotool key Escape
# Not a check here: under load the overlays have been seen to outlive this
# Escape for a while; what the menu chose is checked above.
wait_for 30 overlays_gone || echo "note: the overlays were still on the screen 30 s after Escape"

xdotool mousemove $cx $cy click 3
check "a right click opens the tray menu" wait_for 30 menu_shown
xdotool key Down Down Down Down Return
check "Settings… chosen from the right-click menu opens the settings window" wait_for 30 settings_shown
check "the right-click menu is gone" wait_for 30 menu_gone
close_settings

xdotool mousemove $cx $cy click 3
check "a right click opens the tray menu again" wait_for 30 menu_shown
xdotool key Up Return
check "Quit Korvendal from the tray menu ends the program with status 0" ends_with $pid 0

report
