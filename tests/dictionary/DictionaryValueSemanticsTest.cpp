// DictionaryValueSemanticsTest.cpp - a dictionary held like any other value: moved, move-assigned,
// swapped, returned by name, stored in a std::vector; and its pairs read with structured bindings and
// updated through the mutable iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "GlobalNewHook.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "RelocationSupport.h"
#include "TestSupport.h"

namespace {

using IntDict = Dictionary<int, int>;
using CountedDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;
using CountedInspector = DictionaryInspector<CountedDict>;
using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using TrackedInspector = DictionaryInspector<TrackedDict>;
using TrackedPlainDict = Dictionary<Tracked, Tracked, TrackedComparer>;

// std::vector moves its elements on reallocation only if the move constructor is noexcept; a
// copyable type whose move may throw is copied instead. Losing noexcept here would turn each
// growth of a vector of dictionaries into deep copies, without any compile error elsewhere.
static_assert(std::is_nothrow_move_constructible_v<IntDict>);
static_assert(std::is_nothrow_move_assignable_v<IntDict>);
static_assert(std::is_nothrow_swappable_v<IntDict>);
static_assert(std::is_copy_constructible_v<IntDict> && std::is_copy_assignable_v<IntDict>);

// Gathers the pairs into a std::map, so two dictionaries can be compared whatever their capacity
// or chain order. emplace returns false for a key already collected, which makes a walk that
// passes the same pair twice fail here instead of being hidden by the map. Use InOrder where the
// order itself matters.
template <typename TDict>
std::map<int, int> Contents(const TDict &d) {
    std::map<int, int> contents;
    for (const auto &[key, value] : d) {
        EXPECT_TRUE(contents.emplace(key, value).second) << "key visited twice: " << key;
    }
    return contents;
}

/// Key sets that put the source dictionary into its different shapes.
struct Shape {
    // Becomes the suffix of the generated test name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P, so it has to be unique within the table and made of letters and
    // digits.
    const char *name;
    // Non-negative and distinct in each entry. Tests use -1 and -5 as keys that are certainly
    // absent, so a negative key added to a shape would break them.
    std::vector<int> keys;
};

// Multiples of step starting at 0: Range(20, 31) gives 0, 31, ..., 589. With identity hashes and
// 31 buckets they all leave remainder 0 and form one chain, while a step of 1 spreads the keys
// over the buckets. A count of 0 gives an empty vector.
std::vector<int> Range(int count, int step) {
    std::vector<int> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(i * step);
    }
    return keys;
}

const Shape shapes[] = {
    {"Empty", {}},
    {"OnePair", {7}},
    {"PooledChain", Range(20, 31)},  // one bucket, 19 pooled nodes
    {"Grown", Range(500, 1)},        // several rehashes
    {"GrownWithChains", Range(300, 67)},
};

// Joins the instrumented fixture with the parameter interface alone. TestWithParam already derives
// from ::testing::Test, so using it next to InstrumentedTest would give the class two Test bases.
class ValueSemanticsMove : public InstrumentedTest, public ::testing::WithParamInterface<Shape> {
protected:
    // The value is derived from the key, so a pair whose value ended up with another key is
    // noticed. Expected applies the same rule; change both together.
    static void Fill(CountedDict &d, const std::vector<int> &keys) {
        for (int key : keys) {
            d.Add(key, -key);
        }
    }
    static std::map<int, int> Expected(const std::vector<int> &keys) {
        std::map<int, int> expected;
        for (int key : keys) {
            expected[key] = -key;
        }
        return expected;
    }

    /// Every operation works on a moved-from dictionary, which owns no storage until it gets pairs.
    static void ExpectUsableMovedFrom(CountedDict &d) {
        // Lookups, removal, trimming and clearing come first, while the dictionary still has no
        // table, so each of them has to cope with that state. The reported capacity is 1, not 0.
        // The insertions below end the state, so nothing that needs it may follow them.
        EXPECT_EQ(d.GetCount(), 0u);
        EXPECT_TRUE(d.empty());
        EXPECT_EQ(d.GetCapacity(), 1u);
        EXPECT_TRUE(d.begin() == d.end());
        EXPECT_FALSE(d.ContainsKey(0));
        EXPECT_EQ(d.TryGetValue(1), nullptr);
        EXPECT_THROW(d.GetValue(2), std::invalid_argument);
        EXPECT_TRUE(d.find(3) == d.end());
        EXPECT_FALSE(d.Remove(4));
        EXPECT_FALSE(d.TrimExcess());
        d.Clear();
        EXPECT_EQ(CountedInspector::CheckInvariants(d), "");

        // Taken after Clear and TrimExcess and just before the first insertion, so the later
        // comparison shows that Add itself obtained the storage.
        const size_t liveBefore = CountingAllocator::Get().liveAllocations;
        d.Add(31, 1); // bucket 0 of a fresh table
        d.Add(62, 2); // collides: grows or chains, as in any dictionary
        EXPECT_EQ(d.GetValue(31), 1);
        EXPECT_EQ(d.GetValue(62), 2);
        EXPECT_GE(d.GetCapacity(), 31u);
        EXPECT_GT(CountingAllocator::Get().liveAllocations, liveBefore);
        // The dictionary is left holding 31 -> 1 and 62 -> 2. The move-assignment test relies on
        // these two pairs after calling this helper.
        EXPECT_EQ(CountedInspector::CheckInvariants(d), "");
    }
};

// The bucket array's address and the allocation count are recorded after the fill, which allocates
// too, and before the move. An unchanged address in the target shows that the table itself changed
// hands; equal contents alone would also be met by a pair-by-pair rebuild.
TEST_P(ValueSemanticsMove, ConstructorTakesTheTableWithoutAllocatingAndLeavesAUsableEmptySource) {
    CountedDict source;
    Fill(source, GetParam().keys);
    const size_t capacity = source.GetCapacity();
    const void *buckets = CountedInspector::Buckets(source);
    const size_t allocations = CountingAllocator::Get().allocations;

    CountedDict target(std::move(source));

    EXPECT_EQ(CountingAllocator::Get().allocations, allocations) << "a move allocates nothing";
    EXPECT_EQ(CountedInspector::Buckets(target), buckets);
    EXPECT_EQ(target.GetCapacity(), capacity);
    EXPECT_EQ(Contents(target), Expected(GetParam().keys));
    EXPECT_EQ(CountedInspector::CheckInvariants(target), "");
    ExpectUsableMovedFrom(source);
}

TEST_P(ValueSemanticsMove, AssignmentReleasesTheTargetsPairsAndTakesTheSources) {
    CountedDict source;
    Fill(source, GetParam().keys);
    CountedDict target;
    Fill(target, Range(100, 31)); // a long chain the assignment must destroy and release
    // Read before the move, because afterwards the source no longer has this array; the target has
    // to report the same address.
    const void *buckets = CountedInspector::Buckets(source);

    target = std::move(source);

    EXPECT_EQ(CountedInspector::Buckets(target), buckets);
    EXPECT_EQ(Contents(target), Expected(GetParam().keys));
    EXPECT_EQ(CountedInspector::CheckInvariants(target), "");
    ExpectUsableMovedFrom(source);
    // The moved-from source can be moved from again, and into.
    CountedDict third(std::move(source));
    source = std::move(third);
    // The pair 62 -> 2 was added by ExpectUsableMovedFrom. It went with the table into third and
    // came back with the second move, so a source that had been moved from twice is whole again.
    EXPECT_EQ(source.GetValue(62), 2);
}

// Follows one pair, -5 -> 5, through three exchanges. After swap(a, b) it is in a, after std::swap
// in b, after a.swap(b) in a again, and the pointer taken at the start still has to be its
// address. The shapes have no negative keys, so b cannot hold -5 on its own account.
TEST_P(ValueSemanticsMove, SwapExchangesContentsAndKeepsReferencesOnTheirPairs) {
    CountedDict a;
    Fill(a, GetParam().keys);
    CountedDict b;
    b.Add(-5, 5);
    int *minusFive = b.TryGetValue(-5);
    const size_t allocations = CountingAllocator::Get().allocations;

    // Unqualified and without a using-declaration for std::swap, so argument-dependent lookup has
    // to find a swap that belongs to the dictionary. The qualified call further down takes the
    // generic route: one move construction and two move assignments.
    swap(a, b);
    EXPECT_EQ(CountingAllocator::Get().allocations, allocations);
    EXPECT_EQ(Contents(b), Expected(GetParam().keys));
    EXPECT_EQ(Contents(a), (std::map<int, int>{{-5, 5}}));
    EXPECT_EQ(a.TryGetValue(-5), minusFive);

    std::swap(a, b); // through the move operations
    a.swap(b);       // and the member, back again
    EXPECT_EQ(Contents(b), Expected(GetParam().keys));
    EXPECT_EQ(b.TryGetValue(-5), nullptr);
    EXPECT_EQ(a.TryGetValue(-5), minusFive);
    EXPECT_EQ(CountedInspector::CheckInvariants(a), "");
    EXPECT_EQ(CountedInspector::CheckInvariants(b), "");
}

// Runs each TEST_P of the fixture once per shape. The lambda replaces the default numeric suffix
// with the shape's name, so a failure report tells which table layout broke.
INSTANTIATE_TEST_SUITE_P(ValueSemantics, ValueSemanticsMove, ::testing::ValuesIn(shapes),
                         [](const auto &info) { return std::string(info.param.name); });

using ValueSemanticsMoveTracked = InstrumentedTest;

// The counters are read after the fill, since adding temporaries moves them into their nodes. From
// there on the 40 pairs go from source to target to assigned, then to source and back by the two
// swaps. If any of these steps touched a single element, copies, moves or live would differ.
TEST_F(ValueSemanticsMoveTracked, MovingTheDictionaryCopiesMovesAndDestroysNoPair) {
    TrackedDict source;
    for (int i = 0; i < 40; ++i) {
        source.Add(Tracked(i * 31), Tracked(i));
    }
    const long live = Tracked::Get().live;
    const size_t copies = Tracked::Get().copies;
    const size_t moves = Tracked::Get().moves;

    TrackedDict target(std::move(source));
    TrackedDict assigned;
    assigned = std::move(target);
    swap(assigned, source);
    swap(assigned, source);

    EXPECT_EQ(Tracked::Get().live, live);
    EXPECT_EQ(Tracked::Get().copies, copies);
    EXPECT_EQ(Tracked::Get().moves, moves);
    EXPECT_EQ(assigned.GetCount(), 40u);
    EXPECT_EQ(assigned.GetValue(Tracked(31 * 39)).value, 39);
    EXPECT_EQ(TrackedInspector::CheckInvariants(assigned), "");

    // A self-move that released the target's table before taking the source's would lose the 40
    // pairs. The count, the live objects and the invariants are all checked, because a lost table
    // and a half-reset one show up in different places.
    TrackedDict &same = assigned;
    assigned = std::move(same); // self-assignment changes nothing
    EXPECT_EQ(assigned.GetCount(), 40u);
    EXPECT_EQ(Tracked::Get().live, live);
    EXPECT_EQ(TrackedInspector::CheckInvariants(assigned), "");
}

// A moved-from dictionary has no table, so its first insertion allocates one and then builds the
// pair. The test fails each of the two steps in turn. If the value copy throws once the array
// exists, that array has to be released and the capacity has to read 1 again, not 31.
TEST_F(ValueSemanticsMoveTracked, AFailedFirstInsertionLeavesTheMovedFromStateAsItWas) {
    using Dict = Dictionary<int, Tracked, DefaultEqualityComparer<int>, CountingAllocator>;
    Dict source;
    source.Add(1, Tracked(1));
    Dict target(std::move(source));
    // A const lvalue makes Add copy it. With an rvalue the value would be moved, and the armed
    // copy failure would not be reached.
    const Tracked value(2);
    struct Case {
        const char *name;
        std::function<void()> arm;
    };
    const Case cases[] = {{"BucketArray", [] { CountingAllocator::FailAt(1); }},
                          {"ValueCopy", [] { Tracked::FailCopyAt(1); }}};
    for (const Case &c : cases) {
        const size_t liveAllocations = CountingAllocator::Get().liveAllocations;
        c.arm();
        EXPECT_ANY_THROW(source.Add(2, value)) << c.name;
        // Both instruments are disarmed, whichever one the case armed, so that a failure left
        // pending cannot strike in the next round or in the successful insertion after the loop.
        CountingAllocator::FailAt(0);
        Tracked::FailCopyAt(0);
        EXPECT_EQ(source.GetCapacity(), 1u) << c.name;
        EXPECT_EQ(source.GetCount(), 0u) << c.name;
        EXPECT_EQ(CountingAllocator::Get().liveAllocations, liveAllocations) << c.name;
    }
    source.Add(2, value);
    EXPECT_EQ(source.GetCapacity(), 31u);
    EXPECT_EQ(source.GetValue(2).value, 2);
}

// ---------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------

template <typename TDict>
std::vector<std::pair<int, int>> InOrder(const TDict &d) {
    std::vector<std::pair<int, int>> pairs;
    for (const auto &[key, value] : d) {
        pairs.emplace_back(key, value);
    }
    return pairs;
}

class ValueSemanticsCopy : public InstrumentedTest, public ::testing::WithParamInterface<Shape> {};

// Equality of contents would accept a copy rebuilt by reinserting the pairs. Comparing the
// capacity, the iteration order and each bucket's chain demands the same structure. The removal
// beforehand leaves a table with a gap; for the Empty shape it asks for the absent key 0 and
// changes nothing.
TEST_P(ValueSemanticsCopy, ACopyHasTheSameCapacityChainsAndOrderAndIsIndependent) {
    CountedDict original;
    for (int key : GetParam().keys) {
        original.Add(key, -key);
    }
    original.Remove(GetParam().keys.empty() ? 0 : GetParam().keys.front()); // a free-list slot too
    const auto before = InOrder(original);

    CountedDict copy(original);
    EXPECT_EQ(copy.GetCapacity(), original.GetCapacity());
    EXPECT_EQ(InOrder(copy), before);
    for (size_t b = 0; b < original.GetCapacity(); ++b) {
        ASSERT_EQ(CountedInspector::ChainKeys(copy, b), CountedInspector::ChainKeys(original, b)) << b;
    }
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(CountedInspector::CheckInvariants(copy), "");

    // Both kinds of change are made to the copy: values written in place and a new key, which may
    // also make it grow. Either would show in the source's pairs if the two shared nodes or
    // buckets.
    for (auto &&[key, value] : copy) {
        value += 1;
    }
    copy.Add(-1, 1);
    EXPECT_EQ(InOrder(original), before) << "the copy shares nothing with the original";
    // Assignment starts from a dictionary that already holds a pair, so its own content has to go.
    // The key 5 is also in the Grown shape, where a leftover pair 5 -> 5 would differ from the
    // expected 5 -> -5.
    CountedDict assigned;
    assigned.Add(5, 5);
    assigned = original;
    EXPECT_EQ(InOrder(assigned), before);
    CountedDict &same = assigned;
    assigned = same; // self-assignment changes nothing
    EXPECT_EQ(InOrder(assigned), before);
}

INSTANTIATE_TEST_SUITE_P(ValueSemantics, ValueSemanticsCopy, ::testing::ValuesIn(shapes),
                         [](const auto &info) { return std::string(info.param.name); });

using ValueSemanticsCopyFailure = InstrumentedTest;

/// Copy-assigns a 70-pair chain (inline pair and 69 pooled ones: two pool blocks) over a one-pair
/// dictionary with failure 1, 2, ... armed by `arm`, until it succeeds; after each failure nothing
/// may be left of the partial copy and the target must hold its one pair. Returns the failures.
template <typename TDict, typename TArm>
size_t SweepCopyFailures(TArm arm) {
    // Asking for 1000 gives 1009 buckets, and all keys are multiples of 1009, so they share bucket
    // 0. The long chain is what makes the copy need a second pool block, and with it a further
    // point of failure.
    TDict original(1000);
    for (int i = 0; i < 70; ++i) {
        original.Add(Tracked(i * 1009), Tracked(i));
    }
    TDict target;
    target.Add(Tracked(-1), Tracked(-1));
    // Counts keys and values of both dictionaries: 71 pairs, so 142 objects. A failed assignment
    // has to come back to this figure, which catches a leaked partial copy as well as a target
    // whose old pair was destroyed too early.
    const long live = Tracked::Get().live;
    size_t failures = 0;
    for (size_t n = 1; n < 1000; ++n) {
        const size_t liveAllocations = CountingAllocator::Get().liveAllocations;
        const long globalLive = GlobalNewHook::Live();
        // Armed last before the assignment, so that n counts only what the assignment does. As n
        // rises the failure moves one step later each round, and the first round that does not
        // throw has passed the last possible point.
        arm(n);
        bool threw = false;
        try {
            target = original;
        } catch (const std::bad_alloc &) {
            threw = true;
        } catch (const CopyFailure &) {
            threw = true;
        }
        // All three instruments are switched off before anything is checked. The checks may
        // allocate memory themselves, and a failure still pending would then hit the test
        // framework instead of the dictionary.
        CountingAllocator::FailAt(0);
        GlobalNewHook::Disarm();
        Tracked::FailCopyAt(0);
        if (!threw) {
            break;
        }
        ++failures;
        EXPECT_EQ(Tracked::Get().live, live) << n;
        EXPECT_EQ(CountingAllocator::Get().liveAllocations, liveAllocations) << n;
        EXPECT_EQ(GlobalNewHook::Live(), globalLive) << n;
        EXPECT_EQ(target.GetCount(), 1u) << n;
        // Stops at the first broken round. Later rounds would start from a damaged target or
        // repeat the same message for up to 999 values of n.
        if (::testing::Test::HasFailure()) {
            return failures;
        }
    }
    // Also covers the loop running to its limit without one success: the target would then still
    // hold its single pair and these comparisons would fail.
    EXPECT_TRUE(target == original);
    EXPECT_EQ(target.GetCount(), 70u);
    EXPECT_EQ(DictionaryInspector<TDict>::CheckInvariants(target), "");
    return failures;
}

using TrackedCountedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;

// An exact count: one pair sits in the bucket slot and 69 go to the pool in two blocks, so the
// policy is asked three times. Rounds 1 to 3 throw and round 4 succeeds. A change of block size or
// growth rule changes this number.
TEST_F(ValueSemanticsCopyFailure, EveryPolicyAllocationThatFails) {
    EXPECT_EQ(SweepCopyFailures<TrackedCountedDict>([](size_t n) { CountingAllocator::FailAt(n); }),
              3u)
        << "bucket array, first pool block, second pool block";
}

// Each of the 70 pairs copies a key and a value, so rounds 1 to 140 throw and round 141 succeeds.
// Half of the failures fall between a key and its value, where a key already built has to be
// destroyed again.
TEST_F(ValueSemanticsCopyFailure, EveryKeyOrValueCopyThatFails) {
    EXPECT_EQ(SweepCopyFailures<TrackedCountedDict>([](size_t n) { Tracked::FailCopyAt(n); }),
              2u * 70u);
}

// The sum is 1 + 1 + 2 + 140 = 144. It is a lower bound, not an exact count, because a standard
// library may make further allocations of its own for strings.
TEST_F(ValueSemanticsCopyFailure, EveryGlobalAllocationThatFails) {
    // Default memory policy: bucket arrays and blocks, the pool object and the strings all come
    // from the global allocation functions.
    EXPECT_GE(SweepCopyFailures<TrackedPlainDict>([](size_t n) { GlobalNewHook::FailNthCall(n); }),
              1u + 1u + 2u + 2u * 70u);
}

// Copying a dictionary without a table must neither fail nor give the source or the copy one: both
// report capacity 1 until something is inserted. Assigning from it also has to empty a target that
// held a pair.
TEST(ValueSemanticsCopyMovedFrom, ACopyOfAMovedFromDictionaryIsMovedFromToo) {
    IntDict source;
    source.Add(1, 1);
    IntDict target(std::move(source));
    IntDict copy(source);
    EXPECT_EQ(copy.GetCapacity(), 1u);
    EXPECT_EQ(copy.GetCount(), 0u);
    copy.Add(2, 2);
    EXPECT_EQ(copy.GetCapacity(), 31u);
    target = source;
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(source.GetCapacity(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Where a dictionary goes as a value
// ---------------------------------------------------------------------------------------------

IntDict MakeSquares(int count) {
    IntDict squares;
    for (int i = 0; i < count; ++i) {
        squares.Add(i, i * i);
    }
    return squares; // returned by name
}

// Each round appends two dictionaries, so index 2i holds the single pair i -> i and index 2i + 1
// the squares of 0 to i - 1. For i = 7 these are indexes 14 and 15, and the last square in the
// latter is 6 -> 36.
TEST(ValueSemanticsContainers, ReturnedByNameAndKeptInAGrowingVector) {
    std::vector<IntDict> tables;
    for (int i = 0; i < 50; ++i) { // the vector reallocates several times, moving its dictionaries
        tables.emplace_back();
        tables.back().Add(i, i);
        tables.push_back(MakeSquares(i));
    }
    ASSERT_EQ(tables.size(), 100u);
    for (int i = 0; i < 50; ++i) {
        const IntDict &single = tables[static_cast<size_t>(2 * i)];
        const IntDict &squares = tables[static_cast<size_t>(2 * i + 1)];
        EXPECT_EQ(single.GetCount(), 1u);
        EXPECT_EQ(single.GetValue(i), i);
        ASSERT_EQ(squares.GetCount(), static_cast<size_t>(i));
        if (i > 0) {
            EXPECT_EQ(squares.GetValue(i - 1), (i - 1) * (i - 1));
        }
    }
    // The ten erased elements belong to rounds 0 to 4. Afterwards index 0 is the single pair of
    // round 5 and index 1 its five squares, both brought there by move assignment over
    // dictionaries that had contents.
    tables.erase(tables.begin(), tables.begin() + 10); // move-assigns the rest down
    EXPECT_EQ(tables[0].GetValue(5), 5);
    EXPECT_EQ(tables[1].GetCount(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Structured bindings and the mutable iterator
// ---------------------------------------------------------------------------------------------

using IntPair = Pair<int, int>;
// Structured bindings read tuple_size and tuple_element for a class that provides them. The key's
// element type is const even for a writable pair, so a binding cannot change a stored key and
// strand the pair in the wrong bucket. A const pair makes the value const as well.
static_assert(std::tuple_size_v<IntPair> == 2);
static_assert(std::is_same_v<std::tuple_element_t<0, IntPair>, const int>);
static_assert(std::is_same_v<std::tuple_element_t<1, IntPair>, int>);
static_assert(std::is_same_v<std::tuple_element_t<1, const IntPair>, const int>);
// A whole pair cannot be assigned from outside: through a mutable iterator it would change a key.
static_assert(!std::is_copy_assignable_v<IntPair> && !std::is_move_assignable_v<IntPair>);
// The standard aliases follow the container convention: iterator can write values, const_iterator
// cannot. Conversion goes one way only, from mutable to read-only, so a function taking a
// const_iterator accepts both, while read-only access cannot be turned back into write access.
static_assert(std::is_same_v<IntDict::iterator, IntDict::MutableIterator>);
static_assert(std::is_same_v<IntDict::const_iterator, IntDict::Iterator>);
static_assert(std::is_same_v<decltype(*std::declval<IntDict::iterator>()), IntPair &>);
static_assert(std::is_same_v<decltype(std::declval<IntDict &>().begin()), IntDict::iterator>);
static_assert(std::is_same_v<decltype(std::declval<const IntDict &>().begin()), IntDict::const_iterator>);
static_assert(std::is_same_v<decltype(std::declval<IntDict &>().cbegin()), IntDict::const_iterator>);
static_assert(std::is_convertible_v<IntDict::iterator, IntDict::const_iterator>);
static_assert(!std::is_convertible_v<IntDict::const_iterator, IntDict::iterator>);

TEST(ValueSemanticsBindings, ConstBindingsReadEveryPairOnce) {
    IntDict d;
    std::map<int, int> expected;
    for (int i = 0; i < 200; ++i) {
        d.Add(i * 29, i);
        expected[i * 29] = i;
    }
    std::map<int, int> seen;
    for (const auto &[key, value] : d) {
        static_assert(std::is_same_v<decltype(key), const int>);
        static_assert(std::is_same_v<decltype(value), const int>);
        EXPECT_TRUE(seen.emplace(key, value).second);
    }
    EXPECT_EQ(seen, expected);

    // A const view makes find return the read-only iterator, so both bound names are const. The
    // second binding, without a reference, copies the pair: copy construction is available
    // although assignment is ruled out above.
    const IntDict &view = d;
    auto it = view.find(29 * 17);
    ASSERT_TRUE(it != view.end());
    const auto &[key, value] = *it;
    EXPECT_EQ(key, 29 * 17);
    EXPECT_EQ(value, 17);
    auto [keyCopy, valueCopy] = *it; // a copy of the pair
    EXPECT_EQ(keyCopy, 29 * 17);
    EXPECT_EQ(valueCopy, 17);
    EXPECT_EQ(get<0>(*it), 29 * 17);
    EXPECT_EQ(get<1>(*it), 17);
}

// The loop changes values through bindings that refer to the stored pairs; had they been copies,
// the later lookups would return the old text. Key 1302, for i = 42, is then changed again through
// a reference binding and through the iterator, giving "42/1302!?".
TEST(ValueSemanticsBindings, WritableBindingsUpdateTheStoredValues) {
    Dictionary<int, std::string> d;
    for (int i = 0; i < 100; ++i) {
        d.Add(i * 31, std::to_string(i)); // chains in bucket 0, pooled nodes included
    }
    for (auto &&[key, value] : d) {
        static_assert(std::is_same_v<decltype(key), const int>, "the key stays read-only");
        value += "/" + std::to_string(key);
    }
    auto it = d.find(31 * 42);
    ASSERT_TRUE(it != d.end());
    auto &[key, value] = *it;
    value += "!";
    it->GetValue() += "?";
    EXPECT_EQ(key, 31 * 42);
    for (int i = 0; i < 100; ++i) {
        const std::string expected =
            std::to_string(i) + "/" + std::to_string(i * 31) + (i == 42 ? "!?" : "");
        EXPECT_EQ(d.GetValue(i * 31), expected);
    }
    // A mutable and a read-only iterator on the same pair compare equal.
    Dictionary<int, std::string>::const_iterator same = it;
    EXPECT_TRUE(same == it);
    EXPECT_TRUE(it == same);
    EXPECT_FALSE(same != it);
    // Walks both ranges from end to end. A mutable and a read-only iterator have to pass the same
    // 100 pairs, chained nodes included.
    EXPECT_EQ(std::distance(d.begin(), d.end()), 100);
    EXPECT_EQ(std::distance(d.cbegin(), d.cend()), 100);
}

// ---------------------------------------------------------------------------------------------
// Move-only keys and values
// ---------------------------------------------------------------------------------------------

using Owned = std::unique_ptr<int>;
using OwnedValueDict = Dictionary<int, Owned>;

// Much of this test is that it compiles: any copy of a value inside the operations used here would
// be an error for unique_ptr. The checks then follow the pointed-to integers, which keep their
// addresses while their owners move from node to node.
TEST(ValueSemanticsMoveOnly, MoveOnlyValuesWorkForEveryOperationThatDoesNotCopy) {
    OwnedValueDict d;
    d.Add(1, std::make_unique<int>(10));
    EXPECT_TRUE(d.TryAdd(2, std::make_unique<int>(20)));
    Owned kept = std::make_unique<int>(99);
    // std::move is only a cast. The argument keeps its pointer as long as TryAdd finds the key
    // before it takes the value, and the next check depends on that order.
    EXPECT_FALSE(d.TryAdd(2, std::move(kept)));
    ASSERT_NE(kept, nullptr) << "a refused TryAdd leaves the argument as it was";
    d.Set(3, std::make_unique<int>(30));
    d.Set(3, std::make_unique<int>(31)); // move-assigns the present value
    // The raw pointer is passed on to the unique_ptr constructor inside the node. Keys 4 and 5
    // must be absent here: a present key constructs no value, so nothing would take ownership of
    // the new integer.
    EXPECT_TRUE(d.TryEmplace(4, new int(40)).second);
    d.Emplace(5, new int(50));
    EXPECT_FALSE(d.InsertOrAssign(5, std::make_unique<int>(51)).second);
    d[6] = std::make_unique<int>(60);
    Owned &created = d.GetOrCreateValue(7, [](const int &key) { return std::make_unique<int>(key * 10); });
    EXPECT_EQ(&created, d.TryGetValue(7));
    for (int key = 8; key < 200; ++key) { // chains and several rehashes, all by move
        d.Add(key * 31, std::make_unique<int>(key));
    }
    const int *pointee = d.GetValue(8 * 31).get();
    d.SetCapacity(5000);
    EXPECT_EQ(d.GetValue(8 * 31).get(), pointee) << "the rehash moved the unique_ptr";

    const std::map<int, int> expected = {{1, 10}, {2, 20}, {3, 31}, {4, 40},
                                         {5, 51}, {6, 60}, {7, 70}};
    for (const auto &[key, value] : expected) {
        ASSERT_NE(d.TryGetValue(key), nullptr) << key;
        EXPECT_EQ(**d.TryGetValue(key), value) << key;
    }
    // The dictionary holds 7 + 192 = 199 pairs at this point. Two go by key here, 98 by the
    // predicate, and 99 are left. Key 1 has the even value 10, so it would not have been among
    // those the predicate removes.
    EXPECT_TRUE(d.Remove(1));
    EXPECT_EQ(d.erase(2), 1u);
    EXPECT_EQ(d.EraseIf([](const Pair<int, Owned> &pair) { return *pair.GetValue() % 2 == 1; }),
              96u + 2u) << "the odd values 9..199, 31 and 51";
    EXPECT_EQ(d.GetCount(), 199u - 2u - 98u);
    EXPECT_EQ(DictionaryInspector<OwnedValueDict>::CheckInvariants(d), "");
}

// Keys are hashed and compared by their pointer, so each address is recorded before the key is
// moved in and becomes null. After the rehash each stored key still has to own the address
// recorded at its value's index.
TEST(ValueSemanticsMoveOnly, MoveOnlyKeysAreMovedInAndFoundByReference) {
    Dictionary<Owned, int> d;
    std::vector<const int *> addresses;
    for (int i = 0; i < 100; ++i) {
        Owned key = std::make_unique<int>(i);
        addresses.push_back(key.get());
        d.Add(std::move(key), i);
        EXPECT_EQ(key, nullptr) << "the key was moved in";
    }
    d.SetCapacity(1000);
    for (const auto &[key, value] : d) {
        EXPECT_EQ(addresses[static_cast<size_t>(value)], key.get());
    }
    // Finding a key needs another unique_ptr with the same address, so for a short time two owners
    // exist. Remove destroys the stored one and with it the integer; probe then has to be
    // released, or its destructor would delete the same integer a second time.
    Owned probe(const_cast<int *>(addresses[42]));
    EXPECT_TRUE(d.ContainsKey(probe)); // unique_ptr hashes by address
    EXPECT_TRUE(d.Remove(probe));
    (void)probe.release(); // the dictionary's key owned it and is gone
    EXPECT_EQ(d.GetCount(), 99u);
}

// The inner dictionaries are moved in and leave empty sources behind. Subscript on a present outer
// key reaches the stored inner one, so table 7 ends up with two pairs, and TryEmplace without
// value arguments creates an empty inner dictionary that is filled in place.
TEST(ValueSemanticsMoveOnly, NestedDictionariesAsValues) {
    Dictionary<std::string, Dictionary<std::string, int>> outer;
    for (int i = 0; i < 50; ++i) {
        Dictionary<std::string, int> inner;
        inner.Add("size", i);
        outer.Add("table " + std::to_string(i), std::move(inner));
        EXPECT_EQ(inner.GetCount(), 0u);
    }
    outer["table 7"]["extra"] = 1;
    outer.TryEmplace("table 100").first->GetValue().Add("size", 100);
    EXPECT_EQ(outer.GetValue("table 49").GetValue("size"), 49);
    EXPECT_EQ(outer.at("table 7").GetCount(), 2u);
    EXPECT_EQ(outer.at("table 100").at("size"), 100);
}

// A hundred characters do not fit the small buffers that common string implementations keep inside
// the object, so moving hands over heap storage and leaves the source empty. The refused TryAdd
// and the lvalue Add have to leave their arguments readable instead.
TEST(ValueSemanticsMoveOnly, MovedStringKeysAndValuesAreTakenNotCopied) {
    const std::string longText(100, 'k');
    Dictionary<std::string, std::string> d;
    std::string key = longText;
    std::string value = longText + "v";
    d.Add(std::move(key), std::move(value));
    EXPECT_TRUE(key.empty());
    EXPECT_TRUE(value.empty());
    std::string again = longText;
    EXPECT_FALSE(d.TryAdd(std::move(again), "x"));
    EXPECT_EQ(again, longText) << "a present key's argument is left alone";
    std::string copied = longText + "2";
    d.Add(copied, longText);
    EXPECT_EQ(copied, longText + "2");
    EXPECT_EQ(d.GetValue(longText), longText + "v");
}

// ---------------------------------------------------------------------------------------------
// Copies and moves per operation
// ---------------------------------------------------------------------------------------------

struct CountCase {
    const char *name;
    std::function<void(TrackedPlainDict &)> operation;
    // Expected constructions of keys and values together. Assignments are not part of these
    // figures: Subscript expects one move, for the key, although its new value is move-assigned
    // afterwards, and overwriting a present value expects none.
    size_t copies;
    size_t moves;
};

void Prefill(TrackedPlainDict &d) {
    for (int i = 0; i < 20; ++i) {
        d.Add(Tracked(i * 31), Tracked(i)); // one chain in bucket 0; 1 and 2 are absent
    }
}

// The figures include what the argument expression does. For InsertPairRvalue, building the Pair
// moves key and value, then the insertion copies the key and moves the value: 1 copy, 3 moves.
// make_pair also costs two moves, and both parts are then moved in, giving 4. Rehash moves 20
// pairs, two objects each, giving 40.
const CountCase countCases[] = {
    // Rvalues are moved once into the node; a present key leaves them alone.
    {"AddRvalues", [](TrackedPlainDict &d) { d.Add(Tracked(1), Tracked(1)); }, 0, 2},
    {"TryAddRvaluesPresent", [](TrackedPlainDict &d) { d.TryAdd(Tracked(31), Tracked(1)); }, 0, 0},
    {"SetRvaluesAbsent", [](TrackedPlainDict &d) { d.Set(Tracked(1), Tracked(1)); }, 0, 2},
    {"SetRvaluesPresent", [](TrackedPlainDict &d) { d.Set(Tracked(31), Tracked(1)); }, 0, 0},
    {"SetLvalueKeyRvalueValue",
     [](TrackedPlainDict &d) {
         const Tracked key(2);
         d.Set(key, Tracked(2));
     },
     1, 1},
    // In place: the value is built in the node from the arguments, neither copied nor moved.
    {"TryEmplace", [](TrackedPlainDict &d) { d.TryEmplace(Tracked(1), 5); }, 0, 1},
    {"TryEmplacePresent", [](TrackedPlainDict &d) { d.TryEmplace(Tracked(62), 5); }, 0, 0},
    {"Emplace", [](TrackedPlainDict &d) { d.Emplace(Tracked(1), 5); }, 0, 1},
    {"EmplaceStandard", [](TrackedPlainDict &d) { d.emplace(Tracked(1), 5); }, 0, 1},
    {"TryEmplaceStandard", [](TrackedPlainDict &d) { d.try_emplace(Tracked(1), 5); }, 0, 1},
    {"Subscript", [](TrackedPlainDict &d) { d[Tracked(1)] = Tracked(3); }, 0, 1},
    {"InsertOrAssignAbsent", [](TrackedPlainDict &d) { d.InsertOrAssign(Tracked(1), Tracked(1)); }, 0, 2},
    {"InsertOrAssignPresent", [](TrackedPlainDict &d) { d.insert_or_assign(Tracked(31), Tracked(1)); }, 0, 0},
    // An rvalue Pair gives its value and a copy of its key, as a std::pair<const K, V> does: a
    // pair moved out of a dictionary must leave the stored key intact.
    {"InsertPairRvalue", [](TrackedPlainDict &d) { d.insert(Pair<Tracked, Tracked>(Tracked(1), Tracked(1))); }, 1, 3},
    {"InsertStdPairRvalue", [](TrackedPlainDict &d) { d.insert(std::make_pair(Tracked(1), Tracked(1))); }, 0, 4},
    // GetOrCreateValue takes the key by reference, so the new pair's key is a copy; the created
    // value is moved in.
    {"GetOrCreateWithALambda",
     [](TrackedPlainDict &d) { d.GetOrCreateValue(Tracked(1), [](const Tracked &) { return Tracked(7); }); },
     1, 1},
    // Copies where the caller asks for them.
    {"AddLvalues",
     [](TrackedPlainDict &d) {
         const Tracked key(1), value(1);
         d.Add(key, value);
     },
     2, 0},
    // Removing the chain's inline pair moves its successor's key and value into the slot; a
    // rehash moves every pair's key and value.
    {"RemoveInlineWithSuccessor", [](TrackedPlainDict &d) { d.Remove(Tracked(0)); }, 0, 2},
    {"EraseInlineWithSuccessor", [](TrackedPlainDict &d) { d.erase(d.begin()); }, 0, 2},
    {"Rehash", [](TrackedPlainDict &d) { d.SetCapacity(1000); }, 0, 40},
    {"MoveTheDictionary", [](TrackedPlainDict &d) { TrackedPlainDict other(std::move(d)); d = std::move(other); }, 0, 0},
};

class ValueSemanticsCounts : public InstrumentedTest, public ::testing::WithParamInterface<CountCase> {};

// Counts are differences taken after Prefill, so the 20 starting pairs do not enter them. The
// figures are exact in both directions: a saved move fails the test just like an extra one, and
// the table has to be updated with such a change.
TEST_P(ValueSemanticsCounts, CopiesAndMovesOfKeysAndValues) {
    TrackedPlainDict d;
    Prefill(d);
    const size_t copies = Tracked::Get().copies;
    const size_t moves = Tracked::Get().moves;
    GetParam().operation(d);
    EXPECT_EQ(Tracked::Get().copies - copies, GetParam().copies);
    EXPECT_EQ(Tracked::Get().moves - moves, GetParam().moves);
    EXPECT_EQ(DictionaryInspector<TrackedPlainDict>::CheckInvariants(d), "");
}

INSTANTIATE_TEST_SUITE_P(ValueSemantics, ValueSemanticsCounts, ::testing::ValuesIn(countCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the Rehash entry: the same 20 pairs in one chain, but 40 copies instead of 40
// moves. If a move threw halfway, the old table would already be damaged, whereas copying leaves
// it whole. The inner block destroys the dictionary before the instruments are checked for
// leftovers.
TEST(ValueSemanticsCountsRehash, ATypeWhoseMoveMayThrowIsCopiedByTheRehash) {
    ResetInstruments();
    {
        Dictionary<CopyRelocatedTracked, CopyRelocatedTracked, TrackedComparer> d;
        for (int i = 0; i < 20; ++i) {
            d.Add(Tracked(i * 31), Tracked(i));
        }
        const size_t copies = Tracked::Get().copies;
        d.SetCapacity(1000);
        EXPECT_EQ(Tracked::Get().copies - copies, 40u);
        EXPECT_EQ(d.GetValue(Tracked(19 * 31)).payload, Tracked::Text(19));
    }
    ExpectInstrumentsClean();
}

// ---------------------------------------------------------------------------------------------
// Emplacement and assignment results
// ---------------------------------------------------------------------------------------------

using ValueSemanticsEmplace = InstrumentedTest;

// Prefill gives key 93 the value 3. TryEmplace reports it through the iterator and false, while
// Emplace throws for the same key; neither may build a value or change the stored one. Keys 1, 2
// and 3 are new, which takes the count from 20 to 23.
TEST_F(ValueSemanticsEmplace, PresentKeysConstructNothingAndAbsentOnesReportTheNewPair) {
    TrackedPlainDict d;
    Prefill(d);
    const long live = Tracked::Get().live;

    auto [it, added] = d.TryEmplace(Tracked(93), 1000);
    EXPECT_FALSE(added);
    EXPECT_EQ(it->GetKey().value, 93);
    EXPECT_EQ(it->GetValue().value, 3);
    EXPECT_THROW(d.Emplace(Tracked(93), 1000), std::invalid_argument);
    EXPECT_EQ(Tracked::Get().live, live) << "a present key constructs no value";
    EXPECT_EQ(d.GetValue(Tracked(93)).value, 3);

    auto [newIt, newAdded] = d.TryEmplace(Tracked(1)); // value-initialised
    EXPECT_TRUE(newAdded);
    EXPECT_EQ(newIt->GetValue().value, 0);
    EXPECT_EQ(&newIt->GetValue(), d.TryGetValue(Tracked(1)));
    EXPECT_EQ(d.Emplace(Tracked(2), 22).value, 22);

    auto [assignedIt, inserted] = d.InsertOrAssign(Tracked(93), Tracked(-3));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(assignedIt->GetValue().value, -3);
    EXPECT_TRUE(d.InsertOrAssign(Tracked(3), Tracked(33)).second);
    EXPECT_EQ(d.GetValue(Tracked(3)).value, 33);
    EXPECT_EQ(d.GetCount(), 23u);
    EXPECT_EQ(DictionaryInspector<TrackedPlainDict>::CheckInvariants(d), "");
}

// The exception comes from the value's constructor, when the insertion has already chosen a place
// for the pair. The table has to keep its capacity and count and must not find the key afterwards.
// Since each failed attempt adds nothing, the count is 31 in each of the three rounds.
TEST_F(ValueSemanticsEmplace, AValueThatThrowsWhileBuiltInPlaceAddsNothing) {
    struct Fragile {
        explicit Fragile(int v) : value(v) {
            if (v < 0) {
                throw std::runtime_error("negative");
            }
        }
        int value;
    };
    Dictionary<int, Fragile, DefaultEqualityComparer<int>, CountingAllocator> d;
    for (int i = 0; i < 31; ++i) {
        d.Emplace(i * 31, i); // bucket 0's chain, then growth on the 32nd
    }
    // Inline, pooled and growing insertions: each failure leaves the table as it was.
    for (int key : {1, 31 * 40, 5000}) {
        const size_t capacity = d.GetCapacity();
        EXPECT_THROW(d.TryEmplace(key, -1), std::runtime_error) << key;
        EXPECT_FALSE(d.ContainsKey(key)) << key;
        EXPECT_EQ(d.GetCapacity(), capacity) << key;
        EXPECT_EQ(d.GetCount(), 31u) << key;
    }
    EXPECT_EQ(DictionaryInspector<decltype(d)>::CheckInvariants(d), "");
}

// ---------------------------------------------------------------------------------------------
// Erase while iterating
// ---------------------------------------------------------------------------------------------

struct EraseCase {
    const char *name;
    std::vector<int> keys;
    // visit starts at 0 and counts all pairs the loop has passed, erased ones included. Choosing
    // by position and not only by key lets a case erase every other pair whatever order the table
    // yields.
    std::function<bool(int key, size_t visit)> erase; // which pairs the loop erases
};

// With these rules CollidingEveryOther erases 10 of 20 pairs, CollidingTail the last 5,
// SequentialEveryThird 67 of 200 and ChainsEveryOther 200 of 400. The test bodies take their
// expectations from the rules themselves, so a new case needs only distinct keys.
const EraseCase eraseCases[] = {
    // The 20 keys share bucket 0: nearly every erase of the inline pair pulls a successor in.
    {"CollidingEveryOther", Range(20, 31), [](int, size_t visit) { return visit % 2 == 0; }},
    {"CollidingAll", Range(20, 31), [](int, size_t) { return true; }},
    {"CollidingNone", Range(20, 31), [](int, size_t) { return false; }},
    {"CollidingTail", Range(20, 31), [](int, size_t visit) { return visit >= 15; }},
    {"SequentialEveryThird", Range(200, 1), [](int key, size_t) { return key % 3 == 0; }},
    {"ChainsEveryOther", Range(400, 7), [](int, size_t visit) { return visit % 2 == 1; }},
    {"CapacityMultiplesAll", Range(150, 67), [](int, size_t) { return true; }},
};

class ValueSemanticsErase : public InstrumentedTest, public ::testing::WithParamInterface<EraseCase> {};

// Erasing moves on by the returned iterator, keeping by ++it; doing both would skip a pair. This
// matters most when the pair in the bucket slot goes: its successor takes over the same slot, and
// the returned iterator has to designate that pair. The set of visited keys catches repeats, its
// final size catches omissions.
TEST_P(ValueSemanticsErase, TheLoopVisitsEveryPairOnceAndErasesExactlyThoseItChose) {
    const EraseCase &c = GetParam();
    Dictionary<int, Tracked, DefaultEqualityComparer<int>, CountingAllocator> d;
    for (int key : c.keys) {
        d.Add(key, Tracked(key));
    }
    std::set<int> visited;
    std::set<int> erased;
    size_t visit = 0;
    for (auto it = d.begin(); it != d.end(); ++visit) {
        // A copy, not a reference: the key is still needed for the predicate and the set, and the
        // erase below destroys the pair it came from.
        const int key = it->GetKey();
        ASSERT_TRUE(visited.insert(key).second) << "visited twice: " << key;
        ASSERT_EQ(it->GetValue().value, key);
        if (c.erase(key, visit)) {
            erased.insert(key);
            it = d.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(visited.size(), c.keys.size());
    EXPECT_EQ(d.GetCount(), c.keys.size() - erased.size());
    for (int key : c.keys) {
        EXPECT_EQ(d.ContainsKey(key), erased.count(key) == 0) << key;
    }
    // Only the values are Tracked, so live objects and pairs must agree. A value left undestroyed
    // after its successor was moved over it, or one destroyed twice, would show as a difference.
    EXPECT_EQ(Tracked::Get().live, static_cast<long>(d.GetCount()));
    EXPECT_EQ(DictionaryInspector<decltype(d)>::CheckInvariants(d), "");
}

// The predicate has a side effect, visit++, so it has to run exactly once per pair; a second call
// would shift the positions and select other pairs. The size of the set shows that none was
// missed, the size of the vector that none was offered twice.
TEST_P(ValueSemanticsErase, EraseIfRemovesTheSameSetInOnePass) {
    const EraseCase &c = GetParam();
    Dictionary<int, int> d;
    for (int key : c.keys) {
        d.Add(key, key);
    }
    std::vector<int> seen;
    size_t visit = 0;
    std::set<int> chosen;
    const size_t erasedCount = d.EraseIf([&](Pair<int, int> &pair) {
        seen.push_back(pair.GetKey());
        const bool erase = c.erase(pair.GetKey(), visit++);
        if (erase) {
            chosen.insert(pair.GetKey());
        }
        return erase;
    });
    EXPECT_EQ(erasedCount, chosen.size());
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), c.keys.size()) << "each pair once";
    EXPECT_EQ(seen.size(), c.keys.size());
    for (int key : c.keys) {
        EXPECT_EQ(d.ContainsKey(key), chosen.count(key) == 0) << key;
    }
    EXPECT_EQ(DictionaryInspector<IntDict>::CheckInvariants(d), "");
}

INSTANTIATE_TEST_SUITE_P(ValueSemantics, ValueSemanticsErase, ::testing::ValuesIn(eraseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The refused iterators are chosen so that the key gives no help: both the foreign one, key 0, and
// the one from before the growth, key 31, carry keys that d still contains. Erase has to judge the
// place an iterator designates, not whether its key exists.
TEST(ValueSemanticsEraseErrors, AnIteratorThatDesignatesNoPairHereIsRefused) {
    IntDict d;
    for (int i = 0; i < 10; ++i) {
        d.Add(i * 31, i);
    }
    IntDict other;
    other.Add(0, 0);
    const auto foreign = other.begin();
    auto beforeGrowth = d.find(31);
    for (int i = 10; i < 100; ++i) {
        d.Add(i * 31, i); // rehashes: beforeGrowth designates the released table
    }
    struct Case {
        const char *name;
        IntDict::const_iterator position;
    };
    const Case cases[] = {{"End", d.end()}, {"Default", IntDict::const_iterator()},
                          {"OtherDictionary", foreign}, {"BeforeARehash", beforeGrowth}};
    for (const Case &c : cases) {
        EXPECT_THROW(d.erase(c.position), std::invalid_argument) << c.name;
        EXPECT_EQ(d.GetCount(), 100u) << c.name;
    }
    // A pooled node already removed is not in its chain any more.
    IntDict chain;
    for (int i = 0; i < 5; ++i) {
        chain.Add(i * 31, i);
    }
    auto pooled = chain.find(62);
    // A copy made before the erase, so it still points at the removed node. The second erase has
    // to notice this; taking it as valid would remove a pair twice or damage the chain and the
    // count of 4.
    const IntDict::const_iterator stale = pooled;
    chain.erase(pooled);
    EXPECT_THROW(chain.erase(stale), std::invalid_argument);
    EXPECT_EQ(chain.GetCount(), 4u);
    EXPECT_EQ(other.GetCount(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Value creators
// ---------------------------------------------------------------------------------------------

std::string FromPointer(const int &key, const std::string *prefix) {
    return (prefix == nullptr ? std::string("none ") : *prefix) + std::to_string(key);
}

struct CreatorObject {
    // A pointer, so that copies of the object made on the way into the dictionary still count in
    // the caller's variable.
    int *calls;
    std::string operator()(const int &key, int base) const {
        ++*calls;
        return std::to_string(base + key);
    }
};

TEST(ValueSemanticsCreators, EveryKindOfCreatorRunsOnceForAnAbsentKeyAndNeverForAPresentOne) {
    struct Case {
        const char *name;
        // Returns a reference, and the lambdas below spell out that return type. Without it they
        // would return a copy of the string, and the address comparison with TryGetValue would
        // have nothing stored to compare.
        std::function<std::string &(Dictionary<int, std::string> &, int, int &)> call;
        std::string expected; // for key 5
    };
    const std::string prefix = "p";
    const Case cases[] = {
        {"FunctionPointerNullContext",
         [](Dictionary<int, std::string> &d, int key, int &calls) -> std::string & {
             ++calls;
             return d.GetOrCreateValue(key, &FromPointer, nullptr);
         },
         "none 5"},
        {"FunctionPointerWithContext",
         [&prefix](Dictionary<int, std::string> &d, int key, int &calls) -> std::string & {
             ++calls;
             return d.GetOrCreateValue(key, &FromPointer, &prefix);
         },
         "p5"},
        {"Captureless",
         [](Dictionary<int, std::string> &d, int key, int &calls) -> std::string & {
             ++calls;
             return d.GetOrCreateValue(key, [](const int &k, std::nullptr_t) { return std::to_string(k); },
                                       nullptr);
         },
         "5"},
        {"Capturing",
         [](Dictionary<int, std::string> &d, int key, int &calls) -> std::string & {
             return d.GetOrCreateValue(key, [&calls](const int &k) {
                 ++calls;
                 return "c" + std::to_string(k);
             });
         },
         "c5"},
        {"FunctionObject",
         [](Dictionary<int, std::string> &d, int key, int &calls) -> std::string & {
             // The extra argument is passed on to the creator as its base, so key 5 gives 100 + 5
             // = "105". The object counts its own calls, which is why the lambda does not touch
             // calls itself.
             return d.GetOrCreateValue(key, CreatorObject{&calls}, 100);
         },
         "105"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary<int, std::string> d;
        d.Add(7, "seven");
        int calls = 0;
        // Key 5 is absent and key 7 was added beforehand, so the same case serves both halves: the
        // first call has to create and store one value, the second has to return "seven" and leave
        // the count at 2.
        std::string &created = c.call(d, 5, calls);
        EXPECT_EQ(created, c.expected);
        EXPECT_EQ(&created, d.TryGetValue(5));
        EXPECT_EQ(calls, 1);
        // Present keys: the creators that count their own calls must not run.
        int presentCalls = 0;
        EXPECT_EQ(c.call(d, 7, presentCalls), "seven");
        EXPECT_EQ(d.GetCount(), 2u);
        if (std::string(c.name) == "Capturing" || std::string(c.name) == "FunctionObject") {
            EXPECT_EQ(presentCalls, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A moving rehash that fails puts every pair back
// ---------------------------------------------------------------------------------------------

using MovingDict = Dictionary<int, Tracked, DefaultEqualityComparer<int>, CountingAllocator>;

/// 40 keys, multiples of 41, spread over a 1009-bucket table; shrinking it to 41 buckets moves them
/// all into one chain, so the new pool needs its second block at the 34th pair, after 33 moves.
void FillForMovingRehash(MovingDict &d) {
    for (int i = 0; i < 40; ++i) {
        d.Add(i * 41, Tracked(i));
    }
}

struct FailurePoint {
    const char *name;
    // Makes the n-th allocation of the kind this point covers fail. The loop counts n up from 1
    // and takes the first round without an exception as proof that all points were reached.
    std::function<void(size_t)> arm;
    std::function<void()> disarm;
};

class ValueSemanticsMovingRehash : public InstrumentedTest,
                                   public ::testing::WithParamInterface<FailurePoint> {};

// Shrinking moves values one by one into a new table, so a late failure finds many of them already
// gone from the old one. They have to be moved back into the nodes they came from: the test
// compares addresses as well as contents, since references held by callers must stay usable.
TEST_P(ValueSemanticsMovingRehash, EveryFailureLeavesEveryPairWhereAndAsItWas) {
    const FailurePoint &point = GetParam();
    {
        MovingDict d(1000);
        FillForMovingRehash(d);
        ASSERT_EQ(d.GetCapacity(), 1009u);
        // Addresses of the stored values before any failure. They stay valid for all rounds,
        // because a failed rehash keeps the old nodes; the successful one ends the loop before
        // they could be used again.
        std::map<int, const Tracked *> places;
        for (int i = 0; i < 40; ++i) {
            places[i * 41] = d.TryGetValue(i * 41);
        }
        size_t failures = 0;
        size_t maxMoves = 0;
        for (size_t n = 1; n < 100; ++n) {
            const long globalLive = GlobalNewHook::Live();
            const size_t moves = Tracked::Get().moves;
            point.arm(n);
            bool threw = false;
            try {
                d.SetCapacity(41);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            point.disarm();
            if (!threw) {
                break;
            }
            ++failures;
            ASSERT_EQ(d.GetCapacity(), 1009u) << n;
            // The pool object created for the new table comes from the global allocation
            // functions, so a round that fails later than that has to give it back.
            EXPECT_EQ(GlobalNewHook::Live(), globalLive) << n;
            for (const auto &[key, place] : places) {
                ASSERT_EQ(d.TryGetValue(key), place) << "key " << key << ", failure " << n;
                EXPECT_EQ(place->value, key / 41);
                EXPECT_EQ(place->payload, Tracked::Text(key / 41)) << "moved back whole";
                EXPECT_EQ(place->alive, Tracked::aliveStamp);
            }
            EXPECT_EQ(DictionaryInspector<MovingDict>::CheckInvariants(d), "") << n;
            // Each value that went into the new table came back: two moves apiece.
            EXPECT_EQ((Tracked::Get().moves - moves) % 2, 0u) << n;
            // The largest number of moves seen in one failed round. If the second block fails, 33
            // values have gone over, one into the bucket slot and 32 into the first block, and 33
            // come back: 66 moves. Without this check the test could pass on early failures alone,
            // when nothing has moved yet.
            maxMoves = std::max(maxMoves, Tracked::Get().moves - moves);
            EXPECT_EQ(Tracked::Get().live, 40);
        }
        // A lower bound, because the points differ: the policy alone is asked three times, and the
        // combined one adds the pool object as a fourth failure.
        EXPECT_GE(failures, 3u) << "bucket array, first block, second block after 33 moves";
        EXPECT_EQ(maxMoves, 2u * 33u) << "the latest failure came after 33 values had moved";
        EXPECT_EQ(d.GetCapacity(), 41u);
        EXPECT_EQ(d.GetCount(), 40u);
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(d.GetValue(i * 41).payload, Tracked::Text(i));
        }
        EXPECT_EQ(DictionaryInspector<MovingDict>::CheckInvariants(d), "");
    }
}

// The second point keeps failing after its first hit, so putting the values back cannot depend on
// getting memory. The first point fails only once, and a rollback that allocated would go
// unnoticed there.
INSTANTIATE_TEST_SUITE_P(
    ValueSemantics, ValueSemanticsMovingRehash,
    ::testing::Values(
        FailurePoint{"PolicyAllocation", [](size_t n) { CountingAllocator::FailAt(n); },
                     [] { CountingAllocator::FailAt(0); }},
        FailurePoint{"PolicyAllocationFromThenOn", [](size_t n) { CountingAllocator::FailAt(n, true); },
                     [] { CountingAllocator::FailAt(0); }},
        FailurePoint{"GlobalNewThenPolicy",
                     [](size_t n) {
                         // The pool object first (global new), then the policy's allocations.
                         if (n == 1) {
                             GlobalNewHook::FailNthCall(1);
                         } else {
                             // Round 1 is used up by the pool object, so round n stands for the
                             // policy's allocation n - 1: round 2 fails the first of them, round 4
                             // the third.
                             CountingAllocator::FailAt(n - 1);
                         }
                     },
                     [] {
                         // Either of the two may have been armed, depending on n, so both are
                         // switched off.
                         GlobalNewHook::Disarm();
                         CountingAllocator::FailAt(0);
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
