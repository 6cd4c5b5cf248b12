// DictionaryReductionTest.cpp - the bucket index is exactly hash % capacity.
//
// The dictionary computes the index without a divide (a hash below the capacity is its own bucket,
// any other is reduced by a cached multiplier). These tests hold that computation against the plain
// remainder: over every capacity of the growth sequence up to the top of the size_t range, over
// capacities of every other shape, with the hashes where an off-by-one would show (around each
// multiple of the capacity, around 2^32, 2^63 and 2^64) and with random hashes; then through a real
// table whose keys are their own full 64-bit hashes, across growth and capacity changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"

namespace {

// A key type of its own so that the specialisation below is the only inspector of this dictionary.
struct ReductionKey {
    size_t value;
};
struct ReductionComparer {
    static size_t GetHashCode(const ReductionKey &key) { return key.value; }
    static bool Equals(const ReductionKey &a, const ReductionKey &b) { return a.value == b.value; }
};
using ReductionDict = Dictionary<ReductionKey, int, ReductionComparer>;

} // namespace

namespace dictionary {
template <>
struct DictionaryInspector<ReductionDict> {
    /// The bucket index the dictionary computes for `hashCode` in a table of `capacity` buckets.
    static size_t BucketIndex(size_t hashCode, size_t capacity) {
        return detail::BucketIndex(capacity).Of(hashCode);
    }
    static size_t AdaptSize(size_t size) { return ReductionDict::_AdaptSize(size); }
};
} // namespace dictionary

namespace {

using Reduction = DictionaryInspector<ReductionDict>;
constexpr size_t kMax = std::numeric_limits<size_t>::max();

/// Every capacity that growth from 31 reaches, until the doubling leaves the size_t range.
std::vector<size_t> GrowthCapacities() {
    std::vector<size_t> capacities;
    for (size_t capacity = 31;;) {
        capacities.push_back(capacity);
        const size_t next = Reduction::AdaptSize(capacity * 2);
        if (next < capacity) {
            return capacities; // the doubling or the candidate search wrapped
        }
        capacity = next;
    }
}

/// The hashes where a reduction that is off by one would show for `capacity`.
std::vector<size_t> EdgeHashes(size_t capacity) {
    std::vector<size_t> hashes = {0, 1, 2, capacity - 1, capacity, (1ull << 31) - 1, 1ull << 31,
                                  (1ull << 32) - 1, 1ull << 32, (1ull << 32) + 1, (1ull << 63) - 1,
                                  1ull << 63, (1ull << 63) + 1, kMax - 1, kMax};
    if (capacity <= kMax / 2) {
        hashes.insert(hashes.end(), {capacity + 1, 2 * capacity - 1, 2 * capacity, 2 * capacity + 1});
    }
    // The multiples of the capacity at 2^32, 2^63 and the top of the range, and their neighbours.
    for (size_t limit : {size_t{1} << 32, size_t{1} << 63, kMax}) {
        const size_t multiple = limit / capacity * capacity;
        hashes.insert(hashes.end(), {multiple - 1, multiple, multiple + 1});
    }
    return hashes;
}

/// Checks `capacity` on its edge hashes and on `randomCount` random hashes, split between the full
/// 64-bit range and the range just above the capacity.
void ExpectExactFor(size_t capacity, std::mt19937_64 &random, int randomCount) {
    for (size_t hashCode : EdgeHashes(capacity)) {
        ASSERT_EQ(Reduction::BucketIndex(hashCode, capacity), hashCode % capacity)
            << "hash " << hashCode << ", capacity " << capacity;
    }
    for (int i = 0; i < randomCount; ++i) {
        const size_t full = random();
        ASSERT_EQ(Reduction::BucketIndex(full, capacity), full % capacity)
            << "hash " << full << ", capacity " << capacity;
        const size_t near = capacity + (random() >> 40);
        if (near >= capacity) {
            ASSERT_EQ(Reduction::BucketIndex(near, capacity), near % capacity)
                << "hash " << near << ", capacity " << capacity;
        }
    }
}

TEST(DictionaryReduction, EveryGrowthCapacityUpToTheTopOfTheRange) {
    const std::vector<size_t> capacities = GrowthCapacities();
    ASSERT_GE(capacities.size(), 58u);
    EXPECT_EQ(capacities[0], 31u);
    EXPECT_EQ(capacities[20], 36732581u);
    EXPECT_GT(capacities.back(), 9000000000000000000u) << "the sequence must reach about 10^19";
    std::mt19937_64 random(20240613);
    for (size_t capacity : capacities) {
        ExpectExactFor(capacity, random, 200000);
    }
}

// Capacities that growth never produces but the constructor, SetCapacity or the form itself can
// meet: small odd numbers, powers of two and their neighbours, numbers near 2^32 and 2^64.
TEST(DictionaryReduction, CapacitiesOfEveryOtherShape) {
    std::vector<size_t> capacities = {2, 3, 4, 5, 7, 31, 32, 33, 37, 1369, 286969, 36732581,
                                      (1ull << 32) - 1, 1ull << 32, (1ull << 32) + 1,
                                      (1ull << 63) - 1, 1ull << 63, (1ull << 63) + 1, kMax - 2,
                                      kMax - 1, kMax};
    for (int shift = 1; shift < 64; ++shift) {
        capacities.push_back(size_t{1} << shift);
        capacities.push_back((size_t{1} << shift) + 1);
        capacities.push_back((size_t{1} << shift) - 1);
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 200; ++i) {
        capacities.push_back((random() >> (random() % 63)) | 2); // at least 2, of every bit length
    }
    for (size_t capacity : capacities) {
        if (capacity >= 2) {
            ExpectExactFor(capacity, random, 2000);
        }
    }
}

// The odd capacities from 31 to 20,001 against every hash around each of their first multiples.
TEST(DictionaryReduction, SmallCapacitiesAroundTheirFirstMultiples) {
    for (size_t capacity = 31; capacity <= 20001; capacity += 2) {
        for (size_t multiple = 0; multiple <= 4 * capacity; multiple += capacity) {
            for (size_t hashCode = multiple == 0 ? 0 : multiple - 2; hashCode <= multiple + 2;
                 ++hashCode) {
                ASSERT_EQ(Reduction::BucketIndex(hashCode, capacity), hashCode % capacity)
                    << "hash " << hashCode << ", capacity " << capacity;
            }
        }
    }
}

// A real table whose keys are their own full 64-bit hashes: every pair must sit in bucket
// hash % capacity (the invariant checker computes that with the divide) through every growth step,
// a capacity raised far above the count and a trim back down, and every key must stay reachable.
TEST(DictionaryReduction, TablesPlacePairsInTheRemainderBucket) {
    using WideDict = Dictionary<uint64_t, int>;
    using WideInspector = DictionaryInspector<WideDict>;
    std::mt19937_64 random(99);
    std::vector<uint64_t> keys = {0, 30, 31, 67, uint64_t{1} << 32, uint64_t{1} << 63, kMax - 1, kMax};
    std::set<uint64_t> distinct(keys.begin(), keys.end());
    while (keys.size() < 3000) {
        const uint64_t key = keys.size() % 3 == 0 ? random() : random() >> (random() % 64);
        if (distinct.insert(key).second) {
            keys.push_back(key);
        }
    }

    WideDict d;
    size_t capacity = d.GetCapacity();
    size_t growths = 0;
    for (uint64_t key : keys) {
        ASSERT_TRUE(d.TryAdd(key, static_cast<int>(key % 1000))) << key;
        if (d.GetCapacity() != capacity) {
            capacity = d.GetCapacity();
            ++growths;
            ASSERT_EQ(WideInspector::CheckInvariants(d), "") << "after growing to " << capacity;
        }
    }
    EXPECT_GE(growths, 6u);
    ASSERT_EQ(d.GetCount(), keys.size());
    ASSERT_EQ(WideInspector::CheckInvariants(d), "");

    for (size_t request : {size_t{1000003}, size_t{0}}) {
        d.SetCapacity(request);
        ASSERT_EQ(WideInspector::CheckInvariants(d), "") << "capacity " << d.GetCapacity();
        for (uint64_t key : keys) {
            const int *value = d.TryGetValue(key);
            ASSERT_NE(value, nullptr) << key;
            EXPECT_EQ(*value, static_cast<int>(key % 1000));
        }
    }
    for (size_t i = 0; i < keys.size(); i += 2) {
        ASSERT_TRUE(d.Remove(keys[i])) << keys[i];
    }
    ASSERT_EQ(WideInspector::CheckInvariants(d), "");
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(d.ContainsKey(keys[i]), i % 2 == 1) << keys[i];
    }
}

} // namespace
