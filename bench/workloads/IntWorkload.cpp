// IntWorkload.cpp - the map workload on int keys and values, the benchmark's own workload.
//
// The sequential keys are the indices themselves (nothing to draw). The random keys come from
// RandomKey(), drawn into one array of N ints before the timed loop that uses them: srand(seed) and
// N keys before rnd_add, the next N keys into the same array before rnd_search. So the sequence is
// the benchmark's, while the timed loops only read it. The array is allocated and touched when the
// child starts, so its 4 bytes a key are in the peak RSS of every phase and of every container alike.
// Nothing but these draws calls rand() in the child; a container that did would shift the search
// keys, and the parent's reference counts would report a mismatch.

#include <vector>

#include "PeerContainers.h"
#include "workloads/Keys.h"
#include "workloads/MapWorkload.h"
#include "workloads/Workloads.h"

namespace {

class IntKeys {
public:
    /// The sequential keys: key(i) is i.
    struct Indices {
        int operator[](int index) const { return index; }
    };

    IntKeys(int items, unsigned int seed) : _seed(seed), _random(static_cast<size_t>(items)) {}

    Indices DrawSequential() const { return {}; }
    /// The keys to store: srand(seed), then N keys.
    const int *DrawAdd() {
        std::srand(_seed);
        return Draw();
    }
    /// The keys to search: the N keys that follow the stored ones in the sequence.
    const int *DrawSearch() { return Draw(); }
    /// What the key array occupies.
    size_t Bytes() const { return _random.capacity() * sizeof(int); }

private:
    const int *Draw() {
        for (int &key : _random)
            key = RandomKey();
        return _random.data();
    }

    unsigned int _seed;
    std::vector<int> _random;
};

void RunInt(ChildRun &run, const std::string &container) {
    IntKeys keys(run.Items(), run.Seed());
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
