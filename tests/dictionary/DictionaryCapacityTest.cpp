// DictionaryCapacityTest.cpp - capacity on request: GetCapacity, SetCapacity and TrimExcess with
// what they keep and what a failure leaves (every allocation and copy of the copying rehash swept),
// and the capacity that an odd request adapts to.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "RelocationSupport.h"
#include "TestSupport.h"

namespace {

constexpr size_t sizeMax = std::numeric_limits<size_t>::max();

using IntDict = Dictionary<int, int>;
using IntInspector = DictionaryInspector<IntDict>;
// Copied, not moved, by a rehash: these tests sweep every copy of the copying rehash.
using TrackedDict = Dictionary<CopyRelocatedTracked, CopyRelocatedTracked, TrackedComparer, CountingAllocator>;
using TrackedInspector = DictionaryInspector<TrackedDict>;

/// Tests that count storage and instances start clean and must end with nothing left over.
using CountedFixture = InstrumentedTest;

/// The pairs in iteration order (bucket by bucket, along each chain) as plain numbers.
template <typename TDict>
std::vector<std::pair<int, int>> Contents(const TDict &d) {
    std::vector<std::pair<int, int>> pairs;
    for (const auto &pair : d) {
        if constexpr (std::is_same_v<TDict, TrackedDict>) {
            pairs.emplace_back(pair.GetKey().value, pair.GetValue().value);
        } else {
            pairs.emplace_back(pair.GetKey(), pair.GetValue());
        }
    }
    return pairs;
}

/// Everything a failed rehash must leave as it was.
struct TrackedSnapshot {
    size_t capacity;
    size_t count;
    const void *buckets;
    const void *pool;
    std::vector<std::pair<int, int>> contents;
    size_t liveAllocations;
    long liveTracked;

    explicit TrackedSnapshot(const TrackedDict &d)
        : capacity(d.GetCapacity()), count(d.GetCount()), buckets(TrackedInspector::Buckets(d)),
          pool(TrackedInspector::GetPool(d)), contents(Contents(d)),
          liveAllocations(CountingAllocator::Get().liveAllocations),
          liveTracked(Tracked::Get().live) {}

    bool operator==(const TrackedSnapshot &o) const {
        return capacity == o.capacity && count == o.count && buckets == o.buckets &&
               pool == o.pool && contents == o.contents && liveAllocations == o.liveAllocations &&
               liveTracked == o.liveTracked;
    }
};

void AddTracked(TrackedDict &d, int key, int value) {
    d.Add(Tracked(key), Tracked(value));
}

/// A 137-bucket table with chains that stay chains in a 307-bucket table: ten keys that are
/// multiples of 137 * 307 share bucket 0 in both, next to the keys 1 to 100 in their own buckets.
void FillForRehash(TrackedDict &d) {
    ASSERT_EQ(d.GetCapacity(), 137u);
    for (int j = 0; j < 10; ++j) {
        AddTracked(d, j * 137 * 307, j);
    }
    for (int key = 1; key <= 100; ++key) {
        AddTracked(d, key, -key);
    }
    ASSERT_EQ(d.GetCapacity(), 137u);
    ASSERT_TRUE(TrackedInspector::HasPool(d));
}

void ExpectRehashContents(const TrackedDict &d) {
    EXPECT_EQ(d.GetCount(), 110u);
    for (int j = 0; j < 10; ++j) {
        const Tracked *value = d.TryGetValue(Tracked(j * 137 * 307));
        ASSERT_NE(value, nullptr) << j;
        EXPECT_EQ(value->value, j);
    }
    for (int key = 1; key <= 100; ++key) {
        const Tracked *value = d.TryGetValue(Tracked(key));
        ASSERT_NE(value, nullptr) << key;
        EXPECT_EQ(value->value, -key);
    }
    EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");
}

// ---------------------------------------------------------------------------------------------
// GetCapacity and SetCapacity
// ---------------------------------------------------------------------------------------------

TEST(DictionaryCapacity, GetCapacityFollowsConstructionAndGrowth) {
    IntDict d;
    EXPECT_EQ(d.GetCapacity(), 31u);
    for (int key = 0; key <= 31; ++key) {
        d.Add(key, key);
    }
    EXPECT_EQ(d.GetCapacity(), 67u); // key 31 met a full table in bucket 0
    EXPECT_EQ(IntDict(1000).GetCapacity(), 1009u);
}

struct SetCapacityCase {
    const char *name;
    size_t initialCapacity;
    int keyCount; // keys 0 .. keyCount - 1, each in its own bucket
    size_t request;
    bool changed;
    size_t capacity;
};

TEST(DictionaryCapacity, SetCapacityAdaptsTheRequestAndReportsWhetherTheCapacityChanged) {
    const SetCapacityCase cases[] = {
        {"empty, request 0 adapts to the present 31", 31, 0, 0, false, 31},
        {"empty, request 31 is the present capacity", 31, 0, 31, false, 31},
        {"empty, request 32 grows to 37", 31, 0, 32, true, 37},
        {"empty, request 1000 grows to 1009", 31, 0, 1000, true, 1009},
        {"request 1004 adapts to the present 1009", 1009, 50, 1004, false, 1009},
        {"shrink request above the count", 1009, 50, 60, true, 61},
        {"request below the count is raised to the count", 1009, 100, 10, true, 101},
        {"request 0 with 40 keys is raised to 40, adapted to 41", 1009, 40, 0, true, 41},
    };
    for (const SetCapacityCase &c : cases) {
        SCOPED_TRACE(c.name);
        IntDict d(c.initialCapacity);
        for (int key = 0; key < c.keyCount; ++key) {
            d.Add(key, 3 * key);
        }
        const void *bucketsBefore = IntInspector::Buckets(d);
        EXPECT_EQ(d.SetCapacity(c.request), c.changed);
        EXPECT_EQ(d.GetCapacity(), c.capacity);
        EXPECT_GE(d.GetCapacity(), d.GetCount());
        if (!c.changed) {
            EXPECT_EQ(IntInspector::Buckets(d), bucketsBefore) << "no rehash when nothing changes";
        }
        EXPECT_EQ(d.GetCount(), static_cast<size_t>(c.keyCount));
        for (int key = 0; key < c.keyCount; ++key) {
            ASSERT_EQ(d.GetValueOrDefault(key, -1), 3 * key) << key;
        }
        EXPECT_EQ(IntInspector::CheckInvariants(d), "");
    }
}

TEST(DictionaryCapacity, SetCapacityToALargerTableKeepsEveryPairAndLaterInsertionsWork) {
    IntDict d;
    // Chains in bucket 0 and negative keys, so the rehash moves pooled nodes and sign-extended
    // hashes.
    for (int key = -200; key < 200; ++key) {
        d.Add(key * 31, key);
    }
    const size_t count = d.GetCount();
    ASSERT_TRUE(d.SetCapacity(5000));
    EXPECT_EQ(d.GetCapacity(), IntInspector::AdaptSize(5000));
    EXPECT_EQ(d.GetCount(), count);
    for (int key = -200; key < 200; ++key) {
        ASSERT_EQ(d.GetValue(key * 31), key) << key;
        ASSERT_FALSE(d.ContainsKey(key * 31 + 1)) << key;
    }
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");

    // The table keeps working: insertions, removals, growth from the new capacity.
    for (int key = 0; key < 20000; ++key) {
        d.Set(1000000 + key * 7, key);
    }
    for (int key = 0; key < 20000; key += 2) {
        ASSERT_TRUE(d.Remove(1000000 + key * 7));
    }
    EXPECT_EQ(d.GetCount(), count + 10000);
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");
}

TEST(DictionaryCapacity, SetCapacityWhoseTableCannotExistThrowsBadAllocAndChangesNothing) {
    IntDict d;
    for (int key = 0; key < 40; ++key) {
        d.Add(key, key);
    }
    const size_t capacity = d.GetCapacity();
    const void *buckets = IntInspector::Buckets(d);
    const std::vector<std::pair<int, int>> contents = Contents(d);
    // The adapted size wraps around; then one whose byte count overflows size_t.
    for (size_t request : {sizeMax, sizeMax - 1, sizeMax / 2}) {
        SCOPED_TRACE(request);
        EXPECT_THROW(d.SetCapacity(request), std::bad_alloc);
        EXPECT_EQ(d.GetCapacity(), capacity);
        EXPECT_EQ(IntInspector::Buckets(d), buckets);
        EXPECT_EQ(Contents(d), contents);
    }
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");
}

using DictionaryCapacityFailure = CountedFixture;

struct FailureSweep {
    bool succeeded = false;
    size_t failures = 0;
};

/// Calls SetCapacity(300) with failure number 1, 2, ... up to `limit` armed by `arm(n)` (`arm(0)`
/// disarms), until a call succeeds. Every failed call must throw TException and leave the table as
/// it was.
template <typename TException, typename TArm>
FailureSweep SweepSetCapacityFailures(TrackedDict &d, size_t limit, const char *what, TArm arm) {
    FailureSweep sweep;
    for (size_t n = 1; n <= limit && !sweep.succeeded; ++n) {
        SCOPED_TRACE(std::string(what) + " " + std::to_string(n));
        const TrackedSnapshot before(d);
        arm(n);
        try {
            sweep.succeeded = d.SetCapacity(300);
            EXPECT_TRUE(sweep.succeeded);
        } catch (const TException &) {
            ++sweep.failures;
            EXPECT_TRUE(TrackedSnapshot(d) == before) << "a failed rehash changed the table";
            EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");
        }
        arm(0);
    }
    return sweep;
}

TEST_F(DictionaryCapacityFailure, SetCapacityIsAllOrNothingWhenAnAllocationFails) {
    TrackedDict d(137);
    FillForRehash(d);
    if (HasFatalFailure()) {
        return;
    }
    const FailureSweep sweep = SweepSetCapacityFailures<std::bad_alloc>(
        d, 50, "failing allocation", [](size_t n) { CountingAllocator::FailAt(n); });
    ASSERT_TRUE(sweep.succeeded);
    // The new bucket array and the new pool's first block: two places to fail.
    EXPECT_EQ(sweep.failures, 2u);
    EXPECT_EQ(d.GetCapacity(), 307u);
    ExpectRehashContents(d);
    EXPECT_EQ(Tracked::Get().live, 220);
}

TEST_F(DictionaryCapacityFailure, SetCapacityIsAllOrNothingWhenACopyThrows) {
    TrackedDict d(137);
    FillForRehash(d);
    if (HasFatalFailure()) {
        return;
    }
    // 110 pairs: 220 copies, every one of them a place to fail.
    const FailureSweep sweep = SweepSetCapacityFailures<CopyFailure>(
        d, 300, "failing copy", [](size_t n) { Tracked::FailCopyAt(n); });
    ASSERT_TRUE(sweep.succeeded);
    EXPECT_EQ(sweep.failures, 220u);
    EXPECT_EQ(d.GetCapacity(), 307u);
    ExpectRehashContents(d);
}

// ---------------------------------------------------------------------------------------------
// TrimExcess
// ---------------------------------------------------------------------------------------------

TEST(DictionaryTrimExcess, AfterRemovingMostKeysShrinksToTheCountAndKeepsTheRest) {
    IntDict d;
    for (int key = 0; key < 10000; ++key) {
        d.Add(key, -key);
    }
    ASSERT_EQ(d.GetCapacity(), 17929u);
    for (int key = 100; key < 10000; ++key) {
        ASSERT_TRUE(d.Remove(key));
    }
    ASSERT_TRUE(d.TrimExcess());
    EXPECT_EQ(d.GetCapacity(), 101u); // _AdaptSize(100)
    EXPECT_EQ(d.GetCount(), 100u);
    for (int key = 0; key < 10000; ++key) {
        if (key < 100) {
            ASSERT_EQ(d.GetValue(key), -key) << key;
        } else {
            ASSERT_FALSE(d.ContainsKey(key)) << key;
        }
    }
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");
    EXPECT_FALSE(d.TrimExcess()) << "already as small as the count allows";
    EXPECT_EQ(d.GetCapacity(), 101u);
}

TEST(DictionaryTrimExcess, ChainsSurviveAndAnEmptyTableReturnsToThirtyOneBuckets) {
    IntDict d(5000);
    for (int key = 0; key < 300; ++key) {
        d.Add(key * 5003, key); // 5003 = _AdaptSize(5000): a single chain in bucket 0
    }
    ASSERT_EQ(d.GetCapacity(), 5003u);
    ASSERT_EQ(IntInspector::ChainKeys(d, 0).size(), 300u);
    ASSERT_TRUE(d.TrimExcess());
    EXPECT_EQ(d.GetCapacity(), IntInspector::AdaptSize(300));
    for (int key = 0; key < 300; ++key) {
        ASSERT_EQ(d.GetValue(key * 5003), key);
    }
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");

    d.Clear();
    ASSERT_TRUE(d.TrimExcess());
    EXPECT_EQ(d.GetCapacity(), 31u);
    EXPECT_FALSE(IntInspector::HasPool(d));
}

TEST(DictionaryTrimExcess, NeverGrowsATableWhoseCountExceedsItsCapacity) {
    // 0 and 31 share bucket 0 and 1 to 29 fill their own buckets (count 31, bucket 30 empty);
    // 30 then lands in the empty bucket without a rehash: count 32 in 31 buckets.
    IntDict d;
    d.Add(0, 0);
    d.Add(31, 31);
    for (int key = 1; key <= 30; ++key) {
        d.Add(key, key);
    }
    ASSERT_EQ(d.GetCapacity(), 31u);
    ASSERT_EQ(d.GetCount(), 32u);
    const void *buckets = IntInspector::Buckets(d);
    EXPECT_FALSE(d.TrimExcess());
    EXPECT_EQ(d.GetCapacity(), 31u);
    EXPECT_EQ(IntInspector::Buckets(d), buckets);

    // SetCapacity, by contrast, raises any request to the count: 32 adapts to 37.
    EXPECT_TRUE(d.SetCapacity(0));
    EXPECT_EQ(d.GetCapacity(), 37u);
    for (int key = 0; key <= 31; ++key) {
        ASSERT_EQ(d.GetValue(key), key);
    }
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");
}

using DictionaryTrimExcessFailure = CountedFixture;

TEST_F(DictionaryTrimExcessFailure, AFailedShrinkLeavesTheTableAsItWas) {
    {
        TrackedDict d(1000);
        for (int key = 0; key < 40; ++key) {
            AddTracked(d, key * 1009, key); // one chain in bucket 0
        }
        ASSERT_EQ(d.GetCapacity(), 1009u);
        const TrackedSnapshot before(d);
        CountingAllocator::FailAt(1);
        EXPECT_THROW(d.TrimExcess(), std::bad_alloc);
        CountingAllocator::FailAt(0);
        EXPECT_TRUE(TrackedSnapshot(d) == before);
        Tracked::FailCopyAt(41);
        EXPECT_THROW(d.TrimExcess(), CopyFailure);
        Tracked::FailCopyAt(0);
        EXPECT_TRUE(TrackedSnapshot(d) == before);
        EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");

        ASSERT_TRUE(d.TrimExcess());
        EXPECT_EQ(d.GetCapacity(), 41u);
        EXPECT_EQ(d.GetCount(), 40u);
        EXPECT_EQ(Tracked::Get().live, 80);
        EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Capacity adaptation of odd requests
// ---------------------------------------------------------------------------------------------

TEST(DictionaryAdaptSize, OddRequestsAboveThirtyOneConsiderTheSizeItself) {
    const std::pair<size_t, size_t> cases[] = {
        {0, 31},      // up to 31: 31
        {1, 31},      //
        {31, 31},     //
        {32, 37},     // even: 33 = 3 * 11, 35 = 5 * 7, 37
        {33, 37},     // odd: the size itself first, then 35, 37
        {35, 37},     //
        {37, 37},     // accepted as it is
        {39, 41},     // 3 * 13
        {41, 41},     //
        {62, 67},     // a growth step: 63, 65, 67
        {961, 967},   // 31 * 31
        {1023, 1031}, // 3 * 11 * 31, 1025 = 5 * 5 * 41, 1027 = 13 * 79, 1029 = 3 * 7 * 7 * 7
        {1369, 1369}, // 37 * 37: no prime factor up to 31
        {1681, 1681}, // 41 * 41
    };
    for (const auto &[request, expected] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(IntInspector::AdaptSize(request), expected);
        EXPECT_EQ(IntDict(request).GetCapacity(), expected);
        IntDict d;
        d.SetCapacity(request);
        EXPECT_EQ(d.GetCapacity(), expected);
    }
}

} // namespace
