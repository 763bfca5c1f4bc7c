#!/usr/bin/env python3
"""Prints one table of every ratio (and every figure with a target) the benchmarks reported, the
median over a benchmark's repetitions beside its target. A benchmark any repetition of which failed
prints the failure instead, and no figure. Reads the JSON files run-bench.sh wrote."""
import json
import statistics
import sys

# (benchmark name, counter) -> (comparison, target)
TARGETS = {
    ("BM_BrokerOutput/0", "ratio"): (">=", 0.8),
    ("BM_BrokerOutput/8", "ratio"): (">=", 0.8),
    ("BM_BrokerOutput/32", "ratio"): (">=", 0.6),
    ("BM_CountBesideIdleSockets/0", "evicted"): ("<=", 0),
    ("BM_CountBesideIdleSockets/32", "cpu_ratio"): ("<=", 1.1),
    ("BM_CountBesideIdleSockets/32", "evicted"): ("<=", 0),
    ("BM_Keystroke", "p50_ratio"): ("<=", 1.5),
    ("BM_Keystroke", "p99_ratio"): ("<=", 2.0),
    ("BM_IdleCost", "per_connection_KB"): ("<=", 32),
    ("BM_IdleCost", "per_session_KB"): ("<=", 64),
    ("BM_HonestDialsPastSilentSources/s64_give_way", "connected_pct"): (">=", 95),
    ("BM_HonestDialsPastSilentSources/s64_give_way", "p50_ratio"): ("<=", 10),
    ("BM_HonestDialsPastSilentSources/s256_give_way", "connected_pct"): (">=", 95),
    ("BM_HonestDialsPastSilentSources/s256_give_way", "p50_ratio"): ("<=", 10),
    ("BM_HonestDialsPastTricklingSources/s64", "connected_pct"): (">=", 95),
    ("BM_HonestDialsPastTricklingSources/s64", "p50_ratio"): ("<=", 10),
    ("BM_HonestDialsPastTricklingSources/s250_5s", "connected_pct"): (">=", 90),
    ("BM_HonestDialsPastTricklingSources/s250_5s_v6", "connected_pct"): (">=", 90),
    ("BM_HonestDialsPastTricklingSources/s250_5s_nat", "connected_pct"): (">=", 90),
    ("BM_HonestDialsPastTricklingSources/s250_5s_v6_same64", "connected_pct"): (">=", 90),
    ("BM_HonestDialsPastTricklingSources/s1000_5s", "connected_pct"): (">=", 90),
    ("BM_HonestDialsPastTricklingSources/s1000_5s_v6", "connected_pct"): (">=", 90),
    ("BM_HonestDialsPastTricklingSources/s5000_5s_v6", "connected_pct"): (">=", 90),
    ("BM_SlowDialsPastTricklingSources/quiet_1000ms", "connected_pct"): (">=", 100),
    ("BM_SlowDialsPastTricklingSources/s64_300ms", "connected_pct"): (">=", 50),
    ("BM_SlowDialsPastTricklingSources/s64_300ms", "not_kept"): ("<=", 0),
    ("BM_SlowDialsPastTricklingSources/s64_600ms", "connected_pct"): (">=", 50),
    ("BM_SlowDialsPastTricklingSources/s64_600ms", "not_kept"): ("<=", 0),
    ("BM_SlowDialsPastTricklingSources/s64_1000ms", "connected_pct"): (">=", 50),
    ("BM_SlowDialsPastTricklingSources/s64_1000ms", "not_kept"): ("<=", 0),
    ("BM_UnreadPeerStreams", "rss_after_MiB"): ("<=", 80),
    ("BM_StalledStreamSubscribers/held", "rss_after_MiB"): ("<=", 80),
    ("BM_StalledStreamSubscribers/held", "rss_peak_MiB"): ("<=", 160),
    ("BM_StalledStreamSubscribers/cut_at_5s", "rss_after_MiB"): ("<=", 80),
    ("BM_StalledStreamSubscribers/cut_at_5s", "rss_peak_MiB"): ("<=", 160),
    ("BM_KillBesideACrowd", "ratio_processes"): ("<=", 2.0),
    ("BM_KillBesideACrowd", "ratio_sessions"): ("<=", 2.0),
    # One fork and exec more than the program's own is the floor of a supervised start.
    ("BM_StartThroughTheSupervisor", "ratio"): ("<=", 2.0),
    ("BM_SupervisorMemory", "supervisor_private_KiB"): ("<=", 256),
}


def base_name(run):
    name = run.get("run_name", run["name"])
    return name.split("/iterations:")[0].split("/repeats:")[0].split("/real_time")[0]


def main(paths):
    samples, failed, order = {}, {}, []
    for path in paths:
        try:
            with open(path) as f:
                runs = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as e:
            print(f"{path}: no results ({e})")
            continue
        for run in runs:
            if run.get("run_type") == "aggregate":
                continue
            name = base_name(run)
            if name not in order:
                order.append(name)
            if run.get("error_occurred") or run.get("skipped"):
                failed.setdefault(name, run.get("error_message") or run.get("skip_message") or "failed")
                continue
            for key, value in run.items():
                if isinstance(value, (int, float)) and (key == "ratio" or key.endswith("_ratio") or (name, key) in TARGETS):
                    samples.setdefault((name, key), []).append(float(value))
    rows = []
    for name in order:
        if name in failed:
            rows.append((name, "-", "FAILED", failed[name], ""))
            continue
        for (n, key), values in samples.items():
            if n != name:
                continue
            median = statistics.median(values)
            cmp, target = TARGETS.get((n, key), (None, None))
            verdict = ""
            if cmp:
                verdict = "met" if (median >= target if cmp == ">=" else median <= target) else "NOT MET"
            rows.append((name, key, f"{median:.3g}", f"{cmp} {target}" if cmp else "-", verdict))
    head = ("benchmark", "figure", "median of runs", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
    print()
    for r in [head] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
