#!/usr/bin/env python3
"""Draws the size sweep's charts from the sweep.csv and sweep.json that PeerBenchmark wrote into OUT_DIR.

One figure per workload (sweep.png for the int workload, sweep-NAME.png for any other): one panel per
phase, wall nanoseconds per operation against the number of items (both axes logarithmic), one line per
container. A point whose status is not ok is left out and marked with an x near the axis. The legend
sits below the panels, outside the data. The title names the data cache sizes of this machine where
sysfs tells them.

Errors are one line on stderr. Exit status: 0 when the charts were written, 2 for a bad command line
or unreadable results, 3 when matplotlib cannot be imported, 4 when a chart cannot be written.
"""

import csv
import json
import os
import sys

# The race's chart script lies beside this one; its colours keep a container's colour the same in
# every chart, and it saves a figure the same way.
from plot import COLOURS, SPARE_COLOURS, number, save


def cache_sizes():
    """(level, bytes) of the data and unified caches of cpu0, from sysfs; empty where unknown."""
    base = "/sys/devices/system/cpu/cpu0/cache"
    found = []
    try:
        for entry in sorted(os.listdir(base)):
            if not entry.startswith("index"):
                continue
            with open(os.path.join(base, entry, "type")) as handle:
                kind = handle.read().strip()
            if kind == "Instruction":
                continue
            with open(os.path.join(base, entry, "level")) as handle:
                level = int(handle.read().strip())
            with open(os.path.join(base, entry, "size")) as handle:
                text = handle.read().strip()
            scale = {"K": 1024, "M": 1024 * 1024}.get(text[-1], 1)
            found.append((level, int(text.rstrip("KM")) * scale))
    except (OSError, ValueError):
        return []
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: plot_sweep.py OUT_DIR", file=sys.stderr)
        return 2
    out_dir = argv[1]
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        print(f"plot_sweep.py: matplotlib is not available ({error})", file=sys.stderr)
        return 3

    try:
        with open(os.path.join(out_dir, "sweep.csv"), newline="") as handle:
            rows = list(csv.DictReader(handle))
        with open(os.path.join(out_dir, "sweep.json")) as handle:
            info = json.load(handle)
    except (OSError, ValueError) as error:
        print(f"plot_sweep.py: cannot read the results in {out_dir}: {error}", file=sys.stderr)
        return 2

    machine = info.get("machine", {})
    workloads = []
    for row in rows:
        if row["workload"] not in workloads:
            workloads.append(row["workload"])
    caches = cache_sizes()

    for workload in workloads:
        mine = [row for row in rows if row["workload"] == workload]
        phases, containers = [], []
        for row in mine:
            if row["phase"] not in phases:
                phases.append(row["phase"])
            if row["container"] not in containers:
                containers.append(row["container"])
        colours = {name: COLOURS.get(name, SPARE_COLOURS[index % len(SPARE_COLOURS)])
                   for index, name in enumerate(containers)}
        columns = 4
        lines = (len(phases) + columns - 1) // columns
        figure, axes = plt.subplots(lines, columns, figsize=(4.2 * columns, 3.6 * lines + 0.8),
                                    constrained_layout=True, squeeze=False)
        for index, phase in enumerate(phases):
            axis = axes[index // columns][index % columns]
            for name in containers:
                points = sorted((int(row["items"]), number(row.get("wall_ns_per_op") or row["ns_per_op"]), row["status"])
                                for row in mine if row["container"] == name and row["phase"] == phase)
                good = [(items, value) for items, value, status in points
                        if status == "ok" and value is not None and value > 0]
                bad = [items for items, _, status in points if status != "ok"]
                if good:
                    axis.plot([p[0] for p in good], [p[1] for p in good], marker="o", markersize=3,
                              linewidth=1.4, color=colours[name], label=name)
                if bad:
                    axis.plot(bad, [0.04] * len(bad), linestyle="none", marker="x", color=colours[name],
                              transform=axis.get_xaxis_transform())
            axis.set_xscale("log")
            axis.set_yscale("log")
            axis.set_title(phase, fontsize=10)
            axis.grid(which="both", alpha=0.25)
            if index % columns == 0:
                axis.set_ylabel("wall ns per operation")
            if index // columns == lines - 1:
                axis.set_xlabel("items")
        for index in range(len(phases), lines * columns):
            axes[index // columns][index % columns].axis("off")
        # One entry per container, from whichever panel has its line.
        entries = {}
        for row_axes in axes:
            for axis in row_axes:
                for handle, label in zip(*axis.get_legend_handles_labels()):
                    entries.setdefault(label, handle)
        labels = [name for name in containers if name in entries]
        figure.legend([entries[name] for name in labels], labels, loc="upper center", bbox_to_anchor=(0.5, 0.0), ncol=len(containers),
                      fontsize=8, frameon=False)
        cache_note = ", ".join(f"L{level} {size // 1024} KiB" for level, size in caches)
        figure.suptitle(
            f"PeerBenchmark size sweep, workload {workload}, one thread: median of {info.get('repeat')} run(s), "
            f"seed {info.get('seed')}, "
            f"each size repeated for at least {info.get('min_time_ms')} ms per phase\n"
            f"{machine.get('cpu_model', '?')}, {machine.get('cores', '?')} cores"
            f"{'; caches ' + cache_note if cache_note else ''}; "
            f"{machine.get('compiler', '?')} {machine.get('build_flags', '')}",
            fontsize=10)
        suffix = "" if workload == "int" else "-" + workload
        target = os.path.join(out_dir, f"sweep{suffix}.png")
        if not save(figure, target, 100, "plot_sweep.py", tight=True):
            return 4
        plt.close(figure)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
