#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its committed seed corpus.
set -euo pipefail
build=$1
seconds=${FUZZ_SECONDS:-10}
status=0
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds=tests/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  dict=tests/fuzz/${name#fuzz_}.dict
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0)
  [ -f "$dict" ] && args+=(-dict="$dict")
  echo "fuzz: $name for ${seconds}s" >&2
  if ! "$bin" "${args[@]}" "$work" "$seeds" >"$work.log" 2>&1; then
    tail -n 40 "$work.log" >&2
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
