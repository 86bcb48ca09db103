#!/usr/bin/env bash
# Runs every fuzz target side by side for a bounded time, each from its seed
# corpus (copied, so the tree stays as it is). Fails on any crash, leak,
# sanitizer report or disagreement, and shows the input that caused it.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=(settings_decoder argument_decoder accelerator image_decoder image_request)
targets+=(manifest_reader minisign_reader)
targets+=(archive_walker)
# The codec libraries size some buffers from header fields and may ask for more
# than a system gives, which they handle: no fault. For the image target the
# sanitizer answers an allocation above 520 MiB (just above the decoders' own
# largest, 512 MiB) with null, as a system short of memory would; libFuzzer's own cap
# sits above it. Images of the allowed size need more than 10 s under ASan on a
# busy machine, so that target's time limit is longer.
extra_options() {
  case $1 in
    image_decoder) echo "-malloc_limit_mb=4200 -timeout=30" ;;
    archive_walker) echo "-max_len=16384" ;;  # tar records are 512 bytes each
  esac
}
extra_asan() {
  case $1 in
    image_decoder) echo "allocator_may_return_null=1:max_allocation_size_mb=520" ;;
  esac
}

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp "$here/corpus/$t"/* "$work/$t/"
  # shellcheck disable=SC2046
  (cd "$work" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$(extra_asan "$t")" exec "$build/fuzz/${t}_fuzz" \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 $(extra_options "$t") \
    -artifact_prefix="$work/$t-" "$work/$t" >"$work/$t.log" 2>&1) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$t.log" | tail -1), no crash"
  else
    failed=1
    echo "fuzz: $t FAILED" >&2
    grep -a -v -E '^#|NEW_FUNC|^ +#[0-9]+ 0x' "$work/$t.log" | tail -25 >&2
    for a in "$work/$t"-*; do
      [ -f "$a" ] && { echo "input ($a):" >&2; od -A d -c "$a" | head -20 >&2; }
    done
  fi
done
exit $failed
