"""Draws the concurrent race's scaling chart: Mops/s against threads, one panel per workload.

Usage: plot.py results.csv chart.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

WORKLOADS = ["insert", "hits", "misses", "mixed", "hot_create"]
TITLES = {
    "insert": "insert into an empty map",
    "hits": "find, all hits",
    "misses": "find, all misses",
    "mixed": "90% find / 5% insert / 5% erase",
    "hot_create": "get-or-create, 1,000 hot keys",
}


def main(source, target):
    series = {}
    with open(source, newline="") as handle:
        for row in csv.DictReader(handle):
            key = (row["workload"], row["container"])
            series.setdefault(key, []).append((int(row["threads"]), float(row["mops_median"])))
    containers = sorted({container for _, container in series})
    figure, axes = plt.subplots(1, len(WORKLOADS), figsize=(4.2 * len(WORKLOADS), 4.2))
    for axis, workload in zip(axes, WORKLOADS):
        for container in containers:
            points = sorted(series.get((workload, container), []))
            if not points:
                continue
            threads = [p[0] for p in points]
            values = [p[1] for p in points]
            style = "o" if len(points) == 1 else "o-"
            axis.plot(threads, values, style, label=container, linewidth=2 if container == "concurrent_dictionary" else 1)
        axis.set_title(TITLES[workload], fontsize=10)
        axis.set_xlabel("threads")
        axis.set_ylabel("Mops/s")
        axis.grid(True, alpha=0.3)
    axes[0].legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(target, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py results.csv chart.png")
    main(sys.argv[1], sys.argv[2])
