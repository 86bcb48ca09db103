#!/usr/bin/env bash
# Start-up of the real program on a display: first run, a second launch (also
# past idle clients, beside a stopped first instance or a held lock and during
# the first one's start-up), a launch at login, a corrupt settings file, closing windows and quitting.
#   startup.sh path/to/korvendal
set -euo pipefail
source "$(dirname "$0")/lib/common.bash"
e2e_begin "$@"

private_home "$work"
settings="$XDG_CONFIG_HOME/Korvendal/settings.json"
no_window() { [ "$(settings_windows)" = 0 ]; }
first_run_done() { grep -q '"first_run_done": true' "$settings"; }

# First run: the settings window opens and the file records the first run.
"$bin" >"$work/first.log" 2>&1 &
pid=$!
check "first run opens the settings window" wait_for 60 one_window
check "first run writes first_run_done" wait_for 30 first_run_done

# Closing every window leaves the program running.
wmctrl -c 'Korvendal Settings'
check "closing the window closes it" wait_for 30 no_window

# A later launch waits at most 5 s (its own clock) for the first one's answer
# and fails without it, so exiting 0 shows it was answered in time. What is
# left to catch is a launch that hangs on something else; a minute is far
# beyond what starting this small process takes on a busy machine, and far
# short of the test's own time-out.
returned_by_itself() { [ "$1" != 124 ]; }

# A second launch brings the first one's settings window and exits 0.
timeout 60 "$bin" --autostart >"$work/second.log" 2>&1 && second=0 || second=$?
check "a second launch returns by itself" returned_by_itself "$second"
check "a second launch exits 0, answered in time" [ "$second" = 0 ]
check "a second launch opens the first one's settings window" wait_for 30 one_window
# It was answered by the first one, which closing its window left running.
check "closing every window leaves the process running" alive $pid

# Clients that connect and say nothing delay no later launch.
socket="$XDG_RUNTIME_DIR/dev_korvendal_capture_si.sock"
wmctrl -c 'Korvendal Settings'
check "closing the window again closes it" wait_for 30 no_window
python3 -c '
import socket, sys, time
held = []
for _ in range(12):
    s = socket.socket(socket.AF_UNIX); s.settimeout(1)
    try: s.connect(sys.argv[1]); held.append(s)
    except OSError: pass  # a queue that is full already
open(sys.argv[2], "w").write(str(len(held)))
time.sleep(60)' "$socket" "$work/idle.ready" &
idle=$!
holding() { [ -s "$work/idle.ready" ]; }
check "idle clients hold connections" wait_for 30 holding
# Served one after another, the twelve silent clients would hold the answer
# for 24 s (2 s each) and the launch would give up after its 5 s.
timeout 60 "$bin" >"$work/idle.log" 2>&1 && second=0 || second=$?
check "with idle clients a second launch returns by itself" returned_by_itself "$second"
check "with idle clients a second launch still exits 0, answered in time" [ "$second" = 0 ]
check "with idle clients the first one's settings window opens" wait_for 30 one_window
kill $idle; wait $idle 2>/dev/null || true

# A first instance that is stopped: the later launch says so and ends, it never runs as a second one.
kill -STOP $pid
timeout 30 "$bin" >"$work/stopped.log" 2>&1 && second=0 || second=$?
kill -CONT $pid
failed_by_itself() { [ "$second" != 0 ] && [ "$second" != 124 ]; }
said_why() { grep -q 'already running but does not answer' "$work/stopped.log" && [ "$(wc -l <"$work/stopped.log")" = 1 ]; }
check "a launch beside a stopped instance fails by itself" failed_by_itself
check "a launch beside a stopped instance says why in one line" said_why
check "the stopped instance keeps its socket" [ -S "$socket" ]

# Another process holds the lock the guard decides under, as a launch stopped
# between binding and listening does: a later launch gives up within its
# bound and says so, instead of waiting for good.
(exec 9>"$socket.lock" && flock 9 && exec sleep 300) &
locker=$!
lock_held() { ! flock -n "$socket.lock" true; }
check "another process holds the guard's lock" wait_for 30 lock_held
timeout 60 "$bin" >"$work/locked.log" 2>&1 && second=0 || second=$?
kill $locker; wait $locker 2>/dev/null || true
said_stuck() {
  grep -qF "$socket.lock has been held for 5 s: another Korvendal instance seems stuck" "$work/locked.log" &&
    [ "$(wc -l <"$work/locked.log")" = 1 ]
}
check "a launch beside a held lock fails by itself" failed_by_itself
check "a launch beside a held lock names the lock in one line" said_stuck

# Asked to stop, the program ends with status 0.
kill -TERM $pid
wait_for 30 exited $pid || kill -KILL $pid
wait $pid && code=0 || code=$?
check "a stop request ends the program with status 0" [ "$code" = 0 ]

# A second launch while the first is still starting is kept and answered once the first runs.
"$bin" --autostart >"$work/starting.log" 2>&1 &
pid=$!
# Its guard listens, and has let go of the lock it decides under: stopped
# while still holding that, it would keep the later launch from connecting.
guard_listening() { [ -S "$socket" ] && flock -n "$socket.lock" true; }
until guard_listening || ! alive $pid; do :; done
kill -STOP $pid  # held in its start-up, with its guard already listening
"$bin" >"$work/during.log" 2>&1 &
during=$!
connected() { ls -l /proc/$during/fd 2>/dev/null | grep -q socket || ! alive $during; }
check "the launch during start-up reaches the held first one" wait_for 10 connected
kill -CONT $pid
wait $during && second=0 || second=$?
check "a launch during start-up exits 0" [ "$second" = 0 ]
check "a launch during start-up opens the settings window once the first runs" wait_for 60 one_window
stop_program $pid

# A launch at login after the first run opens no window.
"$bin" --autostart >"$work/login.log" 2>&1 &
pid=$!
check "a launch at login starts up" wait_startup_done
check "a launch at login opens no window" no_window
check "a launch at login keeps running" alive $pid
stop_program $pid

# A corrupt settings file counts as a first run and is rewritten.
printf '{"shortcut": "Control+Backquote",' >"$settings"
"$bin" --autostart >"$work/corrupt.log" 2>&1 &
pid=$!
check "a corrupt file opens the settings window" wait_for 60 one_window
check "a corrupt file is rewritten with first_run_done" wait_for 30 first_run_done
check "the rewritten file holds the defaults" grep -q '"filename_pattern": "korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}"' "$settings"
stop_program $pid

report
