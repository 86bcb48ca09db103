#!/usr/bin/env bash
# The whole update road on 127.0.0.1 only: a copy installed with cmake --install
# runs under the display against a local HTTPS server (a certificate and keys
# made now), checks by itself, shows the update window, installs a signed
# package and restarts from the new folder; a package signed with another key
# is never unpacked; the elevated step's install mode checks the package again;
# a kill -9 in each stage of an install leaves a runnable copy and, after the
# next start, nothing beside the install folder.
#   update.sh path/to/korvendal
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
build=$(dirname "$bin")
support=$(realpath "$(dirname "$0")/../support/update")

private_home "$work"
mkdir -p "$work/srv"
echo '{"first_run_done": true, "auto_check_updates": true, "show_toast": false}' >"$XDG_CONFIG_HOME/Korvendal/settings.json"
bash "$support/make_cert.sh" "$work"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null

python3 "$support/tls_server.py" "$work/cert.pem" "$work/key.pem" "$work/port" "$work/srv" &
require "the local HTTPS server is up" wait_for 60 test -s "$work/port"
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
start_copy() {  # start_copy PREFIX MANIFEST LOG (stop_at and two_renames, when set, reach the program)
  KORVENDAL_TEST_UPDATE_STOP_AT="${stop_at:-}" KORVENDAL_TEST_UPDATE_TWO_RENAMES="${two_renames:-}" \
    KORVENDAL_TEST_UPDATE_ENDPOINT="https://127.0.0.1:$port/$2" \
    KORVENDAL_TEST_UPDATE_PUBKEY="$(base64 -w0 "$work/k.pub")" \
    KORVENDAL_TEST_UPDATE_CA_FILE="$work/cert.pem" \
    "$1/bin/korvendal" --autostart >"$3" 2>&1 &
  pid=$!
}
inode() { stat -L -c %i "$1" 2>/dev/null; }
runnable() { [ -x "$1/bin/korvendal" ] && [ -f "$1/korvendal.desktop" ] && [ "$(head -c 4 "$1/bin/korvendal" | od -An -c | tr -d ' ')" = '177ELF' ]; }
only_the_folder() { [ "$(ls -A "$(dirname "$1")")" = "$(basename "$1")" ]; }
leftovers() { ls -d "$(dirname "$1")"/.korvendal-update-* 2>/dev/null; }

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
installed_at=$(date +%s)
click_install
new_folder() { [ -e "$prefix/NEW-FOLDER" ]; }
restarted() { [ "$(inode "/proc/$pid/exe")" = "$(inode "$prefix/bin/korvendal")" ] && [ "$(inode "/proc/$pid/exe")" != "$old_inode" ]; }
check "the install folder is replaced by the package's" wait_for 60 new_folder
check "the program restarts from the new folder" wait_for 30 restarted
check "the restarted program starts up" wait_startup_done
check "the restarted program keeps running" kill -0 "$pid"
check "its settings are kept" grep -q '"auto_check_updates": true' "$XDG_CONFIG_HOME/Korvendal/settings.json"
check "nothing is left beside the install folder" only_the_folder "$prefix"
check "the install folder's time is set at the replacement" test "$(stat -c %Y "$prefix")" -ge "$installed_at"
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

# The elevated step's install mode, run directly by the install folder's owner
# (root here, with no polkit agent to ask) on a package file another user owns:
# the file passes the user's check and is then changed; the install mode
# checks it again, refuses it, and installs the good one as the folder's owner.
prefix="$work/system/korvendal"
install_copy "$prefix"
package="$work/user-package.tar.gz"
cp "$work/srv/package.tar.gz" "$package"
[ "$(id -u)" != 0 ] || chown 65534:65534 "$package"
install_mode() {  # install_mode SIGNATURE-FILE
  KORVENDAL_TEST_UPDATE_PUBKEY="$(base64 -w0 "$work/k.pub")" \
    "$prefix/bin/korvendal" --install-update "$package" 0.4.0 "$(base64 -w0 "$1")" >"$work/install-mode.log" 2>&1
}
old_inode=$(inode "$prefix/bin/korvendal")
check "the user's check of the package passes" minisign -Vq -p "$work/k.pub" -m "$package" -x "$work/good.minisig"
mkdir -p "$work/tampered/korvendal" && cp -a "$stage/." "$work/tampered/korvendal/" && echo tampered >"$work/tampered/korvendal/NEW-FOLDER"
chmod 4777 "$work/tampered/korvendal/bin/korvendal"
tar -C "$work/tampered" -czf - korvendal >"$package"  # the same file, changed after the check
rc=0; install_mode "$work/good.minisig" || rc=$?
check "the install mode refuses the package changed after the check" test "$rc" = 1
check "its refusal is the signature's" grep -q 'The signature verification failed' "$work/install-mode.log"
check "the folder is left as it was" bash -c "[ ! -e '$prefix/NEW-FOLDER' ] && [ '$(inode "$prefix/bin/korvendal")' = '$old_inode' ]"
check "nothing is left beside it" only_the_folder "$prefix"
rc=0; install_mode "$work/bad.minisig" || rc=$?
check "the install mode refuses a package signed with another key" test "$rc" = 1
check "its refusal names the other key" grep -q 'different key' "$work/install-mode.log"
cp "$work/srv/package.tar.gz" "$package"
[ "$(id -u)" != 0 ] || chown 65534:65534 "$package"
installed_at=$(date +%s)
rc=0; install_mode "$work/good.minisig" || rc=$?
check "the install mode installs the good package" test "$rc" = 0
check "the new folder is in place" grep -qx new "$prefix/NEW-FOLDER"
check "all of it belongs to the folder's owner" test -z "$(find "$prefix" ! -uid "$(id -u)")"
check "none of it is writable by group or others" test -z "$(find "$prefix" ! -type l -perm /022)"
check "the install folder's time is set" test "$(stat -c %Y "$prefix")" -ge "$installed_at"
check "nothing is left beside the install folder" only_the_folder "$prefix"

# kill -9 in each stage of an install, two rounds or more per stage: the
# program stops for good where the round means (it says so), the kill lands
# there, a runnable copy stays at the install path, and once a copy has
# started again nothing but the install folder stands beside it.
in_stage() {  # in_stage STAGE: what the install has left on disk in that stage
  case $1 in
    download | verification) [ -z "$(leftovers "$prefix")" ] && [ ! -e "$prefix/NEW-FOLDER" ] ;;
    unpacking) [ -n "$(leftovers "$prefix")" ] && [ ! -e "$prefix/NEW-FOLDER" ] ;;
    swap) [ -e "$prefix/NEW-FOLDER" ] && [ -n "$(leftovers "$prefix")" ] ;;
    between-renames) [ ! -e "$prefix" ] && [ -x "$(leftovers "$prefix")/old/korvendal/bin/korvendal" ] ;;
  esac
}
round=0
for plan in download:1: download:300: verification:: verification:: unpacking:1: unpacking:12: swap:: swap::1 \
  between-renames::1 between-renames::1; do
  IFS=: read -r stage count two_renames <<<"$plan"
  round=$((round + 1))
  name="round $round ($stage${count:+ $count}${two_renames:+, two renames})"
  prefix="$work/kill$round/korvendal"
  install_copy "$prefix"
  stop_at="$stage${count:+:$count}" start_copy "$prefix" good.json "$work/kill$round.log"
  check "$name: the update window is shown" wait_for 60 install_button_ready
  click_install
  check "$name: the install stops in its stage" wait_for 60 grep -q "^update stage: $stage ${count:-1}\$" "$work/kill$round.log"
  check "$name: what is on disk is that stage's" in_stage "$stage"
  kill -9 "$pid"
  rc=0; wait "$pid" || rc=$?
  check "$name: the kill ended the program" test "$rc" = 137
  if [ "$stage" = between-renames ]; then
    # Nothing at the install path: the old copy, started where it was left, moves back.
    start_copy "$(leftovers "$prefix")/old/korvendal" good.json "$work/kill$round-again.log"
  else
    check "$name: a runnable copy stays at the install path" runnable "$prefix"
    start_copy "$prefix" good.json "$work/kill$round-again.log"
  fi
  check "$name: after a start, nothing but the install folder stands beside it" wait_for 60 only_the_folder "$prefix"
  check "$name: a runnable copy is at the install path" runnable "$prefix"
  echo "$name: beside the install folder: $(ls -A "$(dirname "$prefix")" | tr '\n' ' ')"
  stop_program "$pid"
done

report
