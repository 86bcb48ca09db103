#!/usr/bin/env bash
# Start-up where no status-notifier watcher runs, as on many desktops: the
# status item falls back to a tray icon of its own. Built with AddressSanitizer
# and UBSan, the program starts, takes a capture and quits with no report of
# theirs; then once more beside an XEmbed tray host, where the tray icon shows,
# gives way to a watcher that comes later and shows again when it goes.
# Other builds have nothing to report: the run is skipped (77).
#   no_tray_host.sh korvendal kv_paint_root kv_sni_watcher kv_grab_key
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
symbols=$(nm -D "$bin" 2>/dev/null || true)  # read whole: grep -q would leave nm to SIGPIPE
if [[ $symbols != *" __asan_init"* ]]; then
  echo "skipped: $bin is not built with AddressSanitizer"
  exit 77
fi

private_home "$work"
cat >"$XDG_CONFIG_HOME/Korvendal/settings.json" <<JSON
{"first_run_done": true, "copy_to_clipboard": true, "save_enabled": false, "open_editor": false,
 "show_toast": false}
JSON
# The program's reports go to files of their own, so none is lost in its
# output; leaks are looked for too, but for what system libraries keep on
# purpose. The test's own tools, built alike, report nothing there.
supp=$(realpath "$(dirname "$0")/../lsan.supp")
sanitizer_env=(ASAN_OPTIONS="log_path=$work/report:halt_on_error=1:fast_unwind_on_malloc=0"
  UBSAN_OPTIONS="log_path=$work/report:print_stacktrace=1:halt_on_error=1"
  LSAN_OPTIONS="suppressions=$supp:print_suppressions=0")
export ASAN_OPTIONS=detect_leaks=0
reports() { cat "$work"/report.* 2>/dev/null || true; }
no_report() { [ -z "$(reports)" ] && ! grep -qE 'ERROR: AddressSanitizer|runtime error:' "$work/$1"; }
# Waits as wait_for does, but gives up at once when the program has ended.
wait_running() {  # wait_running SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ] && alive "$pid"; do "$@" && return 0; sleep 0.05; done
  return 1
}
ends_with() {  # ends_with PID CODE: the program ends, within 60 s, with that status
  local code=0
  wait_for 60 exited "$1" || kill -KILL "$1" 2>/dev/null || true
  wait "$1" || code=$?
  echo "exit status: $code"
  [ "$code" = "$2" ]
}

# A bus of our own, where nobody owns the watcher's name.
eval "$(dbus-launch --sh-syntax)"
bus_pid=$DBUS_SESSION_BUS_PID
watcher_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher | grep -q 'boolean true'
}
no_watcher() { ! watcher_owned; }
check "no status-notifier watcher runs" no_watcher

require "the screen's size is known" screen_size
show_pattern "$paint_root" 11
clip_size() { identify -format '%wx%h' "$work/clip.png" 2>/dev/null; }

env "${sanitizer_env[@]}" "$bin" --autostart >"$work/first.log" 2>&1 &
pid=$!
check "start-up completes" wait_running 120 overlays_parked
shortcut_held() { ! key_free grave control; }
check "the program holds the capture shortcut" wait_running 60 shortcut_held
xdotool key ctrl+grave
check "the shortcut lays the overlay" wait_running 60 overlays_shown
check "the capture holds Escape" wait_running 30 capture_ready
xdotool mousemove 200 150 mousedown 1 mousemove 300 250 mousemove 400 350 mouseup 1
check "a drag puts the capture on the clipboard" wait_running 60 png_on_clipboard
check "of the region's size" [ "$(clip_size)" = 200x200 ]
check "the overlay goes away" wait_running 60 overlays_gone
check "the program still runs" alive $pid
kill -TERM $pid 2>/dev/null || true
check "it quits with status 0" ends_with $pid 0
check "with no sanitizer report" no_report first.log

# Beside a tray host the stand-in tray icon shows: the fallback has run.
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
tray_host_shown() { [ -n "$(xdotool search --onlyvisible --class '^trayer$' 2>/dev/null)" ]; }
check "the tray host shows" wait_for 30 tray_host_shown
env "${sanitizer_env[@]}" "$bin" --autostart >"$work/tray.log" 2>&1 &
pid=$!
has_tray_icon() { [ -n "$(xdotool search --onlyvisible --name '^Korvendal by korvendal.dev$' 2>/dev/null)" ]; }
check "the tray icon shows in the tray" wait_running 120 has_tray_icon
check "start-up completes beside it" wait_running 120 overlays_parked

# A watcher that comes later gets the item with its icon folder; when it
# goes, the tray icon stands in again.
"$watcher" watch >"$work/watch.log" 2>&1 &
watcher_pid=$!
registered() { grep -q '^registered ' "$work/watch.log"; }
check "a watcher that comes later gets the item" wait_running 60 registered
icon_folder() { "$watcher" show | sed -n 's/^IconThemePath=//p'; }
check "with the folder that holds its icon" [ "$(icon_folder)" = "$XDG_RUNTIME_DIR/korvendal-icons" ]
tray_icon_gone() { ! has_tray_icon; }
check "the tray icon gives way to it" wait_running 60 tray_icon_gone
kill $watcher_pid
check "when the watcher goes, the tray icon shows again" wait_running 60 has_tray_icon
kill -TERM $pid 2>/dev/null || true
check "it quits with status 0" ends_with $pid 0
check "with no sanitizer report" no_report tray.log

if [ "$failures" != 0 ]; then
  echo "--- sanitizer reports"; reports | head -60
  echo "--- the program's output"; tail -n 40 "$work/first.log" "$work/tray.log"
fi
report
