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
exit $failed
