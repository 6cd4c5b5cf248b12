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
// through CountingAllocator, the dictionary through CountingMemoryPolicy (CountingMemory.h).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

#include "CountingMemory.h"
#include "Dictionary.h"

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

using RaceDictionary = Dictionary<int, int, DefaultEqualityComparer<int>, CountingMemoryPolicy>;

/// The dictionary's own operations.
struct DictionaryOperations {
    using Map = RaceDictionary;
    static void Add(Map &map, const int &key, const int &value) { map.Add(key, value); }
    static bool Lookup(Map &map, const int &key, int expected) { return map.GetValue(key) == expected; }
    static bool Remove(Map &map, const int &key) { return map.Remove(key); }
    static void Set(Map &map, const int &key, const int &value) { map.Set(key, value); }
    static bool Contains(const Map &map, const int &key) { return map.ContainsKey(key); }
    static size_t Count(const Map &map) { return map.GetCount(); }
};

/// The operations every standard-like peer shares: subscript to store, find to read, erase by key.
template <typename TMap>
struct PeerOperations {
    using Map = TMap;
    static void Add(Map &map, int key, int value) { map[key] = value; }
    static bool Lookup(Map &map, int key, int expected) {
        const auto found = map.find(key);
        return found != map.end() && found->second == expected;
    }
    static bool Remove(Map &map, int key) { return map.erase(key) != 0; }
    static void Set(Map &map, int key, int value) { map[key] = value; }
    static bool Contains(const Map &map, int key) { return map.find(key) != map.end(); }
    static size_t Count(const Map &map) { return map.size(); }
};

using StdMap = std::map<int, int, std::less<int>, CountingAllocator<std::pair<const int, int>>>;
using StdUnorderedMap = std::unordered_map<int, int, std::hash<int>, std::equal_to<int>,
                                           CountingAllocator<std::pair<const int, int>>>;
#if PEER_HAVE_BOOST_FLAT_MAP
using BoostFlatMap = boost::unordered_flat_map<int, int, boost::hash<int>, std::equal_to<int>,
                                               CountingAllocator<std::pair<const int, int>>>;
#endif
#if PEER_HAVE_ABSL
using AbslFlatMap = absl::flat_hash_map<int, int, absl::Hash<int>, std::equal_to<int>,
                                        CountingAllocator<std::pair<const int, int>>>;
#endif
#if PEER_HAVE_TSL
using TslRobinMap =
    tsl::robin_map<int, int, std::hash<int>, std::equal_to<int>, CountingAllocator<std::pair<int, int>>>;
#endif
