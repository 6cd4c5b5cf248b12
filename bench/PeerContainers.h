// PeerContainers.h - the containers PeerBenchmark races, behind one small set of operations.
//
// Each entry adapts one map type to the operations the workloads use:
//   Add(map, key, value)          store a pair whose key is absent (sequential adding and re-adding)
//   Lookup(map, key, expected)    true when the key is present with the expected value
//   Remove(map, key)              true when a pair was removed
//   Set(map, key, value)          store or replace (random adding)
//   Contains(map, key)            presence (random searching)
//   Count(map)                    number of stored pairs
//
// The peers use their own default hash functions, as their users would; all of them take their storage
// through CountingAllocator, the dictionary through CountingMemoryPolicy (CountingMemory.h). The map
// types are templates over the key type, so every workload (int keys, string keys, ...) names the same
// containers; kContainers lists every name the race knows and whether this build has it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "CountingMemory.h"
#include "Dictionary.h"
#include "KeyedComparer.h"

#if PEER_HAVE_BOOST_FLAT_MAP
#include <boost/unordered/unordered_flat_map.hpp>
#endif
#if PEER_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#endif
#if PEER_HAVE_TSL
#include <tsl/robin_map.h>
#endif

/// One container the race knows by name.
struct ContainerInfo {
    const char *name;
    bool available;
    const char *missingNote; // why the build left it out
};

constexpr std::array<ContainerInfo, 7> kContainers = {{
    {"dictionary", true, ""},
    {"dictionary_keyed", true, ""},
    {"std_map", true, ""},
    {"std_unordered_map", true, ""},
    {"boost_unordered_flat_map", PEER_HAVE_BOOST_FLAT_MAP != 0,
     "boost/unordered/unordered_flat_map.hpp was not found when the build was configured "
     "(Debian: libboost1.81-dev)"},
    {"absl_flat_hash_map", PEER_HAVE_ABSL != 0,
     "find_package(absl) failed when the build was configured (Debian: libabsl-dev)"},
    {"tsl_robin_map", PEER_HAVE_TSL != 0,
     "tsl/robin_map.h was not found when the build was configured (Debian: robin-map-dev)"},
}};

inline const ContainerInfo *FindContainer(const std::string &name) {
    for (const ContainerInfo &info : kContainers)
        if (name == info.name)
            return &info;
    return nullptr;
}

/// The dictionary's own operations, with keys hashed by TComparer (its default comparer, or the
/// flood-resistant KeyedComparer).
template <typename TKey, typename TComparer = DefaultEqualityComparer<TKey>>
struct DictionaryOperations {
    using Key = TKey;
    using Map = Dictionary<TKey, int, TComparer, CountingMemoryPolicy>;
    static void Add(Map &map, const Key &key, int value) { map.Add(key, value); }
    static bool Lookup(Map &map, const Key &key, int expected) { return map.GetValue(key) == expected; }
    static bool Remove(Map &map, const Key &key) { return map.Remove(key); }
    static void Set(Map &map, const Key &key, int value) { map.Set(key, value); }
    static bool Contains(const Map &map, const Key &key) { return map.ContainsKey(key); }
    static size_t Count(const Map &map) { return map.GetCount(); }
};

/// The operations every standard-like peer shares: subscript to store, find to read, erase by key.
template <typename TMap>
struct PeerOperations {
    using Map = TMap;
    using Key = typename TMap::key_type;
    static void Add(Map &map, const Key &key, int value) { map[key] = value; }
    static bool Lookup(Map &map, const Key &key, int expected) {
        const auto found = map.find(key);
        return found != map.end() && found->second == expected;
    }
    static bool Remove(Map &map, const Key &key) { return map.erase(key) != 0; }
    static void Set(Map &map, const Key &key, int value) { map[key] = value; }
    static bool Contains(const Map &map, const Key &key) { return map.find(key) != map.end(); }
    static size_t Count(const Map &map) { return map.size(); }
};

template <typename TKey>
using StdMap = std::map<TKey, int, std::less<TKey>, CountingAllocator<std::pair<const TKey, int>>>;
template <typename TKey>
using StdUnorderedMap = std::unordered_map<TKey, int, std::hash<TKey>, std::equal_to<TKey>,
                                           CountingAllocator<std::pair<const TKey, int>>>;
#if PEER_HAVE_BOOST_FLAT_MAP
template <typename TKey>
using BoostFlatMap = boost::unordered_flat_map<TKey, int, boost::hash<TKey>, std::equal_to<TKey>,
                                               CountingAllocator<std::pair<const TKey, int>>>;
#endif
#if PEER_HAVE_ABSL
template <typename TKey>
using AbslFlatMap = absl::flat_hash_map<TKey, int, absl::Hash<TKey>, std::equal_to<TKey>,
                                        CountingAllocator<std::pair<const TKey, int>>>;
#endif
#if PEER_HAVE_TSL
template <typename TKey>
using TslRobinMap =
    tsl::robin_map<TKey, int, std::hash<TKey>, std::equal_to<TKey>, CountingAllocator<std::pair<TKey, int>>>;
#endif

/// Calls `visit(TOperations())` for the container named `name` with keys of type TKey; false when
/// this build has no such container.
template <typename TKey, typename TVisit>
bool VisitContainer(const std::string &name, TVisit &&visit) {
    if (name == "dictionary")
        visit(DictionaryOperations<TKey>());
    else if (name == "dictionary_keyed")
        visit(DictionaryOperations<TKey, KeyedComparer<TKey>>());
    else if (name == "std_map")
        visit(PeerOperations<StdMap<TKey>>());
    else if (name == "std_unordered_map")
        visit(PeerOperations<StdUnorderedMap<TKey>>());
#if PEER_HAVE_BOOST_FLAT_MAP
    else if (name == "boost_unordered_flat_map")
        visit(PeerOperations<BoostFlatMap<TKey>>());
#endif
#if PEER_HAVE_ABSL
    else if (name == "absl_flat_hash_map")
        visit(PeerOperations<AbslFlatMap<TKey>>());
#endif
#if PEER_HAVE_TSL
    else if (name == "tsl_robin_map")
        visit(PeerOperations<TslRobinMap<TKey>>());
#endif
    else
        return false;
    return true;
}
