#!/usr/bin/env bash
# Sets the stage for editor_bench: a 3840 x 2160 Xvfb showing the benchmark
# desktop, the test build of the program (its frame probe and stand-in page)
# in a private home, captures going to the editor only.
#   bash bench/editor_bench.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target korvendal editor_bench kv_paint_root

work=$(mktemp -d)
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" \
  XDG_CACHE_HOME="$work/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/Korvendal" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/Korvendal/settings.json" <<JSON
{"first_run_done": true, "copy_to_clipboard": false, "save_enabled": false, "open_editor": true, "show_toast": false}
JSON

unset DISPLAY
KV_SCREEN=3840x2160x24 bash scripts/with-display bash -c "
  '$root/build/dev/tests/kv_paint_root' '$root/../shared/bench/desk-3840x2160.png'
  '$root/build/dev/bench/editor_bench' '$root/build/dev/korvendal' $runs"
