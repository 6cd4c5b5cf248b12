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
// in its own child process (this program, executed again with --child), so one container's heap
// and page cache never shape another's figures; the parent collects Mops/s and peak RSS, repeats
// the whole rotation --runs times, and writes medians and scaling to CSV, JSON and a chart.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ConcurrentContainers.h"

namespace concurrent_race {
namespace {

// The order is a contract: RunChild writes seconds[0] to seconds[4] by these positions, and the
// parent looks up each child's figures by these names. hot_create is timed first but keeps index
// 4.
const char *const workloadNames[] = {"insert", "hits", "misses", "mixed", "hot_create"};
constexpr size_t workloadCount = 5;
constexpr size_t hotKeyCount = 1000;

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

/// One child: builds the inputs, runs the five workloads on `TMap`, prints one JSON object.
template <typename TMap, typename... TArguments>
int RunChild(const std::string &container, unsigned threads, size_t keys, uint64_t seed,
             TArguments... arguments) {
    // The phases depend on their order: hot_create has a map of its own, then insert fills a
    // second map that hits, misses and mixed share. Mixed must come last because it changes the
    // contents that the earlier checks rely on. The trailing arguments go unchanged to both map
    // constructors.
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
        // Counts how often the map really runs the factory. Relaxed order is enough because the
        // total is read only after RunParallel has joined the workers.
        auto creator = [&created](Key key) -> Value {
            created.fetch_add(1, std::memory_order_relaxed);
            return key * 3;
        };
        seconds[4] = RunParallel(threads, [&](unsigned t) {
            size_t bad = 0;
            for (const uint64_t key : inputs.hot[t]) {
                // The comparison binds tighter than +=, so this adds 1 for each wrong value. A
                // local count keeps the threads from contending on the shared atomic inside the
                // timed loop.
                bad += map.GetOrCreate(key, creator) != key * 3;
            }
            wrong.fetch_add(bad);
        });
        // Every creation must have left exactly one pair. If two threads both ran the creator for
        // one key, created would exceed the map's size.
        if (wrong.load() != 0 || created.load() != map.Size()) {
            Fail("hot_create: " + std::to_string(created.load()) + " creations for " +
                 std::to_string(map.Size()) + " keys, " + std::to_string(wrong.load()) +
                 " wrong values");
        }
        result["hot_created"] = created.load();
    }
    // Taken after the inputs and the hot map have already raised the peak. The growth reported
    // below is only what insert adds beyond that mark, and is 0 if insert fits beneath it.
    long rssBeforeInsert = PeakRssBytes();
    {
        TMap map(arguments...);
        description = map.Describe();
        seconds[0] = RunParallel(threads, [&](unsigned t) {
            for (size_t i = t * perThread, end = i + perThread; i < end; ++i) {
                // The stored value differs from its key in the lowest bit, for example 6 stores 7,
                // so the hits phase would notice a lookup that handed back the key itself.
                map.Insert(inputs.present[i], inputs.present[i] ^ 1);
            }
        });
        // The keys are distinct and the slices do not overlap, so the size must equal used, not
        // keys, which may be larger by the dropped remainder.
        if (map.Size() != used) {
            Fail("insert: " + std::to_string(map.Size()) + " pairs, expected " + std::to_string(used));
        }
        result["insert_rss_growth_bytes"] = PeakRssBytes() - rssBeforeInsert;
        // Each thread uses only every sixteenth slot. With 8-byte elements the results lie 128
        // bytes apart, so threads do not write to the same cache line.
        std::vector<size_t> found(threads * 16);
        seconds[1] = RunParallel(threads, [&](unsigned t) {
            size_t hits = 0;
            Value value = 0;
            for (size_t i = t * perThread, end = i + perThread; i < end; ++i) {
                // The value is compared only when Find reports success, so a leftover from an
                // earlier iteration is not counted as a hit.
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
        // The sum is stored but not checked: whether a find meets a key before or after its erase
        // depends on thread timing, so there is no single expected total.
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
    // Both maps are gone by now, but the figure is still the highest point of the whole process,
    // including the prepared inputs.
    result["peak_rss_bytes"] = PeakRssBytes();
    for (size_t w = 0; w < workloadCount; ++w) {
        // Every workload performs exactly used operations, so one numerator serves all five. For
        // example, 8,000,000 operations in 0.5 seconds give 16 Mops/s.
        result["mops"][workloadNames[w]] = static_cast<double>(used) / seconds[w] / 1e6;
    }
    // This must be the only text on standard output, because the parent parses everything it
    // captures as one JSON document.
    std::cout << result.dump() << std::endl;
    return 0;
}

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

// Turns the run-time name into a template argument. Only ConcurrentDictionaryAdapter receives the
// shard count; the other adapters are built without arguments.
int ChildMain(const std::string &container, unsigned threads, size_t keys, uint64_t seed,
              size_t shards) {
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
    // The plain dictionary is accepted for a single thread only; with more, control falls through
    // to Fail, which never returns.
    if (container == "plain_dictionary" && threads == 1) {
        return RunChild<PlainDictionaryAdapter>(container, threads, keys, seed);
    }
    Fail("no such container for " + std::to_string(threads) + " threads: " + container);
}

/// Runs `program` (no shell) and collects its standard output; false with a reason in `error` when
/// it cannot start, is killed or exits with a status other than 0.
bool RunChildProcess(const char *program, const std::vector<std::string> &arguments,
                     std::string &output, std::string &error) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // These pointers borrow the strings in arguments, which outlive the call. Building the array
    // before fork leaves the child nothing to allocate before execv.
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }
    if (child == 0) {
        // Only standard output goes into the pipe; standard error stays shared with the parent, so
        // the child's messages appear at once.
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execv(program, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, which could otherwise be flushed twice. The parent then reports exit
        // status 127.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never see the end of the output and
    // the loop would hang.
    close(pipeEnds[1]);
    output.clear();
    char buffer[4096];
    // The output is drained before waitpid because a child that filled the pipe would block while
    // the parent waited for it to exit. A read interrupted by a signal is retried; any other error
    // ends the loop like end of file.
    for (;;) {
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        error = "signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "exit status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    return true;
}

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 4, 10 gives 3. The
// list must not be empty; callers pass only lists that received at least one run.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string MachineModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. The + 2 below skips the colon and the space after it.
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

} // namespace
} // namespace concurrent_race

int main(int argc, char **argv) {
    using namespace concurrent_race;
    CLI::App app{"Races ConcurrentDictionary against concurrent hash maps"};
    size_t keys = 8'000'000;
    unsigned runs = 3;
    uint64_t seed = 1;
    size_t shards = 0;
    // 30 runs twice as many threads as a 15-core machine has cores: how the locks fare when their
    // holders are pre-empted.
    std::vector<unsigned> threadCounts = {1, 2, 4, 8, 15, 30};
    std::vector<std::string> containers = AllContainers();
    std::string out = "concurrent-results";
    std::string python = CONCURRENT_PYTHON3;
    bool requireChart = false;
    std::string child;
    app.add_option("--keys", keys, "Keys per workload")->check(CLI::Range(size_t(1000), size_t(1) << 32));
    app.add_option("--runs", runs, "Rotations of all containers; medians are reported")
        ->check(CLI::Range(1u, 100u));
    app.add_option("--seed", seed, "Seed of the keys and operation lists");
    app.add_option("--shards", shards, "ConcurrentDictionary's shard count (0: its default)");
    app.add_option("--threads", threadCounts,
                   "Thread counts (default 1,2,4,8,15,30; more threads than cores shows how waiters "
                   "fare when a lock's holder is pre-empted)")->delimiter(',')->check(CLI::Range(1u, 1024u));
    app.add_option("--containers", containers, "Containers to race")
        ->delimiter(',')
        ->check(CLI::IsMember(AllContainers()));
    app.add_option("--out", out, "Output directory for results.csv, results.json, chart.png");
    app.add_flag("--require-chart", requireChart, "Fail when the chart cannot be drawn");
    app.add_option("--child", child, "Internal: run one container in this process");
    // The macro returns from main by itself after a parse error or a help request.
    CLI11_PARSE(app, argc, argv);
    if (!child.empty()) {
        // A child measures one thread count, but the option defaults to six, so the parent always
        // passes --threads explicitly.
        if (threadCounts.size() != 1) {
            std::cerr << "--child needs exactly one thread count\n";
            return 2;
        }
        return ChildMain(child, threadCounts[0], keys, seed, shards);
    }
    for (const unsigned threads : threadCounts) {
        // The separate range checks still allow 1,000 keys with 1,024 threads, where each thread's
        // share would round down to 0.
        if (keys / threads == 0) {
            std::cerr << "--keys must be at least the thread count\n";
            return 2;
        }
    }

    // results[container][threads][workload] -> one Mops/s figure per run.
    std::map<std::string, std::map<unsigned, std::map<std::string, std::vector<double>>>> mops;
    std::map<std::string, std::map<unsigned, std::vector<double>>> peakRss;
    std::map<std::string, std::string> descriptions;
    nlohmann::json rawRuns = nlohmann::json::array();
    // A failed child is noted and skipped so that the others still run; the flag only decides the
    // exit status at the end.
    bool failed = false;
    for (unsigned run = 0; run < runs; ++run) {
        // Rotate the order of the containers from run to run.
        std::vector<std::string> order = containers;
        // Run 1 turns A, B, C into B, C, A, so the same container does not lead every run. The
        // remainder wraps round when there are more runs than containers.
        std::rotate(order.begin(), order.begin() + (run % order.size()), order.end());
        for (const unsigned threads : threadCounts) {
            for (const std::string &container : order) {
                if (container == "plain_dictionary" && threads != 1) {
                    continue;
                }
                // Adding run to the seed gives each run fresh keys, while all containers within a
                // run get the same ones.
                std::vector<std::string> arguments = {
                    argv[0], "--child", container, "--threads", std::to_string(threads),
                    "--keys", std::to_string(keys), "--seed", std::to_string(seed + run),
                    "--shards", std::to_string(shards)};
                std::string output;
                std::string error;
                std::cerr << "run " << run + 1 << "/" << runs << ": " << container << ", "
                          << threads << " threads ... " << std::flush;
                // On Linux this path names the running binary itself, so the child is the same
                // program whatever argv[0] or the working directory says.
                if (!RunChildProcess("/proc/self/exe", arguments, output, error)) {
                    std::cerr << "failed: " << error << '\n';
                    failed = true;
                    continue;
                }
                nlohmann::json result;
                try {
                    result = nlohmann::json::parse(output);
                } catch (const std::exception &e) {
                    std::cerr << "unreadable result: " << e.what() << '\n';
                    failed = true;
                    continue;
                }
                std::cerr << result["mops"].dump() << '\n';
                for (const char *workload : workloadNames) {
                    mops[container][threads][workload].push_back(result["mops"][workload].get<double>());
                }
                peakRss[container][threads].push_back(result["peak_rss_bytes"].get<double>());
                descriptions[container] = result["description"].get<std::string>();
                // The stored run index starts at 0, while the progress line prints it from 1.
                result["run"] = run;
                rawRuns.push_back(result);
            }
        }
    }

    std::error_code ignored;
    std::filesystem::create_directories(out, ignored);
    std::ofstream csv(out + "/results.csv");
    csv << "container,threads,workload,mops_median,scaling_vs_1_thread,runs,peak_rss_bytes_median\n";
    nlohmann::json rows = nlohmann::json::array();
    for (const auto &[container, byThreads] : mops) {
        for (const auto &[threads, byWorkload] : byThreads) {
            for (const char *workload : workloadNames) {
                const auto found = byWorkload.find(workload);
                if (found == byWorkload.end()) {
                    continue;
                }
                const double median = Median(found->second);
                // A scaling of 0 means there is no single-thread result to compare with. Otherwise
                // it is a ratio of medians: 35 Mops/s against 10 on one thread gives 3.5.
                double scaling = 0;
                const auto one = byThreads.find(1);
                if (one != byThreads.end()) {
                    scaling = median / Median(one->second.at(workload));
                }
                const double rss = Median(peakRss[container][threads]);
                csv << container << ',' << threads << ',' << workload << ',' << median << ','
                    << scaling << ',' << found->second.size() << ',' << static_cast<long>(rss) << '\n';
                rows.push_back({{"container", container},
                                {"threads", threads},
                                {"workload", workload},
                                {"mops_median", median},
                                {"mops_runs", found->second},
                                {"scaling_vs_1_thread", scaling},
                                {"peak_rss_bytes_median", rss}});
            }
        }
    }
    // Closing flushes the file, which the chart script reads from disk further down.
    csv.close();
    nlohmann::json document = {{"machine", {{"cpu_model", MachineModel()},
                                            {"hardware_threads", std::thread::hardware_concurrency()}}},
                               {"settings", {{"keys", keys}, {"runs", runs}, {"seed", seed}, {"shards", shards}}},
                               {"descriptions", descriptions},
                               {"rows", rows},
                               {"raw", rawRuns}};
    std::ofstream(out + "/results.json") << document.dump(2) << '\n';

    // The chart: a fixed script with fixed arguments, no shell involved.
    std::string chartError;
    std::string chartOutput;
    // execv does not search PATH, so python has to be a usable path rather than a bare command
    // name. The chart counts as drawn only if the script exits with status 0.
    const bool chart = RunChildProcess(python.c_str(), {python, CONCURRENT_PLOT_SCRIPT,
                                        out + "/results.csv", out + "/chart.png"},
                                       chartOutput, chartError);
    if (!chart) {
        std::cerr << "chart not drawn (" << chartError << "); needs python3 with matplotlib\n";
        if (requireChart) {
            failed = true;
        }
    }
    std::cerr << "wrote " << out << "/results.csv, results.json" << (chart ? ", chart.png" : "") << '\n';
    // The result files are written even after failures, so a status of 1 can accompany partial
    // results.
    return failed ? 1 : 0;
}
