// IntWorkload.cpp - the map workload on int keys and values, the benchmark's own workload.
//
// The random keys come from RandomKey() inside the timed loops, as in the benchmark: after
// srand(seed), nothing but RandomKey() draws from rand() until the search's end.

#include "PeerContainers.h"
#include "workloads/Keys.h"
#include "workloads/MapWorkload.h"
#include "workloads/Workloads.h"

namespace {

struct IntKeys {
    unsigned int seed;
    int Sequential(int index) const { return index; }
    void StartRandom() const { std::srand(seed); }
    int NextAdd() const { return RandomKey(); }
    int NextSearch() const { return RandomKey(); }
};

void RunInt(ChildRun &run, const std::string &container) {
    IntKeys keys{run.Seed()};
    if (!VisitContainer<int>(container, [&](auto operations) { RaceMap<decltype(operations)>(run, keys); }))
        throw std::runtime_error("no container '" + container + "' in this build");
}

} // namespace

Workload IntWorkload() {
    return {"int",
            "int keys and values: keys 0..N-1, and random keys from the benchmark's generator",
            MapPhases(),
            MapBytesPerPair(),
            {"dictionary", "std_map", "std_unordered_map", "boost_unordered_flat_map", "absl_flat_hash_map",
             "tsl_robin_map"},
            MapExpectations,
            RunInt};
}
