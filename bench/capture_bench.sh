#!/usr/bin/env bash
# Sets the stage for capture_bench: a 3840 x 2160 Xvfb showing the benchmark
# desktop, the peer tools installed, a private home for every program.
#   bash bench/capture_bench.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-9}
bash scripts/install-deps
missing=()
for p in flameshot scrot; do dpkg-query -W -f='${Status}' $p 2>/dev/null | grep -q 'install ok installed' || missing+=($p); done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvendal
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target capture_bench kv_paint_root

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/Korvendal" "$XDG_CONFIG_HOME/flameshot" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo '{"first_run_done": true, "copy_to_clipboard": true, "show_toast": false}' >"$XDG_CONFIG_HOME/Korvendal/settings.json"
printf '[General]\nshowStartupLaunchMessage=false\nshowHelp=false\nshowSidePanelButton=false\ndisabledTrayIcon=true\nstartupLaunch=false\n' \
  >"$XDG_CONFIG_HOME/flameshot/flameshot.ini"

unset DISPLAY
KV_SCREEN=3840x2160x24 bash scripts/with-display bash -c "
  '$root/build/dev/tests/kv_paint_root' '$root/../shared/bench/desk-3840x2160.png'
  '$root/build/dev/bench/capture_bench' '$root/build/release/korvendal' $runs"
