#!/usr/bin/env bash
# bench/publish.sh - reruns every table and chart that bench/README.md publishes.
#
#   bench/publish.sh BUILD_DIR [--allow-dirty] [--allow-missing] [--quick]
#
# BUILD_DIR is a Release build tree of this repository (cmake -S . -B BUILD_DIR
# -DCMAKE_BUILD_TYPE=Release). The script builds PeerBenchmark and ConcurrentBenchmark there and the
# layout-floor tools (bench/floor/) in BUILD_DIR/floor, checks that every peer and the chart
# interpreter are there, runs the races and the floor analysis one after another into a scratch
# directory (BUILD_DIR/publish-scratch), and only when all of them succeeded replaces the published
# data (bench/results/, bench/concurrent/results/) and rewrites the tables of bench/README.md and
# the two summaries of README.md between their <!-- table:NAME --> markers
# (bench/publish_tables.py). A failed or interrupted run publishes nothing. It takes about 35
# minutes on the 15-core machine of the page (bench/README.md gives each step's time in the run that
# published it).
#
# It refuses to run (status 2) when a peer or matplotlib or valgrind is missing (--allow-missing runs
# anyway and says loudly which are missing), when the build is not Release, or when src/ or bench/
# have uncommitted changes (--allow-dirty runs anyway; the run's record says so). --quick runs every
# step at tiny sizes (a few minutes) and publishes nothing: the page it would write is left in
# BUILD_DIR/publish-scratch/README.md.
set -euo pipefail

usage() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
    exit 2
}

build="" allow_dirty=0 allow_missing=0 quick=0
for argument in "$@"; do
    case "$argument" in
    --allow-dirty) allow_dirty=1 ;;
    --allow-missing) allow_missing=1 ;;
    --quick) quick=1 ;;
    --help | -h) usage ;;
    -*) echo "publish.sh: unknown option $argument" >&2; usage ;;
    *) [[ -z "$build" ]] || { echo "publish.sh: one build directory only" >&2; usage; }; build="$argument" ;;
    esac
done
[[ -n "$build" ]] || usage

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[[ -f "$build/CMakeCache.txt" ]] || { echo "publish.sh: $build is not a configured build tree" >&2; exit 2; }
build="$(cd "$build" && pwd)"
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
    { echo "publish.sh: $build is not a Release build (cmake -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }

# --- The parameters the page states ------------------------------------------------------------------
seed=1734825600             # the peer race's seed
peer_memory_kib=$((8 << 20)) # address space of a peer race child: 8 GiB (tsl_robin_map's runaway growth)
concurrent_keys=8000000
concurrent_threads=1,4,15,30
jobs=8
small=1000000 large=20000000 strings=1000000 sweep_sizes=() small_runs=5 large_runs=3 calibration_runs=5
if ((quick)); then
    small=20000 large=50000 strings=20000 sweep_sizes=(--sizes 1000,3000,10000 --items 10000 --min-time-ms 20)
    concurrent_keys=20000 small_runs=1 large_runs=1 calibration_runs=1
fi

started=$(date +%s)
say() { printf '[publish %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
step_started=0
step() { step_started=$(date +%s); }                                   # a step begins
step_done() { echo "$1 $(($(date +%s) - step_started))" >>"$scratch/steps.txt"; } # NAME took that long

# --- The tree the figures come from --------------------------------------------------------------------
cd "$repo"
dirty="$(git status --porcelain -- src bench ':!bench/results' ':!bench/concurrent/results' ':!bench/README.md' 2>/dev/null || true)"
if [[ -n "$dirty" ]]; then
    if ((allow_dirty)); then
        say "WARNING: uncommitted changes in src/ or bench/; the figures will not match any commit:"
        printf '%s\n' "$dirty" >&2
    else
        printf 'publish.sh: uncommitted changes in src/ or bench/ (--allow-dirty to publish anyway):\n%s\n' "$dirty" >&2
        exit 2
    fi
fi
commit="$(git rev-parse HEAD)"

# --- Build ------------------------------------------------------------------------------------------------
say "building PeerBenchmark, ConcurrentBenchmark and the floor tools in $build"
cmake --build "$build" --target PeerBenchmark ConcurrentBenchmark -j "$jobs" >"$build/publish-build.log" 2>&1 ||
    { tail -20 "$build/publish-build.log" >&2; echo "publish.sh: build failed" >&2; exit 1; }
cmake -S "$repo/bench/floor" -B "$build/floor" -DCMAKE_BUILD_TYPE=Release >>"$build/publish-build.log" 2>&1 &&
    cmake --build "$build/floor" -j "$jobs" >>"$build/publish-build.log" 2>&1 ||
    { tail -20 "$build/publish-build.log" >&2; echo "publish.sh: floor tools failed to build" >&2; exit 1; }
peer="$build/bench/PeerBenchmark"
concurrent="$build/bench/concurrent/ConcurrentBenchmark"
floor="$build/floor/LayoutFloor"
calibrate="$build/floor/Calibrate"

# --- Everything the page needs is there ----------------------------------------------------------------------
scratch="$build/publish-scratch"
rm -rf "$scratch"
mkdir -p "$scratch"
missing=()
if ! "$peer" --items 1000 --repeat 1 --seed 1 --out "$scratch/check-peer" --require-chart >/dev/null 2>"$scratch/check-peer.log"; then
    missing+=("a working PeerBenchmark with charts (python3-matplotlib): see $scratch/check-peer.log")
fi
if ! "$concurrent" --keys 1000 --runs 1 --threads 1 --out "$scratch/check-concurrent" --require-chart \
    >/dev/null 2>"$scratch/check-concurrent.log"; then
    missing+=("a working ConcurrentBenchmark with charts: see $scratch/check-concurrent.log")
fi
python3 - "$scratch" >>"$scratch/missing.txt" <<'EOF' || true
import json, os, sys
scratch = sys.argv[1]
wanted = {
    "check-peer/results.json": {
        "boost_unordered_flat_map": "libboost1.81-dev", "absl_flat_hash_map": "libabsl-dev",
        "tsl_robin_map": "robin-map-dev"},
    "check-concurrent/results.json": {
        "tbb_concurrent_hash_map": "libtbb-dev", "libcuckoo": "libcuckoo-dev"},
}
for name, peers in wanted.items():
    path = os.path.join(scratch, name)
    try:
        rows = json.load(open(path))["rows"]
    except (OSError, ValueError, KeyError):
        continue
    raced = {row["container"] for row in rows}
    for container, package in peers.items():
        if container not in raced:
            print(f"{container} (Debian: {package}; then reconfigure the build)")
EOF
while IFS= read -r line; do [[ -n "$line" ]] && missing+=("$line"); done <"$scratch/missing.txt"
command -v valgrind >/dev/null || missing+=("valgrind, for the instruction counts (Debian: valgrind)")
if ((${#missing[@]})); then
    printf 'publish.sh: MISSING, the page would publish wrong or missing figures:\n' >&2
    printf '  - %s\n' "${missing[@]}" >&2
    ((allow_missing)) || exit 2
    say "WARNING: --allow-missing: publishing without the above"
fi

# The load on the machine while the races run, sampled every 30 s.
(while :; do printf '%s %s\n' "$(date +%s)" "$(cut -d' ' -f1 /proc/loadavg)"; sleep 30; done) >"$scratch/load.txt" &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT

# A peer race whose only failures are the known ones (tsl_robin_map's random phases, std::map over the
# sweep's time limit) exits with status 1: bench/publish_tables.py check says whether that is all.
peer_race() {
    local name="$1"; shift
    say "peer race: $name"
    step
    local status=0
    (ulimit -v "$peer_memory_kib"; exec "$peer" --seed "$seed" --require-chart --out "$scratch/$name" "$@") \
        >"$scratch/$name.out" 2>"$scratch/$name.log" || status=$?
    if ((status == 1)); then
        python3 "$repo/bench/publish_tables.py" check "$scratch/$name" ||
            { echo "publish.sh: $name failed beyond the known failures; see $scratch/$name.log" >&2; exit 1; }
    elif ((status != 0)); then
        tail -5 "$scratch/$name.log" >&2
        echo "publish.sh: $name ended with status $status" >&2
        exit 1
    fi
    step_done "$name"
}

peer_race int-1m --items "$small" --repeat 5
peer_race int-20m --items "$large" --repeat 3 --timeout 400
peer_race strings-1m --workload string_decimal,string_long --items "$strings" --repeat 3
peer_race sweep --sweep --repeat 3 --timeout 60 "${sweep_sizes[@]}"

say "concurrent race: $concurrent_keys keys, threads $concurrent_threads"
step
"$concurrent" --keys "$concurrent_keys" --threads "$concurrent_threads" --runs 3 --require-chart \
    --out "$scratch/concurrent" >"$scratch/concurrent.out" 2>"$scratch/concurrent.log" ||
    { tail -5 "$scratch/concurrent.log" >&2; echo "publish.sh: the concurrent race failed" >&2; exit 1; }
step_done concurrent

# --- The layout's floor -------------------------------------------------------------------------------------------
mkdir -p "$scratch/floor"
step
say "floor: calibration"
"$calibrate" --repeat "$calibration_runs" >"$scratch/floor/calibration.json"
for items in "$small" "$large"; do
    runs=$small_runs
    ((items == small)) || runs=$large_runs
    say "floor: $items items: model, $runs timed runs, callgrind"
    "$floor" --mode model --items "$items" --seed "$seed" >"$scratch/floor/model-$items.json"
    for ((run = 1; run <= runs; run++)); do
        "$floor" --mode time --items "$items" --seed "$seed" >"$scratch/floor/time-$items-$run.json"
    done
    mkdir -p "$scratch/floor/callgrind-$items"
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$scratch/floor/callgrind-$items/out" \
        "$floor" --mode callgrind --items "$items" --seed "$seed" >"$scratch/floor/callgrind-$items.json" \
        2>"$scratch/floor/callgrind-$items.log"
done
python3 "$repo/bench/floor/floor.py" "$scratch/floor" "$small:$scratch/int-1m/results.json" \
    "$large:$scratch/int-20m/results.json"
step_done floor

kill "$sampler" 2>/dev/null || true
finished=$(date +%s)

# --- Publish ------------------------------------------------------------------------------------------------------
say "building the page from the new files"
python3 - "$scratch" "$commit" "$started" "$finished" "$((${#missing[@]} == 0))" "$dirty" <<'EOF'
import json, sys
scratch, commit, started, finished, complete, dirty = sys.argv[1:7]
loads = [float(line.split()[1]) for line in open(f"{scratch}/load.txt") if line.strip()]
json.dump({"commit": commit, "uncommitted_changes": bool(dirty.strip()), "every_peer": complete == "1",
           "started": int(started), "finished": int(finished),
           "steps": {name: int(seconds) for name, seconds in (line.split() for line in open(f"{scratch}/steps.txt"))},
           "load_average": {"min": min(loads, default=0), "max": max(loads, default=0), "samples": len(loads)}},
          open(f"{scratch}/run.json", "w"), indent=1)
EOF
stage="$scratch/stage"
stage_dir() { # scratch name -> staged directory: the result files only
    mkdir -p "$stage/$2"
    find "$scratch/$1" -maxdepth 1 -type f \( -name '*.csv' -o -name '*.json' -o -name '*.png' \) -exec cp {} "$stage/$2/" \;
}
stage_dir int-1m results/int-1m
stage_dir int-20m results/int-20m
stage_dir strings-1m results/strings-1m
stage_dir sweep results/sweep
stage_dir concurrent concurrent/results
mkdir -p "$stage/results/floor"
cp "$scratch/floor/floor.json" "$scratch/floor/floor.csv" "$scratch/floor/calibration.json" "$stage/results/floor/"
cp "$scratch/run.json" "$stage/results/run.json"
cp "$repo/bench/README.md" "$scratch/README.md"
python3 "$repo/bench/publish_tables.py" page "$scratch/README.md" "$stage"
cp "$repo/README.md" "$scratch/README.top.md"
python3 "$repo/bench/publish_tables.py" page "$scratch/README.top.md" "$stage"
elapsed=$(($(date +%s) - started))
if ((quick)); then
    say "quick run done in $((elapsed / 60)) min $((elapsed % 60)) s; nothing published; the page: $scratch/README.md"
    exit 0
fi
say "publishing into bench/results/ and bench/concurrent/results/"
rm -rf "$repo/bench/results" "$repo/bench/concurrent/results"
cp -r "$stage/results" "$repo/bench/results"
cp -r "$stage/concurrent/results" "$repo/bench/concurrent/results"
cp "$scratch/README.md" "$repo/bench/README.md"
cp "$scratch/README.top.md" "$repo/README.md"
say "done in $((elapsed / 60)) min $((elapsed % 60)) s; review with: git diff --stat -- README.md bench/README.md bench/results bench/concurrent/results"
