// DictionaryDestructionTest.cpp - the end of pairs: the destructor destroys every inline and pooled
// pair exactly once and reads no bucket after the last pair, and Clear empties every bucket, keeps
// the capacity, releases the pool and leaves a table that is used again.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "AsanRegions.h"
#include "Dictionary.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "RelocationSupport.h"
#include "TestSupport.h"

namespace {

using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using TrackedInspector = DictionaryInspector<TrackedDict>;

/// Resets the instruments and, after each test, checks that nothing leaked or died twice.
using DictionaryFixture = InstrumentedTest;

// ---------------------------------------------------------------------------------------------
// Destruction
// ---------------------------------------------------------------------------------------------

using DictionaryDestruction = DictionaryFixture;

TEST_F(DictionaryDestruction, DestroysEveryInlineAndPooledPairOnce) {
    {
        TrackedDict d;
        for (int k : {0, 31, 62, 93, 1, 32, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30}) {
            d.Add(Tracked(k), Tracked(100 + k));
        }
        ASSERT_TRUE(TrackedInspector::HasPool(d));
        EXPECT_EQ(Tracked::Get().live, 2 * 17);
    }
    // The fixture checks: no Tracked alive, none destroyed twice, all storage back.
    EXPECT_EQ(CountingAllocator::Get().allocations, 2u) << "bucket array and one pool block";
}

/// Page-granular storage from mmap, so a test can make the tail of a bucket array unreadable
/// (mprotect) and, under AddressSanitizer, poison it exactly; munmap releases it whatever its state.
struct GuardedAllocator {
    static long &Live() {
        static long live = 0;
        return live;
    }
    static size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
    static size_t Rounded(size_t size) { return (size + PageSize() - 1) / PageSize() * PageSize(); }
    static void *Allocate(size_t size) noexcept {
        void *pointer =
            mmap(nullptr, Rounded(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pointer == MAP_FAILED) {
            return nullptr;
        }
        ++Live();
        return pointer;
    }
    static void Deallocate(void *pointer, size_t size) noexcept {
        ASAN_UNPOISON_MEMORY_REGION(pointer, size);
        munmap(pointer, Rounded(size));
        --Live();
    }
    /// Makes every byte of the block from `offset` on unreadable: exactly under AddressSanitizer,
    /// and from the first page boundary at or after `offset` in every build.
    static void Guard(const void *block, size_t size, size_t offset) {
        auto *begin = static_cast<unsigned char *>(const_cast<void *>(block));
        ASAN_POISON_MEMORY_REGION(begin + offset, size - offset);
        const size_t from = Rounded(offset);
        if (from < Rounded(size)) {
            ASSERT_EQ(mprotect(begin + from, Rounded(size) - from, PROT_NONE), 0);
        }
    }
    GuardedAllocator() = delete;
};

/// A value over a page long, so that every bucket slot spans pages of its own.
struct PageSizedValue {
    Tracked tracked;
    unsigned char padding[4096] = {};
    explicit PageSizedValue(int v) : tracked(v) {}
};

using GuardedDict = Dictionary<Tracked, PageSizedValue, TrackedComparer, GuardedAllocator>;
using GuardedInspector = DictionaryInspector<GuardedDict>;

struct EarlyStopCase {
    const char *name;
    std::vector<int> keys;
    size_t firstUnusedBucket; // the destructor must not read this bucket or any after it
};

class DictionaryDestructorWalk : public DictionaryFixture,
                                     public ::testing::WithParamInterface<EarlyStopCase> {};

// The buckets after the last pair are made unreadable, so a destructor that walks on past the last
// pair crashes: page-protected in every build (from the next page boundary on), poisoned to the
// byte under AddressSanitizer. The counters prove every pair died exactly once.
TEST_P(DictionaryDestructorWalk, StopsAtTheLastPair) {
    const EarlyStopCase c = GetParam();
    GuardedAllocator::Live() = 0;
    {
        GuardedDict d;
        for (int k : c.keys) {
            d.Add(Tracked(k), PageSizedValue(k));
        }
        const size_t slot = sizeof(GuardedInspector::Node);
        ASSERT_GT(slot, 2 * GuardedAllocator::PageSize() / 2);
        GuardedAllocator::Guard(GuardedInspector::Buckets(d), d.GetCapacity() * slot,
                                c.firstUnusedBucket * slot);
    }
    EXPECT_EQ(Tracked::Get().live, 0);
    EXPECT_EQ(GuardedAllocator::Live(), 0);
}

void PrintTo(const EarlyStopCase &c, std::ostream *stream) {
    *stream << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Dictionary, DictionaryDestructorWalk,
    ::testing::Values(EarlyStopCase{"Empty", {}, 0},
                      EarlyStopCase{"AllInBucket0", {0, 31, 62, 93, 124}, 1},
                      EarlyStopCase{"FirstFiveBuckets", {0, 1, 2, 3, 4, 35, 66}, 5}),
    [](const ::testing::TestParamInfo<EarlyStopCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Clear
// ---------------------------------------------------------------------------------------------

// Copied, not moved, by the rehashes while it fills: the table Clear empties is built by copies.
using ClearDict = Dictionary<CopyRelocatedTracked, CopyRelocatedTracked, TrackedComparer, CountingAllocator>;
using ClearInspector = DictionaryInspector<ClearDict>;

void AddTracked(ClearDict &d, int key, int value) {
    d.Add(Tracked(key), Tracked(value));
}

using DictionaryClear = DictionaryFixture;

TEST_F(DictionaryClear, DestroysEveryPairKeepsTheCapacityReleasesThePoolAndTheTableIsReusable) {
    {
        ClearDict d;
        for (int key = 0; key < 200; ++key) {
            AddTracked(d, key * 3, key); // grows and builds chains
        }
        for (int key = 0; key < 40; ++key) {
            AddTracked(d, 1000000 + key * static_cast<int>(d.GetCapacity()), key);
        }
        ASSERT_TRUE(ClearInspector::HasPool(d));
        const size_t capacity = d.GetCapacity();
        const void *buckets = ClearInspector::Buckets(d);

        d.Clear();
        EXPECT_EQ(d.GetCount(), 0u);
        EXPECT_EQ(d.GetCapacity(), capacity);
        EXPECT_EQ(ClearInspector::Buckets(d), buckets);
        EXPECT_FALSE(ClearInspector::HasPool(d));
        for (size_t b = 0; b < capacity; ++b) {
            ASSERT_TRUE(ClearInspector::IsBucketEmpty(d, b)) << b;
        }
        EXPECT_EQ(Tracked::Get().live, 0);
        EXPECT_EQ(CountingAllocator::Get().liveAllocations, 1u) << "only the bucket array is left";
        EXPECT_TRUE(d.begin() == d.end());
        EXPECT_FALSE(d.ContainsKey(Tracked(3)));
        EXPECT_EQ(ClearInspector::CheckInvariants(d), "");

        // Reuse: the same keys again, chains and a fresh pool included.
        for (int key = 0; key < 100; ++key) {
            AddTracked(d, key * static_cast<int>(capacity), key + 1);
        }
        EXPECT_EQ(d.GetCount(), 100u);
        EXPECT_TRUE(ClearInspector::HasPool(d));
        for (int key = 0; key < 100; ++key) {
            ASSERT_EQ(d.GetValue(Tracked(key * static_cast<int>(capacity))).value, key + 1);
        }
        EXPECT_EQ(ClearInspector::CheckInvariants(d), "");
        EXPECT_EQ(Tracked::Get().live, 200);

        d.Clear();
        d.Clear(); // an empty table: nothing to do
        EXPECT_EQ(d.GetCount(), 0u);
        EXPECT_EQ(Tracked::Get().live, 0);
    }
}

} // namespace
