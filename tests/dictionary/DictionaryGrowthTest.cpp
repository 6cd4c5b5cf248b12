// DictionaryGrowthTest.cpp - growth and rehash: the adapted capacities, when the table grows, the
// order of the rebuilt chains, what happens to the pool, the all-or-nothing rehash under every
// failure an insertion can meet, and the refusal of capacities beyond the size_t range.
//
// Built twice: DictionaryGrowthTest runs everything but the 20,000,000-key run, which
// DictionaryGrowthSlowTest (labelled slow) runs alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "GlobalNewHook.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "RelocationSupport.h"
#include "TestSupport.h"

namespace {

using IntDict = Dictionary<int, int>;
using IntInspector = DictionaryInspector<IntDict>;

} // namespace

#ifdef DICTIONARY_GROWTH_SLOW_ONLY

// The benchmark's sequential workload: every key arrives at its own empty bucket until key C meets a
// full table of C buckets, so the table grows 20 times, 31 -> 36,732,581, and never makes a pool.
TEST(DictionaryGrowthSlow, TwentyMillionSequentialKeysEndAt36732581BucketsWithoutAPool) {
    auto d = std::make_unique<IntDict>();
    size_t growths = 0;
    size_t capacity = d->GetCapacity();
    for (int i = 0; i < 20000000; ++i) {
        d->Add(i, -i);
        if (d->GetCapacity() != capacity) {
            ASSERT_EQ(static_cast<size_t>(i), capacity) << "grew at the wrong key";
            capacity = d->GetCapacity();
            ++growths;
        }
    }
    EXPECT_EQ(d->GetCapacity(), 36732581u);
    EXPECT_EQ(growths, 20u);
    EXPECT_EQ(d->GetCount(), 20000000u);
    EXPECT_FALSE(IntInspector::HasPool(*d));
    for (int i : {0, 1, 31, 36732, 19999999}) {
        EXPECT_EQ(d->GetValue(i), -i);
    }
}

#else

// The global operator new (GlobalNewHook, linked into this executable) fails on its Nth call for the
// pool object and the pool's block records, which come from the global new rather than from the
// memory policy, and for the strings inside the test's values; it also counts live allocations.

namespace {

constexpr size_t sizeMax = std::numeric_limits<size_t>::max();

using CountedDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;
using CountedInspector = DictionaryInspector<CountedDict>;
// Copied, not moved, by a rehash: these tests sweep every copy of the copying rehash.
using TrackedDict = Dictionary<CopyRelocatedTracked, CopyRelocatedTracked, TrackedComparer, CountingAllocator>;
using DefaultTrackedDict = Dictionary<CopyRelocatedTracked, CopyRelocatedTracked, TrackedComparer>;

template <typename TDict>
std::string Invariants(const TDict &d) {
    return DictionaryInspector<TDict>::CheckInvariants(d);
}

using GrowthFixture = InstrumentedTest;

// ---------------------------------------------------------------------------------------------
// Adapted capacities
// ---------------------------------------------------------------------------------------------

struct AdaptCase {
    size_t size;
    size_t adapted;
};

class DictionaryGrowthAdapt : public ::testing::TestWithParam<AdaptCase> {};

TEST_P(DictionaryGrowthAdapt, GivesTheExpectedCapacity) {
    EXPECT_EQ(IntInspector::AdaptSize(GetParam().size), GetParam().adapted) << GetParam().size;
}

void PrintTo(const AdaptCase &c, std::ostream *stream) {
    *stream << "size " << c.size << " adapts to " << c.adapted;
}

INSTANTIATE_TEST_SUITE_P(
    DictionaryGrowth, DictionaryGrowthAdapt,
    ::testing::Values(AdaptCase{0, 31}, AdaptCase{1, 31}, AdaptCase{30, 31}, AdaptCase{31, 31},
                      AdaptCase{32, 37}, AdaptCase{33, 37}, // 33 = 3 x 11, 35 = 5 x 7
                      AdaptCase{37, 37},                    // an odd size is its own first candidate
                      AdaptCase{39, 41}, AdaptCase{62, 67}, AdaptCase{67, 67}, AdaptCase{134, 137},
                      AdaptCase{1368, 1369},                // 37 x 37: need not be prime
                      AdaptCase{573940, 573941},
                      // Wrap-around at the top of the range: 2^63 doubled is 0; the search from
                      // 2^64 - 1 (divisible by 3) steps to 1.
                      AdaptCase{(size_t{1} << 63) * 2, 31}, AdaptCase{sizeMax - 1, 1},
                      AdaptCase{sizeMax, 1}),
    // The case's position keeps two requests of the same size apart.
    [](const ::testing::TestParamInfo<AdaptCase> &info) {
        return "Case" + std::to_string(info.index) + "_Size" + std::to_string(info.param.size);
    });

TEST(DictionaryGrowthAdaptRange, IsTheSmallestSizeAtLeastTheRequestWithNoPrimeFactorUpTo31) {
    const size_t primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31};
    for (size_t size = 32; size <= 20000; ++size) {
        size_t expected = size;
        for (bool found = false; !found;) {
            found = true;
            for (size_t p : primes) {
                if (expected % p == 0) {
                    found = false;
                    ++expected;
                    break;
                }
            }
        }
        ASSERT_EQ(IntInspector::AdaptSize(size), expected) << size;
    }
}

TEST(DictionaryGrowthAdaptRange, SuccessiveGrowthStepsFrom31) {
    const std::vector<size_t> expected = {31,       67,       137,      277,      557,     1117,
                                          2237,     4481,     8963,     17929,    35863,   71741,
                                          143483,   286969,   573941,   1147889,  2295779, 4591567,
                                          9183143,  18366287, 36732581, 73465163};
    std::vector<size_t> steps = {31};
    while (steps.size() < expected.size()) {
        steps.push_back(IntInspector::AdaptSize(steps.back() * 2));
    }
    EXPECT_EQ(steps, expected);
    // Capacities need not be prime: composites whose factors are all above 31 are accepted as they
    // are, and the search from the even number below them stops at them.
    for (size_t composite : {size_t{347} * 827, size_t{103} * 503 * 709, size_t{37} * 37}) {
        EXPECT_EQ(IntInspector::AdaptSize(composite), composite) << composite;
        EXPECT_EQ(IntInspector::AdaptSize(composite - 1), composite) << composite;
    }
}

// ---------------------------------------------------------------------------------------------
// When the table grows, and what a rehash builds
// ---------------------------------------------------------------------------------------------

using DictionaryGrowthRehash = GrowthFixture;

// Keys 0, 1, 2, ... grow the table exactly when key C meets C buckets holding C pairs, and never
// need a pool. (The same rule carries 20,000,000 keys to 36,732,581 buckets in 20 steps; the slow
// test checks that run.)
TEST_F(DictionaryGrowthRehash, SequentialKeysGrowWhenKeyCMeetsAFullTableOfCBuckets) {
    CountedDict d;
    std::vector<size_t> grewAt;
    size_t capacity = d.GetCapacity();
    for (int i = 0; i < 300000; ++i) {
        const size_t countBefore = d.GetCount();
        d.Add(i, -i);
        if (d.GetCapacity() != capacity) {
            EXPECT_EQ(countBefore, capacity);
            EXPECT_EQ(d.GetCapacity(), IntInspector::AdaptSize(capacity * 2));
            grewAt.push_back(static_cast<size_t>(i));
            capacity = d.GetCapacity();
        }
        ASSERT_FALSE(CountedInspector::HasPool(d)) << "key " << i;
    }
    EXPECT_EQ(grewAt, std::vector<size_t>({31, 67, 137, 277, 557, 1117, 2237, 4481, 8963, 17929,
                                           35863, 71741, 143483, 286969}));
    EXPECT_EQ(d.GetCapacity(), 573941u);
    for (int i : {0, 30, 31, 286968, 286969, 299999}) {
        EXPECT_EQ(CountedInspector::ChainKeys(d, static_cast<size_t>(i)), std::vector<int>({i}));
        EXPECT_EQ(d.GetValue(i), -i);
    }
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, 1u) << "only the current bucket array";
}

TEST_F(DictionaryGrowthRehash, RebuiltChainsPutEachArrivingPairDirectlyBehindTheInlineNode) {
    CountedDict d;
    for (int k : {0, 67, 134}) { // old buckets 0, 5 and 10; new bucket 0
        d.Add(k, k);
    }
    for (int k = 1; k <= 30; ++k) {
        if (k != 5 && k != 10) {
            d.Add(k, k);
        }
    }
    ASSERT_EQ(d.GetCount(), 31u);
    ASSERT_FALSE(CountedInspector::HasPool(d));
    d.Add(31, 31); // collides with 0 while full
    ASSERT_EQ(d.GetCapacity(), 67u);
    EXPECT_EQ(CountedInspector::ChainKeys(d, 0), std::vector<int>({0, 134, 67}));
    EXPECT_EQ(CountedInspector::ChainKeys(d, 31), std::vector<int>({31}));
    ASSERT_TRUE(CountedInspector::HasPool(d));
    const auto &pool = *CountedInspector::GetPool(d);
    EXPECT_EQ(CountedInspector::PoolInspector::BlockLengths(pool), std::vector<size_t>({32}));
    EXPECT_EQ(CountedInspector::PoolInspector::CountInNode(pool), 2u);
    EXPECT_EQ(CountedInspector::NodeOf(d, 67), CountedInspector::PoolInspector::FirstBlockMemory(pool))
        << "67 arrived first";
    EXPECT_EQ(Invariants(d), "");
}

TEST_F(DictionaryGrowthRehash, RehashWithoutCollisionsLeavesNoPoolAndALaterCollisionMakesOne) {
    CountedDict d;
    d.Add(0, 0);
    d.Add(31, 31);
    for (int k = 1; k <= 29; ++k) {
        d.Add(k, k);
    }
    ASSERT_TRUE(CountedInspector::HasPool(d));
    d.Add(62, 62); // collides with 0 and 31 while full; in 67 buckets nothing collides
    ASSERT_EQ(d.GetCapacity(), 67u);
    EXPECT_FALSE(CountedInspector::HasPool(d));
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, 1u) << "the old pool's block is gone";
    EXPECT_EQ(Invariants(d), "");

    d.Add(67, 67);
    ASSERT_TRUE(CountedInspector::HasPool(d));
    EXPECT_EQ(CountedInspector::ChainKeys(d, 0), std::vector<int>({0, 67}));
    EXPECT_EQ(Invariants(d), "");
}

TEST_F(DictionaryGrowthRehash, RehashReleasesTheOldPoolWithItsFreeSlotsAndStartsAFreshOne) {
    CountedDict d(67);
    ASSERT_EQ(d.GetCapacity(), 67u);
    for (int k = 0; k <= 40; ++k) { // one chain of 41 in bucket 0: 40 pool nodes, two blocks
        d.Add(67 * k, k);
    }
    for (int k = 1; k <= 10; ++k) {
        ASSERT_TRUE(d.Remove(67 * k));
    }
    const auto &oldPool = *CountedInspector::GetPool(d);
    ASSERT_EQ(CountedInspector::PoolInspector::BlockLengths(oldPool), std::vector<size_t>({32, 64}));
    ASSERT_EQ(CountedInspector::PoolInspector::FreeList(oldPool).size(), 10u);
    for (int j = 1; j <= 5; ++j) { // old buckets 3j; in 137 buckets they join key 0 in bucket 0
        d.Add(137 * j, j);
    }
    for (int k = 16; k <= 46; ++k) {
        d.Add(k, k);
    }
    ASSERT_EQ(d.GetCount(), 67u);
    ASSERT_EQ(d.GetCapacity(), 67u);

    d.Add(67 * 41, 41); // collides with 0 while full
    ASSERT_EQ(d.GetCapacity(), 137u);
    ASSERT_TRUE(CountedInspector::HasPool(d));
    const auto &newPool = *CountedInspector::GetPool(d);
    EXPECT_EQ(CountedInspector::PoolInspector::BlockLengths(newPool), std::vector<size_t>({32}));
    EXPECT_TRUE(CountedInspector::PoolInspector::FreeList(newPool).empty());
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, 2u) << "new bucket array and one block";
    for (int k : {0, 67 * 11, 67 * 40, 67 * 41, 137, 685, 16, 46}) {
        EXPECT_TRUE(d.ContainsKey(k)) << k;
    }
    EXPECT_EQ(d.GetCount(), 68u);
    EXPECT_EQ(Invariants(d), "");
}

// ---------------------------------------------------------------------------------------------
// All or nothing: every failure during a growing insertion leaves the dictionary as it was
// ---------------------------------------------------------------------------------------------

// 67 buckets holding 67 pairs: key 0 and 67 chained in bucket 0 (so there is an old pool), and
// 137k for k = 1..65 in buckets 3k. Key 9179 = 137 x 67 then collides in bucket 0 and grows the
// table to 137 buckets, where key 0 and every 137k share bucket 0: the rehash creates a pool and
// grows it once (66 pool nodes: 32 + 34 of 64), and the new pair lands in the pool without any
// further allocation.
constexpr int triggerKey = 137 * 67;

std::vector<int> RollbackKeys() {
    std::vector<int> keys = {0, 67};
    for (int k = 1; k <= 65; ++k) {
        keys.push_back(137 * k);
    }
    return keys;
}

template <typename TDict>
void FillForRollback(TDict &d) {
    for (int k : RollbackKeys()) {
        d.Add(Tracked(k), Tracked(k + 1000));
    }
}

/// What a failed rehash must leave exactly as it was.
template <typename TDict>
struct Snapshot {
    using Inspector = DictionaryInspector<TDict>;
    size_t capacity;
    size_t count;
    const void *buckets;
    const void *pool;
    std::map<int, const Tracked *> values;

    explicit Snapshot(const TDict &d)
        : capacity(d.GetCapacity()), count(d.GetCount()), buckets(Inspector::Buckets(d)),
          pool(Inspector::GetPool(d)) {
        for (int k : RollbackKeys()) {
            values[k] = d.TryGetValue(Tracked(k));
        }
    }

    void ExpectSame(const TDict &d, size_t attempt) const {
        EXPECT_EQ(d.GetCapacity(), capacity) << "attempt " << attempt;
        EXPECT_EQ(d.GetCount(), count) << "attempt " << attempt;
        EXPECT_EQ(Inspector::Buckets(d), buckets) << "attempt " << attempt;
        EXPECT_EQ(Inspector::GetPool(d), pool) << "attempt " << attempt;
        EXPECT_FALSE(d.ContainsKey(Tracked(triggerKey))) << "attempt " << attempt;
        for (const auto &entry : values) {
            const Tracked *value = d.TryGetValue(Tracked(entry.first));
            ASSERT_EQ(value, entry.second) << "key " << entry.first << ", attempt " << attempt;
            EXPECT_EQ(value->value, entry.first + 1000);
            EXPECT_EQ(value->payload, Tracked::Text(entry.first + 1000));
        }
        EXPECT_EQ(Invariants(d), "") << "attempt " << attempt;
        EXPECT_EQ(Tracked::Get().live, static_cast<long>(2 * count + 2)) << "attempt " << attempt;
    }
};

template <typename TDict>
void ExpectGrownAfterRetry(const TDict &d) {
    using Inspector = DictionaryInspector<TDict>;
    EXPECT_EQ(d.GetCapacity(), 137u);
    EXPECT_EQ(d.GetCount(), 68u);
    EXPECT_EQ(d.GetValue(Tracked(triggerKey)).value, triggerKey + 1000);
    ASSERT_TRUE(Inspector::HasPool(d));
    EXPECT_EQ(Inspector::PoolInspector::BlockLengths(*Inspector::GetPool(d)),
              std::vector<size_t>({32, 64}));
    EXPECT_EQ(Inspector::ChainKeys(d, 0).size(), 67u);
    EXPECT_EQ(Invariants(d), "");
}

/// Retries the growing insertion with failure number 1, 2, ... armed by `arm` until it succeeds;
/// checks the dictionary after every failure and returns how many attempts failed.
template <typename TException, typename TDict, typename TArm, typename TDisarm>
size_t SweepFailures(TDict &d, TArm arm, TDisarm disarm) {
    const Snapshot<TDict> before(d);
    const Tracked key(triggerKey);
    const Tracked value(triggerKey + 1000);
    size_t failures = 0;
    for (size_t n = 1; n < 1000; ++n) {
        const long globalLive = GlobalNewHook::Live();
        const size_t policyLive = CountingAllocator::Get().liveAllocations;
        arm(n);
        bool threw = false;
        try {
            d.Add(key, value);
        } catch (const TException &) {
            threw = true;
        }
        disarm();
        if (!threw) {
            return failures;
        }
        ++failures;
        EXPECT_EQ(GlobalNewHook::Live(), globalLive) << "global allocations leaked, attempt " << n;
        EXPECT_EQ(CountingAllocator::Get().liveAllocations, policyLive) << "attempt " << n;
        before.ExpectSame(d, n);
        if (::testing::Test::HasFailure()) {
            return failures;
        }
    }
    ADD_FAILURE() << "the insertion never succeeded";
    return failures;
}

using DictionaryGrowthRollback = GrowthFixture;

TEST_F(DictionaryGrowthRollback, EveryPolicyAllocationThatFailsLeavesTheTableAsItWas) {
    {
        TrackedDict d(67);
        FillForRollback(d);
        const size_t failures = SweepFailures<std::bad_alloc>(
            d, [](size_t n) { CountingAllocator::FailAt(n); }, [] { CountingAllocator::FailAt(0); });
        EXPECT_EQ(failures, 3u) << "new bucket array, new pool's first block, its second block";
        ExpectGrownAfterRetry(d);
    }
    // The fixture checks that everything went back, with the requested sizes.
}

TEST_F(DictionaryGrowthRollback, EveryCopyThatFailsLeavesTheTableAsItWas) {
    {
        TrackedDict d(67);
        FillForRollback(d);
        const size_t copiesBefore = Tracked::Get().copies;
        const size_t failures = SweepFailures<CopyFailure>(
            d, [](size_t n) { Tracked::FailCopyAt(n); }, [] { Tracked::FailCopyAt(0); });
        // The new pair's key and value, then the key and value of each of the 67 old pairs.
        EXPECT_EQ(failures, 2u + 2u * 67u);
        EXPECT_GT(Tracked::Get().copies, copiesBefore);
        ExpectGrownAfterRetry(d);
    }
}

TEST_F(DictionaryGrowthRollback, EveryGlobalAllocationThatFailsLeavesTheTableAsItWas) {
    // Here the bucket arrays and blocks come from the nothrow global new, the pool object and the
    // block records from the throwing one, and the values' strings from it too.
    const long globalLive = GlobalNewHook::Live();
    {
        DefaultTrackedDict d(67);
        FillForRollback(d);
        const size_t failures = SweepFailures<std::bad_alloc>(
            d, [](size_t n) { GlobalNewHook::FailNthCall(n); }, [] { GlobalNewHook::Disarm(); });
        // At least: two strings of the new pair, the bucket array, two strings for each old pair,
        // the pool object, its two blocks and the second block's record.
        EXPECT_GE(failures, 2u + 1u + 2u * 67u + 4u);
        ExpectGrownAfterRetry(d);
    }
    EXPECT_EQ(GlobalNewHook::Live(), globalLive);
}

// ---------------------------------------------------------------------------------------------
// Capacities beyond the size_t range
// ---------------------------------------------------------------------------------------------

// No table of 2^63 buckets can be allocated. A test seam (a specialisation of the dictionary's
// friend for one instantiation used only here) pretends the capacity and count of a real 31-bucket
// table, and restores them before the table dies. The comparer sends key 1 to bucket 0 under the
// pretended capacity, where it collides with key 0.
struct TopComparer {
    static size_t collidingHash;
    static size_t GetHashCode(int key) { return key == 0 ? 0 : collidingHash; }
    static bool Equals(int a, int b) { return a == b; }
};
size_t TopComparer::collidingHash = 0;

using TopDict = Dictionary<int, int, TopComparer, CountingAllocator>;

} // namespace

namespace dictionary {
template <>
struct DictionaryInspector<TopDict> {
    static void Pretend(TopDict &d, size_t capacity, size_t count) {
        d._SetBucketIndex(detail::BucketIndex(capacity)); // capacity and reduction
        d._count = count;
    }
    static const void *Buckets(const TopDict &d) { return d._buckets; }
    static bool HasPool(const TopDict &d) { return d._pool != nullptr; }
};
} // namespace dictionary

namespace {

using TopSeam = DictionaryInspector<TopDict>;

class DictionaryGrowthTop : public GrowthFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(DictionaryGrowthTop, GrowthThatWouldWrapThrowsOutOfRangeAndChangesNothing) {
    const size_t capacity = GetParam();
    TopComparer::collidingHash = capacity; // capacity % capacity == 0: bucket 0
    TopDict d;
    d.Add(0, 5);
    TopSeam::Pretend(d, capacity, capacity);
    const void *buckets = TopSeam::Buckets(d);
    const size_t allocations = CountingAllocator::Get().allocations;
    try {
        d.Add(1, 6);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "The new required capacity is not supported in this environment.");
    }
    EXPECT_EQ(d.GetCapacity(), capacity);
    EXPECT_EQ(d.GetCount(), capacity);
    EXPECT_EQ(TopSeam::Buckets(d), buckets);
    EXPECT_FALSE(TopSeam::HasPool(d));
    EXPECT_EQ(CountingAllocator::Get().allocations, allocations) << "nothing allocated";
    EXPECT_EQ(d.GetValue(0), 5);
    EXPECT_FALSE(d.ContainsKey(1));
    TopSeam::Pretend(d, 31, 1);
}

// 2^63: the doubling wraps to 0 (adapted: 31). 2^63 - 1: the doubling fits but the candidate search
// wraps (adapted: 1).
INSTANTIATE_TEST_SUITE_P(DictionaryGrowth, DictionaryGrowthTop,
                         ::testing::Values(size_t{1} << 63, (size_t{1} << 63) - 1),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(info.param == size_t{1} << 63 ? "TwoToThe63"
                                                                              : "TwoToThe63Minus1");
                         });

struct ConstructorCase {
    const char *name;
    size_t request;
    size_t failAt;
    size_t policyCalls;
};

class DictionaryGrowthConstructor : public GrowthFixture,
                                    public ::testing::WithParamInterface<ConstructorCase> {};

TEST_P(DictionaryGrowthConstructor, ImpossibleOrFailedBucketArrayThrowsBadAlloc) {
    const ConstructorCase c = GetParam();
    CountingAllocator::FailAt(c.failAt);
    EXPECT_THROW(CountedDict d(c.request), std::bad_alloc);
    EXPECT_EQ(CountingAllocator::Get().allocations, c.policyCalls);
}

void PrintTo(const ConstructorCase &c, std::ostream *stream) {
    *stream << c.name << " (request " << c.request << ")";
}

INSTANTIATE_TEST_SUITE_P(
    DictionaryGrowth, DictionaryGrowthConstructor,
    ::testing::Values(
        // The byte count of the adapted size overflows size_t: refused before asking the policy.
        ConstructorCase{"ByteCountOverflows", sizeMax / 8, 0, 0},
        // The adapted size wraps around: no such table can exist.
        ConstructorCase{"AdaptedSizeWraps", sizeMax, 0, 0},
        ConstructorCase{"AdaptedSizeWrapsFromEven", sizeMax - 1, 0, 0},
        ConstructorCase{"PolicyHasNoStorage", 31, 1, 1}),
    [](const ::testing::TestParamInfo<ConstructorCase> &info) {
        return std::string(info.param.name);
    });

TEST_F(DictionaryGrowthRehash, ConstructorAdaptsTheRequestedCapacity) {
    for (const auto &c : std::vector<std::pair<size_t, size_t>>{{0, 31}, {31, 31}, {32, 37},
                                                                {67, 67}, {100, 101}}) {
        CountedDict d(c.first);
        EXPECT_EQ(d.GetCapacity(), c.second) << c.first;
        EXPECT_EQ(CountingAllocator::Get().liveBytes, CountedInspector::TableBytes(c.second));
    }
}

} // namespace

#endif // DICTIONARY_GROWTH_SLOW_ONLY
