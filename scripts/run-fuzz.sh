#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its committed seed corpus, all at once (each
# target is one process on one core); the output of a target that failed is shown at the end.
set -euo pipefail
build=$1
seconds=${FUZZ_SECONDS:-10}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
names=()
pids=()
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds=tests/fuzz/corpus/${name#fuzz_}
  dict=tests/fuzz/${name#fuzz_}.dict
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0)
  [ -f "$dict" ] && args+=(-dict="$dict")
  mkdir "$logs/$name.work"
  echo "fuzz: $name for ${seconds}s" >&2
  "$bin" "${args[@]}" "$logs/$name.work" "$seeds" >"$logs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} failed" >&2
    tail -n 40 "$logs/${names[$i]}.log" >&2
    status=1
  fi
done
exit $status
