// DictionaryValidityTest.cpp - what stays valid, and what is refused, when a dictionary changes:
// enumerators across moves and swaps of the dictionary (they must never read the moved-from or
// destroyed object), Erase through iterators kept across removals and rehashes (refused, never
// erasing another pair), and pairs moved out through a mutable iterator (the stored key stays).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"

namespace {

using IntDict = Dictionary<int, int>;

// ---------------------------------------------------------------------------------------------
// Enumerators across moves and swaps
// ---------------------------------------------------------------------------------------------

std::set<int> Fill(IntDict &d, int from, int count) {
    std::set<int> keys;
    for (int k = from; k < from + count; ++k) {
        d.Add(k * 7, k);
        keys.insert(k * 7);
    }
    return keys;
}

/// The keys the enumerator yields from where it stands to the end.
template <typename TEnumerator, typename TKeyOf>
std::set<int> Drain(TEnumerator &enumerator, TKeyOf keyOf) {
    std::set<int> keys;
    while (enumerator.MoveNext()) {
        keys.insert(keyOf(enumerator));
    }
    return keys;
}

/// Moves `source`'s table somewhere else and destroys the moved-from object; returns the
/// dictionary that holds the table afterwards.
struct TableMove {
    const char *name;
    std::function<std::unique_ptr<IntDict>(std::unique_ptr<IntDict> &source)> move;
};

const TableMove tableMoves[] = {
    {"MoveConstruct",
     [](std::unique_ptr<IntDict> &source) {
         auto target = std::make_unique<IntDict>(std::move(*source));
         source.reset();
         return target;
     }},
    {"MoveAssign",
     [](std::unique_ptr<IntDict> &source) {
         auto target = std::make_unique<IntDict>();
         target->Add(-1, -1); // its own pairs go
         *target = std::move(*source);
         source.reset();
         return target;
     }},
    {"Swap",
     [](std::unique_ptr<IntDict> &source) {
         auto target = std::make_unique<IntDict>();
         target->Add(-2, -2);
         target->Swap(*source);
         source.reset(); // now holds the pair -2 only; destroyed
         return target;
     }},
    {"StdSwap",
     [](std::unique_ptr<IntDict> &source) {
         auto target = std::make_unique<IntDict>();
         using std::swap;
         swap(*target, *source);
         source.reset();
         return target;
     }},
};

class EnumeratorsAcrossMoves : public ::testing::TestWithParam<TableMove> {};

TEST_P(EnumeratorsAcrossMoves, KeepWalkingTheSamePairsAndNeverReadTheOldObject) {
    auto source = std::make_unique<IntDict>();
    const std::set<int> keys = Fill(*source, 0, 200); // several chains, a pool

    std::unique_ptr<IntDict::DictionaryEnumerator> unstarted(source->CreateEnumerator());
    std::unique_ptr<IntDict::KeysEnumerator> started(source->CreateKeysEnumerator());
    std::unique_ptr<IntDict::ValuesEnumerator> values(source->CreateValuesEnumerator());
    ASSERT_TRUE(started->MoveNext());
    const int firstKey = started->GetCurrent();

    std::unique_ptr<IntDict> target = GetParam().move(source);
    ASSERT_EQ(source, nullptr);

    // The unstarted enumerator starts on the table it was made for, now the target's.
    std::set<int> seen = Drain(*unstarted, [](auto &e) { return e.GetCurrent().GetKey(); });
    EXPECT_EQ(seen, keys);
    // The started one goes on from where it stood.
    std::set<int> rest = Drain(*started, [](auto &e) { return e.GetCurrent(); });
    rest.insert(firstKey);
    EXPECT_EQ(rest, keys);
    // Reset goes back to the table's start, not to the destroyed object.
    started->Reset();
    EXPECT_EQ(Drain(*started, [](auto &e) { return e.GetCurrent(); }), keys);
    // Values are still writable through the target's pairs.
    size_t written = 0;
    while (values->MoveNext()) {
        values->GetCurrent() = -values->GetCurrent();
        ++written;
    }
    EXPECT_EQ(written, keys.size());
    EXPECT_EQ(target->GetValue(7), -1);
}

TEST_P(EnumeratorsAcrossMoves, IteratorsKeepTheirPairsAndErasePassesThem) {
    auto source = std::make_unique<IntDict>();
    Fill(*source, 0, 100);
    IntDict::MutableIterator position = source->find(14);
    ASSERT_NE(position, source->end());
    std::unique_ptr<IntDict> target = GetParam().move(source);
    EXPECT_EQ(position->GetKey(), 14);
    target->Erase(position); // not refused: a move changes no pair's place
    EXPECT_FALSE(target->ContainsKey(14));
    EXPECT_EQ(target->GetCount(), 99u);
    EXPECT_EQ(DictionaryInspector<IntDict>::CheckInvariants(*target), "");
}

INSTANTIATE_TEST_SUITE_P(Dictionary, EnumeratorsAcrossMoves, ::testing::ValuesIn(tableMoves),
                         [](const auto &info) { return std::string(info.param.name); });

// A dictionary stored as the value of an outer one is moved by every rehash of the outer table;
// an enumerator of the inner dictionary must follow its table, not the inner object's old place.
TEST(EnumeratorsAcrossMovesNested, AnInnerDictionaryMovedByTheOuterRehashStaysEnumerable) {
    Dictionary<int, IntDict> outer;
    IntDict &inner = outer.Emplace(0);
    const std::set<int> keys = Fill(inner, 0, 50);
    std::unique_ptr<IntDict::KeysEnumerator> enumerator(inner.CreateKeysEnumerator());
    const size_t capacity = outer.GetCapacity();
    for (int k = 1; outer.GetCapacity() == capacity || k < 200; ++k) {
        outer.Emplace(k * 31); // collisions: the outer table grows several times
    }
    EXPECT_EQ(Drain(*enumerator, [](auto &e) { return e.GetCurrent(); }), keys);
    enumerator->Reset();
    EXPECT_EQ(Drain(*enumerator, [](auto &e) { return e.GetCurrent(); }), keys);
}

TEST(EnumeratorsAcrossMovesNested, AnEnumeratorOfAMovedFromDictionarySeesNoPairs) {
    IntDict d;
    Fill(d, 0, 10);
    IntDict other(std::move(d));
    std::unique_ptr<IntDict::DictionaryEnumerator> enumerator(d.CreateEnumerator());
    EXPECT_FALSE(enumerator->MoveNext());
    EXPECT_THROW(enumerator->GetCurrent(), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Erase through iterators kept across changes
// ---------------------------------------------------------------------------------------------

/// A memory policy that keeps released blocks and hands the same one out again for the next
/// request of its size, last released first, as many allocators do: a table that grows and shrinks
/// back gets its first bucket array's address again.
struct RecyclingAllocator {
    static std::multimap<size_t, void *> &Cache() {
        static std::multimap<size_t, void *> cache;
        return cache;
    }
    static void *Allocate(size_t size) noexcept {
        auto found = Cache().find(size);
        if (found != Cache().end()) {
            void *block = found->second;
            Cache().erase(found);
            return block;
        }
        return DefaultMemoryAllocator::Allocate(size);
    }
    static void Deallocate(void *pointer, size_t size) noexcept {
        try {
            Cache().emplace(size, pointer);
        } catch (...) {
            DefaultMemoryAllocator::Deallocate(pointer, size);
        }
    }
    static void Release() {
        for (auto &entry : Cache()) {
            DefaultMemoryAllocator::Deallocate(entry.second, entry.first);
        }
        Cache().clear();
    }
};

using RecyclingDict = Dictionary<int, int, DefaultEqualityComparer<int>, RecyclingAllocator>;

struct StaleCase {
    const char *name;
    // Prepares `d`, returns an iterator, then changes `d` so that the iterator is stale.
    std::function<RecyclingDict::Iterator(RecyclingDict &d)> makeStale;
    std::vector<int> keysAfter; // what `d` must hold afterwards (the refused Erase changes nothing)
};

const StaleCase staleCases[] = {
    // Capacity 31, identity hashes: 0, 31 and 62 share bucket 0. Removing 31 frees its pool slot,
    // and the pool hands it to 62, the next colliding key: the old iterator's node is 62's now.
    {"PoolSlotReusedByTheNextCollidingKey",
     [](RecyclingDict &d) {
         d.Add(0, 0);
         d.Add(31, 31);
         RecyclingDict::Iterator stale = d.find(31);
         EXPECT_TRUE(d.Remove(31));
         d.Add(62, 62);
         EXPECT_EQ(&*stale, &*d.find(62)) << "the fixture must reuse the slot";
         return stale;
     },
     {0, 62}},
    // Growing and shrinking back gets the first bucket array again, so the array's address alone
    // cannot tell the iterator is from before both rehashes.
    {"SameBucketArrayAfterGrowingAndShrinking",
     [](RecyclingDict &d) {
         d.Add(5, 5);
         d.Add(36, 36);
         const void *buckets = DictionaryInspector<RecyclingDict>::Buckets(d);
         RecyclingDict::Iterator stale = d.find(36);
         EXPECT_TRUE(d.SetCapacity(1000));
         EXPECT_TRUE(d.SetCapacity(31));
         EXPECT_EQ(DictionaryInspector<RecyclingDict>::Buckets(d), buckets)
             << "the fixture must reuse the array";
         return stale;
     },
     {5, 36}},
    // The same where 2^32 tables were made between the first and the third: a table's identity is
    // a full 64-bit word, apart from the count of removals, so it does not come back after 2^32.
    {"SameBucketArrayTwoToTheThirtyTwoTablesLater",
     [](RecyclingDict &d) {
         d.Add(5, 5);
         d.Add(36, 36);
         const void *buckets = DictionaryInspector<RecyclingDict>::Buckets(d);
         RecyclingDict::Iterator stale = d.find(5);
         EXPECT_TRUE(d.SetCapacity(1000));
         DictionaryInspector<RecyclingDict>::SkipTableVersions((std::uint64_t{1} << 32) - 2);
         EXPECT_TRUE(d.SetCapacity(31));
         EXPECT_EQ(DictionaryInspector<RecyclingDict>::Buckets(d), buckets)
             << "the fixture must reuse the array";
         return stale;
     },
     {5, 36}},
    // Removing the inline pair pulls its successor into the bucket slot: an iterator to the
    // successor designates a freed slot, one to the inline pair now the successor's pair.
    {"InlinePairReplacedByItsSuccessor",
     [](RecyclingDict &d) {
         d.Add(1, 1);
         d.Add(32, 32);
         RecyclingDict::Iterator stale = d.find(1);
         EXPECT_TRUE(d.Remove(1));
         return stale;
     },
     {32}},
    // Moves hand the bucket array back and forth: the array a table freed is allocated again for
    // a new table, which is then moved into the dictionary the stale iterator came from.
    {"SameBucketArrayHandedToANewTableByMoves",
     [](RecyclingDict &d) {
         d.Add(7, 7);
         RecyclingDict::Iterator stale = d.find(7);
         const void *buckets = DictionaryInspector<RecyclingDict>::Buckets(d);
         RecyclingDict other;
         other.Add(1, 1);
         d = std::move(other); // d's first array goes back to the allocator
         RecyclingDict third;
         third.Add(7, 70);
         EXPECT_EQ(DictionaryInspector<RecyclingDict>::Buckets(third), buckets)
             << "the fixture must reuse the array";
         d = std::move(third);
         return stale;
     },
     {7}},
    {"AfterClear",
     [](RecyclingDict &d) {
         d.Add(3, 3);
         RecyclingDict::Iterator stale = d.find(3);
         d.Clear();
         d.Add(3, 30);
         return stale;
     },
     {3}},
    {"AfterTrimExcess",
     [](RecyclingDict &d) {
         for (int k = 0; k < 100; ++k) {
             d.Add(k, k);
         }
         for (int k = 2; k < 100; ++k) {
             d.Remove(k);
         }
         RecyclingDict::Iterator stale = d.find(1);
         EXPECT_TRUE(d.TrimExcess());
         return stale;
     },
     {0, 1}},
};

class EraseThroughStaleIterators : public ::testing::TestWithParam<StaleCase> {
protected:
    void TearDown() override { RecyclingAllocator::Release(); }
};

TEST_P(EraseThroughStaleIterators, IsRefusedAndChangesNothing) {
    std::vector<int> keys;
    {
        RecyclingDict d;
        RecyclingDict::Iterator stale = GetParam().makeStale(d);
        EXPECT_THROW(d.Erase(stale), std::invalid_argument);
        for (const auto &pair : d) {
            keys.push_back(pair.GetKey());
        }
        EXPECT_EQ(DictionaryInspector<RecyclingDict>::CheckInvariants(d), "");
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, GetParam().keysAfter);
}

INSTANTIATE_TEST_SUITE_P(Dictionary, EraseThroughStaleIterators, ::testing::ValuesIn(staleCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EraseThroughKeptIterators, AnInsertionWithoutARehashKeepsIteratorsErasable) {
    IntDict d;
    d.Add(0, 0);
    d.Add(31, 31);
    IntDict::MutableIterator kept = d.find(31);
    const size_t capacity = d.GetCapacity();
    d.Add(62, 62); // same chain, no growth
    ASSERT_EQ(d.GetCapacity(), capacity);
    d.Erase(kept);
    EXPECT_FALSE(d.ContainsKey(31));
    EXPECT_TRUE(d.ContainsKey(0));
    EXPECT_TRUE(d.ContainsKey(62));
}

TEST(EraseThroughKeptIterators, TheIteratorEraseReturnsIsAcceptedAndOthersAreNot) {
    IntDict d;
    for (int k = 0; k < 10; ++k) {
        d.Add(k * 31, k); // one chain
    }
    IntDict::MutableIterator other = d.find(9 * 31);
    IntDict::MutableIterator next = d.Erase(d.begin());
    EXPECT_THROW(d.Erase(other), std::invalid_argument);
    while (next != d.end()) {
        next = d.Erase(next);
    }
    EXPECT_EQ(d.GetCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Pairs moved out through a mutable iterator
// ---------------------------------------------------------------------------------------------

using TextDict = Dictionary<std::string, std::string>;

std::string LongText(int i) { return "a key long enough to live on the heap, number " + std::to_string(i); }

TEST(PairsMovedOut, MovingAStoredPairTakesTheValueAndCopiesTheKey) {
    TextDict d;
    for (int i = 0; i < 3; ++i) {
        d.Add(LongText(i), LongText(i + 100));
    }
    TextDict::MutableIterator position = d.find(LongText(1));
    Pair<std::string, std::string> taken(std::move(*position));
    EXPECT_EQ(taken.GetKey(), LongText(1));
    EXPECT_EQ(taken.GetValue(), LongText(101));
    EXPECT_EQ(position->GetKey(), LongText(1)) << "the stored key must stay";
    EXPECT_TRUE(d.ContainsKey(LongText(1)));
    EXPECT_FALSE(d.TryAdd(LongText(1), "again"));
    EXPECT_EQ(d.GetCount(), 3u);
}

/// A value that can be moved but not copied, whose move is trivial (a file descriptor, a token):
/// trivially copyable, although it has no copy.
struct Handle {
    explicit Handle(int id) : id(id) {}
    Handle(Handle &&) = default;
    Handle &operator=(Handle &&) = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    int id;
};
static_assert(std::is_trivially_copyable_v<Handle>);

TEST(PairsMovedOut, AMoveOnlyValueWithATrivialMoveIsMovedOutOfItsPair) {
    Dictionary<int, Handle> d;
    for (int i = 1; i <= 40; ++i) {
        d.Add(i, Handle(i * 10));
    }
    Pair<int, Handle> taken(std::move(*d.find(1)));
    EXPECT_EQ(taken.GetKey(), 1);
    EXPECT_EQ(taken.GetValue().id, 10);
    auto [key, value] = std::move(*d.find(2));
    EXPECT_EQ(key, 2);
    EXPECT_EQ(value.id, 20);
    std::vector<Pair<int, Handle>> drained;
    for (Pair<int, Handle> &pair : d) {
        drained.push_back(std::move(pair)); // the vector relocates the pairs as it grows
    }
    ASSERT_EQ(drained.size(), 40u);
    for (const Pair<int, Handle> &pair : drained) {
        EXPECT_EQ(pair.GetValue().id, pair.GetKey() * 10);
    }
    EXPECT_EQ(d.GetCount(), 40u);
    static_assert(std::is_move_constructible_v<Pair<int, Handle>>);
    static_assert(!std::is_copy_constructible_v<Pair<int, Handle>>);
    // Members whose copies are trivial keep the pair trivially copyable and trivially movable.
    static_assert(std::is_trivially_copyable_v<Pair<int, int>>);
    static_assert(std::is_trivially_move_constructible_v<Pair<int, int>>);
}

TEST(PairsMovedOut, DrainingIntoAnotherContainerLeavesEveryKeyFindable) {
    TextDict source;
    for (int i = 0; i < 40; ++i) {
        source.Add(LongText(i), LongText(i + 100));
    }
    std::vector<Pair<std::string, std::string>> drained(std::make_move_iterator(source.begin()),
                                                        std::make_move_iterator(source.end()));
    ASSERT_EQ(drained.size(), 40u);
    TextDict target;
    for (auto it = source.begin(); it != source.end(); ++it) {
        target.insert(std::move(*it));
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(source.ContainsKey(LongText(i))) << i;
        EXPECT_TRUE(target.ContainsKey(LongText(i))) << i;
    }
    EXPECT_EQ(source.GetCount(), 40u);
    EXPECT_EQ(DictionaryInspector<TextDict>::CheckInvariants(source), "");
    auto [key, value] = std::move(*source.begin());
    EXPECT_TRUE(source.ContainsKey(key));
    static_cast<void>(value);
}

} // namespace
