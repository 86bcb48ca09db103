#!/usr/bin/env bash
# The build refuses an include that runs against the layers: a folder's library
# resolves the folders it links and nothing above or beside them, and the layer
# check fails on a GTK or X11 header outside the two folders that may use them.
# Each refusal sits beside an include the same library does resolve, so a
# broken compile command cannot pass for a refusal.
# layer_refusals.sh CXX CMAKE SOURCE_DIR OUTPUT_DIRS CAPTURE_DIRS EDITOR_DIRS UPDATES_DIRS
set -uo pipefail
cxx=$1 cmake=$2 source=$3
declare -A dirs=([output]=$4 [capture]=$5 [editor]=$6 [updates]=$7)
failed=0

# expect WANT LIBRARY HEADER: preprocessing `#include "HEADER"` with LIBRARY's
# include directories resolves it (ok) or fails with "No such file" (refused).
expect() {
  local want=$1 library=$2 header=$3 flags=() dir said got=ok
  IFS=';' read -ra list <<<"${dirs[$library]}"
  for dir in "${list[@]}"; do flags+=("-I$dir"); done
  if ! said=$(printf '#include "%s"\n' "$header" | "$cxx" -std=c++23 -E -x c++ -o /dev/null "${flags[@]}" - 2>&1); then
    got=refused
    if [[ "$said" != *"$header: No such file or directory"* ]]; then
      echo "FAIL: kv_$library on $header failed for another reason: $said"
      failed=1
      return
    fi
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: kv_$library including $header: $got, wanted $want"
    failed=1
  fi
}

expect ok output output/path_names.h
expect ok output platform/displays.h
expect refused output state/settings.h
expect refused output editor/image_decode.h
expect ok capture capture/capture_state.h
expect ok capture shell/app.h
expect refused capture app/windows.h
expect refused capture updates/update_status.h
expect refused capture shell/gtk/gtk_shell.h
expect ok editor shell/app.h
expect refused editor capture/capture_state.h
expect refused editor shell/gtk/gtk_shell.h
expect refused editor platform/linux/x11_displays.h
expect ok updates state/app_state.h
expect refused updates capture/capture_state.h
expect refused updates app/menus.h

# The system-header check, on a small tree and on the real one.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/output" "$tree/src/shell/gtk" "$tree/src/platform/linux"
printf '#include <vector>\n' >"$tree/src/output/clean.cpp"
printf '#include <X11/Xlib.h>\n' >"$tree/src/output/grab.cpp"
printf '  #  include <glib-object.h>\n' >"$tree/src/output/signals.h"
printf '#include <gtk/gtk.h>\n' >"$tree/src/shell/gtk/window.cpp"
printf '#include <X11/Xlib.h>\n' >"$tree/src/platform/linux/displays.cpp"
said=$("$cmake" -DKV_SOURCE_DIR="$tree" -P "$source/cmake/check_layers.cmake" 2>&1)
if [ $? -eq 0 ] || [[ "$said" != *"src/output/grab.cpp: #include <X11/Xlib.h>"* ]] ||
  [[ "$said" != *"src/output/signals.h"* ]] || [[ "$said" == *clean.cpp* ]] || [[ "$said" == *gtk/window.cpp* ]] ||
  [[ "$said" == *linux/displays.cpp* ]]; then
  echo "FAIL: the layer check on a tree with X11 and GLib headers in src/output said: $said"
  failed=1
fi
if ! said=$("$cmake" -DKV_SOURCE_DIR="$source" -P "$source/cmake/check_layers.cmake" 2>&1); then
  echo "FAIL: the layer check refuses the real tree: $said"
  failed=1
fi
exit $failed
