// DictionaryFilterTest.cpp - the filter word each bucket keeps behind the bucket slots.
//
// What behaviour alone cannot show: that a lookup the filter rules out never reads the bucket slots
// (they are made unreadable, page by page and under AddressSanitizer byte by byte), and that every
// word stays exactly the OR of its chain's bits through each operation that changes a chain, so
// that a removed key's bits go with it. The invariant checker (Inspector.h) verifies every word
// after each step. DictionaryFilterSlowTest (labelled slow) builds a table too large to keep a
// filter and shrinks it back below that size.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "AsanRegions.h"
#include "Dictionary.h"
#include "Inspector.h"

namespace {

using dictionary::detail::BucketFilter;
using Word = BucketFilter::Word;

/// Hashes scattered over all 64 bits (splitmix64's finaliser, a bijection), so that practically
/// every lookup asks the filter, as a string hash's would; distinct keys keep distinct hashes.
struct ScatteringComparer {
    static size_t GetHashCode(std::uint64_t key) {
        key = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
        key = (key ^ (key >> 27)) * 0x94D049BB133111EBull;
        return static_cast<size_t>(key ^ (key >> 31));
    }
    static bool Equals(std::uint64_t a, std::uint64_t b) { return a == b; }
};

#ifndef DICTIONARY_FILTER_SLOW_ONLY

/// Page-aligned blocks of their own, so that a table's bucket slots can be made unreadable.
struct PageAllocator {
    static size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
    static size_t Rounded(size_t size) { return (size + PageSize() - 1) / PageSize() * PageSize(); }
    static void *Allocate(size_t size) noexcept {
        void *pointer =
            mmap(nullptr, Rounded(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return pointer == MAP_FAILED ? nullptr : pointer;
    }
    static void Deallocate(void *pointer, size_t size) noexcept {
        munmap(pointer, Rounded(size));
    }
    PageAllocator() = delete;
};

using GuardedDict = Dictionary<std::uint64_t, std::uint64_t, ScatteringComparer, PageAllocator>;
using GuardedInspector = DictionaryInspector<GuardedDict>;

/// Makes the first `bytes` of a block unreadable for as long as it lives: exactly under
/// AddressSanitizer, and every whole page of them in every build.
class SlotGuard {
public:
    SlotGuard(const void *block, size_t bytes)
        : _begin(static_cast<unsigned char *>(const_cast<void *>(block))),
          _protected(bytes / PageAllocator::PageSize() * PageAllocator::PageSize()), _bytes(bytes) {
        ASAN_POISON_MEMORY_REGION(_begin, _bytes);
        _ok = mprotect(_begin, _protected, PROT_NONE) == 0;
    }
    ~SlotGuard() {
        mprotect(_begin, _protected, PROT_READ | PROT_WRITE);
        ASAN_UNPOISON_MEMORY_REGION(_begin, _bytes);
    }
    bool Ok() const { return _ok; }
    /// Whether byte `offset` of the block is unreadable in every build.
    bool Covers(size_t offset) const { return offset < _protected; }

private:
    unsigned char *_begin;
    size_t _protected;
    size_t _bytes;
    bool _ok = false;
};

TEST(DictionaryFilter, ALookupTheFilterRulesOutNeverReadsTheBucketSlots) {
    GuardedDict d(20000);
    for (std::uint64_t key = 0; key < 15000; ++key) {
        d.Add(key * 2, key); // even keys present, odd keys absent
    }
    ASSERT_TRUE(GuardedInspector::HasFilter(d));
    const size_t capacity = d.GetCapacity();
    const size_t slot = sizeof(GuardedInspector::Node);

    // Absent keys whose bits are missing from their bucket's word, and whose slot lies in a page
    // that the guard makes unreadable.
    std::vector<std::uint64_t> ruledOut;
    size_t passing = 0;
    for (std::uint64_t key = 1; ruledOut.size() < 5000 && key < 200000; key += 2) {
        const size_t hash = ScatteringComparer::GetHashCode(key);
        const size_t bucket = hash % capacity;
        const Word bits = GuardedInspector::FilterBits(hash);
        if ((GuardedInspector::FilterWord(d, bucket) & bits) == bits) {
            ++passing;
        } else {
            ruledOut.push_back(key);
        }
    }
    ASSERT_EQ(ruledOut.size(), 5000u);
    EXPECT_LT(passing, ruledOut.size() / 4) << "most absent keys are ruled out at this load";

    size_t guarded = 0;
    {
        const SlotGuard guard(GuardedInspector::Buckets(d), capacity * slot);
        ASSERT_TRUE(guard.Ok());
        for (std::uint64_t key : ruledOut) {
            const size_t bucket = ScatteringComparer::GetHashCode(key) % capacity;
            if (!guard.Covers(bucket * slot + slot - 1)) {
                continue; // its slot shares the last, readable page with the filter
            }
            ++guarded;
            // Any read of the slot would end the test with a fault.
            EXPECT_FALSE(d.ContainsKey(key)) << key;
            EXPECT_EQ(d.TryGetValue(key), nullptr) << key;
            EXPECT_EQ(d.find(key), d.end()) << key;
            EXPECT_EQ(d.count(key), 0u) << key;
            EXPECT_FALSE(d.Remove(key)) << key;
        }
    }
    EXPECT_GT(guarded, 4000u);
    EXPECT_EQ(GuardedInspector::CheckInvariants(d), "");
    EXPECT_EQ(d.GetCount(), 15000u);
}

using FilterDict = Dictionary<std::uint64_t, std::uint64_t, ScatteringComparer>;
using FilterInspector = DictionaryInspector<FilterDict>;

/// `count` keys that all fall into bucket `bucket` of a table of `capacity` buckets.
std::vector<std::uint64_t> CollidingKeys(size_t capacity, size_t bucket, size_t count) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t key = 0; keys.size() < count; ++key) {
        if (ScatteringComparer::GetHashCode(key) % capacity == bucket) {
            keys.push_back(key);
        }
    }
    return keys;
}

Word BitsOf(std::uint64_t key) {
    return FilterInspector::FilterBits(ScatteringComparer::GetHashCode(key));
}

// Steps of a script over the keys of one bucket of a 31-bucket table (k0, k1, ... collide).
enum class Step { Add, Remove, Erase, Clear, Grow, Trim, CopyAssign, MoveThrough, Swap };

struct FilterCase {
    const char *name;
    std::vector<std::pair<Step, size_t>> steps; // the step and the colliding key it names
};

class DictionaryFilterSteps : public ::testing::TestWithParam<FilterCase> {};

// After every step the invariant checker compares every word with its chain; where the table still
// has its 31 buckets, the watched bucket's word must be exactly the bits of the keys the model
// holds, so a removed key whose bits were its alone is ruled out again.
TEST_P(DictionaryFilterSteps, EveryWordIsExactlyItsChainsBits) {
    const std::vector<std::uint64_t> keys = CollidingKeys(31, 7, 4);
    FilterDict d;
    std::vector<std::uint64_t> model;
    for (const auto &[step, which] : GetParam().steps) {
        const std::uint64_t key = keys[which];
        switch (step) {
        case Step::Add:
            d.Add(key, key);
            model.push_back(key);
            break;
        case Step::Remove:
            ASSERT_TRUE(d.Remove(key));
            model.erase(std::find(model.begin(), model.end(), key));
            break;
        case Step::Erase:
            d.erase(d.find(key));
            model.erase(std::find(model.begin(), model.end(), key));
            break;
        case Step::Clear:
            d.Clear();
            model.clear();
            break;
        case Step::Grow:
            ASSERT_TRUE(d.SetCapacity(1000));
            break;
        case Step::Trim:
            ASSERT_TRUE(d.TrimExcess());
            break;
        case Step::CopyAssign: {
            const FilterDict copy(d);
            EXPECT_EQ(FilterInspector::CheckInvariants(copy), "");
            d = copy;
            break;
        }
        case Step::MoveThrough: {
            FilterDict moved(std::move(d));
            EXPECT_EQ(FilterInspector::CheckInvariants(d), "") << "moved-from";
            for (std::uint64_t k : keys) {
                EXPECT_FALSE(d.ContainsKey(k)) << "moved-from";
            }
            d = std::move(moved);
            break;
        }
        case Step::Swap: {
            FilterDict other;
            other.Add(keys[3] + 1000000, 0);
            d.Swap(other);
            EXPECT_EQ(FilterInspector::CheckInvariants(d), "");
            d.Swap(other);
            EXPECT_EQ(FilterInspector::CheckInvariants(other), "");
            break;
        }
        }
        ASSERT_EQ(FilterInspector::CheckInvariants(d), "");
        if (d.GetCapacity() == 31) {
            Word expected = 0;
            for (std::uint64_t k : model) {
                expected = static_cast<Word>(expected | BitsOf(k));
            }
            EXPECT_EQ(FilterInspector::FilterWord(d, 7), expected);
        }
        for (std::uint64_t k : keys) {
            const bool present = std::find(model.begin(), model.end(), k) != model.end();
            EXPECT_EQ(d.ContainsKey(k), present) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dictionary, DictionaryFilterSteps,
    ::testing::Values(
        FilterCase{"AddAChainOfFour", {{Step::Add, 0}, {Step::Add, 1}, {Step::Add, 2}, {Step::Add, 3}}},
        FilterCase{"RemoveTheInlinePairWithSuccessors",
                   {{Step::Add, 0}, {Step::Add, 1}, {Step::Add, 2}, {Step::Remove, 0}, {Step::Remove, 2}}},
        FilterCase{"RemovePooledPairsNewestAndOldest",
                   {{Step::Add, 0}, {Step::Add, 1}, {Step::Add, 2}, {Step::Add, 3}, {Step::Remove, 3},
                    {Step::Remove, 1}}},
        FilterCase{"RemoveEverythingThenAddAgain",
                   {{Step::Add, 0}, {Step::Add, 1}, {Step::Remove, 1}, {Step::Remove, 0}, {Step::Add, 2}}},
        FilterCase{"EraseThroughIterators",
                   {{Step::Add, 0}, {Step::Add, 1}, {Step::Add, 2}, {Step::Erase, 1}, {Step::Erase, 0}}},
        FilterCase{"ClearThenAdd", {{Step::Add, 0}, {Step::Add, 1}, {Step::Clear, 0}, {Step::Add, 3}}},
        FilterCase{"GrowThenTrimBack",
                   {{Step::Add, 0}, {Step::Add, 1}, {Step::Add, 2}, {Step::Grow, 0}, {Step::Remove, 1},
                    {Step::Trim, 0}, {Step::Remove, 0}}},
        FilterCase{"CopyAssignMoveAndSwap",
                   {{Step::Add, 0}, {Step::Add, 1}, {Step::CopyAssign, 0}, {Step::Remove, 0},
                    {Step::MoveThrough, 0}, {Step::Add, 2}, {Step::Swap, 0}, {Step::Remove, 1}}}),
    [](const ::testing::TestParamInfo<FilterCase> &info) { return std::string(info.param.name); });

// Keys whose bits are disjoint: removing one must take its bits out of the word, so that a lookup
// of it stops at the filter again instead of at a stale bit.
TEST(DictionaryFilter, ARemovedKeysBitsLeaveTheWord) {
    std::vector<std::uint64_t> keys = CollidingKeys(31, 3, 64);
    std::uint64_t first = keys[0];
    std::uint64_t second = 0;
    bool found = false;
    for (std::uint64_t k : keys) {
        if ((BitsOf(k) & BitsOf(first)) == 0) {
            second = k;
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found);
    FilterDict d;
    d.Add(first, 1);
    d.Add(second, 2);
    EXPECT_EQ(FilterInspector::FilterWord(d, 3), BitsOf(first) | BitsOf(second));
    ASSERT_TRUE(d.Remove(first)); // the inline pair: its successor moves into the slot
    EXPECT_EQ(FilterInspector::FilterWord(d, 3), BitsOf(second));
    ASSERT_TRUE(d.Remove(second));
    EXPECT_EQ(FilterInspector::FilterWord(d, 3), 0);
}

// Every hash sets two different bits of the sixteen, so that no lookup passes a chain on one bit
// alone, and scattered hashes use all sixteen bits and all 120 pairs of them alike: a filter whose
// bits crowd into a few positions rules out fewer keys than its size promises.
TEST(DictionaryFilter, EveryHashSetsTwoBitsAndAllPairsAreUsedAlike) {
    constexpr size_t keys = 240000;
    size_t perBit[16] = {};
    size_t perPair[16][16] = {};
    for (std::uint64_t key = 0; key < keys; ++key) {
        const Word bits = BitsOf(key);
        ASSERT_EQ(__builtin_popcount(bits), 2) << key;
        const int low = __builtin_ctz(bits);
        const int high = 31 - __builtin_clz(bits);
        ++perBit[low];
        ++perBit[high];
        ++perPair[low][high];
    }
    for (int bit = 0; bit < 16; ++bit) {
        // Each bit is set by one hash in eight; the bounds leave room for chance, not for a bias.
        EXPECT_GT(perBit[bit], keys / 8 * 9 / 10) << bit;
        EXPECT_LT(perBit[bit], keys / 8 * 11 / 10) << bit;
        for (int other = bit + 1; other < 16; ++other) {
            // 2000 hashes per pair on average, up to 2800 for a pair that takes 3 choices of 256.
            EXPECT_GT(perPair[bit][other], keys / 120 / 2) << bit << "," << other;
            EXPECT_LT(perPair[bit][other], keys / 120 * 2) << bit << "," << other;
        }
    }
}

#else // DICTIONARY_FILTER_SLOW_ONLY

// About 480 MB: a table just above the largest one that keeps a filter.
TEST(DictionaryFilterSlow, ATableTooLargeKeepsNoFilterAndShrinkingBelowBuildsOne) {
    Dictionary<int, int> d;
    using Inspector = DictionaryInspector<Dictionary<int, int>>;
    for (int key = 0; key < 1000; ++key) {
        d.Add(key * 7919, key);
    }
    ASSERT_TRUE(d.SetCapacity(BucketFilter::maximumCapacity + 1));
    EXPECT_FALSE(Inspector::HasFilter(d));
    EXPECT_EQ(Inspector::CheckInvariants(d), "");
    for (int key = 0; key < 1000; ++key) {
        EXPECT_EQ(d.GetValue(key * 7919), key);
        EXPECT_FALSE(d.ContainsKey(key * 7919 + 1));
    }
    for (int key = 0; key < 500; ++key) {
        ASSERT_TRUE(d.Remove(key * 7919));
        d.Add(-key - 1, key);
    }
    EXPECT_EQ(Inspector::CheckInvariants(d), "");
    ASSERT_TRUE(d.TrimExcess());
    EXPECT_TRUE(Inspector::HasFilter(d));
    EXPECT_EQ(Inspector::CheckInvariants(d), "");
    for (int key = 0; key < 500; ++key) {
        EXPECT_FALSE(d.ContainsKey(key * 7919));
        EXPECT_EQ(d.GetValue(-key - 1), key);
        EXPECT_EQ(d.GetValue((key + 500) * 7919), key + 500);
    }
}

#endif // DICTIONARY_FILTER_SLOW_ONLY

} // namespace
