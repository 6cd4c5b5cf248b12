// LibraryNamesWithoutGlobalsTest.cpp - a program with a Pair and a Dictionary of its own at global
// scope: with DICTIONARY_NO_GLOBAL_NAMES the library declares nothing there, and its names are used
// qualified. (With the global names, the declarations below would not compile.)
#define DICTIONARY_NO_GLOBAL_NAMES

#include <cstdint>
#include <string>

#include "ConcurrentDictionary.h"
#include "Dictionary.h"
#include "KeyedComparer.h"
#include "ObjectPool.h"

// The program's own names, unrelated to the library's.
struct Pair {
    int first;
    int second;
};
template <typename TKey, typename TValue>
class Dictionary {
public:
    TValue Lookup(const TKey &) const { return TValue(); }
};
struct ObjectPool {};
struct ConcurrentDictionary {};
struct KeyedComparer {};

int UseBesideOwnNames() {
    const Pair own{40, 2};
    const Dictionary<int, int> ownDictionary;
    dictionary::Dictionary<std::string, int, dictionary::KeyedComparer<std::string>> counts;
    counts.Add("answer", own.first);
    dictionary::ConcurrentDictionary<std::uint64_t, int> shared(0, 4);
    shared.Add(7, own.second);
    int fromShared = 0;
    shared.TryGetValue(7, fromShared);
    const dictionary::Pair<std::string, int> &pair = *counts.begin();
    return pair.GetValue() + fromShared + ownDictionary.Lookup(1);
}
