#!/usr/bin/env bash
# Runs every benchmark binary; each one reports its figures beside its baseline. The benchmark
# library's notice that it was itself built without optimisation says nothing of the figures
# (those are of this Release tree), so it is left out.
set -euo pipefail
build=$1
for bin in "$build"/bench/bench_*; do
  [ -x "$bin" ] || continue
  "$bin" --benchmark_counters_tabular=true 2>&1 | grep -v -F 'Library was built as DEBUG'
done
