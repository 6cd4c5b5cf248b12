#!/usr/bin/env python3
"""The tables of bench/README.md, built from the files bench/publish.sh writes.

    publish_tables.py check RESULT_DIR     a peer race's files are complete and its only failures
                                           are the known ones (status 0), else status 1
    publish_tables.py page README BENCH    rewrites every <!-- table:NAME --> ... <!-- /table:NAME -->
                                           section of README from BENCH/results/ and
                                           BENCH/concurrent/results/ (bench/README.md holds most
                                           tables; README.md the two summaries)

Every figure between the markers comes from those files; the text around them is not touched. A
marker whose table cannot be built (its files missing) stops the rewrite with status 1 and leaves
README as it was.
"""
import csv
import datetime
import json
import os
import re
import statistics
import sys

PHASES = ["seq_add", "seq_lookup", "seq_remove", "seq_readd", "seq_destroy", "rnd_add", "rnd_search", "rnd_destroy"]
# Failures the page expects and explains: tsl_robin_map with the benchmark's skewed random keys grows
# its table until it runs out of memory or time, std::map's random phases at 10M and 20M run past
# the sweep's time limit.
KNOWN_FAILURES = [("tsl_robin_map", ("rnd_add", "rnd_search", "rnd_destroy"), ("failed", "timeout")),
                  ("std_map", ("rnd_add", "rnd_search", "rnd_destroy"), ("timeout",))]
SHORT = {"dictionary": "dictionary", "dictionary_keyed": "dictionary, keyed", "std_map": "std::map",
         "std_unordered_map": "std::unordered_map", "boost_unordered_flat_map": "boost flat",
         "absl_flat_hash_map": "absl flat", "tsl_robin_map": "tsl::robin_map",
         "concurrent_dictionary": "ConcurrentDictionary", "tbb_concurrent_hash_map": "TBB",
         "libcuckoo": "libcuckoo", "sharded_unordered_map": "64 × unordered_map + shared_mutex",
         "mutex_dictionary": "std::mutex + Dictionary", "plain_dictionary": "Dictionary, no lock"}


def known_failure(row):
    for container, phases, statuses in KNOWN_FAILURES:
        if row["container"] == container and row["phase"] in phases and row["status"].startswith(statuses):
            return True
    return False


def check(directory):
    problems = []
    csvs = [name for name in os.listdir(directory) if name.endswith(".csv")]
    if not csvs:
        problems.append("no CSV file")
    for name in csvs:
        stem = name[:-4]
        for other in (stem + ".json", stem.replace("results", "chart") + ".png"):
            if not os.path.isfile(os.path.join(directory, other)):
                problems.append(f"{other} missing")
        with open(os.path.join(directory, name)) as handle:
            for row in csv.DictReader(handle):
                if row["status"] != "ok" and not known_failure(row):
                    problems.append(f"{name}: {row['container']} {row['phase']} {row.get('items', '')}: {row['status']}")
    for problem in problems:
        print(f"publish_tables.py check: {directory}: {problem}", file=sys.stderr)
    return 1 if problems else 0


# --- Formatting -----------------------------------------------------------------------------------------------
def fmt(value):
    """Three significant figures, as the race's own tables show them."""
    if value is None:
        return "–"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    if value >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def ratio(value):
    return "–" if value is None else f"{value:.2f}"


def table(header, rows, align=None):
    align = align or ["---"] + ["---:"] * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def failure(row):
    """The cell of a row whose run failed: its status, shortened."""
    return row["status"].replace("failed: exception: ", "failed: ")


def over_best_peer(index, threads, workload):
    """ConcurrentDictionary's rate over the better of TBB and libcuckoo, from an index of the
    concurrent race's rows by (container, threads, workload)."""
    ours = index.get(("concurrent_dictionary", threads, workload))
    best = [index.get((c, threads, workload)) for c in ("tbb_concurrent_hash_map", "libcuckoo")]
    best = [row["mops_median"] for row in best if row is not None]
    return ratio(ours["mops_median"] / max(best)) if ours and best else "–"


def load(path):
    with open(path) as handle:
        return json.load(handle)


def spread_of(rows):
    """Largest over smallest run of each (container, phase), median and largest over the rows."""
    spreads = []
    for row in rows:
        runs = [run for run in row.get("wall_ms_runs", []) if run and run > 0]
        if row.get("status") == "ok" and len(runs) > 1:
            spreads.append(max(runs) / min(runs))
    if not spreads:
        return None
    spreads.sort()
    return statistics.median(spreads), spreads[int(0.9 * (len(spreads) - 1))], spreads[-1]


# --- The tables --------------------------------------------------------------------------------------------------
class Page:
    def __init__(self, bench):
        self.bench = bench
        self.results = os.path.join(bench, "results")
        self.concurrent = os.path.join(bench, "concurrent", "results")

    def race(self, name, stem="results"):
        return load(os.path.join(self.results, name, stem + ".json"))

    def race_table(self, data, unit="ms"):
        rows = [row for row in data["rows"]]
        containers = []
        for row in rows:
            if row["container"] not in containers:
                containers.append(row["container"])
        index = {(row["container"], row["phase"]): row for row in rows}
        body = []
        for phase in PHASES:
            cells = [phase]
            for container in containers:
                row = index.get((container, phase))
                if row is None:
                    cells.append("–")
                elif row["status"] != "ok":
                    cells.append(failure(row))
                else:
                    value = row["wall_ms"] if unit == "ms" else row["wall_ns_per_op"]
                    text = fmt(value)
                    if container != "dictionary":
                        text += f" (×{ratio(row['wall_ratio_to_dictionary'])})"
                    cells.append(text)
            body.append(cells)
        label = "phase (wall ms)" if unit == "ms" else "phase (wall ns/op)"
        return table([label] + [SHORT.get(c, c) for c in containers], body), containers, index

    def t_machine(self):
        data = self.race("int-20m")
        run = load(os.path.join(self.results, "run.json"))
        machine = data["machine"]
        started = datetime.datetime.fromtimestamp(run["started"], datetime.timezone.utc)
        minutes = (run["finished"] - run["started"]) / 60
        load_range = run["load_average"]
        return (f"Machine: {machine['cpu_model']}, {machine['cores']} cores, a shared virtual machine "
                f"(4 KiB pages: the default memory policy gives no huge-page hint here). {machine['compiler']}, "
                f"{machine['build_type']}, `{machine['build_flags']}`. Measured on "
                f"{started:%Y-%m-%d} from {started:%H:%M} UTC, {minutes:.0f} minutes in all by `bench/publish.sh`; load average "
                f"{load_range['min']:.1f} to {load_range['max']:.1f} (sampled every 30 s; the races' own threads "
                f"included). Seed of the peer race: {data['seed']}.")

    def t_commands(self):
        run = load(os.path.join(self.results, "run.json"))
        steps = run.get("steps", {})

        def minutes(name):
            return f"{steps[name] / 60:.0f} min" if name in steps else "–"

        def peer(name, stem="results"):
            data = self.race(name, stem)
            words = [f"--seed {data['seed']}"]
            if data.get("mode") == "sweep":
                words.append("--sweep")
                if data["sizes"] != [1000, 3000, 10000, 30000, 100000, 300000, 1000000, 3000000, 10000000, 20000000]:
                    words.append("--sizes " + ",".join(str(size) for size in data["sizes"]))
                if data.get("min_time_ms", 200) != 200:
                    words.append(f"--min-time-ms {data['min_time_ms']}")
            else:
                if data["workload"] != "int":
                    words.append("--workload string_decimal,string_long")
                words.append(f"--items {data['items']}")
            words.append(f"--repeat {data['repeat']}")
            if data.get("timeout_seconds", 1800) != 1800:
                words.append(f"--timeout {data['timeout_seconds']}")
            return "`PeerBenchmark " + " ".join(words) + "`"

        concurrent = load(os.path.join(self.concurrent, "results.json"))["settings"]
        threads = ",".join(str(count) for count in concurrent["threads"])
        body = [["`results/int-1m/`", peer("int-1m"), minutes("int-1m")],
                ["`results/int-20m/`", peer("int-20m"), minutes("int-20m")],
                ["`results/strings-1m/`", peer("strings-1m", "results-string_decimal"), minutes("strings-1m")],
                ["`results/sweep/`", peer("sweep", "sweep"), minutes("sweep")],
                ["`concurrent/results/`", f"`ConcurrentBenchmark --keys {concurrent['keys']} --threads {threads} "
                                          f"--runs {concurrent['runs']}`", minutes("concurrent")],
                ["`results/floor/`", "`Calibrate`, then `LayoutFloor` at each size (see [the floor](#the-layouts-floor))",
                 minutes("floor")]]
        return table(["results", "command", "time"], body, ["---", "---", "---:"])

    def t_runs(self):
        rows = []
        for name, label in (("int-1m", "int, 1M"), ("int-20m", "int, 20M")):
            data = self.race(name)
            rows.append((label, data["repeat"], spread_of(data["rows"])))
        for workload in ("string_decimal", "string_long"):
            data = self.race("strings-1m", "results-" + workload)
            rows.append((workload.replace("_", " ") + ", 1M", data["repeat"], spread_of(data["rows"])))
        sweep = self.race("sweep", "sweep")
        rows.append(("sweep, 1k to 20M", sweep.get("repeat", "–"), spread_of(sweep["rows"])))
        body = []
        for label, repeat, spread in rows:
            if spread is None:
                body.append([label, repeat, "–", "–", "–"])
            else:
                body.append([label, repeat, f"{spread[0]:.2f}×", f"{spread[1]:.2f}×", f"{spread[2]:.2f}×"])
        concurrent = load(os.path.join(self.concurrent, "results.json"))
        spreads = []
        for row in concurrent["rows"]:
            runs = [run for run in row.get("mops_runs", []) if run and run > 0]
            if len(runs) > 1:
                spreads.append(max(runs) / min(runs))
        if spreads:
            spreads.sort()
            body.append([f"concurrent, {concurrent['settings']['keys']:,} keys", concurrent["settings"].get("runs", "–"),
                         f"{statistics.median(spreads):.2f}×", f"{spreads[int(0.9 * (len(spreads) - 1))]:.2f}×",
                         f"{spreads[-1]:.2f}×"])
        return table(["race", "runs per median", "spread, median", "spread, 9 in 10 below", "spread, largest"], body)

    def t_int(self, name):
        return self.race_table(self.race(name))[0]

    def t_memory(self, name):
        data = self.race(name)
        index = {(row["container"], row["phase"]): row for row in data["rows"]}
        containers = list(dict.fromkeys(row["container"] for row in data["rows"]))
        body = []
        for container in containers:
            cells = [SHORT.get(container, container)]
            for phase in ("seq_add", "rnd_add"):
                row = index.get((container, phase))
                if row is None or row["status"] != "ok" or row.get("bytes_per_pair") is None:
                    cells.append("–")
                else:
                    cells.append(f"{row['bytes_per_pair']:.1f} / {row.get('live_bytes_per_pair', 0):.1f}")
            peak = max((row.get("child_peak_rss_bytes") or 0) for row in data["rows"] if row["container"] == container)
            cells.append(f"{peak / 2**20:,.0f}")
            body.append(cells)
        return table(["container", "seq_add B/pair (peak / after)", "rnd_add B/pair (peak / after)",
                      "child peak RSS MiB"], body)

    def t_summary(self):
        """README.md's comparison: each peer's time over the dictionary's, per phase, at 1M and 20M."""
        races = [("1M", self.race("int-1m")), ("20M", self.race("int-20m"))]
        peers = ["std_unordered_map", "boost_unordered_flat_map", "absl_flat_hash_map", "std_map"]
        indexes = [(size, {(row["container"], row["phase"]): row for row in data["rows"]}) for size, data in races]
        body = []
        for phase in PHASES:
            cells = [phase]
            for peer in peers:
                for _, index in indexes:
                    row = index.get((peer, phase))
                    cells.append(ratio(row["wall_ratio_to_dictionary"]) if row and row["status"] == "ok" else "–")
            body.append(cells)
        header = ["phase"] + [f"{SHORT[peer]}, {size}" for peer in peers for size, _ in races]
        return table(header, body)

    def t_concurrent_summary(self):
        """README.md's concurrent line: the dictionary's rate over the better of TBB and libcuckoo."""
        data = load(os.path.join(self.concurrent, "results.json"))
        index = {(row["container"], row["threads"], row["workload"]): row for row in data["rows"]}
        threads = sorted({row["threads"] for row in data["rows"]})
        workloads = list(dict.fromkeys(row["workload"] for row in data["rows"]))
        body = []
        for workload in workloads:
            cells = [workload]
            for count in threads:
                cells.append(over_best_peer(index, count, workload))
            body.append(cells)
        return table(["workload"] + [f"{count} thread{'s' if count > 1 else ''}" for count in threads], body)

    def t_strings(self, workload):
        data = self.race("strings-1m", "results-" + workload)
        text, containers, index = self.race_table(data, unit="ns")
        memory = ["rnd_add B/pair, peak / after"]
        rss = ["child peak RSS MiB (keys included)"]
        for container in containers:
            row = index.get((container, "rnd_add"))
            if row is None or row["status"] != "ok" or row.get("bytes_per_pair") is None:
                memory.append("–")
            else:
                memory.append(f"{row['bytes_per_pair']:.1f} / {row.get('live_bytes_per_pair', 0):.1f}")
            peak = max((r.get("child_peak_rss_bytes") or 0) for r in data["rows"] if r["container"] == container)
            rss.append(f"{peak / 2**20:,.0f}")
        return text + "\n| " + " | ".join(memory) + " |\n| " + " | ".join(rss) + " |"

    def t_sweep(self, phase):
        data = self.race("sweep", "sweep")
        rows = [row for row in data["rows"] if row.get("workload", "int") == "int" and row["phase"] == phase]
        sizes = sorted({row["items"] for row in rows})
        shown = [size for size in sizes if size in (1000, 10000, 100000, 1000000, 10000000, 20000000)] or sizes
        containers = list(dict.fromkeys(row["container"] for row in rows))
        index = {(row["container"], row["items"]): row for row in rows}

        def size_label(size):
            return f"{size // 1000000}M" if size >= 1000000 else f"{size // 1000}k"

        body = []
        for container in containers:
            cells = [SHORT.get(container, container)]
            for size in shown:
                row = index.get((container, size))
                if row is None:
                    cells.append("–")
                elif row["status"] != "ok":
                    cells.append(failure(row))
                else:
                    cells.append(fmt(row["wall_ns_per_op"]))
            body.append(cells)
        return table([f"{phase} (wall ns/op)"] + [size_label(size) for size in shown], body)

    def t_concurrent(self):
        data = load(os.path.join(self.concurrent, "results.json"))
        rows = data["rows"]
        containers = [c for c in ("concurrent_dictionary", "tbb_concurrent_hash_map", "libcuckoo",
                                  "sharded_unordered_map", "mutex_dictionary")
                      if any(row["container"] == c for row in rows)]
        index = {(row["container"], row["threads"], row["workload"]): row for row in rows}
        threads = sorted({row["threads"] for row in rows})
        workloads = list(dict.fromkeys(row["workload"] for row in rows))
        body = []
        for workload in workloads:
            for count in threads:
                cells = [workload, count]
                for container in containers:
                    row = index.get((container, count, workload))
                    cells.append("–" if row is None else fmt(row["mops_median"]))
                cells.append(over_best_peer(index, count, workload))
                body.append(cells)
        return table(["workload", "threads"] + [SHORT[c] for c in containers] + ["÷ better of TBB, libcuckoo"], body,
                     ["---", "---:"] + ["---:"] * (len(containers) + 1))

    def t_concurrent_one(self):
        data = load(os.path.join(self.concurrent, "results.json"))
        rows = data["rows"]
        index = {(row["container"], row["threads"], row["workload"]): row for row in rows}
        containers = [c for c in ("concurrent_dictionary", "tbb_concurrent_hash_map", "libcuckoo",
                                  "sharded_unordered_map", "mutex_dictionary")
                      if any(row["container"] == c for row in rows)]
        workloads = list(dict.fromkeys(row["workload"] for row in rows))
        body = []
        for workload in workloads:
            plain = index.get(("plain_dictionary", 1, workload))
            cells = [workload, fmt(plain["mops_median"]) if plain else "–"]
            for container in containers:
                row = index.get((container, 1, workload))
                cells.append(ratio(row["mops_median"] / plain["mops_median"]) if row and plain else "–")
            body.append(cells)
        return table(["workload", "Dictionary, no lock (Mops/s)"] + [SHORT[c] for c in containers], body)

    def t_concurrent_memory(self):
        data = load(os.path.join(self.concurrent, "results.json"))
        peaks = {}
        for row in data["rows"]:
            if row["workload"] == "insert" and row.get("peak_rss_bytes_median"):
                peaks.setdefault(row["container"], []).append(row["peak_rss_bytes_median"])
        body = [[SHORT.get(c, c), f"{min(v) / 2**20:,.0f}", f"{max(v) / 2**20:,.0f}"] for c, v in peaks.items()]
        return table(["container", "peak RSS MiB, least over thread counts", "most"], body)

    def floor(self):
        return load(os.path.join(self.results, "floor", "floor.json"))

    def sizes(self):
        """The floor's sizes, smallest first (1M and 20M; others in a quick run)."""
        return sorted((key for key in self.floor() if key.isdigit()), key=int)

    def t_floor(self, which):
        data = self.floor()[self.sizes()[which]]
        body = []
        for phase in PHASES:
            p = data["phases"][phase]
            body.append([phase, fmt(p["measured_ms"]), fmt(p["write_mb"]), fmt(p["read_mb"]), fmt(p["random_mlines"]),
                         f"{p['faults_model']:,.0f} / {p['faults_measured']:,.0f}", fmt(p["instructions_per_op"]),
                         fmt(p["stream_ms"]), fmt(p["random_ms"]), fmt(p["fault_ms"] + p["release_ms"]),
                         fmt(p["instruction_ms"]), f"**{fmt(p['floor_ms'])}**",
                         fmt(p.get("boost_ms")), fmt(p.get("absl_ms"))])
        return table(["phase", "dictionary ms", "written MB", "read MB", "random lines M", "page faults, layout / measured",
                      "instructions / op", "stream ms", "random ms", "faults + release ms", "instructions ms",
                      "floor ms", "boost flat ms", "absl flat ms"], body)

    def t_rehash(self):
        floor = self.floor()
        body = []
        for items in self.sizes():
            r = floor[items]["rehash"]
            body.append([f"{int(items):,}", fmt(r["rnd_add_ms"]), r["count"], fmt(r["rehash_ms"]),
                         f"{r['share']:.2f}", fmt(r["rehash_instructions_share"] * 100) + " %",
                         f"{r['experiment']['old_capacity']:,} → {r['experiment']['new_capacity']:,}",
                         fmt(r["experiment"]["rehash_ms"]), fmt(r["experiment"]["init_ms"]),
                         fmt(r["experiment"]["walk_ms"]), fmt(r["experiment"]["walk_copy_ms"]),
                         fmt(r["experiment"]["place_ms"]), fmt(r["experiment"]["rehash_copy_ms"])])
        return table(["items", "rnd_add ms", "rehashes", "in rehashes ms", "share of rnd_add",
                      "share of its instructions", "largest rehash", "its time ms", "new table: allocate and mark empty ms",
                      "walk of the old pairs ms", "the same walk, nodes in visit order ms", "placement alone ms",
                      "the rehash, nodes in visit order ms"], body)

    def t_calibration(self):
        c = self.floor()["calibration"]
        random = ", ".join(f"{size / 2**20:,.0f} MiB {ns:.1f}" for size, ns in c["random_ns"])
        plain = ", ".join(f"{size / 2**20:,.0f} MiB {ns:.1f}" for size, ns in c["random_plain_ns"])
        body = [["sequential write", f"{c['seq_write_gbps']:.1f} GB/s"],
                ["sequential read", f"{c['seq_read_gbps']:.1f} GB/s"],
                ["random line read-modify-write, independent, 32 fetched ahead (ns each, by array size)", random],
                ["the same, a plain loop", plain],
                ["random load, dependent (1 GiB)", f"{c['latency_ns']:.0f} ns"],
                ["page fault, first touch of a 4 KiB page", f"{c['fault_ns'] / 1000:.2f} µs"],
                ["release of a touched 4 KiB page (munmap)", f"{c['unmap_ns'] / 1000:.2f} µs"],
                ["cycle", f"{c['cycle_ns']:.3f} ns ({1 / c['cycle_ns']:.2f} GHz)"],
                ["instructions a cycle at most (independent additions)", f"{c['instructions_per_cycle']:.2f}"]]
        return table(["what", "this machine (median of %d passes)" % c["repeat"]], body, ["---", "---"])


def build_tables(bench):
    page = Page(bench)
    return {
        "machine": page.t_machine,
        "runs": page.t_runs,
        "commands": page.t_commands,
        "int-20m": lambda: page.t_int("int-20m"),
        "int-1m": lambda: page.t_int("int-1m"),
        "memory-20m": lambda: page.t_memory("int-20m"),
        "floor-1m": lambda: page.t_floor(0),
        "floor-20m": lambda: page.t_floor(-1),
        "rehash": page.t_rehash,
        "calibration": page.t_calibration,
        "sweep-seq_lookup": lambda: page.t_sweep("seq_lookup"),
        "sweep-rnd_add": lambda: page.t_sweep("rnd_add"),
        "sweep-rnd_search": lambda: page.t_sweep("rnd_search"),
        "string_decimal": lambda: page.t_strings("string_decimal"),
        "string_long": lambda: page.t_strings("string_long"),
        "concurrent": page.t_concurrent,
        "concurrent-one-thread": page.t_concurrent_one,
        "concurrent-memory": page.t_concurrent_memory,
        "summary": page.t_summary,
        "concurrent-summary": page.t_concurrent_summary,
    }


SUMMARIES = {"summary", "concurrent-summary"}
MARKER = re.compile(r"(<!-- table:([\w-]+) -->\n)(.*?)(<!-- /table:\2 -->)", re.S)


def rewrite(readme, bench):
    tables = build_tables(bench)
    text = open(readme).read()
    seen = set()

    def replace(match):
        name = match.group(2)
        if name not in tables:
            raise SystemExit(f"publish_tables.py: {readme}: no table named {name}")
        seen.add(name)
        try:
            body = tables[name]()
        except (OSError, KeyError, ValueError, ZeroDivisionError) as error:
            raise SystemExit(f"publish_tables.py: table {name}: {type(error).__name__}: {error}")
        return match.group(1) + body + "\n" + match.group(4)

    new = MARKER.sub(replace, text)
    # README.md holds the two summaries, bench/README.md every other table: a page that holds one of
    # its group and not another has lost a marker.
    group = SUMMARIES if seen <= SUMMARIES else set(tables) - SUMMARIES
    unused = sorted(group - seen)
    if unused:
        print(f"publish_tables.py: note: tables not on the page: {', '.join(unused)}", file=sys.stderr)
    with open(readme + ".tmp", "w") as handle:
        handle.write(new)
    os.replace(readme + ".tmp", readme)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "check":
        return check(argv[2])
    if len(argv) == 4 and argv[1] == "page":
        return rewrite(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
