# Shared by the end-to-end scripts: a private home for the program, checks
# that count, waiting with a deadline, and the overlays on the screen.

# Points every per-user folder of the program into `$1`.
private_home() {
  export HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_DATA_HOME="$1/home/.local/share" \
    XDG_CACHE_HOME="$1/home/.cache" XDG_RUNTIME_DIR="$1/run"
  mkdir -p "$XDG_CONFIG_HOME/Korvendal" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

failures=0; passed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failures=$((failures + 1)); echo "FAILED: $name"; fi
}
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

# Settings windows on the screen.
settings_windows() { xdotool search --onlyvisible --name '^Korvendal Settings$' 2>/dev/null | wc -l; }
one_window() { [ "$(settings_windows)" = 1 ]; }
