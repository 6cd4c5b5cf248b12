#!/usr/bin/env python3
"""The layout's floor per phase, from what bench/publish.sh measured.

    floor.py FLOOR_DIR ITEMS:RACE_JSON [ITEMS:RACE_JSON ...]

FLOOR_DIR holds calibration.json (Calibrate), and per size model-ITEMS.json (LayoutFloor --mode
model), time-ITEMS-R.json (--mode time, one per run) and callgrind-ITEMS/ (the dumps of
--mode callgrind under valgrind). RACE_JSON is the peer race's results.json at that size (the
dictionary's and the flat maps' times). Writes FLOOR_DIR/floor.json and FLOOR_DIR/floor.csv.

How each implied time is computed (the calibration's figures, all medians):
  stream ms       bytes written in order / sequential write bandwidth
                  + bytes read in order / sequential read bandwidth
  random ms       each cache line touched at random x the cost of an independent random line
                  read-modify-write in an array of the size it falls in (the faster of a plain loop
                  and one that fetches a batch ahead; interpolated on log2 size between the
                  calibrated sizes)
  faults ms       page faults measured in the phase x the cost of a first touch of a 4 KiB page
  release ms      4 KiB pages of storage released in the phase x the cost of unmapping one
  instructions ms instructions (callgrind) x one cycle / the most instructions a cycle this core
                  retires (calibrated)
  floor ms        max(stream + random, instructions) + faults + release: memory and instructions
                  may overlap, the kernel's page work does not
"""
import csv
import glob
import json
import math
import os
import re
import statistics
import sys

PHASES = ["seq_add", "seq_lookup", "seq_remove", "seq_readd", "seq_destroy", "rnd_add", "rnd_search", "rnd_destroy"]
PAGE = 4096


def load(path):
    with open(path) as handle:
        return json.load(handle)


def random_ns(calibration, size):
    points = calibration["random_ns"]
    if size <= points[0][0]:
        return points[0][1]
    for (low, low_ns), (high, high_ns) in zip(points, points[1:]):
        if size <= high:
            t = (math.log2(size) - math.log2(low)) / (math.log2(high) - math.log2(low))
            return low_ns + t * (high_ns - low_ns)
    return points[-1][1]


def callgrind_counts(directory):
    """Instructions per dump label (a phase, or PHASE.rehash), summed over the dumps."""
    counts = {}
    for path in glob.glob(os.path.join(directory, "out*")):
        label, total = None, None
        with open(path) as handle:
            for line in handle:
                if line.startswith("desc: Trigger: Client Request: "):
                    label = line.split(": ", 3)[-1].strip()
                elif line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        if label is not None and total is not None:
            counts[label] = counts.get(label, 0) + total
    return counts


def race_rows(path):
    data = load(path)
    return {(row["container"], row["phase"]): row for row in data["rows"]}


def median(values):
    values = [value for value in values if value is not None]
    return statistics.median(values) if values else None


def floor_for(directory, items, race_path, calibration):
    model = load(os.path.join(directory, f"model-{items}.json"))
    if not model.get("matches_code"):
        raise SystemExit(f"floor.py: the model of {items} items disagrees with the code")
    runs = [load(path) for path in sorted(glob.glob(os.path.join(directory, f"time-{items}-*.json")))]
    if not runs:
        raise SystemExit(f"floor.py: no timed runs of {items} items")
    instructions = callgrind_counts(os.path.join(directory, f"callgrind-{items}"))
    race = race_rows(race_path)
    write_gbps, read_gbps = calibration["seq_write_gbps"], calibration["seq_read_gbps"]
    phases = {}
    for phase in PHASES:
        m = model["phases"][phase]
        written, read = m["seq_write_bytes"], m["seq_read_bytes"]
        lines = sum(count for _, count in m["random_lines"])
        random_cost = sum(count * random_ns(calibration, size) for size, count in m["random_lines"])
        faults = median([run["phases"][phase]["minor_faults"] for run in runs])
        ir = instructions.get(phase, 0) + instructions.get(phase + ".rehash", 0)
        stream_ms = (written / write_gbps + read / read_gbps) / 1e6
        random_ms = random_cost / 1e6
        fault_ms = faults * calibration["fault_ns"] / 1e6
        release_ms = m["released_bytes"] / PAGE * calibration["unmap_ns"] / 1e6
        instruction_ms = ir * calibration["cycle_ns"] / calibration["instructions_per_cycle"] / 1e6
        row = race.get(("dictionary", phase))
        phases[phase] = {
            "measured_ms": row["wall_ms"] if row and row["status"] == "ok" else None,
            "measured_alone_ms": median([run["phases"][phase]["wall_ns"] / 1e6 for run in runs]),
            "write_mb": written / 1e6, "read_mb": read / 1e6, "random_mlines": lines / 1e6,
            "fresh_mb": m["fresh_bytes"] / 1e6, "released_mb": m["released_bytes"] / 1e6,
            "faults_model": m["fresh_bytes"] / PAGE, "faults_measured": faults,
            "instructions": ir, "instructions_per_op": ir / items,
            "stream_ms": stream_ms, "random_ms": random_ms, "fault_ms": fault_ms, "release_ms": release_ms,
            "instruction_ms": instruction_ms,
            "floor_ms": max(stream_ms + random_ms, instruction_ms) + fault_ms + release_ms,
        }
        for peer, key in (("boost_unordered_flat_map", "boost_ms"), ("absl_flat_hash_map", "absl_ms")):
            peer_row = race.get((peer, phase))
            phases[phase][key] = peer_row["wall_ms"] if peer_row and peer_row["status"] == "ok" else None

    # The random adds: how much of them the rehashes take, and what a rehash is made of.
    shares, rehash_ms, add_ms = [], [], []
    for run in runs:
        rehashes = [r["ns"] for r in run["rehashes"] if r["phase"] == "rnd_add"]
        total = run["phases"]["rnd_add"]["wall_ns"]
        shares.append(sum(rehashes) / total)
        rehash_ms.append(sum(rehashes) / 1e6)
        add_ms.append(total / 1e6)
    experiment = {"old_capacity": runs[0]["experiment"]["old_capacity"],
                  "new_capacity": runs[0]["experiment"]["new_capacity"],
                  "pairs": runs[0]["experiment"]["pairs"]}
    for key in ("rehash_ns", "rehash_copy_ns", "walk_ns", "walk_copy_ns", "init_ns", "place_ns"):
        experiment[key.replace("_ns", "_ms")] = median([run["experiment"][key] / 1e6 for run in runs])
    add_ir = instructions.get("rnd_add", 0) + instructions.get("rnd_add.rehash", 0)
    rehash = {"rnd_add_ms": median(add_ms), "rehash_ms": median(rehash_ms), "share": median(shares),
              "share_runs": shares, "count": sum(1 for r in runs[0]["rehashes"] if r["phase"] == "rnd_add"),
              "rehash_instructions_share": instructions.get("rnd_add.rehash", 0) / add_ir if add_ir else 0,
              "experiment": experiment}
    return {"items": items, "runs": len(runs), "random_capacity": model["random_capacity"],
            "sequential_capacity": model["sequential_capacity"], "distinct_keys": model["distinct_keys"],
            "random_pool_nodes": model["random_pool_nodes"], "phases": phases, "rehash": rehash,
            "model_rehashes": {phase: model["phases"][phase]["rehashes"] for phase in ("seq_add", "rnd_add")}}


def main(argv):
    if len(argv) < 3 or any(not re.match(r"^\d+:.+", argument) for argument in argv[2:]):
        print(__doc__, file=sys.stderr)
        return 2
    directory = argv[1]
    calibration = load(os.path.join(directory, "calibration.json"))
    result = {"calibration": calibration, "page_bytes": PAGE}
    for argument in argv[2:]:
        items, path = argument.split(":", 1)
        result[items] = floor_for(directory, int(items), path, calibration)
    with open(os.path.join(directory, "floor.json"), "w") as handle:
        json.dump(result, handle, indent=1)
    fields = ["items", "phase", "measured_ms", "measured_alone_ms", "write_mb", "read_mb", "random_mlines",
              "faults_model", "faults_measured", "instructions_per_op", "stream_ms", "random_ms", "fault_ms",
              "release_ms", "instruction_ms", "floor_ms", "boost_ms", "absl_ms"]
    with open(os.path.join(directory, "floor.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(fields)
        for key, value in result.items():
            if not key.isdigit():
                continue
            for phase in PHASES:
                row = value["phases"][phase]
                writer.writerow([key, phase] + [
                    "" if row.get(field) is None else (f"{row[field]:.4g}" if isinstance(row[field], float) else row[field])
                    for field in fields[2:]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
