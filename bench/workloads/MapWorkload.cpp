// MapWorkload.cpp - the map workload's phases and the parent's reference counts.

#include "workloads/MapWorkload.h"

#include <algorithm>
#include <cstdlib>

#include "workloads/Keys.h"

std::vector<const char *> MapPhases() {
    return {"seq_add", "seq_lookup", "seq_remove", "seq_readd", "seq_destroy", "rnd_add", "rnd_search", "rnd_destroy"};
}

// Entries match MapPhases by position: true at 0, 3 and 5, which are SeqAdd, SeqReadd and RndAdd.
std::vector<bool> MapBytesPerPair() { return {true, false, false, true, false, true, false, false}; }

std::vector<PhaseExpectation> MapExpectations(int items, unsigned int seed) {
    // Several workloads share these counts; the last ones computed are kept.
    static int cachedItems = -1;
    static unsigned int cachedSeed = 0;
    static std::vector<PhaseExpectation> cached;
    // cachedItems starts at -1, so the first call with a non-negative item count computes the
    // counts.
    if (items == cachedItems && seed == cachedSeed)
        return cached;

    std::vector<int> keys(static_cast<size_t>(items));
    // Seeded once only: the search keys below must continue this sequence, as in the child, or the
    // counts would describe other keys.
    std::srand(seed);
    for (int &key : keys)
        key = RandomKey();
    // Sorting brings duplicates together for std::unique and gives binary_search the order it
    // needs.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    size_t found = 0;
    // Repeated search keys count each time: storing 5, 3, 5 and searching 5, 5, 9 gives 2 distinct
    // and 2 found.
    for (int i = 0; i < items; ++i)
        if (std::binary_search(keys.begin(), keys.end(), RandomKey()))
            ++found;

    PhaseExpectation distinct;
    distinct.phase = RndAdd;
    distinct.count = keys.size();
    distinct.referenceKey = "rnd_distinct_keys";
    distinct.noteSuffix = " distinct keys";
    PhaseExpectation searched;
    searched.phase = RndSearch;
    searched.count = found;
    searched.referenceKey = "rnd_found";
    searched.notePrefix = "found ";
    cached = {distinct, searched};
    cachedItems = items;
    cachedSeed = seed;
    return cached;
}
