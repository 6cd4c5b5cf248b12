// StringWorkloads.cpp - the map workload on std::string keys (int values).
//
// string_decimal: the keys are the decimal text of the int workload's keys (at most 11 characters,
// held inside std::string itself); string_long: 24 to 40 characters each (LongKey), so every stored
// key owns a heap block, which the bytes per pair include. Every container hashes strings with its
// own default string hash; dictionary_keyed is the dictionary with KeyedComparer<std::string>, the
// flood-resistant keyed hash, so the two dictionary rows show what that protection costs.
//
// The keys are made before the race (the harness's key arrays are in the child's peak RSS, not in the
// bytes per pair); the random ones follow the int workload's sequence: N keys to store, N to search.

#include "PeerContainers.h"
#include "workloads/Keys.h"
#include "workloads/MapWorkload.h"
#include "workloads/Workloads.h"

namespace {

using MakeKey = std::string (*)(int key, unsigned int seed);

class TextKeys {
public:
    TextKeys(int items, unsigned int seed, MakeKey make) {
        const size_t count = static_cast<size_t>(items);
        _sequential.reserve(count);
        _add.reserve(count);
        _search.reserve(count);
        for (int i = 0; i < items; ++i)
            _sequential.push_back(make(i, seed));
        std::srand(seed);
        for (int i = 0; i < items; ++i)
            _add.push_back(make(RandomKey(), seed));
        for (int i = 0; i < items; ++i)
            _search.push_back(make(RandomKey(), seed));
    }

    const std::string &Sequential(int index) const { return _sequential[static_cast<size_t>(index)]; }
    void StartRandom() {
        _nextAdd = 0;
        _nextSearch = 0;
    }
    const std::string &NextAdd() { return _add[_nextAdd++]; }
    const std::string &NextSearch() { return _search[_nextSearch++]; }

private:
    std::vector<std::string> _sequential;
    std::vector<std::string> _add;
    std::vector<std::string> _search;
    size_t _nextAdd = 0;
    size_t _nextSearch = 0;
};

void RunText(ChildRun &run, const std::string &container, MakeKey make) {
    TextKeys keys(run.Items(), run.Seed(), make);
    if (container == "dictionary_keyed")
        static_cast<void>(KeyedComparer<std::string>::GetHashCode(std::string())); // draw the secret now
    if (!VisitContainer<std::string>(container, [&](auto operations) { RaceMap<decltype(operations)>(run, keys); }))
        throw std::runtime_error("no container '" + container + "' in this build");
}

void RunDecimal(ChildRun &run, const std::string &container) { RunText(run, container, DecimalKey); }
void RunLong(ChildRun &run, const std::string &container) { RunText(run, container, LongKey); }

const std::vector<const char *> kStringContainers = {
    "dictionary",         "dictionary_keyed", "std_map", "std_unordered_map", "boost_unordered_flat_map",
    "absl_flat_hash_map", "tsl_robin_map"};

} // namespace

Workload DecimalStringWorkload() {
    return {"string_decimal", "std::string keys: the decimal text of the int workload's keys", MapPhases(),
            MapBytesPerPair(), kStringContainers, MapExpectations, RunDecimal};
}

Workload LongStringWorkload() {
    return {"string_long", "std::string keys of 24-40 characters, one per int workload key, from the seed",
            MapPhases(), MapBytesPerPair(), kStringContainers, MapExpectations, RunLong};
}
