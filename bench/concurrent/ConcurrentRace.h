// ConcurrentRace.h - the concurrent race's two sides: the parent (ConcurrentRace.cpp) and the
// child that runs one container at one thread count (ConcurrentBenchmark.cpp).
//
// The parent re-executes the program as
//   ConcurrentBenchmark --child NAME --threads T --keys N --seed S --shards K --result-fd 3
// (--child only ever first) and reads one JSON line from fd 3: {"container", "threads",
// "description", "mops": {workload: Mops/s}, "peak_rss_bytes", ...}. Both sides parse with the
// shared conventions of common/Arguments.h; a bad command line is exit status 2 on either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace concurrent_race {

/// The workloads in the order the child runs them after hot_create, as the results name them.
inline constexpr const char *kWorkloadNames[] = {"insert", "hits", "misses", "mixed", "hot_create"};
inline constexpr size_t kWorkloadCount = 5;

/// The containers of this build, in race order; plain_dictionary races at one thread only.
const std::vector<std::string> &AllContainers();
/// The containers left out of this build, with the reason; "" when none.
std::string MissingContainers();

/// The largest shard count --shards accepts (128 bytes a shard: 128 MiB of shards).
inline constexpr unsigned long long kMaxShards = 1ull << 20;

struct ChildOptions {
    std::string container;
    unsigned threads = 1;
    size_t keys = 0;
    uint64_t seed = 0;
    size_t shards = 0;
    int resultFd = -1;
};

/// Parses the internal child invocation (args[0] is "--child"). Throws bench::UsageError.
ChildOptions ParseChildOptions(const std::vector<std::string> &args);

/// The child's entry point: args[0] is "--child".
int ChildMain(const std::vector<std::string> &args);
/// The parent's entry point: the user's arguments; returns the exit status.
int ParentMain(const std::vector<std::string> &args);

} // namespace concurrent_race
