// DictionaryRemoveTest.cpp - removal: absent keys, emptying a bucket, unlinking from every position
// of a chain, reuse of freed pool slots, and removal with key and value types whose copies throw.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Dictionary.h"
#include "GlobalNewHook.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

namespace {

using CountedDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;
using Inspector = DictionaryInspector<CountedDict>;
using Pools = Inspector::PoolInspector;
using Node = Inspector::Node;
using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using TrackedInspector = DictionaryInspector<TrackedDict>;

using RemoveFixture = InstrumentedTest;

const Node *AsNode(const void *pointer) { return static_cast<const Node *>(pointer); }

std::string Invariants(const CountedDict &d) { return Inspector::CheckInvariants(d); }

// ---------------------------------------------------------------------------------------------
// Absent keys
// ---------------------------------------------------------------------------------------------

class DictionaryRemoveAbsent : public RemoveFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DictionaryRemoveAbsent, ReturnsFalseAndChangesNothing) {
    CountedDict d;
    for (int k : {0, 31, 62, 1}) {
        d.Add(k, k);
    }
    const std::vector<int> chain0 = Inspector::ChainKeys(d, 0);
    const auto freeList = Pools::FreeList(*Inspector::GetPool(d));
    EXPECT_FALSE(d.Remove(GetParam()));
    EXPECT_EQ(d.GetCount(), 4u);
    EXPECT_EQ(Inspector::ChainKeys(d, 0), chain0);
    EXPECT_EQ(Inspector::ChainKeys(d, 1), std::vector<int>({1}));
    EXPECT_EQ(Pools::FreeList(*Inspector::GetPool(d)), freeList);
    for (int k : {0, 31, 62, 1}) {
        EXPECT_EQ(d.GetValue(k), k);
    }
    EXPECT_EQ(Invariants(d), "");
}

// A bucket never used; a chain of other keys; a lone pair of another key; a negative key.
INSTANTIATE_TEST_SUITE_P(DictionaryRemove, DictionaryRemoveAbsent, ::testing::Values(5, 93, 32, -1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             const long long key = info.param;
                             return (key < 0 ? "KeyMinus" : "Key") + std::to_string(key < 0 ? -key : key);
                         });

// ---------------------------------------------------------------------------------------------
// Removing from each position
// ---------------------------------------------------------------------------------------------

using DictionaryRemoveBucket = RemoveFixture;

TEST_F(DictionaryRemoveBucket, RemovingTheOnlyPairEmptiesTheBucketAndItRefillsInPlace) {
    CountedDict d;
    d.Add(5, 50);
    d.Add(6, 60);
    EXPECT_TRUE(d.Remove(5));
    EXPECT_EQ(Inspector::BucketLink(d, 5), Inspector::EmptyMarker());
    EXPECT_EQ(d.TryGetValue(5), nullptr);
    EXPECT_EQ(d.GetCount(), 1u);
    d.Add(36, 360); // bucket 5 again
    EXPECT_EQ(Inspector::BucketLink(d, 5), nullptr);
    EXPECT_EQ(Inspector::ChainKeys(d, 5), std::vector<int>({36}));
    EXPECT_FALSE(Inspector::HasPool(d));
    EXPECT_EQ(Invariants(d), "");
}

TEST_F(DictionaryRemoveBucket, RemovingTheInlinePairOfTwoLeavesANullLinkNotTheMarker) {
    CountedDict d;
    d.Add(0, 0);
    d.Add(31, 310);
    const void *slot31 = Inspector::NodeOf(d, 31);
    EXPECT_TRUE(d.Remove(0));
    EXPECT_EQ(Inspector::BucketLink(d, 0), nullptr);
    EXPECT_EQ(Inspector::ChainKeys(d, 0), std::vector<int>({31}));
    EXPECT_EQ(d.GetValue(31), 310);
    EXPECT_EQ(Pools::FreeList(*Inspector::GetPool(d)), std::vector<const Node *>({AsNode(slot31)}));
    EXPECT_EQ(Invariants(d), "");
}

struct ChainCase {
    const char *name;
    int removed;
    std::vector<int> chainAfter;
    int freedSlotOf; // the key whose pool slot goes back to the pool
};

class DictionaryRemoveChain : public RemoveFixture, public ::testing::WithParamInterface<ChainCase> {};

// Keys 0, 31 and 62 in 31 buckets give the chain A -> B -> C = 0 -> 62 -> 31.
TEST_P(DictionaryRemoveChain, UnlinksThePairAndFreesExactlyOneSlot) {
    const ChainCase c = GetParam();
    CountedDict d;
    for (int k : {0, 31, 62}) {
        d.Add(k, 10 * k);
    }
    ASSERT_EQ(Inspector::ChainKeys(d, 0), std::vector<int>({0, 62, 31}));
    const void *freedSlot = Inspector::NodeOf(d, c.freedSlotOf);
    const auto &pool = *Inspector::GetPool(d);

    EXPECT_TRUE(d.Remove(c.removed));
    EXPECT_EQ(d.GetCount(), 2u);
    EXPECT_EQ(Inspector::ChainKeys(d, 0), c.chainAfter);
    EXPECT_FALSE(d.ContainsKey(c.removed));
    for (int k : c.chainAfter) {
        EXPECT_EQ(d.GetValue(k), 10 * k);
    }
    EXPECT_EQ(Inspector::NodeOf(d, c.chainAfter[0]), Inspector::Buckets(d)) << "inline head";
    EXPECT_EQ(Pools::FreeList(pool), std::vector<const Node *>({AsNode(freedSlot)}));
    EXPECT_EQ(Invariants(d), "");

    d.Add(93, 930); // the next pooled insertion takes the freed slot
    EXPECT_EQ(Inspector::NodeOf(d, 93), freedSlot);
    EXPECT_EQ(Pools::CountInNode(pool), 2u);
}

void PrintTo(const ChainCase &c, std::ostream *stream) {
    *stream << c.name << " (remove " << c.removed << ")";
}

INSTANTIATE_TEST_SUITE_P(
    DictionaryRemove, DictionaryRemoveChain,
    ::testing::Values(
        // B's pair moves into the bucket slot, followed by C; B's old slot is freed.
        ChainCase{"Head", 0, {62, 31}, 62},
        ChainCase{"Middle", 62, {0, 31}, 62},
        // C is unlinked: B now ends the chain (ChainKeys stops at the null link).
        ChainCase{"Tail", 31, {0, 62}, 31}),
    [](const ::testing::TestParamInfo<ChainCase> &info) { return std::string(info.param.name); });

class DictionaryRemoveTwice : public RemoveFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DictionaryRemoveTwice, SecondRemovalReturnsFalseAndTheCountDropsOnce) {
    CountedDict d;
    for (int k : {0, 31, 62, 7}) {
        d.Add(k, k);
    }
    EXPECT_TRUE(d.Remove(GetParam()));
    EXPECT_FALSE(d.Remove(GetParam()));
    EXPECT_EQ(d.GetCount(), 3u);
    EXPECT_EQ(Invariants(d), "");
}

INSTANTIATE_TEST_SUITE_P(DictionaryRemove, DictionaryRemoveTwice, ::testing::Values(0, 62, 31, 7),
                         [](const ::testing::TestParamInfo<int> &info) {
                             const long long key = info.param;
                             return (key < 0 ? "KeyMinus" : "Key") + std::to_string(key < 0 ? -key : key);
                         });

TEST_F(DictionaryRemoveBucket, RemoveAllThenReAddTakesFreedSlotsMostRecentFirst) {
    CountedDict d;
    const std::vector<int> keys = {0, 31, 62, 93, 1, 32, 63, 2, 3, 33};
    for (int k : keys) {
        d.Add(k, k);
    }
    const auto &pool = *Inspector::GetPool(d);
    const size_t pooled = Pools::CountInNode(pool);
    ASSERT_EQ(pooled, 6u);
    for (int k : keys) {
        ASSERT_TRUE(d.Remove(k)) << k;
    }
    EXPECT_EQ(d.GetCount(), 0u);
    EXPECT_EQ(d.GetCapacity(), 31u);
    for (size_t b = 0; b < 31; ++b) {
        EXPECT_TRUE(Inspector::IsBucketEmpty(d, b)) << b;
    }
    ASSERT_EQ(Inspector::GetPool(d), &pool) << "the pool stays";
    EXPECT_EQ(Pools::BlockLengths(pool), std::vector<size_t>({32}));
    const std::vector<const Node *> freed = Pools::FreeList(pool);
    ASSERT_EQ(freed.size(), pooled) << "every slot that was in use is on the free list";
    EXPECT_EQ(Invariants(d), "");

    size_t next = 0;
    for (int k : keys) {
        const bool pooledInsertion = !Inspector::IsBucketEmpty(d, static_cast<size_t>(k) % 31);
        d.Add(k, -k);
        if (pooledInsertion) {
            ASSERT_LT(next, freed.size());
            EXPECT_EQ(Inspector::NodeOf(d, k), freed[next]) << "key " << k;
            ++next;
        }
    }
    EXPECT_EQ(next, pooled);
    EXPECT_EQ(Pools::CountInNode(pool), pooled) << "no untouched slot was used";
    EXPECT_EQ(Pools::FirstDeleted(pool), nullptr);
    EXPECT_EQ(CountingAllocator::Get().allocations, 2u);
    EXPECT_EQ(Invariants(d), "");
}

// ---------------------------------------------------------------------------------------------
// Key and value types whose copies can throw
// ---------------------------------------------------------------------------------------------

using DictionaryRemoveCopies = RemoveFixture;

// Tracked moves without throwing, so moving the successor into the bucket slot never copies.
TEST_F(DictionaryRemoveCopies, NothrowMovableTypesAreNeverCopiedByRemove) {
    {
        TrackedDict d;
        for (int k : {0, 31, 62, 93, 5}) {
            d.Add(Tracked(k), Tracked(k + 100));
        }
        const size_t copies = Tracked::Get().copies;
        Tracked::FailCopyAt(1); // any copy would throw
        for (int k : {0, 62, 31, 93, 5}) { // inline with successor, middle, tail, lone inline
            const long live = Tracked::Get().live;
            EXPECT_TRUE(d.Remove(Tracked(k))) << k;
            EXPECT_EQ(Tracked::Get().live, live - 2) << k;
            EXPECT_EQ(TrackedInspector::CheckInvariants(d), "") << k;
        }
        Tracked::FailCopyAt(0);
        EXPECT_EQ(Tracked::Get().copies, copies);
        EXPECT_EQ(d.GetCount(), 0u);
    }
}

/// A type with a copy constructor that throws on the copy numbered `failAt`, and no move
/// constructor: the dictionary must copy it where it would otherwise move.
struct CopyOnly {
    struct State {
        long live = 0;
        size_t copies = 0;
        size_t failAt = 0;
    };
    static State &Get() {
        static State state;
        return state;
    }

    int value;
    std::string payload;

    explicit CopyOnly(int v) : value(v), payload("copy-only number " + std::to_string(v)) {
        ++Get().live;
    }
    CopyOnly(const CopyOnly &other) : value(other.value), payload() {
        if (++Get().copies == Get().failAt) {
            throw CopyFailure();
        }
        payload = other.payload;
        ++Get().live;
    }
    CopyOnly &operator=(const CopyOnly &other) = default;
    ~CopyOnly() { --Get().live; }
};

struct CopyOnlyComparer {
    static size_t GetHashCode(const CopyOnly &key) { return static_cast<size_t>(key.value); }
    static bool Equals(const CopyOnly &a, const CopyOnly &b) { return a.value == b.value; }
};

using CopyOnlyDict = Dictionary<CopyOnly, CopyOnly, CopyOnlyComparer, CountingAllocator>;
using CopyOnlyInspector = DictionaryInspector<CopyOnlyDict>;

static_assert(!std::is_nothrow_move_constructible_v<CopyOnly>, "CopyOnly must copy on a move");

std::vector<int> Keys(const std::vector<CopyOnly> &keys) {
    std::vector<int> values;
    for (const CopyOnly &k : keys) {
        values.push_back(k.value);
    }
    return values;
}

void FillCopyOnly(CopyOnlyDict &d) {
    for (int k : {0, 31, 62}) {
        d.Add(CopyOnly(k), CopyOnly(k + 100));
    }
}

class DictionaryRemoveCopyOnly : public RemoveFixture, public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override {
        RemoveFixture::SetUp();
        CopyOnly::Get() = CopyOnly::State();
    }
    void TearDown() override {
        EXPECT_EQ(CopyOnly::Get().live, 0);
        RemoveFixture::TearDown();
    }
};

// Removing the inline pair 0 of the chain 0 -> 62 -> 31 first copies 62's key (copy 1) and value
// (copy 2) aside; a throw there leaves the dictionary exactly as it was.
TEST_P(DictionaryRemoveCopyOnly, FailedCopyOfTheSuccessorLeavesTheDictionaryUnchanged) {
    {
        CopyOnlyDict d;
        FillCopyOnly(d);
        const long live = CopyOnly::Get().live;
        const void *node62 = CopyOnlyInspector::NodeOf(d, CopyOnly(62));
        CopyOnly::Get().failAt = CopyOnly::Get().copies + GetParam();
        EXPECT_THROW(d.Remove(CopyOnly(0)), CopyFailure);
        CopyOnly::Get().failAt = 0;
        EXPECT_EQ(d.GetCount(), 3u);
        EXPECT_EQ(Keys(CopyOnlyInspector::ChainKeys(d, 0)), std::vector<int>({0, 62, 31}));
        EXPECT_EQ(CopyOnlyInspector::NodeOf(d, CopyOnly(62)), node62);
        for (int k : {0, 31, 62}) {
            const CopyOnly &value = d.GetValue(CopyOnly(k));
            EXPECT_EQ(value.value, k + 100);
            EXPECT_EQ(value.payload, "copy-only number " + std::to_string(k + 100));
        }
        EXPECT_TRUE(
            CopyOnlyInspector::PoolInspector::FreeList(*CopyOnlyInspector::GetPool(d)).empty());
        EXPECT_EQ(CopyOnly::Get().live, live);
        EXPECT_EQ(CopyOnlyInspector::CheckInvariants(d), "");

        EXPECT_TRUE(d.Remove(CopyOnly(0))); // and a later attempt succeeds
        EXPECT_EQ(Keys(CopyOnlyInspector::ChainKeys(d, 0)), std::vector<int>({62, 31}));
        EXPECT_EQ(d.GetValue(CopyOnly(62)).payload, "copy-only number 162");
        EXPECT_EQ(CopyOnlyInspector::CheckInvariants(d), "");
    }
}

INSTANTIATE_TEST_SUITE_P(DictionaryRemove, DictionaryRemoveCopyOnly,
                         ::testing::Values(size_t{1}, size_t{2}),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return "FailCopy" + std::to_string(info.param);
                         });

// After the copy aside, the inline pair is destroyed and the copy is placed in the bucket slot; for
// a type without a move constructor that placement is a copy again (copies 3 and 4). Nothing could
// restore the chain if it threw, so the program terminates instead.
TEST(DictionaryRemoveCopyOnlyDeathTest, FailedFinalPlacementTerminates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (size_t failing : {size_t{3}, size_t{4}}) {
        EXPECT_DEATH(
            {
                CopyOnlyDict d;
                FillCopyOnly(d);
                CopyOnly::Get().failAt = CopyOnly::Get().copies + failing;
                d.Remove(CopyOnly(0));
            },
            "terminate called")
            << "copy " << failing;
    }
}

// ---------------------------------------------------------------------------------------------
// Value types whose move construction may throw
// ---------------------------------------------------------------------------------------------

// std::deque's move constructor allocates on libstdc++ (it is not noexcept), but its move
// assignment does not. Pulling a successor's deque into the bucket slot must use the assignment:
// no allocation at all, so no failure can reach the noexcept part of the removal.
TEST(DictionaryRemoveThrowingMove, DequeValuesArePulledInWithoutAnyAllocation) {
    static_assert(!std::is_nothrow_move_constructible_v<std::deque<int>>,
                  "the case this test is about");
    using DequeDict = Dictionary<int, std::deque<int>>;
    DequeDict d;
    const auto fill = [](int first) {
        std::deque<int> values;
        for (int i = 0; i < 100000; ++i) {
            values.push_back(first + i);
        }
        return values;
    };
    d.Add(0, fill(0));
    d.Add(31, fill(31)); // pooled, behind key 0
    d.Add(62, fill(62)); // pooled, newest first: the chain is 0 -> 62 -> 31
    const long liveBefore = GlobalNewHook::Live();
    GlobalNewHook::ArmThrowingAt(1); // the first allocation, if any, throws
    const size_t callsBefore = GlobalNewHook::ArmedCalls();
    const bool removed = d.Remove(0);
    const size_t calls = GlobalNewHook::ArmedCalls() - callsBefore;
    GlobalNewHook::Disarm();
    EXPECT_TRUE(removed);
    EXPECT_EQ(calls, 0u) << "removal allocated";
    EXPECT_LT(GlobalNewHook::Live(), liveBefore) << "key 0's deque was released";
    EXPECT_EQ(DictionaryInspector<DequeDict>::ChainKeys(d, 0), std::vector<int>({62, 31}));
    ASSERT_EQ(d.GetValue(62).size(), 100000u);
    EXPECT_EQ(d.GetValue(62).front(), 62);
    EXPECT_EQ(d.GetValue(62).back(), 62 + 99999);
    EXPECT_EQ(d.GetValue(31).back(), 31 + 99999);
    EXPECT_EQ(DictionaryInspector<DequeDict>::CheckInvariants(d), "");
}

/// A value whose move constructor may throw (and does, when `throwOnMove` is set) but whose move
/// assignment does not; copies are counted.
struct AssignOnlyValue {
    static int &Copies() {
        static int copies = 0;
        return copies;
    }
    static bool &ThrowOnMove() {
        static bool throwOnMove = false;
        return throwOnMove;
    }
    std::string text;
    explicit AssignOnlyValue(std::string t) : text(std::move(t)) {}
    AssignOnlyValue(const AssignOnlyValue &other) : text(other.text) { ++Copies(); }
    AssignOnlyValue(AssignOnlyValue &&other) noexcept(false) : text(std::move(other.text)) {
        if (ThrowOnMove()) {
            throw std::runtime_error("move construction refused");
        }
    }
    AssignOnlyValue &operator=(const AssignOnlyValue &other) {
        ++Copies();
        text = other.text;
        return *this;
    }
    AssignOnlyValue &operator=(AssignOnlyValue &&other) noexcept {
        text = std::move(other.text);
        return *this;
    }
};

TEST(DictionaryRemoveThrowingMove, MoveAssignableValueIsPulledInWithoutCopyOrMoveConstruction) {
    using AssignOnlyDict = Dictionary<int, AssignOnlyValue>;
    AssignOnlyDict d;
    for (int k : {0, 31, 62, 93}) {
        d.Add(k, AssignOnlyValue("value " + std::to_string(k) + " on the heap, long enough"));
    }
    AssignOnlyValue::Copies() = 0;
    AssignOnlyValue::ThrowOnMove() = true;
    EXPECT_NO_THROW(EXPECT_TRUE(d.Remove(0)));
    EXPECT_NO_THROW(EXPECT_TRUE(d.Remove(93))); // 93 is now the inline pair
    AssignOnlyValue::ThrowOnMove() = false;
    EXPECT_EQ(AssignOnlyValue::Copies(), 0);
    EXPECT_EQ(DictionaryInspector<AssignOnlyDict>::ChainKeys(d, 0), std::vector<int>({62, 31}));
    EXPECT_EQ(d.GetValue(62).text, "value 62 on the heap, long enough");
    EXPECT_EQ(d.GetValue(31).text, "value 31 on the heap, long enough");
    EXPECT_EQ(DictionaryInspector<AssignOnlyDict>::CheckInvariants(d), "");
}

/// A key with a const member: it can be moved and copied but never assigned, so a pair that takes
/// over its successor's contents has to be rebuilt in place.
struct ConstMemberKey {
    const int value;
    bool operator==(const ConstMemberKey &other) const { return value == other.value; }
};
struct ConstMemberKeyComparer {
    static size_t GetHashCode(const ConstMemberKey &key) { return static_cast<size_t>(key.value); }
    static bool Equals(const ConstMemberKey &a, const ConstMemberKey &b) { return a == b; }
};

TEST(DictionaryRemoveThrowingMove, KeyWithAConstMemberIsRebuiltInTheBucketSlot) {
    Dictionary<ConstMemberKey, std::string, ConstMemberKeyComparer> d;
    for (int k : {0, 31, 62, 93, 124}) {
        d.Add(ConstMemberKey{k}, std::to_string(k));
    }
    for (int k : {0, 124, 93}) { // each time the inline pair, with a successor to pull in
        EXPECT_TRUE(d.Remove(ConstMemberKey{k})) << k;
        EXPECT_FALSE(d.ContainsKey(ConstMemberKey{k})) << k;
    }
    EXPECT_EQ(d.GetCount(), 2u);
    EXPECT_EQ(d.GetValue(ConstMemberKey{62}), "62");
    EXPECT_EQ(d.GetValue(ConstMemberKey{31}), "31");
    std::vector<int> keys;
    for (const auto &pair : d) {
        keys.push_back(pair.GetKey().value);
    }
    EXPECT_EQ(keys, std::vector<int>({62, 31}));
}

} // namespace
