// ConcurrentBenchmark - races ConcurrentDictionary against the concurrent maps C++ users pick.
//
// Five workloads on 64-bit keys, at several thread counts (by default 1, 2, 4, 8, 15 and 30: the
// last oversubscribes a 15-core machine twice over):
//   insert      N distinct random keys into an empty map, each thread its own slice
//   hits        every inserted key looked up once
//   misses      N absent keys looked up
//   mixed       N operations on the full map: 90% find, 5% insert of a new key, 5% erase
//   hot_create  N get-or-create calls on 1,000 hot keys of a fresh map; the creator must run
//               exactly once per key (this one runs first, on the child's fresh heap)
// Keys and operation lists are built before the clock starts. Each (container, thread count) runs
// in its own child process (this program, executed again with --child as its first argument), so
// one container's heap and page cache never shape another's figures. This file is the child: the
// workloads, and one JSON line with its Mops/s and peak RSS on the result pipe (fd 3). The parent
// (ConcurrentRace.cpp) validates the command line, runs the children, repeats the rotation --runs
// times, and writes medians and scaling to a table, CSV, JSON and a chart.
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ConcurrentContainers.h"
#include "ConcurrentRace.h"
#include "common/Arguments.h"

namespace concurrent_race {
namespace {

constexpr size_t workloadCount = kWorkloadCount;
const char *const *const workloadNames = kWorkloadNames;
constexpr size_t hotKeyCount = 1000;

/// The parent's end of the result pipe.
int resultFd = -1;

/// A bijection of 64-bit integers (the splitmix64 finaliser): distinct indices give distinct keys.
uint64_t KeyOf(uint64_t seed, uint64_t index) {
    // For one seed the product and the constant are a fixed offset, so adding index modulo 2^64
    // keeps indices distinct. Each later step, a xor with a right shift or a multiplication by an
    // odd number, can be undone, so no two indices meet. This holds only within a single seed.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + index + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The mixed loop in RunChild replays these in list order; there any kind other than 0 or 1 runs as
// an erase.
struct Operation {
    uint64_t key;
    uint32_t kind; // 0 find, 1 insert, 2 erase
};

/// The inputs of one child, all built before any clock starts.
struct Inputs {
    // Each thread inserts and later looks up the slice starting at t * perThread, so the vector's
    // order decides who owns which key.
    std::vector<uint64_t> present;
    std::vector<uint64_t> absent;
    std::vector<std::vector<Operation>> mixed;   // one list per thread
    std::vector<std::vector<uint64_t>> hot;      // one list per thread
    std::vector<uint64_t> hotKeys;
};

// Keeps the key sets apart by giving each its own index range for KeyOf. With 8,000 keys and 4
// threads, present uses 0 to 7,999, absent 8,000 to 15,999, the hot keys 16,000 to 16,999, and the
// mixed inserts start at 25,000. The threads argument must not be 0, because it divides.
Inputs BuildInputs(uint64_t seed, size_t keys, unsigned threads) {
    Inputs inputs;
    inputs.present.resize(keys);
    inputs.absent.resize(keys);
    for (size_t i = 0; i < keys; ++i) {
        inputs.present[i] = KeyOf(seed, i);
        inputs.absent[i] = KeyOf(seed, keys + i);
    }
    for (size_t i = 0; i < hotKeyCount; ++i) {
        inputs.hotKeys.push_back(KeyOf(seed, 2 * keys + i));
    }
    // The division drops the remainder: 1,000 keys on 30 threads give 33 operations each, so 990
    // are used and 10 keys are never inserted.
    const size_t perThread = keys / threads;
    uint64_t state = seed ^ 0xD1B54A32D192ED03ull;
    // Each call feeds the last result back through KeyOf, so the same seed, key count and thread
    // count reproduce the same lists. One state runs on through all the threads' lists rather than
    // restarting for each.
    auto next = [&state]() { return state = KeyOf(state, 1); };
    inputs.mixed.resize(threads);
    inputs.hot.resize(threads);
    for (unsigned t = 0; t < threads; ++t) {
        // Erases take this thread's own slice of the present keys in order, inserts new keys.
        size_t eraseNext = t * perThread;
        // Each thread reserves perThread fresh indices, as many as its whole list could use, so
        // inserts cannot collide between threads or with the other key sets. With 2,000 operations
        // per thread, thread 0 starts at 25,000 and thread 1 at 27,000.
        uint64_t insertNext = 3 * keys + hotKeyCount + t * perThread;
        auto &ops = inputs.mixed[t];
        ops.reserve(perThread);
        for (size_t i = 0; i < perThread; ++i) {
            // The roll is 0 to 99: 0 to 89 is a find, 90 to 94 an insert and 95 to 99 an erase,
            // which gives the 90/5/5 mix on average rather than exactly.
            const unsigned dice = static_cast<unsigned>(next() % 100);
            if (dice < 90) {
                // Finds draw from all the present keys, not just this thread's slice, so one may
                // ask for a key that some thread has already erased.
                ops.push_back({inputs.present[next() % keys], 0});
            } else if (dice < 95) {
                ops.push_back({KeyOf(seed, insertNext++), 1});
            } else {
                // At most perThread erases can occur, so eraseNext stays inside this thread's
                // slice and no key is erased twice.
                ops.push_back({inputs.present[eraseNext++], 2});
            }
        }
        auto &hot = inputs.hot[t];
        hot.reserve(perThread);
        for (size_t i = 0; i < perThread; ++i) {
            hot.push_back(inputs.hotKeys[next() % hotKeyCount]);
        }
    }
    return inputs;
}

/// Runs `body(thread)` on `threads` threads released together; returns the wall seconds from the
/// release to the last thread's end.
template <typename F>
double RunParallel(unsigned threads, F body) {
    // The start gate has two halves: workers count themselves in through ready, and the caller
    // opens go once all have arrived. Thread creation therefore stays outside the measured time.
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    // Sized before any thread starts, so each worker writes its own element without a reallocation
    // moving it. The joins make those writes visible to the caller. At least one thread is needed,
    // since the maximum is taken from this vector.
    std::vector<std::chrono::steady_clock::time_point> ends(threads);
    for (unsigned t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference, which is sound because every worker is joined before the function returns.
        workers.emplace_back([&, t]() {
            ready.fetch_add(1);
            // Workers spin instead of sleeping, so no wake-up call delays their start.
            while (!go.load(std::memory_order_acquire)) {
            }
            body(t);
            ends[t] = std::chrono::steady_clock::now();
        });
    }
    while (ready.load() != threads) {
    }
    // The clock is read before the gate opens, so no worker can begin its body ahead of the start
    // time.
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto &worker : workers) {
        worker.join();
    }
    // The latest finishing time is used rather than the time after the joins, so thread exit and
    // joining do not count.
    const auto end = *std::max_element(ends.begin(), ends.end());
    return std::chrono::duration<double>(end - start).count();
}

// Linux reports ru_maxrss in kilobytes, hence the factor of 1024. It is a high-water mark for the
// whole process and does not fall when memory is freed.
long PeakRssBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

// The parent captures only standard output, so this message reaches the user's terminal directly,
// and status 3 makes RunChildProcess report a failure. std::exit does not unwind the stack, so the
// map under test is not destroyed first.
[[noreturn]] void Fail(const std::string &what) {
    std::cerr << "ConcurrentBenchmark child: " << what << '\n';
    std::exit(3);
}

/// Writes the result line to the parent's pipe.
void Report(const nlohmann::json &result) {
    const std::string line = result.dump() + '\n';
    const char *next = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(resultFd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            Fail("cannot write the result to the parent");
        next += written;
        left -= static_cast<size_t>(written);
    }
}

/// One child: builds the inputs, runs the five workloads on `TMap`, reports one JSON object.
template <typename TMap, typename... TArguments>
int RunChild(const std::string &container, unsigned threads, size_t keys, uint64_t seed,
             TArguments... arguments) {
    const Inputs inputs = BuildInputs(seed, keys, threads);
    const size_t perThread = keys / threads;
    const size_t used = perThread * threads;
    nlohmann::json result;
    result["container"] = container;
    result["threads"] = threads;
    double seconds[workloadCount] = {};
    std::string description;
    // The hot keys first, on a fresh heap: a node-based map that gets its 1,000 nodes from the
    // free lists of an 8,000,000-node map just destroyed can lose a factor of ten to cache conflicts.
    {
        TMap map(arguments...);
        std::atomic<size_t> created{0};
        std::atomic<size_t> wrong{0};
        auto creator = [&created](Key key) -> Value {
            created.fetch_add(1, std::memory_order_relaxed);
            return key * 3;
        };
        seconds[4] = RunParallel(threads, [&](unsigned t) {
            size_t bad = 0;
            for (const uint64_t key : inputs.hot[t]) {
                bad += map.GetOrCreate(key, creator) != key * 3;
            }
            wrong.fetch_add(bad);
        });
        if (wrong.load() != 0 || created.load() != map.Size()) {
            Fail("hot_create: " + std::to_string(created.load()) + " creations for " +
                 std::to_string(map.Size()) + " keys, " + std::to_string(wrong.load()) +
                 " wrong values");
        }
        result["hot_created"] = created.load();
    }
    long rssBeforeInsert = PeakRssBytes();
    {
        TMap map(arguments...);
        description = map.Describe();
        seconds[0] = RunParallel(threads, [&](unsigned t) {
            for (size_t i = t * perThread, end = i + perThread; i < end; ++i) {
                map.Insert(inputs.present[i], inputs.present[i] ^ 1);
            }
        });
        if (map.Size() != used) {
            Fail("insert: " + std::to_string(map.Size()) + " pairs, expected " + std::to_string(used));
        }
        result["insert_rss_growth_bytes"] = PeakRssBytes() - rssBeforeInsert;
        std::vector<size_t> found(threads * 16);
        seconds[1] = RunParallel(threads, [&](unsigned t) {
            size_t hits = 0;
            Value value = 0;
            for (size_t i = t * perThread, end = i + perThread; i < end; ++i) {
                hits += map.Find(inputs.present[i], value) && value == (inputs.present[i] ^ 1);
            }
            found[t * 16] = hits;
        });
        for (unsigned t = 0; t < threads; ++t) {
            if (found[t * 16] != perThread) {
                Fail("hits: a thread found " + std::to_string(found[t * 16]));
            }
        }
        seconds[2] = RunParallel(threads, [&](unsigned t) {
            size_t hits = 0;
            Value value = 0;
            for (size_t i = t * perThread, end = i + perThread; i < end; ++i) {
                hits += map.Find(inputs.absent[i], value);
            }
            found[t * 16] = hits;
        });
        for (unsigned t = 0; t < threads; ++t) {
            if (found[t * 16] != 0) {
                Fail("misses: a thread found " + std::to_string(found[t * 16]));
            }
        }
        seconds[3] = RunParallel(threads, [&](unsigned t) {
            size_t sum = 0;
            Value value = 0;
            for (const Operation &op : inputs.mixed[t]) {
                if (op.kind == 0) {
                    sum += map.Find(op.key, value);
                } else if (op.kind == 1) {
                    sum += map.Insert(op.key, op.key);
                } else {
                    sum += map.Erase(op.key);
                }
            }
            found[t * 16] = sum;
        });
    }
    result["description"] = description;
    result["peak_rss_bytes"] = PeakRssBytes();
    for (size_t w = 0; w < workloadCount; ++w) {
        result["mops"][workloadNames[w]] = static_cast<double>(used) / seconds[w] / 1e6;
    }
    Report(result);
    return 0;
}

int RunContainer(const std::string &container, unsigned threads, size_t keys, uint64_t seed, size_t shards) {
    if (container == "concurrent_dictionary") {
        return RunChild<ConcurrentDictionaryAdapter>(container, threads, keys, seed, shards);
    }
#if CONCURRENT_HAVE_TBB
    if (container == "tbb_concurrent_hash_map") {
        return RunChild<TbbAdapter>(container, threads, keys, seed);
    }
#endif
#if CONCURRENT_HAVE_LIBCUCKOO
    if (container == "libcuckoo") {
        return RunChild<LibcuckooAdapter>(container, threads, keys, seed);
    }
#endif
    if (container == "sharded_unordered_map") {
        return RunChild<ShardedUnorderedMapAdapter>(container, threads, keys, seed);
    }
    if (container == "mutex_dictionary") {
        return RunChild<MutexDictionaryAdapter>(container, threads, keys, seed);
    }
    if (container == "plain_dictionary" && threads == 1) {
        return RunChild<PlainDictionaryAdapter>(container, threads, keys, seed);
    }
    Fail("no such container for " + std::to_string(threads) + " threads: " + container);
}

} // namespace

// Serves both as the default selection and as the list --containers is checked against, so a name
// added here also needs a branch in ChildMain.
const std::vector<std::string> &AllContainers() {
    static const std::vector<std::string> names = {
        "concurrent_dictionary",
#if CONCURRENT_HAVE_TBB
        "tbb_concurrent_hash_map",
#endif
#if CONCURRENT_HAVE_LIBCUCKOO
        "libcuckoo",
#endif
        "sharded_unordered_map", "mutex_dictionary", "plain_dictionary"};
    return names;
}

std::string MissingContainers() {
    std::string missing;
#if !CONCURRENT_HAVE_TBB
    missing += "tbb_concurrent_hash_map (oneTBB not found when the build was configured; Debian: libtbb-dev)";
#endif
#if !CONCURRENT_HAVE_LIBCUCKOO
    missing += std::string(missing.empty() ? "" : ", ") +
               "libcuckoo (libcuckoo/cuckoohash_map.hh not found when the build was configured; Debian: libcuckoo-dev)";
#endif
    return missing;
}

int ChildMain(const std::vector<std::string> &args) {
    ChildOptions options;
    try {
        options = ParseChildOptions(args);
        if (::fcntl(options.resultFd, F_GETFD) < 0)
            throw bench::UsageError("internal --child invocation without a result pipe");
    } catch (const bench::UsageError &error) {
        std::cerr << "ConcurrentBenchmark: " << error.what() << '\n';
        return bench::kExitUsage;
    }
    resultFd = options.resultFd;
    return RunContainer(options.container, options.threads, options.keys, options.seed, options.shards);
}

} // namespace concurrent_race

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "--child")
            return concurrent_race::ChildMain(args);
        return concurrent_race::ParentMain(args);
    } catch (const std::exception &error) {
        std::cerr << "ConcurrentBenchmark: " << error.what() << '\n';
        return bench::kExitFailed;
    }
}
