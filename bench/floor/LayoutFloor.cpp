// LayoutFloor.cpp - what the dictionary's layout makes each phase of the peer race's int workload
// write, read and fault, and what the phases cost when measured one by one.
//
// The int workload of PeerBenchmark (bench/workloads/MapWorkload.h) on Dictionary<int, int>: add the
// keys 0..N-1 (value -i), look each up, remove each, add them again, destroy; then store N random
// keys of the benchmark's generator (srand(seed), value i), search the next N, destroy. The same
// phases, keys and calls as the race, so that the figures here stand beside the race's times.
//
// Three modes, one process per run (the publish script starts each in a fresh process):
//
//   --mode model      Replays the workload through a model of the layout alone: 24-byte slots (next
//                     link, cached hash, key, value), one 16-bit filter word per bucket where the table
//                     keeps one, the capacity sequence of GrowthPolicy.h and its growth rule (grow when a
//                     new key lands in an occupied bucket while the count has reached the capacity),
//                     chain nodes beyond a bucket's first in pool blocks of 32, 64, ... up to 1,000,000
//                     slots. It counts per phase the bytes written and read in sequence, the cache lines
//                     touched at random (with the size of the array they fall in), the bytes of fresh
//                     storage and the bytes released, and lists every rehash. Then it runs the real
//                     dictionary through the workload with a memory policy that records every
//                     allocation, and fails (status 1) unless the real allocations of each phase are
//                     the model's: the model is checked against the code each time it runs.
//   --mode time       Runs the workload on the real dictionary and reports per phase the wall time and
//                     the minor and major page faults (getrusage around the phase), and for each rehash
//                     the time from the allocation of its new table to the release of the old one
//                     (the memory policy's calls bracket it). Then four experiments on the state just
//                     before the largest rehash of the random adds: the same rehash (SetCapacity), the
//                     same rehash of a copy whose chain nodes lie in visit order, a walk over every pair
//                     of each, and the placement alone (the same pairs written to the same destinations
//                     of a fresh, initialised array of slots and filter words).
//   --mode callgrind  Runs the workload once under `valgrind --tool=callgrind --instr-atstart=no` and
//                     dumps the instruction counts of each phase, and of the rehashes within an adding
//                     phase, as separate parts (client requests; outside valgrind they do nothing).
//
// Output: one JSON object on stdout. Options are checked before any work; a bad command line exits 2.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define FLOOR_HAVE_CALLGRIND 1
#endif
#endif
#ifndef FLOOR_HAVE_CALLGRIND
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label) static_cast<void>(label)
#endif

#include "Dictionary.h"
#include "GrowthPolicy.h"
#include "workloads/Keys.h"

namespace {

// --- The layout as the model sees it ----------------------------------------------------------------
constexpr size_t kSlotBytes = 24;                   // next link 8, cached hash 8, key 4, value 4
constexpr size_t kFilterBytes = 2;                  // one 16-bit word per bucket
constexpr size_t kFilterLimit = 20'000'000;         // the largest table that keeps a filter
constexpr size_t kPoolFirstBlock = 32;              // slots of a pool's first block
constexpr size_t kPoolMaxBlock = 1'000'000;         // growth doubles the block up to this length

bool KeepsFilter(size_t capacity) { return capacity <= kFilterLimit; }
size_t TableBytes(size_t capacity) {
    return capacity * (kSlotBytes + (KeepsFilter(capacity) ? kFilterBytes : 0));
}
size_t HashOf(int key) { return static_cast<size_t>(static_cast<long long>(key)); }

const char *const kPhases[] = {"seq_add",     "seq_lookup", "seq_remove", "seq_readd",
                               "seq_destroy", "rnd_add",    "rnd_search", "rnd_destroy"};
constexpr int kPhaseCount = 8;
enum Phase { SeqAdd, SeqLookup, SeqRemove, SeqReadd, SeqDestroy, RndAdd, RndSearch, RndDestroy, NoPhase };

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// --- The recording memory policy ----------------------------------------------------------------------
// Forwards to DefaultMemoryAllocator, as the race's counting policy does, and records each call: its
// size, the phase it fell in and the time. A bucket array is told from a pool block by its size: a
// table of c buckets takes c * 26 or c * 24 bytes with c odd, a pool block 24 * L bytes with L even.
struct Allocation {
    bool allocate;
    int phase;
    size_t bytes;
    uint64_t beginNs;
    uint64_t endNs;
};

bool IsTable(size_t bytes) { return bytes % kSlotBytes != 0 || (bytes / kSlotBytes) % 2 == 1; }

struct Recorder {
    static inline Allocation log[1 << 16];
    static inline size_t logged = 0;
    static inline int phase = NoPhase;
    static inline bool callgrind = false;
    static inline size_t liveTables = 0;

    static void Note(bool allocate, size_t bytes, uint64_t beginNs, uint64_t endNs) {
        if (logged < sizeof log / sizeof log[0])
            log[logged++] = {allocate, phase, bytes, beginNs, endNs};
    }
};

struct RecordingPolicy {
    static void *Allocate(size_t size) noexcept {
        const bool table = IsTable(size);
        if (Recorder::callgrind && table && Recorder::liveTables == 1 && Recorder::phase != NoPhase) {
            // A rehash starts: what ran before it in this phase is the phase's own work.
            CALLGRIND_DUMP_STATS_AT(kPhases[Recorder::phase]);
        }
        const uint64_t begin = NowNs();
        void *storage = DefaultMemoryAllocator::Allocate(size);
        if (storage != nullptr && table)
            ++Recorder::liveTables;
        Recorder::Note(true, size, begin, NowNs());
        return storage;
    }
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer == nullptr)
            return;
        const bool table = IsTable(size);
        const uint64_t begin = NowNs();
        DefaultMemoryAllocator::Deallocate(pointer, size);
        Recorder::Note(false, size, begin, NowNs());
        if (table) {
            --Recorder::liveTables;
            if (Recorder::callgrind && Recorder::liveTables == 1 && Recorder::phase != NoPhase) {
                // The old table of a rehash is released: the rehash ends here.
                char label[64];
                std::snprintf(label, sizeof label, "%s.rehash", kPhases[Recorder::phase]);
                CALLGRIND_DUMP_STATS_AT(label);
            }
        }
    }
    RecordingPolicy() = delete;
};

using Map = Dictionary<int, int, DefaultEqualityComparer<int>, RecordingPolicy>;

// --- Command line -----------------------------------------------------------------------------------------
struct Options {
    std::string mode;
    long long items = 0;
    unsigned long long seed = 0;
    bool haveSeed = false;
};

[[noreturn]] void Usage(const char *message, int status = 2) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "%s%s%s"
                 "usage: LayoutFloor --mode model|time|callgrind --items N --seed S\n"
                 "  --items N  pairs of the int workload (1,000 to 100,000,000)\n"
                 "  --seed S   the race's seed (0 to 4294967295)\n"
                 "Writes one JSON object to stdout. Exit status: 0 done, 1 the model disagrees with the\n"
                 "code or a check failed, 2 bad command line.\n",
                 status == 0 ? "" : "LayoutFloor: ", message, status == 0 ? "" : "\n");
    std::exit(status);
}

bool ParseNumber(const char *text, unsigned long long low, unsigned long long high, unsigned long long &out) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

Options Parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string argument = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long number = 0;
        if (argument == "--help") {
            Usage("", 0);
        } else if (argument == "--mode" && value != nullptr) {
            options.mode = value;
            if (options.mode != "model" && options.mode != "time" && options.mode != "callgrind")
                Usage("--mode must be model, time or callgrind");
        } else if (argument == "--items") {
            if (!ParseNumber(value, 1000, 100'000'000, number))
                Usage("--items needs a whole number from 1000 to 100000000");
            options.items = static_cast<long long>(number);
        } else if (argument == "--seed") {
            if (!ParseNumber(value, 0, 4294967295ull, number))
                Usage("--seed needs a whole number from 0 to 4294967295");
            options.seed = number;
            options.haveSeed = true;
        } else {
            Usage(("unknown or incomplete option " + argument).c_str());
        }
    }
    if (options.mode.empty() || options.items == 0 || !options.haveSeed)
        Usage("--mode, --items and --seed are required");
    return options;
}

// --- The workload's keys, drawn as the race draws them -----------------------------------------------------
std::vector<int> DrawRandom(size_t items) {
    std::vector<int> keys(items);
    for (int &key : keys)
        key = RandomKey();
    return keys;
}

// --- The model --------------------------------------------------------------------------------------------
struct PhaseModel {
    double seqWrite = 0;    // bytes written in order
    double seqRead = 0;     // bytes read in order
    double fresh = 0;       // bytes of storage allocated (first touched) in the phase
    double released = 0;    // bytes of storage given back in the phase
    std::vector<std::pair<size_t, double>> random; // (bytes of the array, cache lines touched at random)
    std::vector<size_t> allocations;              // sizes, as the memory policy sees them
    std::string rehashes;                         // JSON list
    int rehashCount = 0;

    void Random(size_t arrayBytes, double lines) {
        if (lines == 0)
            return;
        for (auto &entry : random)
            if (entry.first == arrayBytes) {
                entry.second += lines;
                return;
            }
        random.emplace_back(arrayBytes, lines);
    }
};

// A pool as the model sees it: slots handed out, block lengths allocated.
struct PoolModel {
    bool exists = false;
    size_t used = 0;      // slots handed out
    size_t capacity = 0;  // slots in all blocks
    size_t lastBlock = 0;
    std::vector<size_t> blocks;

    void Take(PhaseModel &phase) {
        if (!exists) {
            exists = true;
            Block(kPoolFirstBlock, phase);
        } else if (used == capacity) {
            Block(std::min(lastBlock * 2, kPoolMaxBlock), phase);
        }
        ++used;
    }
    void Block(size_t length, PhaseModel &phase) {
        blocks.push_back(length);
        capacity += length;
        lastBlock = length;
        phase.allocations.push_back(length * kSlotBytes);
        phase.fresh += static_cast<double>(length * kSlotBytes);
    }
    double Bytes() const { return static_cast<double>(capacity * kSlotBytes); }
};

// The table as the model sees it: which buckets hold a pair, how many pairs, and the pool.
struct TableModel {
    size_t capacity;
    std::vector<bool> occupied;
    size_t count = 0;
    PoolModel pool;

    explicit TableModel(size_t capacity_) : capacity(capacity_), occupied(capacity_, false) {}
    size_t Bucket(int key) const { return HashOf(key) % capacity; }
};

// Whether a line is touched at random or as part of a stream: a touch within `window` lines of one
// of the last `heads` places touched follows that stream (its line is in the cache already, or the
// prefetchers bring it); any other touch starts a stream of its own and counts as random.
class Streams {
public:
    bool Near(size_t line) {
        ++_clock;
        for (Head &head : _heads) {
            if (head.used != 0 && (line > head.line ? line - head.line : head.line - line) <= window) {
                head.line = line;
                head.used = _clock;
                return true;
            }
        }
        Head *oldest = &_heads[0];
        for (Head &head : _heads)
            if (head.used < oldest->used)
                oldest = &head;
        *oldest = {line, _clock};
        return false;
    }
    static constexpr size_t window = 512; // 32 KiB either way; 16 of them fill half a 1 MiB L2

private:
    struct Head {
        size_t line;
        uint64_t used;
    };
    Head _heads[16] = {};
    uint64_t _clock = 0;
};

// One rehash of `table` into the next capacity, with `keys` the pairs now stored (the pending one
// among them): reads the old slots in order and the old pool nodes at random, writes the new table in
// order (its initialisation), every pair at its bucket and the new pool nodes in order. The pairs
// are placed in the order the rehash visits them (bucket by bucket of the old table), and each
// placement counts as a stream or as random by where it lands (Streams): with the capacity sequence,
// the pairs of neighbouring old buckets land close together in the new table, a few streams.
void Rehash(TableModel &table, const std::vector<int> &keys, PhaseModel &phase, bool inOrder) {
    const size_t oldCapacity = table.capacity;
    const size_t newCapacity = DictionaryGrowthPolicy::Grown(oldCapacity);
    const size_t oldBytes = TableBytes(oldCapacity);
    const size_t newBytes = TableBytes(newCapacity);
    const size_t oldPoolNodes = table.pool.used;
    const double oldPoolBytes = table.pool.Bytes();
    phase.allocations.push_back(newBytes);
    phase.fresh += static_cast<double>(newBytes);
    phase.seqWrite += static_cast<double>(newBytes);                  // initialisation
    phase.seqRead += static_cast<double>(oldCapacity * kSlotBytes);   // the old slots, in order
    phase.Random(oldBytes, static_cast<double>(oldPoolNodes));        // old chain nodes
    TableModel grown(newCapacity);
    for (int key : keys) {
        const size_t bucket = grown.Bucket(key);
        if (!grown.occupied[bucket]) {
            grown.occupied[bucket] = true;
        } else {
            grown.pool.Take(phase);
            phase.seqWrite += kSlotBytes;
        }
        ++grown.count;
    }
    const size_t placedBytes = kSlotBytes + (KeepsFilter(newCapacity) ? kFilterBytes : 0);
    size_t far = 0;
    if (inOrder) {
        phase.seqWrite += static_cast<double>(keys.size() * placedBytes);
    } else {
        std::vector<std::pair<size_t, size_t>> visit; // (old bucket, new bucket)
        visit.reserve(keys.size());
        for (int key : keys)
            visit.emplace_back(HashOf(key) % oldCapacity, HashOf(key) % newCapacity);
        std::sort(visit.begin(), visit.end());
        Streams streams;
        for (const auto &entry : visit)
            if (!streams.Near(entry.second * kSlotBytes / 64))
                ++far;
        phase.seqWrite += static_cast<double>((keys.size() - far) * placedBytes);
        phase.Random(newBytes, static_cast<double>(far) * (KeepsFilter(newCapacity) ? 2 : 1));
    }
    phase.released += static_cast<double>(oldBytes) + oldPoolBytes;
    char entry[320];
    std::snprintf(entry, sizeof entry,
                  "%s{\"old_capacity\": %zu, \"new_capacity\": %zu, \"pairs\": %zu, \"old_pool_nodes\": %zu, "
                  "\"new_pool_nodes\": %zu, \"old_bytes\": %.0f, \"new_bytes\": %.0f, \"random_placements\": %zu}",
                  phase.rehashCount == 0 ? "" : ", ", oldCapacity, newCapacity, keys.size(), oldPoolNodes,
                  grown.pool.used, static_cast<double>(oldBytes) + oldPoolBytes,
                  static_cast<double>(newBytes) + grown.pool.Bytes(), far);
    phase.rehashes += entry;
    ++phase.rehashCount;
    table = std::move(grown);
}

// Inserts an absent key: into its empty bucket, or behind the bucket's first node, or, when the count
// has reached the capacity, after a rehash. `stored` holds the pairs in the table (for the rehash).
void InsertAbsent(TableModel &table, int key, std::vector<int> &stored, PhaseModel &phase, bool inOrder) {
    const size_t bucket = table.Bucket(key);
    const bool filter = KeepsFilter(table.capacity);
    stored.push_back(key);
    if (!table.occupied[bucket]) {
        table.occupied[bucket] = true;
        ++table.count;
        if (inOrder)
            phase.seqWrite += kSlotBytes + (filter ? kFilterBytes : 0);
        else
            phase.Random(TableBytes(table.capacity), filter ? 2 : 1);
        return;
    }
    if (table.count >= table.capacity) {
        Rehash(table, stored, phase, inOrder);
        return;
    }
    table.pool.Take(phase);
    phase.seqWrite += kSlotBytes;
    ++table.count;
    if (inOrder)
        phase.seqWrite += kSlotBytes + (filter ? kFilterBytes : 0);
    else
        phase.Random(TableBytes(table.capacity), filter ? 2 : 1);
}

void PrintModelPhase(const char *name, const PhaseModel &phase, bool last) {
    std::printf("    \"%s\": {\"seq_write_bytes\": %.0f, \"seq_read_bytes\": %.0f, \"fresh_bytes\": %.0f, "
                "\"released_bytes\": %.0f, \"random_lines\": [",
                name, phase.seqWrite, phase.seqRead, phase.fresh, phase.released);
    for (size_t i = 0; i < phase.random.size(); ++i)
        std::printf("%s[%zu, %.0f]", i == 0 ? "" : ", ", phase.random[i].first, phase.random[i].second);
    std::printf("], \"rehashes\": [%s]}%s\n", phase.rehashes.c_str(), last ? "" : ",");
}

// The real dictionary through the same workload, recording allocations per phase.
std::vector<std::vector<size_t>> RealAllocations(long long items, unsigned int seed) {
    Recorder::logged = 0;
    const int n = static_cast<int>(items);
    std::unique_ptr<Map> map(new Map());
    Recorder::phase = SeqAdd;
    for (int i = 0; i < n; ++i)
        map->Add(i, -i);
    Recorder::phase = SeqRemove;
    for (int i = 0; i < n; ++i)
        map->Remove(i);
    Recorder::phase = SeqReadd;
    for (int i = 0; i < n; ++i)
        map->Add(i, -i);
    Recorder::phase = SeqDestroy;
    map.reset();
    Recorder::phase = NoPhase;
    std::srand(seed);
    const std::vector<int> added = DrawRandom(static_cast<size_t>(n));
    map.reset(new Map());
    Recorder::phase = RndAdd;
    for (int i = 0; i < n; ++i)
        map->Set(added[static_cast<size_t>(i)], i);
    Recorder::phase = RndDestroy;
    map.reset();
    Recorder::phase = NoPhase;
    std::vector<std::vector<size_t>> perPhase(kPhaseCount);
    for (size_t i = 0; i < Recorder::logged; ++i)
        if (Recorder::log[i].allocate && Recorder::log[i].phase != NoPhase)
            perPhase[static_cast<size_t>(Recorder::log[i].phase)].push_back(Recorder::log[i].bytes);
    return perPhase;
}

int RunModel(const Options &options) {
    const size_t n = static_cast<size_t>(options.items);
    const unsigned int seed = static_cast<unsigned int>(options.seed);
    PhaseModel phases[kPhaseCount];

    // Sequential keys: key i lands in bucket i of every table that has at least i + 1 buckets.
    TableModel table(DictionaryGrowthPolicy::AdaptSize(0));
    std::vector<int> stored;
    stored.reserve(n);
    for (size_t i = 0; i < n; ++i)
        InsertAbsent(table, static_cast<int>(i), stored, phases[SeqAdd], true);
    const size_t sequentialCapacity = table.capacity;
    const bool sequentialFilter = KeepsFilter(sequentialCapacity);
    const double slots = static_cast<double>(n * kSlotBytes);
    const double words = sequentialFilter ? static_cast<double>(n * kFilterBytes) : 0;
    phases[SeqLookup].seqRead = slots;                // hashes below the capacity skip the filter
    phases[SeqRemove].seqRead = slots;
    phases[SeqRemove].seqWrite = slots + words;       // every slot's line marked empty, its word cleared
    phases[SeqReadd].seqWrite = slots + words;
    phases[SeqDestroy].released = static_cast<double>(TableBytes(sequentialCapacity)) + table.pool.Bytes();

    // Random keys: Set stores an absent key and replaces a present one's value.
    std::srand(seed);
    const std::vector<int> added = DrawRandom(n);
    const std::vector<int> searched = DrawRandom(n);
    std::vector<int> sorted(added);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<bool> seen(sorted.size(), false);
    table = TableModel(DictionaryGrowthPolicy::AdaptSize(0));
    stored.clear();
    for (int key : added) {
        const size_t rank = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), key) - sorted.begin());
        if (seen[rank]) {
            phases[RndAdd].Random(TableBytes(table.capacity), KeepsFilter(table.capacity) ? 2 : 1);
            continue;
        }
        seen[rank] = true;
        InsertAbsent(table, key, stored, phases[RndAdd], false);
    }
    const size_t randomCapacity = table.capacity;
    const bool randomFilter = KeepsFilter(randomCapacity);
    size_t found = 0;
    for (int key : searched) {
        const bool present = std::binary_search(sorted.begin(), sorted.end(), key);
        found += present ? 1 : 0;
        const bool direct = HashOf(key) < randomCapacity;
        // A lookup reads the filter word first where there is one (and the hash is not its own
        // bucket); a miss the word rules out reads nothing else. The floor counts no miss that passes.
        const double lines = (!randomFilter || direct) ? 1 : (present ? 2 : 1);
        phases[RndSearch].Random(TableBytes(randomCapacity), lines);
    }
    phases[RndDestroy].released = static_cast<double>(TableBytes(randomCapacity)) + table.pool.Bytes();

    // The model against the code: the same allocations in every phase.
    const std::vector<std::vector<size_t>> real = RealAllocations(options.items, seed);
    bool agree = true;
    for (int p = 0; p < kPhaseCount; ++p) {
        std::vector<size_t> expected = phases[p].allocations;
        std::vector<size_t> got = real[static_cast<size_t>(p)];
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        if (expected != got) {
            agree = false;
            std::fprintf(stderr, "LayoutFloor: %s: the model allocates %zu blocks (%.0f bytes), the dictionary %zu\n",
                         kPhases[p], expected.size(), phases[p].fresh, got.size());
        }
    }

    std::printf("{\n  \"mode\": \"model\", \"items\": %lld, \"seed\": %u,\n", options.items, seed);
    std::printf("  \"layout\": {\"slot_bytes\": %zu, \"filter_bytes\": %zu, \"filter_limit\": %zu, "
                "\"pool_first_block\": %zu, \"pool_max_block\": %zu},\n",
                kSlotBytes, kFilterBytes, kFilterLimit, kPoolFirstBlock, kPoolMaxBlock);
    std::printf("  \"sequential_capacity\": %zu, \"random_capacity\": %zu, \"distinct_keys\": %zu, "
                "\"found\": %zu, \"random_pool_nodes\": %zu,\n",
                sequentialCapacity, randomCapacity, sorted.size(), found, table.pool.used);
    std::printf("  \"matches_code\": %s,\n  \"phases\": {\n", agree ? "true" : "false");
    for (int p = 0; p < kPhaseCount; ++p)
        PrintModelPhase(kPhases[p], phases[p], p + 1 == kPhaseCount);
    std::printf("  }\n}\n");
    return agree ? 0 : 1;
}

// --- Measured phases ------------------------------------------------------------------------------------------
struct PhaseMeasure {
    uint64_t wallNs = 0;
    long minorFaults = 0;
    long majorFaults = 0;
};

struct Faults {
    long minor;
    long major;
};
Faults ReadFaults() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_minflt, usage.ru_majflt};
}

volatile size_t g_sink;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "LayoutFloor: check failed: %s\n", what);
    std::exit(1);
}

template <typename TBody>
PhaseMeasure Measure(int phase, bool callgrind, TBody &&body) {
    Recorder::phase = phase;
    if (callgrind) {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_ZERO_STATS;
    }
    const Faults before = ReadFaults();
    const uint64_t begin = NowNs();
    body();
    const uint64_t end = NowNs();
    const Faults after = ReadFaults();
    if (callgrind) {
        CALLGRIND_DUMP_STATS_AT(kPhases[phase]);
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    Recorder::phase = NoPhase;
    return {end - begin, after.minor - before.minor, after.major - before.major};
}

// The state just before the largest rehash of the random adds: the keys stored until the count
// reaches `capacity`, in a table of that capacity.
std::unique_ptr<Map> FillUntilFull(const std::vector<int> &added, size_t capacity) {
    std::unique_ptr<Map> map(new Map());
    for (size_t i = 0; i < added.size(); ++i) {
        if (map->GetCapacity() == capacity && map->GetCount() == capacity)
            return map;
        map->Set(added[i], static_cast<int>(i));
    }
    Fail("the random adds never filled the table before its last growth");
}

uint64_t WalkNs(const Map &map) {
    const uint64_t begin = NowNs();
    size_t sum = 0;
    for (const auto &pair : map)
        sum += static_cast<size_t>(pair.GetKey()) + static_cast<size_t>(pair.GetValue());
    const uint64_t end = NowNs();
    g_sink = sum;
    return end - begin;
}

// The placement alone: the pairs, in the order a rehash visits them, written to their slots in a
// fresh array of `capacity` slots initialised as a new table is (every link marked empty, filter
// words zero), with the destinations of a batch of 32 fetched before it is placed, as the rehash
// does. A pair whose slot is taken goes to the next free slot of an overflow array, in order.
struct PlaceTiming {
    uint64_t initNs;
    uint64_t placeNs;
};
PlaceTiming PlaceNs(const Map &map, size_t capacity) {
    struct Slot {
        uint64_t next;
        uint64_t hash;
        int key;
        int value;
    };
    static_assert(sizeof(Slot) == kSlotBytes, "a slot is 24 bytes");
    std::vector<int> keys;
    keys.reserve(map.GetCount());
    for (const auto &pair : map)
        keys.push_back(pair.GetKey());
    const bool filter = KeepsFilter(capacity);
    const uint64_t initBegin = NowNs();
    std::unique_ptr<Slot[]> slots(new Slot[capacity]);
    std::unique_ptr<uint16_t[]> words(filter ? new uint16_t[capacity] : nullptr);
    for (size_t i = 0; i < capacity; ++i)
        slots[i].next = ~uint64_t{0};
    if (filter)
        std::memset(words.get(), 0, capacity * sizeof(uint16_t));
    std::unique_ptr<Slot[]> overflow(new Slot[keys.size()]);
    size_t overflowUsed = 0;
    const uint64_t placeBegin = NowNs();
    constexpr size_t batch = 32;
    size_t index[batch];
    for (size_t first = 0; first < keys.size(); first += batch) {
        const size_t length = std::min(batch, keys.size() - first);
        for (size_t k = 0; k < length; ++k) {
            index[k] = HashOf(keys[first + k]) % capacity;
            __builtin_prefetch(&slots[index[k]], 1);
            if (filter)
                __builtin_prefetch(&words[index[k]], 1);
        }
        for (size_t k = 0; k < length; ++k) {
            Slot &slot = slots[index[k]];
            const int key = keys[first + k];
            if (slot.next == ~uint64_t{0}) {
                slot = {0, HashOf(key), key, 0};
            } else {
                Slot &node = overflow[overflowUsed++];
                node = {slot.next, HashOf(key), key, 0};
                slot.next = reinterpret_cast<uintptr_t>(&node);
            }
            if (filter)
                words[index[k]] = static_cast<uint16_t>(words[index[k]] | (1u << (HashOf(key) >> 60)));
        }
    }
    const uint64_t end = NowNs();
    g_sink = overflowUsed + slots[keys.size() % capacity].next + (filter ? words[0] : 0);
    return {placeBegin - initBegin, end - placeBegin};
}

int RunWorkload(const Options &options, bool callgrind) {
    Recorder::callgrind = callgrind;
    const int n = static_cast<int>(options.items);
    const unsigned int seed = static_cast<unsigned int>(options.seed);
    PhaseMeasure measured[kPhaseCount];

    std::unique_ptr<Map> map(new Map());
    measured[SeqAdd] = Measure(SeqAdd, callgrind, [&] {
        for (int i = 0; i < n; ++i)
            map->Add(i, -i);
    });
    measured[SeqLookup] = Measure(SeqLookup, callgrind, [&] {
        for (int i = 0; i < n; ++i)
            if (map->GetValue(i) != -i)
                Fail("seq_lookup");
    });
    measured[SeqRemove] = Measure(SeqRemove, callgrind, [&] {
        for (int i = 0; i < n; ++i)
            if (!map->Remove(i))
                Fail("seq_remove");
    });
    measured[SeqReadd] = Measure(SeqReadd, callgrind, [&] {
        for (int i = 0; i < n; ++i)
            map->Add(i, -i);
    });
    measured[SeqDestroy] = Measure(SeqDestroy, callgrind, [&] { map.reset(); });

    std::srand(seed);
    std::vector<int> keys = DrawRandom(static_cast<size_t>(n));
    const std::vector<int> added = callgrind ? std::vector<int>() : keys;
    map.reset(new Map());
    measured[RndAdd] = Measure(RndAdd, callgrind, [&] {
        for (int i = 0; i < n; ++i)
            map->Set(keys[static_cast<size_t>(i)], i);
    });
    const size_t finalCapacity = map->GetCapacity();
    const size_t distinct = map->GetCount();
    for (int &key : keys)
        key = RandomKey();
    size_t found = 0;
    measured[RndSearch] = Measure(RndSearch, callgrind, [&] {
        size_t hits = 0;
        for (int i = 0; i < n; ++i)
            hits += map->ContainsKey(keys[static_cast<size_t>(i)]) ? 1 : 0;
        found = hits;
    });
    measured[RndDestroy] = Measure(RndDestroy, callgrind, [&] { map.reset(); });

    std::printf("{\n  \"mode\": \"%s\", \"items\": %d, \"seed\": %u, \"random_capacity\": %zu, "
                "\"distinct_keys\": %zu, \"found\": %zu,\n  \"phases\": {\n",
                callgrind ? "callgrind" : "time", n, seed, finalCapacity, distinct, found);
    for (int p = 0; p < kPhaseCount; ++p)
        std::printf("    \"%s\": {\"wall_ns\": %" PRIu64 ", \"minor_faults\": %ld, \"major_faults\": %ld}%s\n",
                    kPhases[p], measured[p].wallNs, measured[p].minorFaults, measured[p].majorFaults,
                    p + 1 == kPhaseCount ? "" : ",");
    std::printf("  },\n  \"rehashes\": [");
    // A rehash: from the allocation of a new table while one is live to the release of the old one.
    bool firstRehash = true;
    size_t largestOld = 0;
    for (size_t i = 0; i < Recorder::logged; ++i) {
        const Allocation &start = Recorder::log[i];
        if (!start.allocate || !IsTable(start.bytes) || start.phase == NoPhase)
            continue;
        for (size_t j = i + 1; j < Recorder::logged; ++j) {
            const Allocation &end = Recorder::log[j];
            if (!end.allocate && IsTable(end.bytes)) {
                if (end.bytes != start.bytes) {
                    std::printf("%s{\"phase\": \"%s\", \"old_bytes\": %zu, \"new_bytes\": %zu, \"ns\": %" PRIu64 "}",
                                firstRehash ? "" : ", ", kPhases[start.phase], end.bytes, start.bytes,
                                end.endNs - start.beginNs);
                    firstRehash = false;
                    if (start.phase == RndAdd)
                        largestOld = std::max(largestOld, end.bytes);
                }
                break;
            }
        }
    }
    std::printf("]");
    if (!callgrind) {
        // The experiments, on the state before the random adds' last growth.
        size_t capacity = DictionaryGrowthPolicy::AdaptSize(0);
        size_t before = capacity;
        while (capacity < finalCapacity) {
            before = capacity;
            capacity = DictionaryGrowthPolicy::Grown(capacity);
        }
        Recorder::logged = 0;
        std::unique_ptr<Map> full = FillUntilFull(added, before);
        std::unique_ptr<Map> copy(new Map(*full));
        const uint64_t walk = WalkNs(*full);
        const uint64_t walkCopy = WalkNs(*copy);
        const PlaceTiming place = PlaceNs(*full, finalCapacity);
        uint64_t begin = NowNs();
        full->SetCapacity(finalCapacity);
        const uint64_t rehash = NowNs() - begin;
        begin = NowNs();
        copy->SetCapacity(finalCapacity);
        const uint64_t rehashCopy = NowNs() - begin;
        if (full->GetCapacity() != finalCapacity || copy->GetCapacity() != finalCapacity)
            Fail("SetCapacity chose another capacity than the growth");
        std::printf(",\n  \"experiment\": {\"old_capacity\": %zu, \"new_capacity\": %zu, \"pairs\": %zu, "
                    "\"rehash_ns\": %" PRIu64 ", \"rehash_copy_ns\": %" PRIu64 ", \"walk_ns\": %" PRIu64
                    ", \"walk_copy_ns\": %" PRIu64 ", \"init_ns\": %" PRIu64 ", \"place_ns\": %" PRIu64 "}",
                    before, finalCapacity, full->GetCount(), rehash, rehashCopy, walk, walkCopy, place.initNs,
                    place.placeNs);
    }
    std::printf("\n}\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = Parse(argc, argv);
    if (options.mode == "model")
        return RunModel(options);
    return RunWorkload(options, options.mode == "callgrind");
}
