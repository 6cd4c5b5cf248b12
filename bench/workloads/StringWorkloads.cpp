// StringWorkloads.cpp - the map workload on std::string keys (int values).
//
// string_decimal: the keys are the decimal text of the int workload's keys (at most 11 characters,
// held inside std::string itself); string_long: 24 to 40 characters each (LongKey), so every stored
// key owns a heap block, which the bytes per pair include. Every container hashes strings with its
// own default string hash; dictionary_keyed is the dictionary with KeyedComparer<std::string>, the
// flood-resistant keyed hash, so the two dictionary rows show what that protection costs.
//
// The keys are made outside the timed loops, into one array of N strings that every phase reuses:
// the sequential keys before seq_add (they serve the four sequential phases), then the random keys to
// store before rnd_add and the keys to search before rnd_search, the int workload's sequence. The
// array and the heap blocks of its long keys are the harness's, not the container's: they are made
// with the counting of global new paused, so they are in the child's peak RSS (equally for every
// container) but not in the bytes per pair.

#include <functional>
#include <vector>

#include "PeerContainers.h"
#include "workloads/Keys.h"
#include "workloads/MapWorkload.h"
#include "workloads/Workloads.h"

namespace {

using MakeKey = std::string (*)(int key, unsigned int seed);

class TextKeys {
public:
    TextKeys(int items, unsigned int seed, MakeKey make)
        : _seed(seed), _make(make), _keys(static_cast<size_t>(items)) {}

    const std::string *DrawSequential() {
        GlobalNewCountingPause pause;
        for (size_t i = 0; i < _keys.size(); ++i)
            _keys[i] = _make(static_cast<int>(i), _seed);
        return Drawn();
    }
    const std::string *DrawAdd() {
        std::srand(_seed);
        return DrawRandom();
    }
    const std::string *DrawSearch() { return DrawRandom(); }
    /// What the array and its keys' own heap blocks occupy now.
    size_t Bytes() const { return _bytes; }

private:
    const std::string *DrawRandom() {
        GlobalNewCountingPause pause;
        for (std::string &key : _keys)
            key = _make(RandomKey(), _seed);
        return Drawn();
    }
    const std::string *Drawn() {
        _bytes = _keys.capacity() * sizeof(std::string);
        const std::less<const char *> before;
        for (const std::string &key : _keys) {
            const char *object = reinterpret_cast<const char *>(&key);
            const bool inside = !before(key.data(), object) && before(key.data(), object + sizeof key);
            if (!inside)
                _bytes += key.capacity() + 1;
        }
        return _keys.data();
    }

    unsigned int _seed;
    MakeKey _make;
    std::vector<std::string> _keys;
    size_t _bytes = 0;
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
