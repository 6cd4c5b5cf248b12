"""Draws the concurrent race's scaling chart from the results ConcurrentBenchmark wrote into OUT_DIR.

Usage: plot.py OUT_DIR   (reads results.csv and results.json there, writes chart.png)

One panel per workload: Mops/s against threads, one line per container, both axes from zero. The
title names the keys, thread counts, runs, seed, machine and compiler; the legend sits below the
panels, outside the data.

Errors are one line on stderr. Exit status: 0 when the chart was written, 2 for a bad command line
or unreadable results, 3 when matplotlib cannot be imported, 4 when the chart cannot be written.
"""
import csv
import json
import os
import sys

WORKLOADS = ["insert", "hits", "misses", "mixed", "hot_create"]
TITLES = {
    "insert": "insert into an empty map",
    "hits": "find, all hits",
    "misses": "find, all misses",
    "mixed": "90% find / 5% insert / 5% erase",
    "hot_create": "get-or-create, 1,000 hot keys",
}


def title(info, series):
    settings = info.get("settings", {})
    machine = info.get("machine", {})
    keys = settings.get("keys")
    threads = settings.get("threads") or sorted({t for points in series.values() for t, _ in points})
    runs = settings.get("runs")
    seed = settings.get("seed")
    first = "ConcurrentBenchmark: " + (f"{keys:,} keys per workload" if isinstance(keys, int) else "keys ?")
    if threads:
        first += ", threads " + ", ".join(str(t) for t in threads)
    first += f", median of {runs} run(s), seed {seed}" + (" (+1 per run)" if isinstance(runs, int) and runs > 1 else "")
    shards = settings.get("shards")
    if shards:
        first += f", {shards} shards"
    second = f"{machine.get('cpu_model', '?')}, {machine.get('hardware_threads', '?')} hardware threads"
    if machine.get("compiler"):
        second += f"; {machine['compiler']} {machine.get('build_flags', '')}".rstrip()
    return first + "\n" + second


def main(argv):
    if len(argv) != 2:
        print("usage: plot.py OUT_DIR", file=sys.stderr)
        return 2
    out_dir = argv[1]
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        print(f"plot.py: matplotlib is not available ({error})", file=sys.stderr)
        return 3
    try:
        series = {}
        with open(os.path.join(out_dir, "results.csv"), newline="") as handle:
            for row in csv.DictReader(handle):
                key = (row["workload"], row["container"])
                series.setdefault(key, []).append((int(row["threads"]), float(row["mops_median"])))
        with open(os.path.join(out_dir, "results.json")) as handle:
            info = json.load(handle)
    except (OSError, ValueError, KeyError) as error:
        print(f"plot.py: cannot read the results in {out_dir}: {error}", file=sys.stderr)
        return 2

    containers = sorted({container for _, container in series})
    figure, axes = plt.subplots(1, len(WORKLOADS), figsize=(4.2 * len(WORKLOADS), 4.6))
    lines = {}
    for axis, workload in zip(axes, WORKLOADS):
        for container in containers:
            points = sorted(series.get((workload, container), []))
            if not points:
                continue
            threads = [p[0] for p in points]
            values = [p[1] for p in points]
            style = "o" if len(points) == 1 else "o-"
            (line,) = axis.plot(threads, values, style, label=container,
                                linewidth=2 if container == "concurrent_dictionary" else 1)
            lines.setdefault(container, line)
        axis.set_title(TITLES[workload], fontsize=10)
        axis.set_xlabel("threads")
        axis.set_ylabel("Mops/s")
        axis.set_xlim(left=0)
        axis.set_ylim(bottom=0)
        axis.grid(True, alpha=0.3)
    figure.suptitle(title(info, series), fontsize=10)
    figure.tight_layout()
    names = [name for name in containers if name in lines]
    figure.legend([lines[name] for name in names], names, loc="upper center", bbox_to_anchor=(0.5, 0.0),
                  ncol=len(names), fontsize=9, frameon=False)
    target = os.path.join(out_dir, "chart.png")
    try:
        figure.savefig(target, dpi=110, format="png", bbox_inches="tight")
    except OSError as error:
        print(f"plot.py: cannot write {os.path.basename(target)}: {error.strerror or error}", file=sys.stderr)
        return 4
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
