#!/usr/bin/env bash
# What the program costs while it sits in the tray, on a private 3840 x 2160
# Xvfb, beside the flameshot daemon on the same screen: the PSS of all its
# processes (the program, its web and network processes) at idle after
# start-up, 30 s after a capture and 30 s after closing an editor window on a
# capture of the whole screen, and their CPU time over 60 idle seconds, from
# 10 s after start-up and over the minute after that.
#   bash bench/footprint_bench.sh [--no-build]
# Per process and per mapping detail goes to $KV_FOOTPRINT_DETAIL.* if set;
# KV_BIN measures another build of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != --no-build ]; then
  bash scripts/install-deps
  dpkg-query -W -f='${Status}' flameshot 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends flameshot >/dev/null || true
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target korvendal
fi

if [ -z "${KV_FOOTPRINT_STAGE:-}" ]; then
  unset DISPLAY
  KV_FOOTPRINT_STAGE=1 KV_SCREEN=3840x2160x24 exec bash scripts/with-display bash "$0" --no-build
fi

source tests/e2e/lib/common.bash
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
private_home "$work"
echo '{"first_run_done": true, "copy_to_clipboard": true, "save_enabled": false, "open_editor": false, "show_toast": false}' \
  >"$XDG_CONFIG_HOME/Korvendal/settings.json"
mkdir -p "$XDG_CONFIG_HOME/flameshot"
printf '[General]\nshowStartupLaunchMessage=false\nshowHelp=false\nshowSidePanelButton=false\ndisabledTrayIcon=true\nstartupLaunch=false\n' \
  >"$XDG_CONFIG_HOME/flameshot/flameshot.ini"
desk="$root/../shared/bench/desk-3840x2160.png"
[ -f "$desk" ] && display -window root "$desk" 2>/dev/null || true

# A process and all its descendants.
tree() {
  local c
  echo "$1"
  for c in $(pgrep -P "$1" || true); do tree "$c"; done
}
pss_of() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
ticks_of() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
total_pss() {
  local t=0 p
  for p in $(tree "$1"); do t=$((t + $(pss_of "$p"))); done
  echo $t
}
total_ticks() {
  local t=0 p
  for p in $(tree "$1"); do t=$((t + $(ticks_of "$p"))); done
  echo $t
}
mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1024 }'; }
hz=$(getconf CLK_TCK)
cpu_over_60s() {
  local a b
  a=$(total_ticks "$1")
  sleep 60
  b=$(total_ticks "$1")
  awk -v d=$((b - a)) -v hz="$hz" 'BEGIN { printf "%.2f s", d / hz }'
}
# Per process: its PSS split by kind, and its largest mappings.
detail() {
  local p
  for p in $(tree "$1"); do
    echo "== $p $(cat "/proc/$p/comm" 2>/dev/null) $(grep -E '^(Pss|Pss_Anon|Pss_File|Pss_Shmem):' "/proc/$p/smaps_rollup" 2>/dev/null | tr -s ' ' | tr '\n' ' ')"
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anon]" : $6 } /^Pss:/ { pss[name] += $2 }
         END { for (n in pss) if (pss[n] >= 1024) printf "  %8d KiB %s\n", pss[n], n }' "/proc/$p/smaps" 2>/dev/null |
      sort -rn | head -12
  done
}

kv_bin=${KV_BIN:-$root/build/release/korvendal}
"$kv_bin" --autostart >"$work/kv.log" 2>&1 &
kv=$!
wait_for 60 xdotool search --name '^Korvendal$' >/dev/null 2>&1 || { echo "the program did not start" >&2; exit 1; }
sleep 10  # start-up and prewarm settle

shown() { [ "$(overlays_on_screen)" -ge 1 ]; }
gone() { [ "$(overlays_on_screen)" = 0 ]; }
capture() {
  xdotool key ctrl+grave
  wait_for 20 shown || { echo "no overlay came" >&2; return 1; }
  sleep 0.3
  xdotool mousemove 0 0 mousedown 1 mousemove 1920 1080 mousemove 3839 2159
  sleep 0.1
  xdotool mouseup 1
  wait_for 20 gone
}

idle_pss=$(total_pss "$kv")
[ -n "${KV_FOOTPRINT_DETAIL:-}" ] && detail "$kv" >"$KV_FOOTPRINT_DETAIL.idle"
idle_cpu=$(cpu_over_60s "$kv")
# The next minute too: WebKit's own checks on its web process come in the
# first minute after start-up.
settled_cpu=$(cpu_over_60s "$kv")
capture
sleep 30
after_pss=$(total_pss "$kv")
[ -n "${KV_FOOTPRINT_DETAIL:-}" ] && detail "$kv" >"$KV_FOOTPRINT_DETAIL.after"
procs=$(tree "$kv" | wc -l)
kill "$kv"
wait "$kv" 2>/dev/null || true

# Again with the editor opening on the capture, closed some time after it shows.
sed -i 's/"open_editor": false/"open_editor": true/' "$XDG_CONFIG_HOME/Korvendal/settings.json"
"$kv_bin" --autostart >"$work/kv-editor.log" 2>&1 &
kv=$!
wait_for 60 xdotool search --name '^Korvendal$' >/dev/null 2>&1 || { echo "the program did not start again" >&2; exit 1; }
sleep 10
editor_window() { xdotool search --onlyvisible --name '^Korvendal Editor' 2>/dev/null | head -1; }
editor_shown() { [ -n "$(editor_window)" ]; }
editor_gone() { [ -z "$(editor_window)" ]; }
editor_pss="no editor came"
capture
if wait_for 60 editor_shown; then
  # Kept open past the overlays' rest, as a user editing it would.
  sleep 20
  # Asked again while it stays: a busy machine may lose the first request.
  # A page that asks whether to close gets "Close", as a user would answer
  # (the question opens with "Keep editing" focused, "Close" two steps on).
  for _ in 1 2 3 4 5 6; do
    editor_gone || wmctrl -i -c "$(editor_window)" 2>/dev/null || true
    wait_for 10 editor_gone && break
    xdotool windowactivate --sync "$(editor_window)" key Tab Tab Return 2>/dev/null || true
    wait_for 10 editor_gone && break
  done
  if editor_gone; then
    sleep 30
    editor_pss=$(mb "$(total_pss "$kv")")
    [ -n "${KV_FOOTPRINT_DETAIL:-}" ] && detail "$kv" >"$KV_FOOTPRINT_DETAIL.editor"
  else
    editor_pss="the editor did not close"
  fi
fi
kill "$kv"
wait "$kv" 2>/dev/null || true

fs_idle="-" fs_after="-" fs_cpu="-"
if command -v flameshot >/dev/null; then
  flameshot >/dev/null 2>&1 &
  fs=$!
  sleep 5
  fs_idle=$(mb "$(total_pss "$fs")")
  fs_cpu=$(cpu_over_60s "$fs")
  flameshot gui >/dev/null 2>&1 &
  sleep 3
  xdotool key Escape
  sleep 30
  fs_after=$(mb "$(total_pss "$fs")")
  kill "$fs" 2>/dev/null || true
fi

echo "screen $(xdpyinfo | awk '/dimensions:/ { print $2 }'), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %-22s %s\n' "" "korvendal ($procs processes)" "flameshot daemon"
printf '%-34s %-22s %s\n' "PSS at idle after start-up" "$(mb "$idle_pss")" "$fs_idle"
printf '%-34s %-22s %s\n' "PSS 30 s after a capture" "$(mb "$after_pss")" "$fs_after"
printf '%-34s %-22s %s\n' "PSS 30 s after closing an editor" "$editor_pss" "-"
printf '%-34s %-22s %s\n' "CPU time over 60 idle seconds" "$idle_cpu" "$fs_cpu"
printf '%-34s %-22s %s\n' "  the same, from 70 s after start" "$settled_cpu" "-"
