// DictionaryValueSemanticsTest.cpp - a dictionary held like any other value: moved, move-assigned,
// swapped, returned by name, stored in a std::vector; and its pairs read with structured bindings and
// updated through the mutable iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

namespace {

using IntDict = Dictionary<int, int>;
using CountedDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;
using CountedInspector = DictionaryInspector<CountedDict>;
using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using TrackedInspector = DictionaryInspector<TrackedDict>;

// The noexcept moves let std::vector relocate dictionaries while keeping its strong exception
// guarantee, and they keep std::swap noexcept as well, since it is built from one move
// construction and two move assignments.
static_assert(std::is_nothrow_move_constructible_v<IntDict>);
static_assert(std::is_nothrow_move_assignable_v<IntDict>);
static_assert(std::is_nothrow_swappable_v<IntDict>);
// With copying ruled out, a by-value use of IntDict can compile only as a move or an elided one,
// so the vector test further down cannot pass by quietly duplicating tables.
static_assert(!std::is_copy_constructible_v<IntDict> && !std::is_copy_assignable_v<IntDict>);

// Copies the pairs into an ordered std::map, so a comparison does not depend on the order in which
// the dictionary visits its buckets. The map alone would hide a pair visited twice; emplace
// reports it by returning false.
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
    // Becomes the suffix of the generated test name, so it must be unique and made of letters,
    // digits or underscores.
    const char *name;
    // Must hold no repeats: Expected would fold them into one entry, while Fill calls Add for
    // each.
    std::vector<int> keys;
};

// Returns the first `count` multiples of `step`, starting at 0. Range(20, 31) gives 0, 31, ...
// 589, and a count of 0 gives an empty list.
std::vector<int> Range(int count, int step) {
    std::vector<int> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(i * step);
    }
    return keys;
}

// No shape may contain the key -5, because the swap test uses it to mark the other dictionary and
// expects it to be absent from this one.
const Shape shapes[] = {
    {"Empty", {}},
    {"OnePair", {7}},
    {"PooledChain", Range(20, 31)},  // one bucket, 19 pooled nodes
    {"Grown", Range(500, 1)},        // several rehashes
    {"GrownWithChains", Range(300, 67)},
};

// Runs each test once per shape. Fill and Expected derive their pairs from the same key list, one
// into the dictionary and one into a std::map, so their value rule (the negated key) must be
// changed in both together.
class ValueSemanticsMove : public InstrumentedTest, public ::testing::WithParamInterface<Shape> {
protected:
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
        // The lookups and removals come first, while the dictionary still owns no table; the Adds
        // further down would end that state.
        EXPECT_EQ(d.GetCount(), 0u);
        EXPECT_TRUE(d.empty());
        // An empty dictionary without a table reports a capacity of 1, not 0; once pairs are added
        // it must reach at least 31.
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

        // Taken just before the first Add, so the later comparison shows that storage was obtained
        // by adding and not by the lookups above.
        const size_t liveBefore = CountingAllocator::Get().liveAllocations;
        // Keys 31 and 62 stay in the dictionary when this helper returns, and the assignment test
        // reads 62 back afterwards.
        d.Add(31, 1); // bucket 0 of a fresh table
        d.Add(62, 2); // collides: grows or chains, as in any dictionary
        EXPECT_EQ(d.GetValue(31), 1);
        EXPECT_EQ(d.GetValue(62), 2);
        EXPECT_GE(d.GetCapacity(), 31u);
        EXPECT_GT(CountingAllocator::Get().liveAllocations, liveBefore);
        EXPECT_EQ(CountedInspector::CheckInvariants(d), "");
    }
};

TEST_P(ValueSemanticsMove, ConstructorTakesTheTableWithoutAllocatingAndLeavesAUsableEmptySource) {
    CountedDict source;
    Fill(source, GetParam().keys);
    const size_t capacity = source.GetCapacity();
    const void *buckets = CountedInspector::Buckets(source);
    // Read after Fill, so that only allocations made by the move itself can change the count.
    const size_t allocations = CountingAllocator::Get().allocations;

    CountedDict target(std::move(source));

    EXPECT_EQ(CountingAllocator::Get().allocations, allocations) << "a move allocates nothing";
    EXPECT_EQ(CountedInspector::Buckets(target), buckets);
    EXPECT_EQ(target.GetCapacity(), capacity);
    EXPECT_EQ(Contents(target), Expected(GetParam().keys));
    EXPECT_EQ(CountedInspector::CheckInvariants(target), "");
    // Has to come last: it adds pairs to the source and so allocates, which would upset the
    // allocation check above.
    ExpectUsableMovedFrom(source);
}

TEST_P(ValueSemanticsMove, AssignmentReleasesTheTargetsPairsAndTakesTheSources) {
    CountedDict source;
    Fill(source, GetParam().keys);
    CountedDict target;
    // Keys run from 0 to 3069. Some also occur in the shapes, but 3069 occurs in none, so a pair
    // that survived the assignment would show up as an extra entry in Contents.
    Fill(target, Range(100, 31)); // a long chain the assignment must destroy and release
    const void *buckets = CountedInspector::Buckets(source);

    target = std::move(source);

    EXPECT_EQ(CountedInspector::Buckets(target), buckets);
    EXPECT_EQ(Contents(target), Expected(GetParam().keys));
    EXPECT_EQ(CountedInspector::CheckInvariants(target), "");
    ExpectUsableMovedFrom(source);
    // The moved-from source can be moved from again, and into.
    CountedDict third(std::move(source));
    // Brings back the two pairs that ExpectUsableMovedFrom added. Key 62 therefore maps to 2, and
    // not to the -62 that Fill would have stored.
    source = std::move(third);
    EXPECT_EQ(source.GetValue(62), 2);
}

TEST_P(ValueSemanticsMove, SwapExchangesContentsAndKeepsReferencesOnTheirPairs) {
    CountedDict a;
    Fill(a, GetParam().keys);
    CountedDict b;
    b.Add(-5, 5);
    // Points at the stored value itself. Finding the same address through `a` after the swap
    // proves that the pair changed owner without being relocated.
    int *minusFive = b.TryGetValue(-5);
    const size_t allocations = CountingAllocator::Get().allocations;

    swap(a, b);
    EXPECT_EQ(CountingAllocator::Get().allocations, allocations);
    EXPECT_EQ(Contents(b), Expected(GetParam().keys));
    EXPECT_EQ(Contents(a), (std::map<int, int>{{-5, 5}}));
    EXPECT_EQ(a.TryGetValue(-5), minusFive);

    // Puts the shape back into `a` and -5 into `b`; the member swap on the next line reverses
    // that, so the checks below expect the same state as after the first swap.
    std::swap(a, b); // through the move operations
    a.swap(b);       // and the member, back again
    EXPECT_EQ(Contents(b), Expected(GetParam().keys));
    EXPECT_EQ(b.TryGetValue(-5), nullptr);
    EXPECT_EQ(a.TryGetValue(-5), minusFive);
    EXPECT_EQ(CountedInspector::CheckInvariants(a), "");
    EXPECT_EQ(CountedInspector::CheckInvariants(b), "");
}

INSTANTIATE_TEST_SUITE_P(ValueSemantics, ValueSemanticsMove, ::testing::ValuesIn(shapes),
                         [](const auto &info) { return std::string(info.param.name); });

using ValueSemanticsMoveTracked = InstrumentedTest;

TEST_F(ValueSemanticsMoveTracked, MovingTheDictionaryCopiesMovesAndDestroysNoPair) {
    TrackedDict source;
    for (int i = 0; i < 40; ++i) {
        source.Add(Tracked(i * 31), Tracked(i));
    }
    // The counters are read after the loop because building the pairs from temporaries may itself
    // copy or move Tracked objects.
    const long live = Tracked::Get().live;
    const size_t copies = Tracked::Get().copies;
    const size_t moves = Tracked::Get().moves;

    TrackedDict target(std::move(source));
    TrackedDict assigned;
    assigned = std::move(target);
    // The first swap hands the forty pairs to the empty source and the second brings them back, so
    // `assigned` must end up holding them all.
    swap(assigned, source);
    swap(assigned, source);

    EXPECT_EQ(Tracked::Get().live, live);
    EXPECT_EQ(Tracked::Get().copies, copies);
    EXPECT_EQ(Tracked::Get().moves, moves);
    EXPECT_EQ(assigned.GetCount(), 40u);
    // The last key added, 31 * 39 = 1209, carries the value 39. The temporary key is gone by the
    // end of the statement, so the live count can still be compared below.
    EXPECT_EQ(assigned.GetValue(Tracked(31 * 39)).value, 39);
    EXPECT_EQ(TrackedInspector::CheckInvariants(assigned), "");

    assigned = std::move(assigned); // self-assignment changes nothing
    EXPECT_EQ(assigned.GetCount(), 40u);
    EXPECT_EQ(Tracked::Get().live, live);
    EXPECT_EQ(TrackedInspector::CheckInvariants(assigned), "");
}

// ---------------------------------------------------------------------------------------------
// Where a dictionary goes as a value
// ---------------------------------------------------------------------------------------------

IntDict MakeSquares(int count) {
    IntDict squares;
    for (int i = 0; i < count; ++i) {
        squares.Add(i, i * i);
    }
    // IntDict has no copy constructor, so this return either builds the result in place or moves
    // it.
    return squares; // returned by name
}

TEST(ValueSemanticsContainers, ReturnedByNameAndKeptInAGrowingVector) {
    std::vector<IntDict> tables;
    for (int i = 0; i < 50; ++i) { // the vector reallocates several times, moving its dictionaries
        tables.emplace_back();
        tables.back().Add(i, i);
        tables.push_back(MakeSquares(i));
    }
    ASSERT_EQ(tables.size(), 100u);
    for (int i = 0; i < 50; ++i) {
        // Even slots hold the single-pair tables and odd slots the squares: for i = 3, slot 6
        // holds {3: 3} and slot 7 holds the squares of 0 to 2.
        const IntDict &single = tables[static_cast<size_t>(2 * i)];
        const IntDict &squares = tables[static_cast<size_t>(2 * i + 1)];
        EXPECT_EQ(single.GetCount(), 1u);
        EXPECT_EQ(single.GetValue(i), i);
        ASSERT_EQ(squares.GetCount(), static_cast<size_t>(i));
        // For i = 0 the squares table is empty and has no last key to look up.
        if (i > 0) {
            EXPECT_EQ(squares.GetValue(i - 1), (i - 1) * (i - 1));
        }
    }
    // Ten slots cover i = 0 to 4, so slot 0 now holds the single pair for 5 and slot 1 holds
    // MakeSquares(5) with its five pairs.
    tables.erase(tables.begin(), tables.begin() + 10); // move-assigns the rest down
    EXPECT_EQ(tables[0].GetValue(5), 5);
    EXPECT_EQ(tables[1].GetCount(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Structured bindings and the mutable iterator
// ---------------------------------------------------------------------------------------------

using IntPair = Pair<int, int>;
static_assert(std::tuple_size_v<IntPair> == 2);
// The key is const even in a mutable pair, because a key changed in place would no longer match
// the bucket it was stored in.
static_assert(std::is_same_v<std::tuple_element_t<0, IntPair>, const int>);
static_assert(std::is_same_v<std::tuple_element_t<1, IntPair>, int>);
static_assert(std::is_same_v<std::tuple_element_t<1, const IntPair>, const int>);
// A whole pair cannot be assigned from outside: through a mutable iterator it would change a key.
static_assert(!std::is_copy_assignable_v<IntPair> && !std::is_move_assignable_v<IntPair>);
static_assert(std::is_same_v<IntDict::iterator, IntDict::MutableIterator>);
static_assert(std::is_same_v<IntDict::const_iterator, IntDict::Iterator>);
static_assert(std::is_same_v<decltype(*std::declval<IntDict::iterator>()), IntPair &>);
static_assert(std::is_same_v<decltype(std::declval<IntDict &>().begin()), IntDict::iterator>);
static_assert(std::is_same_v<decltype(std::declval<const IntDict &>().begin()), IntDict::const_iterator>);
static_assert(std::is_same_v<decltype(std::declval<IntDict &>().cbegin()), IntDict::const_iterator>);
// Conversion goes one way only: the reverse would let a caller write to values reached through a
// const dictionary.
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

    // The const reference selects the read-only find, so the bindings taken from its iterator are
    // const too.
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

TEST(ValueSemanticsBindings, WritableBindingsUpdateTheStoredValues) {
    Dictionary<int, std::string> d;
    for (int i = 0; i < 100; ++i) {
        d.Add(i * 31, std::to_string(i)); // chains in bucket 0, pooled nodes included
    }
    // The bindings refer to the stored pair, so appending to `value` changes the dictionary
    // itself; the loop over GetValue below confirms it.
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
        // For i = 42 the string grows from "42" to "42/1302" in the loop, then to "42/1302!?"
        // through the binding and the iterator's arrow; the other entries stop at the second step.
        const std::string expected =
            std::to_string(i) + "/" + std::to_string(i * 31) + (i == 42 ? "!?" : "");
        EXPECT_EQ(d.GetValue(i * 31), expected);
    }
    // A mutable and a read-only iterator on the same pair compare equal.
    Dictionary<int, std::string>::const_iterator same = it;
    // Both operand orders are tried because the two iterator types differ and the comparison must
    // accept either one on the left.
    EXPECT_TRUE(same == it);
    EXPECT_TRUE(it == same);
    EXPECT_FALSE(same != it);
    EXPECT_EQ(std::distance(d.begin(), d.end()), 100);
    EXPECT_EQ(std::distance(d.cbegin(), d.cend()), 100);
}

} // namespace
