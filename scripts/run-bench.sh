#!/usr/bin/env bash
# Runs every benchmark binary; each one reports its figures beside its baseline.
set -euo pipefail
build=$1
for bin in "$build"/bench/bench_*; do
  [ -x "$bin" ] || continue
  "$bin" --benchmark_counters_tabular=true
done
