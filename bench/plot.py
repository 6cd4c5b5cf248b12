#!/usr/bin/env python3
"""Draws a race's chart from the results PeerBenchmark wrote into OUT_DIR.

plot.py OUT_DIR [WORKLOAD]: the int workload (the default) reads results.csv and results.json and
writes chart.png; any other workload NAME reads results-NAME.csv / .json and writes chart-NAME.png.

Top panel: median wall time of every phase, one bar per container, on a log scale whose axis starts
at least a decade below the smallest bar; the legend sits above the panel, outside the bars.
Bottom panels: bytes per stored pair after the adding phases, and each child's peak resident memory.

Errors are one line on stderr. Exit status: 0 when the chart was written, 2 for a bad command line
or unreadable results, 3 when matplotlib cannot be imported, 4 when the chart cannot be written.
"""

import csv
import json
import math
import os
import sys

# A fixed colour per container, so charts from different runs can be compared at a glance.
COLOURS = {
    "dictionary": "#d62728",
    "std_map": "#7f7f7f",
    "std_unordered_map": "#1f77b4",
    "boost_unordered_flat_map": "#2ca02c",
    "absl_flat_hash_map": "#ff7f0e",
    "tsl_robin_map": "#9467bd",
    "dictionary_keyed": "#8c564b",
}
SPARE_COLOURS = ["#e377c2", "#bcbd22", "#17becf", "#aec7e8"]


def number(text):
    try:
        return float(text) if text not in ("", None) else None
    except ValueError:
        return None


def log_floor(values):
    """The power of ten at least a decade below the smallest of `values` (all positive)."""
    return 10.0 ** math.floor(math.log10(min(values) / 10.0))


def save(figure, target, dpi, program, tight=False):
    """Writes the figure (`tight`: grown to hold a legend outside the panels); False, with one line
    on stderr, when the file cannot be written."""
    try:
        figure.savefig(target, dpi=dpi, format="png", bbox_inches="tight" if tight else None)
    except OSError as error:
        print(f"{program}: cannot write {os.path.basename(target)}: {error.strerror or error}", file=sys.stderr)
        return False
    return True


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: plot.py OUT_DIR [WORKLOAD]", file=sys.stderr)
        return 2
    out_dir = argv[1]
    workload = argv[2] if len(argv) == 3 else "int"
    suffix = "" if workload == "int" else "-" + workload
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        print(f"plot.py: matplotlib is not available ({error})", file=sys.stderr)
        return 3

    try:
        with open(os.path.join(out_dir, f"results{suffix}.csv"), newline="") as handle:
            rows = list(csv.DictReader(handle))
        with open(os.path.join(out_dir, f"results{suffix}.json")) as handle:
            info = json.load(handle)
    except (OSError, ValueError) as error:
        print(f"plot.py: cannot read the results in {out_dir}: {error}", file=sys.stderr)
        return 2

    containers = []
    phases = []
    for row in rows:
        if row["phase"] not in phases:
            phases.append(row["phase"])
        if row["container"] not in containers:
            containers.append(row["container"])
    colours = {}
    for index, name in enumerate(containers):
        colours[name] = COLOURS.get(name, SPARE_COLOURS[index % len(SPARE_COLOURS)])
    table = {(row["container"], row["phase"]): row for row in rows}

    figure = plt.figure(figsize=(14, 9.5), constrained_layout=True)
    grid = figure.add_gridspec(2, 2, height_ratios=[3, 2])
    times = figure.add_subplot(grid[0, :])
    per_pair = figure.add_subplot(grid[1, 0])
    resident = figure.add_subplot(grid[1, 1])

    width = 0.8 / max(len(containers), 1)
    failed_marks = []
    all_heights = []
    for index, name in enumerate(containers):
        xs, heights = [], []
        for position, phase in enumerate(phases):
            row = table.get((name, phase))
            x = position - 0.4 + width * (index + 0.5)
            value = number(row.get("wall_ms", row["cpu_ms"])) if row else None
            if row and row["status"] != "ok":
                failed_marks.append((x, row["status"]))
            if value is not None and value > 0:
                xs.append(x)
                heights.append(value)
        all_heights += heights
        times.bar(xs, heights, width=width, color=colours[name], label=name)
    times.set_yscale("log")
    if all_heights:
        times.set_ylim(bottom=log_floor(all_heights))
    times.set_xticks(range(len(phases)))
    times.set_xticklabels(phases)
    times.set_ylabel("median wall time per phase [ms] (log scale)")
    times.grid(axis="y", which="both", alpha=0.3)
    # Above the panel, between the title and the bars: never over a bar.
    times.legend(loc="lower left", bbox_to_anchor=(0.0, 1.01), ncol=len(containers), fontsize=9,
                 frameon=False, borderaxespad=0.0)
    for x, status in failed_marks:
        # "failed: exception: std::bad_alloc" -> "failed: std::bad_alloc": keep the part that says why.
        label = status.replace("exception: ", "")
        times.annotate("x " + label[:28], (x, 0.02), xycoords=("data", "axes fraction"),
                       rotation=90, fontsize=7, color="black", ha="center", va="bottom")
    machine = info.get("machine", {})
    figure.suptitle(
        f"PeerBenchmark, workload {workload}: {info.get('items')} items, one thread, seed {info.get('seed')}, "
        f"median of {info.get('repeat')} run(s)\n"
        f"{machine.get('cpu_model', '?')}, {machine.get('cores', '?')} cores; "
        f"{machine.get('compiler', '?')} {machine.get('build_flags', '')}",
        fontsize=10)

    # Bytes per stored pair: one group for the sequential keys, one for the random keys.
    groups = [("seq_add", "sequential keys"), ("rnd_add", "random keys")]
    for index, name in enumerate(containers):
        xs, heights = [], []
        for position, (phase, _) in enumerate(groups):
            row = table.get((name, phase))
            value = number(row["bytes_per_pair"]) if row else None
            if value is not None:
                xs.append(position - 0.4 + width * (index + 0.5))
                heights.append(value)
        bars = per_pair.bar(xs, heights, width=width, color=colours[name])
        per_pair.bar_label(bars, fmt="%.0f", fontsize=7)
    per_pair.set_xticks(range(len(groups)))
    per_pair.set_xticklabels([label for _, label in groups])
    per_pair.set_ylabel("peak allocated bytes per stored pair")
    per_pair.set_title("memory held by the container, after adding", fontsize=10)
    per_pair.grid(axis="y", alpha=0.3)

    # Peak resident memory of each child over its whole run (the kernel's figure where the results
    # have it, else its high-water mark after the last phase it finished); the key array is in it.
    names, peaks = [], []
    for name in containers:
        values = [number(table[(name, phase)].get("child_peak_rss_bytes") or table[(name, phase)]["peak_rss_bytes"])
                  for phase in phases if (name, phase) in table]
        values = [value for value in values if value is not None]
        names.append(name)
        peaks.append(max(values) / 1048576.0 if values else 0.0)
    bars = resident.bar(range(len(names)), peaks, color=[colours[name] for name in names])
    resident.bar_label(bars, fmt="%.0f", fontsize=7)
    resident.set_xticks(range(len(names)))
    resident.set_xticklabels(names, rotation=20, ha="right", fontsize=8)
    resident.set_ylabel("peak RSS of the child process [MiB]")
    keys = [number(row.get("key_array_bytes")) for row in rows]
    keys = [value for value in keys if value is not None]
    resident.set_title("peak resident memory (whole run of the container)"
                       + (f"; key array {max(keys) / 1048576.0:.1f} MiB of it" if keys else ""), fontsize=10)
    resident.grid(axis="y", alpha=0.3)

    target = os.path.join(out_dir, f"chart{suffix}.png")
    return 0 if save(figure, target, 110, "plot.py") else 4


if __name__ == "__main__":
    sys.exit(main(sys.argv))
