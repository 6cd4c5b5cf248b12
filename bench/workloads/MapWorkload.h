// MapWorkload.h - the map workload: the benchmark's sequential and random phases on one container.
//
//   sequential  add (key(i), -i) for i = 0 .. N-1, look every key up, remove every key, add them all
//               again, destroy the full container;
//   random      store N keys drawn from the benchmark's generator (value: the index), search N further
//               keys, destroy the container.
// Checks: the count after each adding phase and after the removals, the value of every key looked
// up, the result of every removal, no byte left allocated after each destruction; the parent checks
// the number of distinct keys stored and of keys found against counts it computed itself from the
// same key sequence (MapExpectations), never from a container.
//
// The workload is a template over the key source, so the int workload and the string-key workloads
// run the very same phases. Outside the timed loops, a key source draws the keys a loop needs into
// its array and hands back what the loop indexes with [i]: DrawSequential (the keys of indices
// 0..N-1), DrawAdd (srand(seed), then N random keys to store) and DrawSearch (the next N, to search);
// Bytes() is what its array holds, reported with every phase. No timed loop generates, formats or
// copies a key of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "CountingMemory.h"
#include "runner/Child.h"
#include "workloads/Workload.h"

enum MapPhase : int { SeqAdd, SeqLookup, SeqRemove, SeqReadd, SeqDestroy, RndAdd, RndSearch, RndDestroy };

/// The phase names, in MapPhase order.
std::vector<const char *> MapPhases();
/// The adding phases report bytes per pair.
std::vector<bool> MapBytesPerPair();
/// The random phases' distinct and found counts for `items` keys from `seed`, from a sorted vector.
std::vector<PhaseExpectation> MapExpectations(int items, unsigned int seed);

/// One pass of every phase on a fresh container. A function of its own, not a lambda inside RaceMap:
/// the timed loops then read `items` and their index from locals the compiler keeps in registers,
/// as a plain loop would, instead of through the references a nested lambda captures.
template <typename TOperations, typename TKeys>
void MapPass(ChildRun &run, TKeys &keys, size_t baseline) {
    using Map = typename TOperations::Map;
    const int items = run.Items();
    const size_t expected = static_cast<size_t>(items);

    // Sequential workload.
    const auto sequential = keys.DrawSequential();
    run.SetKeyBytes(keys.Bytes());
    std::unique_ptr<Map> map(new Map());
    run.Measure(SeqAdd, [&] {
        for (int i = 0; i < items; ++i)
            TOperations::Add(*map, sequential[i], -i);
        const size_t count = TOperations::Count(*map);
        if (count != expected)
            FailCheck("seq_add stored %zu pairs instead of %zu", count, expected);
        return count;
    });
    run.Measure(SeqLookup, [&] {
        for (int i = 0; i < items; ++i)
            if (!TOperations::Lookup(*map, sequential[i], -i))
                FailCheck("seq_lookup: key %d does not hold %d", i, -i);
        return TOperations::Count(*map);
    });
    run.Measure(SeqRemove, [&] {
        for (int i = 0; i < items; ++i)
            if (!TOperations::Remove(*map, sequential[i]))
                FailCheck("seq_remove: key %d was not removed", i);
        const size_t count = TOperations::Count(*map);
        if (count != 0)
            FailCheck("seq_remove left %zu pairs", count);
        return count;
    });
    run.Measure(SeqReadd, [&] {
        for (int i = 0; i < items; ++i)
            TOperations::Add(*map, sequential[i], -i);
        const size_t count = TOperations::Count(*map);
        if (count != expected)
            FailCheck("seq_readd stored %zu pairs instead of %zu", count, expected);
        return count;
    });
    run.Measure(SeqDestroy, [&] {
        const size_t count = TOperations::Count(*map);
        map.reset();
        if (MemoryCounter::live != baseline)
            FailCheck("seq_destroy left %zu bytes allocated", MemoryCounter::live - baseline);
        return count;
    });

    // Random workload.
    const auto added = keys.DrawAdd();
    run.SetKeyBytes(keys.Bytes());
    map.reset(new Map());
    run.Measure(RndAdd, [&] {
        for (int i = 0; i < items; ++i)
            TOperations::Set(*map, added[i], i);
        return TOperations::Count(*map);
    });
    const auto searched = keys.DrawSearch();
    run.SetKeyBytes(keys.Bytes());
    run.Measure(RndSearch, [&] {
        int found = 0;
        int notFound = 0;
        for (int i = 0; i < items; ++i) {
            if (TOperations::Contains(*map, searched[i]))
                ++found;
            else
                ++notFound;
        }
        if (static_cast<long long>(found) + notFound != items)
            FailCheck("rnd_search counted %d found and %d not found for %d keys", found, notFound, items);
        return static_cast<size_t>(found);
    });
    run.Measure(RndDestroy, [&] {
        const size_t count = TOperations::Count(*map);
        map.reset();
        if (MemoryCounter::live != baseline)
            FailCheck("rnd_destroy left %zu bytes allocated", MemoryCounter::live - baseline);
        return count;
    });
}

template <typename TOperations, typename TKeys>
void RaceMap(ChildRun &run, TKeys &keys) {
    // From here on the global operator new counts too: the dictionary's bookkeeping objects and the
    // string keys' storage come from it. The harness itself allocates nothing until the race is over.
    MemoryCounter::countGlobalNew = true;
    const size_t baseline = MemoryCounter::live;
    run.Rounds([&] { MapPass<TOperations>(run, keys, baseline); });
    MemoryCounter::countGlobalNew = false;
}
