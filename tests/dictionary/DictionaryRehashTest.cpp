// DictionaryRehashTest.cpp - the release of the old pairs after a rehash, for every mix of key and
// value types that do and do not need destroying.
//
// A rehash skips the walk over the old pairs when neither the key nor the value has anything to
// destroy. These tests make sure that shortcut is taken for nothing else: with a counted type as the
// key, the value or both, every old pair must die exactly once at each growth step, and nothing may
// be left when the table dies.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "Dictionary.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

namespace {

/// Builds keys and values of type T from numbers, and says how many counted instances one holds.
template <typename T>
struct Make;

template <>
struct Make<int> {
    static int From(int number) { return number; }
    static constexpr long counted = 0;
};

template <>
struct Make<Tracked> {
    static Tracked From(int number) { return Tracked(number); }
    static constexpr long counted = 1;
};

template <typename TKey>
using ComparerFor =
    std::conditional_t<std::is_same_v<TKey, Tracked>, TrackedComparer, DefaultEqualityComparer<int>>;

template <typename TKey, typename TValue>
struct PairTypes {
    using Key = TKey;
    using Value = TValue;
};

template <typename TTypes>
class DictionaryRehashRelease : public InstrumentedTest {};

using Mixes = ::testing::Types<PairTypes<Tracked, int>, PairTypes<int, Tracked>,
                               PairTypes<Tracked, Tracked>, PairTypes<int, int>>;
struct MixNames {
    template <typename TTypes>
    static std::string GetName(int) {
        return std::string(std::is_same_v<typename TTypes::Key, Tracked> ? "CountedKey" : "IntKey") +
               (std::is_same_v<typename TTypes::Value, Tracked> ? "CountedValue" : "IntValue");
    }
};
TYPED_TEST_SUITE(DictionaryRehashRelease, Mixes, MixNames);

TYPED_TEST(DictionaryRehashRelease, EveryOldPairDiesOnceAtEachGrowthStep) {
    using Key = typename TypeParam::Key;
    using Value = typename TypeParam::Value;
    using Dict = Dictionary<Key, Value, ComparerFor<Key>, CountingAllocator>;
    constexpr long countedPerPair = Make<Key>::counted + Make<Value>::counted;
    {
        Dict d;
        size_t capacity = d.GetCapacity();
        size_t growths = 0;
        // Keys spread over about three times the count, so chains and pool nodes take part.
        for (int i = 0; i < 2000; ++i) {
            const int number = (i * 7919) % 6007;
            d.TryAdd(Make<Key>::From(number), Make<Value>::From(number + 1));
            ASSERT_EQ(Tracked::Get().live, countedPerPair * static_cast<long>(d.GetCount()))
                << "after adding key " << number;
            if (d.GetCapacity() != capacity) {
                capacity = d.GetCapacity();
                ++growths;
                ASSERT_EQ(DictionaryInspector<Dict>::CheckInvariants(d), "");
            }
        }
        EXPECT_GE(growths, 5u);
        // An explicit rehash up and a trim back down release the old pairs the same way.
        ASSERT_TRUE(d.SetCapacity(4 * d.GetCapacity()));
        EXPECT_EQ(Tracked::Get().live, countedPerPair * static_cast<long>(d.GetCount()));
        ASSERT_TRUE(d.TrimExcess());
        EXPECT_EQ(Tracked::Get().live, countedPerPair * static_cast<long>(d.GetCount()));
        EXPECT_EQ(DictionaryInspector<Dict>::CheckInvariants(d), "");
    }
    EXPECT_EQ(Tracked::Get().live, 0);
    EXPECT_EQ(Tracked::Get().doubleDestroys, 0u);
}

} // namespace
