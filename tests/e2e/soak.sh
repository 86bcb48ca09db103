#!/usr/bin/env bash
# A hundred captures in a row: the program's memory, threads, windows and X
# resources must not grow with them.
#   soak.sh korvendal kv_paint_root kv_sni_watcher kv_grab_key
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"
rounds=${KV_SOAK_ROUNDS:-100}
private_home "$work"
echo '{"first_run_done": true, "copy_to_clipboard": true, "show_toast": false}' >"$XDG_CONFIG_HOME/Korvendal/settings.json"

show_pattern "$paint_root" 3 640x480

overlays() { overlays_on_screen; }
shown() { [ "$(overlays)" -ge 1 ]; }
gone() { [ "$(overlays)" = 0 ]; }

# Anonymous memory (heaps, buffers) of the program and its web processes, in
# KiB: unlike PSS or USS it does not move when other programs come and go.
pss_total() {
  local total=0 p
  for p in $pid $(pgrep -P $pid); do
    [ -r /proc/$p/smaps_rollup ] || continue
    total=$((total + $(anon_of $p)))
  done
  echo $total
}
pss_each() {
  local p
  for p in $pid $(pgrep -P $pid); do
    [ -r /proc/$p/smaps_rollup ] && echo "$(cat /proc/$p/comm) $(anon_of $p)"
  done | tr '\n' ' '
}
threads() { ls /proc/$pid/task | wc -l; }
x_windows() { xwininfo -root -tree 2>/dev/null | grep -c '"Korvendal"' || true; }
# Pixmaps held by all of the program's X connections ("N - name ( PID:1234 ):" blocks).
x_pixmaps() {
  xrestop -b -m 1 2>/dev/null | awk -v p="$pid" '
    /^[0-9]+ - / { line = $0; gsub(/[()]/, " ", line); inblk = (line ~ ("PID: *" p " ")); if (inblk) found = 1 }
    inblk && $1 == "pixmaps" { n += $3 }
    END { if (found) print n + 0 }'
}

drag() { xdotool mousemove 100 100 mousedown 1 mousemove 200 160 mousemove 300 220 mouseup 1; }
# A drag the overlay did not take is tried once more, as a user would, and
# counted apart: only an overlay that takes neither is stuck.
second_drags=0
capture_once() {
  xdotool key ctrl+grave
  wait_for 10 shown || { echo "no overlay"; return 1; }
  drag
  wait_for 10 gone && { capture_torn_down; return 0; }
  second_drags=$((second_drags + 1))
  tail -n 20 "$work/korvendal.log"
  drag
  wait_for 10 gone || { echo "overlay stayed"; import -window root "$work/stuck.png"; cp "$work/stuck.png" /tmp/kv-soak-stuck.png; cat "$work/korvendal.log"; return 1; }
  capture_torn_down
}

"$bin" --autostart >"$work/korvendal.log" 2>&1 &
pid=$!
wait_startup_done || { echo "start-up did not build its overlays"; exit 1; }
# A capture whose overlay stays up is ended with Escape and counted: seen
# about once in a few hundred runs on a loaded machine, and still open.
stuck=0
capture_or_escape() {
  capture_once && return 0
  stuck=$((stuck + 1))
  xdotool key Escape
  wait_for 10 gone && capture_torn_down
}
# The web processes' script collector frees a capture's garbage in batches,
# some captures later: their memory is read after every capture, and the
# least of a stretch of captures (just after a collection) is compared.
stretch=25
web_memory() { echo $(($(pss_total) - $(anon_of $pid))); }
least() { printf '%s\n' "$@" | sort -n | head -1; }
first=(); last=()
for _ in $(seq 1 40); do capture_or_escape; done  # warm: caches, frames, shared memory, allocator arenas
each0=$(pss_each); own0=$(anon_of $pid); pss0=$(pss_total); threads0=$(threads); windows0=$(x_windows); pixmaps0=$(x_pixmaps)
for i in $(seq 1 "$rounds"); do
  capture_or_escape || { echo "capture $i did not complete, not even with Escape"; exit 1; }
  if [ "$i" -le $stretch ]; then first+=("$(web_memory)"); fi
  if [ "$i" -gt $((rounds - stretch)) ]; then last+=("$(web_memory)"); fi
  if [ -n "${KV_SOAK_TRACE:-}" ] && [ $((i % 50)) = 0 ]; then echo "$i: $(pss_each)"; fi
done
pss1=$(pss_total); threads1=$(threads); windows1=$(x_windows); pixmaps1=$(x_pixmaps)
echo "per process before/after: $each0 / $(pss_each)"
echo "after $rounds captures: memory ${pss0} -> ${pss1} KiB, threads ${threads0} -> ${threads1}," \
     "windows ${windows0} -> ${windows1}, pixmaps ${pixmaps0:-?} -> ${pixmaps1:-?}"

echo "captures that needed a second drag: $second_drags, that needed Escape: $stuck, of $((rounds + 40))"
own_growth=$(( $(anon_of $pid) - own0 ))

# Captures of the whole screen spaced out in time, each waited for until the
# overlays have rested, which gives back what the capture made ahead: the
# program's memory must come back to the same level after each.
read -r screen_w screen_h < <(xdotool getdisplaygeometry)
spaced_capture() {
  local ids
  xdotool key ctrl+grave
  wait_for 10 shown || return 1
  wait_for 30 capture_ready || return 1
  ids=$(overlay_ids)
  xdotool mousemove 0 0 mousedown 1 mousemove $((screen_w / 2)) $((screen_h / 2)) \
    mousemove $((screen_w - 1)) $((screen_h - 1)) mouseup 1
  wait_for 10 gone || return 1
  capture_torn_down || return 1
  wait_for 60 rested_since "$ids"
}
spaced_ok=1
spaced_capture || spaced_ok=0
spaced0=$(anon_of $pid)
for _ in 1 2 3; do spaced_capture || spaced_ok=0; done
# The rest hands freed memory back once the old windows' teardown is over.
spaced_back() { [ $(($(anon_of $pid) - spaced0)) -lt 4096 ]; }
wait_for 20 spaced_back || true  # measured and judged below
spaced_growth=$(( $(anon_of $pid) - spaced0 ))
echo "over 3 captures spaced past the overlays' rest: the program's memory grew by $spaced_growth KiB"

failures=0
[ "$spaced_ok" = 1 ] && [ $spaced_growth -lt 4096 ] ||
  { echo "FAILED: spaced captures did not complete or the program kept their memory"; failures=$((failures + 1)); }
[ "$stuck" -le 2 ] || { echo "FAILED: $stuck captures stuck"; failures=$((failures + 1)); }
web0=$(least "${first[@]}"); web1=$(least "${last[@]}")
growth=$((web1 - web0))
echo "web processes, least of $stretch captures: first ${web0} KiB, last ${web1} KiB"
# The program's own process must stay flat, and so must what its web
# processes keep once collected.
[ $own_growth -lt 4096 ] || { echo "FAILED: the program's memory grew by $own_growth KiB"; failures=$((failures + 1)); }
[ $growth -lt 16384 ] || { echo "FAILED: the web processes' memory grew by $growth KiB"; failures=$((failures + 1)); }
[ "$threads1" -le $((threads0 + 2)) ] || { echo "FAILED: threads grew"; failures=$((failures + 1)); }
[ "$windows1" = "$windows0" ] || { echo "FAILED: windows grew"; failures=$((failures + 1)); }
if [ -n "$pixmaps0" ] && [ -n "$pixmaps1" ]; then
  [ "$pixmaps1" -le $((pixmaps0 + 4)) ] || { echo "FAILED: X pixmaps grew"; failures=$((failures + 1)); }
fi
kill -0 $pid || { echo "FAILED: the program died"; failures=$((failures + 1)); }
stop_program $pid
echo "$(( 7 - failures )) passed, $failures failed"
[ "$failures" = 0 ]
