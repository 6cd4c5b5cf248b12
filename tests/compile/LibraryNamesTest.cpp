// LibraryNamesTest.cpp - the library's names: in the namespace `dictionary`, and the public ones at
// global scope too, the same entities, so that code written against either spelling works.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "ConcurrentDictionary.h"
#include "Dictionary.h"
#include "KeyedComparer.h"
#include "ObjectPool.h"

// Defined in LibraryNamesWithoutGlobalsTest.cpp, whose translation unit defines
// DICTIONARY_NO_GLOBAL_NAMES and declares a Pair and a Dictionary of its own at global scope.
int UseBesideOwnNames();

namespace {

static_assert(std::is_same_v<::Dictionary<int, int>, dictionary::Dictionary<int, int>>);
static_assert(std::is_same_v<::Pair<int, int>, dictionary::Pair<int, int>>);
static_assert(std::is_same_v<::DefaultEqualityComparer<int>, dictionary::DefaultEqualityComparer<int>>);
static_assert(std::is_same_v<::DefaultMemoryAllocator, dictionary::DefaultMemoryAllocator>);
static_assert(std::is_same_v<::ObjectPool<int>, dictionary::ObjectPool<int>>);
static_assert(std::is_same_v<::ConcurrentDictionary<int, int>, dictionary::ConcurrentDictionary<int, int>>);
static_assert(std::is_same_v<::KeyedComparer<int>, dictionary::KeyedComparer<int>>);
static_assert(std::is_same_v<::DictionaryGrowthPolicy, dictionary::DictionaryGrowthPolicy>);

TEST(LibraryNames, GlobalAndQualifiedNamesAreOneLibrary) {
    Dictionary<int, std::string> global;
    global.Add(1, "one");
    dictionary::Dictionary<int, std::string> &qualified = global;
    EXPECT_EQ(qualified.GetValue(1), "one");
    const Pair<int, std::string> &pair = *global.begin();
    EXPECT_EQ(get<0>(pair), 1); // the tuple protocol's get, found without a qualification
    EXPECT_EQ(get<1>(pair), "one");
}

TEST(LibraryNames, AProgramWithItsOwnPairAndDictionaryUsesTheLibraryQualified) {
    EXPECT_EQ(UseBesideOwnNames(), 42);
}

} // namespace
