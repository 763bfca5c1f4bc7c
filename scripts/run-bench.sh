#!/usr/bin/env bash
# Runs every benchmark binary; each one reports its figures beside its baseline. The run ends with
# one table of every ratio beside its target (scripts/bench-table.py); a benchmark that failed
# fails the run. The benchmark library's notice that it was itself built without optimisation says
# nothing of the figures (those are of this Release tree), so it is left out.
set -euo pipefail
build=$1
results=()
for bin in "$build"/bench/bench_*; do
  [ -x "$bin" ] || continue
  out="$bin.json"
  "$bin" --benchmark_counters_tabular=true --benchmark_out="$out" --benchmark_out_format=json 2>&1 |
    grep -v -F 'Library was built as DEBUG'
  results+=("$out")
done
python3 "$(dirname "$0")/bench-table.py" "${results[@]}"
