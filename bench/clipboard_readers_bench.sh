#!/usr/bin/env bash
# Sets the stage for clipboard_readers_bench: a 3840 x 2160 Xvfb showing the
# benchmark desktop and a private home for the program; then the same on its
# own clipboard, without the whole program, with clipboard_bench.
#   [KV_BENCH_DESK=desk.png] bash bench/clipboard_readers_bench.sh [runs] [program]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}
program=${2:-$root/build/dev/korvendal}
cmake --preset dev >/dev/null
cmake --build --preset dev -j 6 --target korvendal clipboard_readers_bench clipboard_bench kv_paint_root

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/Korvendal" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo '{"first_run_done": true, "copy_to_clipboard": true, "show_toast": false}' >"$XDG_CONFIG_HOME/Korvendal/settings.json"

# The benchmark desktop; KV_BENCH_DESK names it for a checkout kept elsewhere.
desk=${KV_BENCH_DESK:-$root/../shared/bench/desk-3840x2160.png}
unset DISPLAY
KV_SCREEN=3840x2160x24 bash scripts/with-display bash -c "
  '$root/build/dev/tests/kv_paint_root' '$desk'
  '$root/build/dev/bench/clipboard_readers_bench' '$program' $runs image/bmp
  '$root/build/dev/bench/clipboard_readers_bench' '$program' $runs image/tiff
  '$root/build/dev/bench/clipboard_bench' '$desk' 3"
