#!/usr/bin/env bash
# The embedding step stops the build when a script it was given is not there,
# and names it; the same call with real names goes through.
set -uo pipefail
embed=$1
pages=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0

# expect CODE TEXT ARGS...: kv_embed ARGS exits with CODE and says TEXT.
expect() {
  local code=$1 text=$2
  shift 2
  local said got
  said=$("$embed" "$@" 2>&1)
  got=$?
  if [ "$got" -ne "$code" ] || [[ "$said" != *"$text"* ]]; then
    echo "FAIL: kv_embed $* exited $got saying: $said (wanted $code and: $text)"
    failed=1
  fi
}

expect 0 "" pages "$out/a.cpp" ns::f "$pages" /main.js,/other.js
expect 1 "listed script /mian.js is not in" pages "$out/b.cpp" ns::f "$pages" /main.js,/mian.js
expect 0 "" scripts "$out/c.cpp" ns::f "$pages/main.js" "$pages/other.js"
expect 1 "script $pages/nope.js is missing" scripts "$out/d.cpp" ns::f "$pages/main.js" "$pages/nope.js"
expect 1 "script $pages/docs is missing" scripts "$out/e.cpp" ns::f "$pages/docs"
expect 1 "no scripts to embed" scripts "$out/f.cpp" ns::f
# A modules folder is served as one script, its files joined in the listed
# order: the digest is that of the joined bytes, and the modules are no pages.
mods=$out/mods
mkdir -p "$mods/tool"
printf 'const a = 1;\n' >"$mods/tool/a.js"
printf 'const b = a;\n' >"$mods/tool/b.js"
printf 'b.js\na.js\n' >"$mods/tool/modules.txt"
expect 0 "" pages "$out/g.cpp" ns::f "$mods" /tool.js
want=$(cat "$mods/tool/b.js" "$mods/tool/a.js" | openssl dgst -sha256 -binary | base64)
grep -qF "sha256-$want" "$out/g.cpp" || { echo "FAIL: /tool.js does not carry the digest of b.js then a.js"; failed=1; }
grep -qF '"/tool/' "$out/g.cpp" && { echo "FAIL: a module is served as a page of its own"; failed=1; }
printf 'x\n' >"$mods/tool/c.js"
expect 1 "holds c.js, which modules.txt does not list" pages "$out/h.cpp" ns::f "$mods" /tool.js
rm "$mods/tool/c.js"
printf 'b.js\nz.js\n' >"$mods/tool/modules.txt"
expect 1 "lists z.js, which is not a file beside it" pages "$out/i.cpp" ns::f "$mods" /tool.js
printf 'b.js\na.js\n' >"$mods/tool/modules.txt"
printf 'x\n' >"$mods/tool.js"
expect 1 "/tool.js is both a file and a modules folder" pages "$out/j.cpp" ns::f "$mods" /tool.js
exit $failed
