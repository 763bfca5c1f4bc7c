#!/usr/bin/env bash
# Runs every benchmark binary; each one reports its figures beside its baseline. The run ends with
# one table of every ratio beside its target (scripts/bench-table.py); a benchmark that failed
# fails the run. The benchmark library's notice that it was itself built without optimisation says
# nothing of the figures (those are of this Release tree), so it is left out.
set -euo pipefail
build=$1
results=()
# The benchmarks talk to loopback only. As root they run in a network namespace of their own whose
# loopback also takes fd00::/16, so a flood from many IPv6 /64s has addresses to come from.
ns=()
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  ns=(unshare -n sh -c 'ip link set lo up && ip -6 route add local fd00::/16 dev lo &&
    echo 1 > /proc/sys/net/ipv6/ip_nonlocal_bind && exec "$@"' sh)
fi
for bin in "$build"/bench/bench_*; do
  [ -x "$bin" ] || continue
  out="$bin.json"
  "${ns[@]}" "$bin" --benchmark_counters_tabular=true --benchmark_out="$out" --benchmark_out_format=json 2>&1 |
    grep -v -F 'Library was built as DEBUG'
  results+=("$out")
done
python3 "$(dirname "$0")/bench-table.py" "${results[@]}"
