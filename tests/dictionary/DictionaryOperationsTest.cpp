// DictionaryOperationsTest.cpp - the operations around the core table: capacity control
// (GetCapacity, SetCapacity, TrimExcess), GetValueOrDefault, Clear, the three enumerators,
// range-for iteration, ObjectPool::New and the null arguments of the pool's give-back operations,
// and the capacity adaptation of odd requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "ObjectPool.h"
#include "InstrumentedTest.h"
#include "RelocationSupport.h"
#include "TestSupport.h"

namespace {

// Used as a capacity request that no table can satisfy, to drive the size arithmetic past its
// upper end.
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
        // The condition depends on TDict, so the branch not taken is not instantiated: an int has
        // no member value, and a tracked key is not a plain int. Pairs are appended in iteration
        // order, so two results compare equal only if the chains kept their order too.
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
    // Only the addresses are kept and compared. A rehash that built a new array with equal
    // contents would still count as a change.
    const void *buckets;
    const void *pool;
    // Held as plain numbers, so a snapshot keeps no Tracked instance of its own that would shift
    // the count in liveTracked.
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
    // The two temporaries are gone at the end of the statement. What stays alive is one key and
    // one value per pair, which is why the tests expect live to be twice the pair count.
    d.Add(Tracked(key), Tracked(value));
}

/// A 137-bucket table with chains that stay chains in a 307-bucket table: ten keys that are
/// multiples of 137 * 307 share bucket 0 in both, next to the keys 1 to 100 in their own buckets.
void FillForRehash(TrackedDict &d) {
    // The number of copies and allocations the sweeps expect holds for this start only. An ASSERT
    // in here returns from this helper alone, so callers must check HasFatalFailure before they go
    // on.
    ASSERT_EQ(d.GetCapacity(), 137u);
    for (int j = 0; j < 10; ++j) {
        // The step is 42059, so the keys run from 0 to 378531, and each leaves remainder 0 for
        // both 137 and 307. One of the ten pairs sits inline in bucket 0 and the other nine need
        // pooled nodes, before and after the rehash.
        AddTracked(d, j * 137 * 307, j);
    }
    for (int key = 1; key <= 100; ++key) {
        AddTracked(d, key, -key);
    }
    // 110 pairs in 137 buckets: a collision makes the table grow only once the count has reached
    // the capacity, so no rehash has happened yet.
    ASSERT_EQ(d.GetCapacity(), 137u);
    ASSERT_TRUE(TrackedInspector::HasPool(d));
}

void ExpectRehashContents(const TrackedDict &d) {
    // Ten keys from bucket 0 plus the keys 1 to 100. Key 0 belongs to the first group, so the two
    // groups do not overlap.
    EXPECT_EQ(d.GetCount(), 110u);
    for (int j = 0; j < 10; ++j) {
        const Tracked *value = d.TryGetValue(Tracked(j * 137 * 307));
        // ASSERT rather than EXPECT, because the next statement dereferences the pointer.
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

TEST(OperationsCapacity, GetCapacityFollowsConstructionAndGrowth) {
    IntDict d;
    EXPECT_EQ(d.GetCapacity(), 31u);
    // Keys 0 to 30 take one bucket each and bring the count to 31. Key 31 falls into bucket 0
    // again, and a collision at count 31 in 31 buckets doubles the size: 62 is adapted to 67.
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
    // The expected return value of SetCapacity: true when the adapted size differs from the
    // present capacity, even if the request itself was a different number.
    bool changed;
    size_t capacity;
};

TEST(OperationsCapacity, SetCapacityAdaptsTheRequestAndReportsWhetherTheCapacityChanged) {
    // The request is first raised to the count, then adapted to a permitted table size, and only
    // then compared with the present capacity. With 100 keys, request 10 becomes 100 and then 101.
    // Request 1004 passes over 1005 = 5 * 201 and 1007 = 19 * 53 and ends at 1009, which the table
    // already has.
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
        // 31 and 1009 are both accepted unchanged as table sizes, so the constructor gives exactly
        // the capacity the case names.
        IntDict d(c.initialCapacity);
        for (int key = 0; key < c.keyCount; ++key) {
            d.Add(key, 3 * key);
        }
        // Taken before the call, so that an unchanged address shows the bucket array was kept and
        // not rebuilt at the same size.
        const void *bucketsBefore = IntInspector::Buckets(d);
        EXPECT_EQ(d.SetCapacity(c.request), c.changed);
        EXPECT_EQ(d.GetCapacity(), c.capacity);
        EXPECT_GE(d.GetCapacity(), d.GetCount());
        if (!c.changed) {
            EXPECT_EQ(IntInspector::Buckets(d), bucketsBefore) << "no rehash when nothing changes";
        }
        EXPECT_EQ(d.GetCount(), static_cast<size_t>(c.keyCount));
        for (int key = 0; key < c.keyCount; ++key) {
            // Stored values are 0 or greater, so the default -1 can only come from a key that was
            // not found.
            ASSERT_EQ(d.GetValueOrDefault(key, -1), 3 * key) << key;
        }
        EXPECT_EQ(IntInspector::CheckInvariants(d), "");
    }
}

TEST(OperationsCapacity, SetCapacityToALargerTableKeepsEveryPairAndLaterInsertionsWork) {
    IntDict d;
    // Chains in bucket 0 and negative keys, so the rehash moves pooled nodes and sign-extended
    // hashes.
    for (int key = -200; key < 200; ++key) {
        // With 31 buckets and a 64-bit size_t, the keys from 0 up share bucket 0. A negative key
        // is sign-extended, and since 2^64 leaves remainder 16 for 31, the negative multiples of
        // 31 gather in bucket 16.
        d.Add(key * 31, key);
    }
    const size_t count = d.GetCount();
    ASSERT_TRUE(d.SetCapacity(5000));
    EXPECT_EQ(d.GetCapacity(), IntInspector::AdaptSize(5000));
    EXPECT_EQ(d.GetCount(), count);
    for (int key = -200; key < 200; ++key) {
        ASSERT_EQ(d.GetValue(key * 31), key) << key;
        // The neighbour of a multiple of 31 is not itself one, so it was not inserted. This shows
        // that lookups in the rehashed table still compare keys.
        ASSERT_FALSE(d.ContainsKey(key * 31 + 1)) << key;
    }
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");

    // The table keeps working: insertions, removals, growth from the new capacity.
    for (int key = 0; key < 20000; ++key) {
        // These keys start at 1000000, far above the largest earlier key, 199 * 31 = 6169, so each
        // Set adds a new pair. The 20000 insertions also push the table beyond the capacity set
        // above.
        d.Set(1000000 + key * 7, key);
    }
    for (int key = 0; key < 20000; key += 2) {
        ASSERT_TRUE(d.Remove(1000000 + key * 7));
    }
    // Every second one of the 20000 new keys was removed, so 10000 of them remain next to the
    // original pairs.
    EXPECT_EQ(d.GetCount(), count + 10000);
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");
}

TEST(OperationsCapacity, SetCapacityWhoseTableCannotExistThrowsBadAllocAndChangesNothing) {
    IntDict d;
    // 40 keys pass the first growth step, so the state to be preserved is a table of 67 buckets,
    // not a freshly constructed one.
    for (int key = 0; key < 40; ++key) {
        d.Add(key, key);
    }
    const size_t capacity = d.GetCapacity();
    const void *buckets = IntInspector::Buckets(d);
    // Captured once, outside the loop: each request is compared with the same original state, so a
    // change left behind by one failure would also show in the rounds after it.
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

using OperationsCapacityFailure = CountedFixture;

struct FailureSweep {
    bool succeeded = false;
    // Once the sweep has succeeded, this is the number of points at which the operation can fail,
    // as each n up to it threw exactly once.
    size_t failures = 0;
};

/// Calls SetCapacity(300) with failure number 1, 2, ... up to `limit` armed by `arm(n)` (`arm(0)`
/// disarms), until a call succeeds. Every failed call must throw TException and leave the table as
/// it was.
template <typename TException, typename TArm>
FailureSweep SweepSetCapacityFailures(TrackedDict &d, size_t limit, const char *what, TArm arm) {
    FailureSweep sweep;
    // With k points of failure, calls 1 to k throw and call k + 1 succeeds because failure k + 1
    // is never reached. The limit must therefore exceed k; it also ends the loop if the call keeps
    // failing.
    for (size_t n = 1; n <= limit && !sweep.succeeded; ++n) {
        SCOPED_TRACE(std::string(what) + " " + std::to_string(n));
        // Taken anew in each round and before arming, so that the countdown to failure n begins
        // with the work of SetCapacity itself.
        const TrackedSnapshot before(d);
        arm(n);
        try {
            // The capacity does change in a successful call, so the result must be true. A false
            // would be reported here, and the loop would go on with the next n.
            sweep.succeeded = d.SetCapacity(300);
            EXPECT_TRUE(sweep.succeeded);
        } catch (const TException &) {
            // Only TException is counted. An exception of another type leaves the helper and fails
            // the test, so a sweep for failing copies cannot pass on a failed allocation.
            ++sweep.failures;
            EXPECT_TRUE(TrackedSnapshot(d) == before) << "a failed rehash changed the table";
            EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");
        }
        // Needed after a success as well: failure n was armed but not reached, and would otherwise
        // strike a later allocation or copy in the test.
        arm(0);
    }
    return sweep;
}

TEST_F(OperationsCapacityFailure, SetCapacityIsAllOrNothingWhenAnAllocationFails) {
    TrackedDict d(137);
    FillForRehash(d);
    // A failed ASSERT inside FillForRehash does not end this test, and a sweep over a half-filled
    // table would report misleading counts.
    if (HasFatalFailure()) {
        return;
    }
    const FailureSweep sweep = SweepSetCapacityFailures<std::bad_alloc>(
        d, 50, "failing allocation", [](size_t n) { CountingAllocator::FailAt(n); });
    ASSERT_TRUE(sweep.succeeded);
    // The new bucket array and the new pool's first block: two places to fail.
    EXPECT_EQ(sweep.failures, 2u);
    // The request of 300 passes over 301 = 7 * 43, 303 = 3 * 101 and 305 = 5 * 61 and is adapted
    // to 307, the size for which the keys in bucket 0 were chosen.
    EXPECT_EQ(d.GetCapacity(), 307u);
    ExpectRehashContents(d);
    // One key and one value for each of 110 pairs. A higher number would mean that the old table's
    // pairs, or copies made by the two failed attempts, were not destroyed.
    EXPECT_EQ(Tracked::Get().live, 220);
}

TEST_F(OperationsCapacityFailure, SetCapacityIsAllOrNothingWhenACopyThrows) {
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

TEST(OperationsTrimExcess, AfterRemovingMostKeysShrinksToTheCountAndKeepsTheRest) {
    IntDict d;
    for (int key = 0; key < 10000; ++key) {
        d.Add(key, -key);
    }
    // Each time the count reaches the capacity, the next key wraps to bucket 0 and doubles the
    // table: 31, 67, 137, 277, 557, 1117, 2237, 4481, 8963, 17929. The last step happens at key
    // 8963.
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
    // The count is still 100, whose adapted size 101 is the present capacity, so there is nothing
    // to gain and the result is false.
    EXPECT_FALSE(d.TrimExcess()) << "already as small as the count allows";
    EXPECT_EQ(d.GetCapacity(), 101u);
}

TEST(OperationsTrimExcess, ChainsSurviveAndAnEmptyTableReturnsToThirtyOneBuckets) {
    IntDict d(5000);
    for (int key = 0; key < 300; ++key) {
        d.Add(key * 5003, key); // 5003 = _AdaptSize(5000): a single chain in bucket 0
    }
    ASSERT_EQ(d.GetCapacity(), 5003u);
    ASSERT_EQ(IntInspector::ChainKeys(d, 0).size(), 300u);
    ASSERT_TRUE(d.TrimExcess());
    // The size is 307. As 5003 leaves remainder 91 for 307 and 307 is prime, the 300 keys now fall
    // into 300 different buckets: the shrink spreads out the chain that it reads from the larger
    // table.
    EXPECT_EQ(d.GetCapacity(), IntInspector::AdaptSize(300));
    for (int key = 0; key < 300; ++key) {
        ASSERT_EQ(d.GetValue(key * 5003), key);
    }
    EXPECT_EQ(IntInspector::CheckInvariants(d), "");

    // Clear keeps the 307 buckets, so TrimExcess still has work to do: a count of 0 is adapted to
    // 31, the smallest table size.
    d.Clear();
    ASSERT_TRUE(d.TrimExcess());
    EXPECT_EQ(d.GetCapacity(), 31u);
    EXPECT_FALSE(IntInspector::HasPool(d));
}

TEST(OperationsTrimExcess, NeverGrowsATableWhoseCountExceedsItsCapacity) {
    // 0 and 31 share bucket 0 and 1 to 29 fill their own buckets (count 31, bucket 30 empty);
    // 30 then lands in the empty bucket without a rehash: count 32 in 31 buckets.
    IntDict d;
    d.Add(0, 0);
    d.Add(31, 31);
    // Growth needs both a collision and a count that has reached the capacity. Key 30 meets the
    // second condition but not the first, which is how the count gets above the number of buckets.
    for (int key = 1; key <= 30; ++key) {
        d.Add(key, key);
    }
    ASSERT_EQ(d.GetCapacity(), 31u);
    ASSERT_EQ(d.GetCount(), 32u);
    const void *buckets = IntInspector::Buckets(d);
    // The count of 32 would be adapted to 37, more than the present 31. That is no shrink, so the
    // call must return false and keep the bucket array.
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

using OperationsTrimExcessFailure = CountedFixture;

TEST_F(OperationsTrimExcessFailure, AFailedShrinkLeavesTheTableAsItWas) {
    {
        TrackedDict d(1000);
        for (int key = 0; key < 40; ++key) {
            // One pair is inline and 39 are pooled, so the shrink has to read the chain, not just
            // the bucket slots.
            AddTracked(d, key * 1009, key); // one chain in bucket 0
        }
        ASSERT_EQ(d.GetCapacity(), 1009u);
        // One snapshot serves both failures below, so the second comparison also shows that
        // nothing was left over from the first.
        const TrackedSnapshot before(d);
        // The first allocation of the shrink fails, before any pair can have been placed in a new
        // table.
        CountingAllocator::FailAt(1);
        EXPECT_THROW(d.TrimExcess(), std::bad_alloc);
        CountingAllocator::FailAt(0);
        EXPECT_TRUE(TrackedSnapshot(d) == before);
        // 40 pairs mean 80 copies of keys and values. Failing at the 41st leaves 40 finished
        // copies that must be destroyed again, while the old table still holds all its pairs.
        Tracked::FailCopyAt(41);
        EXPECT_THROW(d.TrimExcess(), CopyFailure);
        Tracked::FailCopyAt(0);
        EXPECT_TRUE(TrackedSnapshot(d) == before);
        EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");

        ASSERT_TRUE(d.TrimExcess());
        // The failed attempts must not prevent a later one: the same call now succeeds, with 40
        // adapted to 41.
        EXPECT_EQ(d.GetCapacity(), 41u);
        EXPECT_EQ(d.GetCount(), 40u);
        EXPECT_EQ(Tracked::Get().live, 80);
        EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");
    }
}

// ---------------------------------------------------------------------------------------------
// GetValueOrDefault
// ---------------------------------------------------------------------------------------------

TEST(OperationsGetValueOrDefault, PresentKeysGiveACopyOfTheirValueAbsentKeysTheDefault) {
    Dictionary<int, std::string> d;
    d.Add(0, "zero");
    d.Add(31, "thirty-one"); // pooled, behind 0 in bucket 0
    d.Add(5, "five");
    struct Case {
        int key;
        const char *stored; // null: absent
    };
    // Together the rows cover each way a lookup can end: a hit inline, a hit along the chain, a
    // miss after a whole chain and a miss in an empty bucket. For -1, sign extension to 64 bits
    // gives 2^64 - 1; 2^64 leaves remainder 16 for 31, hence bucket 15.
    const Case cases[] = {
        {0, "zero"},        // inline
        {31, "thirty-one"}, // pooled
        {5, "five"},        // alone in its bucket
        {62, nullptr},      // absent, its bucket holds a chain
        {7, nullptr},       // absent, its bucket is empty
        {-1, nullptr},      // absent, bucket 15
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string expected = c.stored != nullptr ? c.stored : "";
        EXPECT_EQ(d.GetValueOrDefault(c.key), expected);
        EXPECT_EQ(d.GetValueOrDefault(c.key, "fallback"),
                  c.stored != nullptr ? c.stored : "fallback");
    }
    EXPECT_EQ(d.GetCount(), 3u) << "GetValueOrDefault adds nothing";
    EXPECT_FALSE(d.ContainsKey(62));
    EXPECT_FALSE(d.ContainsKey(7));

    // Taken from a pooled pair. Appending to the result would alter the stored string if a
    // reference had been handed out and bound here.
    std::string copy = d.GetValueOrDefault(31);
    copy += " changed";
    EXPECT_EQ(d.GetValue(31), "thirty-one") << "the result is a copy";
}

TEST(OperationsGetValueOrDefault, ScalarDefaultIsValueInitialised) {
    Dictionary<int, double> d;
    d.Add(3, 2.5);
    // Without a default argument, the result for an absent key must be a value-initialised double,
    // not an indeterminate one. The literals used here are exact in binary, so comparing with
    // EXPECT_EQ is sound.
    EXPECT_EQ(d.GetValueOrDefault(4), 0.0);
    EXPECT_EQ(d.GetValueOrDefault(4, -7.25), -7.25);
    EXPECT_EQ(d.GetValueOrDefault(3, -7.25), 2.5);
    Dictionary<int, int *> pointers;
    EXPECT_EQ(pointers.GetValueOrDefault(1), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Clear
// ---------------------------------------------------------------------------------------------

using OperationsClear = CountedFixture;

TEST_F(OperationsClear, DestroysEveryPairKeepsTheCapacityReleasesThePoolAndTheTableIsReusable) {
    {
        TrackedDict d;
        for (int key = 0; key < 200; ++key) {
            AddTracked(d, key * 3, key); // grows and builds chains
        }
        for (int key = 0; key < 40; ++key) {
            // The 200 keys above end in 277 buckets, and a count of at most 240 causes no further
            // growth, so the factor stays 277 throughout. All 40 keys fall into bucket 1000000 mod
            // 277 = 30, which key 30 already occupies, and so they need pooled nodes.
            AddTracked(d, 1000000 + key * static_cast<int>(d.GetCapacity()), key);
        }
        ASSERT_TRUE(TrackedInspector::HasPool(d));
        const size_t capacity = d.GetCapacity();
        const void *buckets = TrackedInspector::Buckets(d);

        d.Clear();
        EXPECT_EQ(d.GetCount(), 0u);
        EXPECT_EQ(d.GetCapacity(), capacity);
        EXPECT_EQ(TrackedInspector::Buckets(d), buckets);
        EXPECT_FALSE(TrackedInspector::HasPool(d));
        for (size_t b = 0; b < capacity; ++b) {
            ASSERT_TRUE(TrackedInspector::IsBucketEmpty(d, b)) << b;
        }
        // Checked before the lookups below create temporary keys. Zero means that inline and
        // pooled pairs alike had their destructors run.
        EXPECT_EQ(Tracked::Get().live, 0);
        EXPECT_EQ(CountingAllocator::Get().liveAllocations, 1u) << "only the bucket array is left";
        EXPECT_TRUE(d.begin() == d.end());
        EXPECT_FALSE(d.ContainsKey(Tracked(3)));
        EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");

        // Reuse: the same keys again, chains and a fresh pool included.
        for (int key = 0; key < 100; ++key) {
            // Multiples of the capacity share bucket 0: one pair is inline and 99 are pooled, so
            // the table must create a new pool after Clear released the old one.
            AddTracked(d, key * static_cast<int>(capacity), key + 1);
        }
        EXPECT_EQ(d.GetCount(), 100u);
        EXPECT_TRUE(TrackedInspector::HasPool(d));
        for (int key = 0; key < 100; ++key) {
            ASSERT_EQ(d.GetValue(Tracked(key * static_cast<int>(capacity))).value, key + 1);
        }
        EXPECT_EQ(TrackedInspector::CheckInvariants(d), "");
        EXPECT_EQ(Tracked::Get().live, 200);

        d.Clear();
        d.Clear(); // an empty table: nothing to do
        EXPECT_EQ(d.GetCount(), 0u);
        EXPECT_EQ(Tracked::Get().live, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Enumerators and iteration
// ---------------------------------------------------------------------------------------------

template <typename TEnumerator>
auto Drain(TEnumerator &e) {
    // GetCurrent may return a reference, as the values enumerator does, and a vector cannot hold
    // references. decay_t gives the plain item type, so the items are copied. Draining starts at
    // the present position and leaves the enumerator at its end.
    std::vector<std::decay_t<decltype(e.GetCurrent())>> items;
    while (e.MoveNext()) {
        items.push_back(e.GetCurrent());
    }
    return items;
}

// The pair enumerator yields whole pairs; reducing them to keys lets its order be compared with
// the same expected list as the other enumerators.
std::vector<int> DrainKeys(IntDict::DictionaryEnumerator &e) {
    std::vector<int> keys;
    while (e.MoveNext()) {
        keys.push_back(e.GetCurrent().GetKey());
    }
    return keys;
}

/// The keys of every chain, bucket by bucket, as the inspector sees them.
std::vector<int> ChainOrder(const IntDict &d) {
    // Built without an enumerator or iterator, so it gives an independent reference for the order
    // they should follow.
    std::vector<int> keys;
    for (size_t b = 0; b < d.GetCapacity(); ++b) {
        for (int key : IntInspector::ChainKeys(d, b)) {
            keys.push_back(key);
        }
    }
    return keys;
}

std::vector<int> Times10Plus1(const std::vector<int> &keys) {
    std::vector<int> values;
    for (int key : keys) {
        // The fixture stores key * 10 + 1 under each key, so key 93 goes with 931. The values
        // enumerator can thus be checked against the list of keys.
        values.push_back(key * 10 + 1);
    }
    return values;
}

class OperationsEnumerators : public ::testing::Test {
protected:
    /// Bucket 0: 0, 93, 62, 31 (inline, then newest pooled first); bucket 5: 5, 36; then 12 and 30.
    void SetUp() override {
        // A new pooled node is linked directly behind the inline one: 31 gives 0, 31; then 62
        // gives 0, 62, 31; then 93 gives 0, 93, 62, 31. Key 30 goes in before 12 so that insertion
        // order and bucket order differ.
        for (int key : {0, 31, 62, 93, 5, 36, 30, 12}) {
            d.Add(key, key * 10 + 1);
        }
        ASSERT_EQ(d.GetCapacity(), 31u);
    }

    /// All three enumerators and range-for agree with the expected order.
    void ExpectOrder(const std::vector<int> &keys) {
        // Checked first and fatally: if the chains are not as expected, a difference in the
        // enumerators would say nothing about the enumerators.
        ASSERT_EQ(ChainOrder(d), keys) << "the chains themselves";
        // CreateEnumerator returns a raw pointer that the caller owns; the unique_ptr releases it
        // even when an assertion leaves the function early.
        std::unique_ptr<IntDict::DictionaryEnumerator> pairs(d.CreateEnumerator());
        EXPECT_EQ(DrainKeys(*pairs), keys);
        std::unique_ptr<IntDict::KeysEnumerator> keysEnumerator(d.CreateKeysEnumerator());
        EXPECT_EQ(Drain(*keysEnumerator), keys);
        std::unique_ptr<IntDict::ValuesEnumerator> values(d.CreateValuesEnumerator());
        EXPECT_EQ(Drain(*values), Times10Plus1(keys));
        std::vector<int> iterated;
        for (const auto &pair : d) {
            iterated.push_back(pair.GetKey());
            EXPECT_EQ(pair.GetValue(), pair.GetKey() * 10 + 1);
        }
        EXPECT_EQ(iterated, keys);
    }

    // GoogleTest builds a new fixture object for each test, so removals and writes in one test do
    // not reach the next.
    IntDict d;
};

TEST_F(OperationsEnumerators, VisitBucketByBucketInlineFirstThenNewestPooledFirst) {
    ExpectOrder({0, 93, 62, 31, 5, 36, 12, 30});
}

TEST_F(OperationsEnumerators, OrderAfterRemovalsAndAReinsertion) {
    ASSERT_TRUE(d.Remove(62)); // a pooled node in the middle of a chain
    ASSERT_TRUE(d.Remove(5));  // an inline pair with a successor: 36 moves into the slot
    ASSERT_TRUE(d.Remove(0));  // the same in bucket 0: 93 moves into the slot
    ExpectOrder({93, 31, 36, 12, 30});
    // The value keeps to the key * 10 + 1 rule, which ExpectOrder relies on for each pair.
    d.Add(124, 1241); // bucket 0 again, linked directly behind the inline node
    ExpectOrder({93, 124, 31, 36, 12, 30});
    // Buckets 13 to 30 are now empty. After 12, the enumerators have to run through them to the
    // end of the table and stop there.
    ASSERT_TRUE(d.Remove(30)); // the last pair of the last occupied bucket
    ExpectOrder({93, 124, 31, 36, 12});
}

// Takes over the enumerator, which must be newly created, and needs a count of at least 2, since
// the last part moves to a second item. The count must match the dictionary exactly for the end to
// be found where expected.
template <typename TEnumerator>
void ExpectPositioningRules(std::unique_ptr<TEnumerator> e, size_t count) {
    // Written out instead of using EXPECT_THROW because the message text is checked as well.
    try {
        (void)e->GetCurrent();
        ADD_FAILURE() << "GetCurrent before MoveNext did not throw";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "The enumerator is not positioned on an item.");
    }
    ASSERT_TRUE(e->MoveNext());
    // Plain auto makes a copy, so the item can still be compared after the enumerator has moved on
    // and been reset.
    const auto first = e->GetCurrent();
    for (size_t i = 1; i < count; ++i) {
        ASSERT_TRUE(e->MoveNext());
    }
    EXPECT_FALSE(e->MoveNext());
    EXPECT_THROW((void)e->GetCurrent(), std::out_of_range);
    EXPECT_FALSE(e->MoveNext()) << "stays at the end";
    EXPECT_THROW((void)e->GetCurrent(), std::out_of_range);

    e->Reset();
    EXPECT_THROW((void)e->GetCurrent(), std::out_of_range) << "Reset goes back before the first";
    ASSERT_TRUE(e->MoveNext());
    EXPECT_TRUE(e->GetCurrent() == first);
    ASSERT_TRUE(e->MoveNext());
    // Reset must also work while the enumerator stands on an item, here the second, and not only
    // after it has reached the end.
    e->Reset(); // in the middle
    ASSERT_TRUE(e->MoveNext());
    EXPECT_TRUE(e->GetCurrent() == first);
}

TEST_F(OperationsEnumerators, GetCurrentOutsideTheItemsThrowsAndResetStartsOver) {
    {
        SCOPED_TRACE("keys");
        ExpectPositioningRules(std::unique_ptr<IntDict::KeysEnumerator>(d.CreateKeysEnumerator()),
                               d.GetCount());
    }
    {
        SCOPED_TRACE("values");
        ExpectPositioningRules(
            std::unique_ptr<IntDict::ValuesEnumerator>(d.CreateValuesEnumerator()), d.GetCount());
    }
    {
        SCOPED_TRACE("pairs");
        std::unique_ptr<IntDict::DictionaryEnumerator> e(d.CreateEnumerator());
        EXPECT_THROW((void)e->GetCurrent(), std::out_of_range);
        ASSERT_TRUE(e->MoveNext());
        EXPECT_EQ(e->GetCurrent().GetKey(), 0);
        EXPECT_EQ(e->GetCurrent().GetValue(), 1);
        // The condition does all the work: it moves past the last pair so that the checks below
        // start from the end.
        while (e->MoveNext()) {
        }
        EXPECT_THROW((void)e->GetCurrent(), std::out_of_range);
        EXPECT_FALSE(e->MoveNext());
        e->Reset();
        EXPECT_THROW((void)e->GetCurrent(), std::out_of_range);
        ASSERT_TRUE(e->MoveNext());
        EXPECT_EQ(e->GetCurrent().GetKey(), 0);
    }
}

TEST_F(OperationsEnumerators, AnEmptyDictionaryEnumeratesNothing) {
    IntDict empty;
    std::unique_ptr<IntDict::DictionaryEnumerator> pairs(empty.CreateEnumerator());
    std::unique_ptr<IntDict::KeysEnumerator> keys(empty.CreateKeysEnumerator());
    std::unique_ptr<IntDict::ValuesEnumerator> values(empty.CreateValuesEnumerator());
    EXPECT_FALSE(pairs->MoveNext());
    EXPECT_FALSE(keys->MoveNext());
    EXPECT_FALSE(values->MoveNext());
    EXPECT_THROW((void)pairs->GetCurrent(), std::out_of_range);
    EXPECT_THROW((void)keys->GetCurrent(), std::out_of_range);
    EXPECT_THROW((void)values->GetCurrent(), std::out_of_range);
    // Reset on an empty table must not make an item appear: the next MoveNext has to search the
    // buckets again and fail again.
    pairs->Reset();
    EXPECT_FALSE(pairs->MoveNext());

    // Emptied by removal and by Clear: the same.
    d.Clear();
    std::unique_ptr<IntDict::KeysEnumerator> afterClear(d.CreateKeysEnumerator());
    EXPECT_FALSE(afterClear->MoveNext());
}

TEST_F(OperationsEnumerators, ValuesEnumeratorWritesAreSeenByLookups) {
    std::unique_ptr<IntDict::ValuesEnumerator> values(d.CreateValuesEnumerator());
    std::unique_ptr<IntDict::KeysEnumerator> keys(d.CreateKeysEnumerator());
    size_t visited = 0;
    while (values->MoveNext()) {
        ASSERT_TRUE(keys->MoveNext());
        // Both enumerators walk the table in the same order, so one step of each lands on the same
        // pair. GetCurrent of the values enumerator returns a reference into the table, so the
        // assignment changes the stored value. Even key 0 shows the write: its value goes from 1
        // to 0.
        values->GetCurrent() = -keys->GetCurrent(); // pooled and inline values alike
        ++visited;
    }
    EXPECT_EQ(visited, d.GetCount());
    for (int key : {0, 31, 62, 93, 5, 36, 30, 12}) {
        EXPECT_EQ(d.GetValue(key), -key) << key;
    }
}

TEST(OperationsIteration, RangeForVisitsEveryPairExactlyOnce) {
    IntDict d;
    std::map<int, int> expected;
    for (int i = 0; i < 3000; ++i) {
        // Keys cannot repeat: multiples of 3 give distinct numbers from 0 up, the others distinct
        // negative ones. Add can therefore be mirrored by a plain assignment to the map.
        const int key = (i % 3 == 0) ? i * 31 : -i; // chains, negatives and growth
        d.Add(key, i);
        expected[key] = i;
    }
    for (int i = 0; i < 3000; i += 5) {
        // Must stay the same formula as in the insertion loop, or Remove would not find the key.
        // 600 of the 3000 pairs go, 2400 stay.
        const int key = (i % 3 == 0) ? i * 31 : -i;
        ASSERT_TRUE(d.Remove(key));
        expected.erase(key);
    }
    std::map<int, int> seen;
    for (const auto &pair : d) {
        // emplace reports false for a key already in the map, which catches a pair visited twice.
        // The comparison after the loop catches pairs that were skipped, invented or given a wrong
        // value.
        EXPECT_TRUE(seen.emplace(pair.GetKey(), pair.GetValue()).second)
            << "key visited twice: " << pair.GetKey();
    }
    EXPECT_EQ(seen, expected);

    IntDict empty;
    EXPECT_TRUE(empty.begin() == empty.end());
    for (const auto &pair : empty) {
        ADD_FAILURE() << "an empty dictionary yielded " << pair.GetKey();
    }
}

TEST(OperationsIteration, IteratorsMeetTheForwardIteratorRequirements) {
    using It = IntDict::Iterator;
    static_assert(
        std::is_same_v<std::iterator_traits<It>::iterator_category, std::forward_iterator_tag>);
    static_assert(std::is_same_v<std::iterator_traits<It>::reference, const Pair<int, int> &>);
    // Dereferencing a temporary iterator must also give a reference to the stored pair, not a
    // copy, as forward iterators promise.
    static_assert(std::is_same_v<decltype(*std::declval<It>()), const Pair<int, int> &>);
    static_assert(std::is_default_constructible_v<It> && std::is_copy_constructible_v<It>);
    static_assert(std::is_same_v<IntDict::const_iterator, It>);

    IntDict d;
    for (int key = 0; key < 500; ++key) {
        d.Add(key * 17, key);
    }
    EXPECT_EQ(std::distance(d.begin(), d.end()), 500);
    // The values are 0 to 499, of which exactly half are even.
    EXPECT_EQ(std::count_if(d.begin(), d.end(),
                            [](const Pair<int, int> &p) { return p.GetValue() % 2 == 0; }),
              250);
    const auto found = std::find_if(d.begin(), d.end(),
                                    [](const Pair<int, int> &p) { return p.GetKey() == 17 * 123; });
    ASSERT_TRUE(found != d.end());
    EXPECT_EQ(found->GetValue(), 123);

    // Multi-pass: copies advance independently and designate the same pairs.
    It a = d.begin();
    It b = a;
    ++a;
    // Postfix increment returns the old position: c stays on the first pair while b moves to the
    // second, where a already stands.
    It c = b++;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(c == d.begin());
    // Compares addresses, not contents: equal iterators must refer to the same stored pair object.
    EXPECT_EQ(&*a, &*b);
    EXPECT_NE(&*a, &*c);
    // A default-constructed iterator serves as the end position, so the end does not depend on a
    // particular table.
    EXPECT_TRUE(It() == d.end());
}

// ---------------------------------------------------------------------------------------------
// ObjectPool::New and null give-backs
// ---------------------------------------------------------------------------------------------

using OperationsObjectPool = CountedFixture;

struct Point {
    int x;
    double y; // beyond the free-list word: only value-initialisation clears it on reuse
};

/// Counts constructions and destructions; its construction throws while `failNext` is set.
struct Counted {
    // The counters are static and outlive a test, so a test that uses them must set them to zero
    // first.
    static int constructions;
    static int destructions;
    static bool failNext;
    int payload;
    Counted() : payload(7) {
        if (failNext) {
            // Cleared before the throw, so exactly one construction fails. The throw also comes
            // before the counter, so a failed construction is not counted, and C++ runs no
            // destructor for an object whose constructor threw.
            failNext = false;
            throw std::runtime_error("construction failed");
        }
        ++constructions;
    }
    ~Counted() { ++destructions; }
};
int Counted::constructions = 0;
int Counted::destructions = 0;
bool Counted::failNext = false;

TEST_F(OperationsObjectPool, NewValueInitialisesAlsoASlotReusedFromTheFreeList) {
    using IntPool = ObjectPool<int, CountingAllocator>;
    IntPool pool(4, 16);
    int *a = pool.New();
    EXPECT_EQ(*a, 0);
    *a = 12345;
    pool.Delete(a);
    // A deleted slot becomes the head of the free list, and the link to the next free slot is
    // stored in the slot itself, over the old int.
    ASSERT_EQ(ObjectPoolInspector<IntPool>::FirstDeleted(pool), a) << "Delete gives the slot back";
    int *b = pool.New();
    EXPECT_EQ(b, a) << "the given-back slot comes first";
    EXPECT_EQ(*b, 0) << "the free-list link must not show through";
    // There was a single free slot and New took it, so the list must be empty again.
    EXPECT_EQ(ObjectPoolInspector<IntPool>::FirstDeleted(pool), nullptr);

    using PointPool = ObjectPool<Point, CountingAllocator>;
    PointPool points(2, 8);
    Point *p = points.New();
    EXPECT_EQ(p->x, 0);
    EXPECT_EQ(p->y, 0.0);
    // Non-zero values in both members, so that leftovers from the first use would be noticed after
    // the slot is reused.
    p->x = 9;
    p->y = 3.5;
    points.Delete(p);
    Point *q = points.New();
    // Fatal, because the zero checks below say something about reuse only if the same slot was
    // handed out again.
    ASSERT_EQ(q, p);
    EXPECT_EQ(q->x, 0);
    EXPECT_EQ(q->y, 0.0);
}

TEST_F(OperationsObjectPool, NewWhoseConstructionThrowsGivesTheSlotBackAndDeleteRunsTheDestructor) {
    using CountedPool = ObjectPool<Counted, CountingAllocator>;
    Counted::constructions = 0;
    Counted::destructions = 0;
    CountedPool pool(2, 4);
    Counted *first = pool.New();
    EXPECT_EQ(first->payload, 7);
    Counted::failNext = true;
    EXPECT_THROW(pool.New(), std::runtime_error);
    // New had already taken a slot when the constructor threw. Without giving it back, the slot
    // would be neither in use nor free for as long as the pool exists.
    const Counted *failedSlot = ObjectPoolInspector<CountedPool>::FirstDeleted(pool);
    ASSERT_NE(failedSlot, nullptr)
        << "the slot of the failed construction is back on the free list";
    Counted *second = pool.New();
    EXPECT_EQ(second, failedSlot);
    // The first and second items count; the failed construction between them does not, and it
    // causes no destruction either.
    EXPECT_EQ(Counted::constructions, 2);
    EXPECT_EQ(Counted::destructions, 0);

    pool.Delete(second);
    EXPECT_EQ(Counted::destructions, 1);
    pool.DeleteWithoutDestroying(first); // for an item destroyed by its user
    first->~Counted();
    EXPECT_EQ(Counted::destructions, 2);
    // Two slots, not three: the second item was built in the slot of the failed construction, so
    // only two were ever taken.
    EXPECT_EQ(ObjectPoolInspector<CountedPool>::FreeList(pool).size(), 2u);
}

TEST_F(OperationsObjectPool, NullGiveBacksDoNothing) {
    using IntPool = ObjectPool<int, CountingAllocator>;
    using Inspector = ObjectPoolInspector<IntPool>;
    IntPool pool(4, 16);
    int *a = pool.New();
    int *b = pool.New();
    pool.Delete(a);
    // Holds the slot of a, so the comparison below is made against a list that is not empty, and
    // an added or lost entry would show.
    const std::vector<const int *> freeList = Inspector::FreeList(pool);
    const size_t countInNode = Inspector::CountInNode(pool);

    pool.Delete(nullptr);
    pool.DeleteWithoutDestroying(nullptr);
    EXPECT_EQ(Inspector::FreeList(pool), freeList);
    EXPECT_EQ(Inspector::CountInNode(pool), countInNode);
    // The one free slot comes first. The next New finds the list empty and must supply a slot
    // other than b, which is still in use.
    EXPECT_EQ(pool.New(), a);
    EXPECT_NE(pool.New(), b);
    EXPECT_EQ(Inspector::FreeList(pool).size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Capacity adaptation of odd requests
// ---------------------------------------------------------------------------------------------

TEST(OperationsAdaptSize, OddRequestsAboveThirtyOneConsiderTheSizeItself) {
    // Each row is a request and the size it is adapted to: 31 for requests up to 31, otherwise the
    // first odd number from the request upwards with no prime factor up to 31. That need not be a
    // prime, as 1369 and 1681 show. Request 961 passes over itself, 963 = 9 * 107 and 965 = 5 *
    // 193 and ends at 967.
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
        // The constructor and SetCapacity must both use the same adaptation as the direct call.
        EXPECT_EQ(IntDict(request).GetCapacity(), expected);
        IntDict d;
        // The result is not checked because it differs between rows: a default table already has
        // 31 buckets, so requests up to 31 change nothing and the larger ones do.
        d.SetCapacity(request);
        EXPECT_EQ(d.GetCapacity(), expected);
    }
}

} // namespace
