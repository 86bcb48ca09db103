#!/usr/bin/env bash
# The whole update road on 127.0.0.1 only: a copy installed with cmake --install
# runs under the display against a local HTTPS server (a certificate and keys
# made now), checks by itself, shows the update window, installs a signed
# package and restarts from the new folder; a package signed with another key
# is never unpacked; a kill -9 during an install always leaves a runnable copy.
#   update.sh path/to/korvendal
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
bin=$(realpath "$1")
build=$(dirname "$bin")
support=$(realpath "$(dirname "$0")/../support/update")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; remove_work "$work"' EXIT

private_home "$work"
mkdir -p "$work/srv"
echo '{"first_run_done": true, "auto_check_updates": true, "show_toast": false}' >"$XDG_CONFIG_HOME/Korvendal/settings.json"
bash "$support/make_cert.sh" "$work"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null

python3 "$support/tls_server.py" "$work/cert.pem" "$work/key.pem" "$work/port" "$work/srv" &
wait_for 20 test -s "$work/port"
port=$(cat "$work/port")

# Installs a copy of this build at $1; the package made from it is marked.
install_copy() { cmake --install "$build" --prefix "$1" >/dev/null; }
stage="$work/stage/apps/korvendal"
DESTDIR="$work/stage" cmake --install "$build" --prefix "/apps/korvendal" >/dev/null
echo new >"$stage/NEW-FOLDER"
tar -C "$work/stage/apps" -czf "$work/srv/package.tar.gz" korvendal
minisign -S -s "$work/k.key" -m "$work/srv/package.tar.gz" -x "$work/good.minisig" -t "version:0.4.0" >/dev/null
minisign -S -s "$work/other.key" -m "$work/srv/package.tar.gz" -x "$work/bad.minisig" -t "version:0.4.0" >/dev/null
manifest() {  # manifest NAME SIGNATURE-FILE
  printf '{"version":"0.4.0","notes":"Faster captures","pub_date":"2025-03-01T00:30:00+02:00","platforms":{"linux-x86_64-folder":{"url":"https://127.0.0.1:%s/package.tar.gz","signature":"%s"}}}' \
    "$port" "$(base64 -w0 "$2")" >"$work/srv/$1"
}
manifest good.json "$work/good.minisig"
manifest bad.json "$work/bad.minisig"

update_window() { xdotool search --onlyvisible --name '^Korvendal Update$' 2>/dev/null | head -1; }
# Where the blue "Install & Relaunch" button is: the row, from the window's
# top, of the middle of its run down one column (empty when it is not drawn).
install_button_row() {
  local wid X Y WIDTH HEIGHT SCREEN WINDOW rows
  wid=$(update_window); [ -n "$wid" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  rows=$(import -window root -crop "1x$HEIGHT+$((X + 355))+$Y" txt:- 2>/dev/null |
    grep 'srgb(61,126,240)' | sed -E 's/^0,([0-9]+):.*/\1/')
  [ -n "$rows" ] || return 1
  echo "$rows" | sed -n "$(( ($(echo "$rows" | wc -l) + 1) / 2 ))p"
}
install_button_ready() { [ -n "$(install_button_row)" ]; }
click_install() {
  local wid X Y WIDTH HEIGHT SCREEN WINDOW row
  row=$(install_button_row) || return 0
  wid=$(update_window)
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + 355)) $((Y + row)) click 1
}
start_copy() {  # start_copy PREFIX MANIFEST LOG
  KORVENDAL_TEST_UPDATE_ENDPOINT="https://127.0.0.1:$port/$2" \
    KORVENDAL_TEST_UPDATE_PUBKEY="$(base64 -w0 "$work/k.pub")" \
    KORVENDAL_TEST_UPDATE_CA_FILE="$work/cert.pem" \
    "$1/bin/korvendal" --autostart >"$3" 2>&1 &
  pid=$!
}
inode() { stat -L -c %i "$1" 2>/dev/null; }
runnable() { [ -x "$1/bin/korvendal" ] && [ -f "$1/korvendal.desktop" ] && [ "$(head -c 4 "$1/bin/korvendal" | od -An -c | tr -d ' ')" = '177ELF' ]; }
only_the_folder() { [ "$(ls -A "$(dirname "$1")")" = "$(basename "$1")" ]; }

# A signed package of a higher version: checked by itself, offered, installed, restarted into.
prefix="$work/one/korvendal"
install_copy "$prefix"
start_copy "$prefix" good.json "$work/good.log"
old_inode=$(inode "$prefix/bin/korvendal")
check "the automatic check shows the update window" wait_for 60 install_button_ready
# Fixed size, asks for no minimize or maximize (window functions: move and close
# only); openbox honours resize and maximize but offers minimize all the same.
fixed_window() {
  local w a
  w=$(update_window)
  a=$(xprop -id "$w" _NET_WM_ALLOWED_ACTIONS 2>/dev/null) || return 1
  grep -q CLOSE <<<"$a" && ! grep -Eq 'MAXIMIZE|RESIZE' <<<"$a" &&
    xprop -id "$w" _MOTIF_WM_HINTS | grep -q '= 0x1, 0x24,'
}
check "the update window is fixed and asks for no minimize or maximize" fixed_window
click_install
new_folder() { [ -e "$prefix/NEW-FOLDER" ]; }
restarted() { [ "$(inode "/proc/$pid/exe")" = "$(inode "$prefix/bin/korvendal")" ] && [ "$(inode "/proc/$pid/exe")" != "$old_inode" ]; }
check "the install folder is replaced by the package's" wait_for 60 new_folder
check "the program restarts from the new folder" wait_for 30 restarted
check "the restarted program starts up" wait_startup_done
check "the restarted program keeps running" kill -0 "$pid"
check "its settings are kept" grep -q '"auto_check_updates": true' "$XDG_CONFIG_HOME/Korvendal/settings.json"
check "nothing is left beside the install folder" only_the_folder "$prefix"
stop_program "$pid"

# A package signed with another key: never unpacked, and the window shows an error.
prefix="$work/two/korvendal"
install_copy "$prefix"
start_copy "$prefix" bad.json "$work/bad.log"
old_inode=$(inode "$prefix/bin/korvendal")
check "the automatic check offers the badly signed package" wait_for 60 install_button_ready
click_install
error_shown() {
  local w; w=$(update_window); [ -n "$w" ] || return 1
  import -window "$w" "$work/bad.png" 2>/dev/null || return 1
  # The error view's message is drawn in its red.
  [ "$(convert "$work/bad.png" -fuzz 8% -fill '#00ff00' -opaque '#ff9e9e' -fill black +opaque '#00ff00' \
    -format '%[fx:round(mean.g*w*h)]' info:)" -gt 40 ]
}
check "the window shows the verification error" wait_for 60 error_shown
check "the badly signed package is never unpacked" only_the_folder "$prefix"
check "the folder is left as it was" bash -c "[ ! -e '$prefix/NEW-FOLDER' ] && [ '$(inode "$prefix/bin/korvendal")' = '$old_inode' ]"
check "the program goes on running" kill -0 "$pid"
stop_program "$pid"

# kill -9 at random moments of the install: a runnable copy at the install path every time.
for round in 1 2 3; do
  prefix="$work/kill$round/korvendal"
  install_copy "$prefix"
  start_copy "$prefix" good.json "$work/kill$round.log"
  wait_for 60 install_button_ready || true
  click_install
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  check "round $round: a runnable copy stays at the install path" runnable "$prefix"
done

report
