// DictionaryLookupTest.cpp - lookup and iteration: an absent key's errors, writes through the
// access lookups hand out, GetValueOrDefault, the three enumerators and range-for iteration, and the
// iterators' forward-iterator requirements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

namespace {

using IntDict = Dictionary<int, int>;
using IntInspector = DictionaryInspector<IntDict>;
using CountedDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;

/// Resets the instruments and, after each test, checks that nothing leaked or died twice.
using DictionaryFixture = InstrumentedTest;

// ---------------------------------------------------------------------------------------------
// Lookups of an absent key, and writes through what lookups hand out
// ---------------------------------------------------------------------------------------------

using DictionaryLookup = DictionaryFixture;

TEST_F(DictionaryLookup, GetValueOfAnAbsentKeyThrows) {
    CountedDict d;
    // Takes one key through three lookups that report absence differently: GetValue throws,
    // TryGetValue returns null and ContainsKey returns false. Capturing d by reference lets the
    // same check run on the empty table and again after the two Add calls.
    const auto expectMissing = [&d](int key) {
        try {
            d.GetValue(key);
            // Reached only if GetValue returned normally. The failure is recorded without leaving
            // the lambda, so the two checks below still run; an exception of another type is not
            // caught here and fails the test.
            ADD_FAILURE() << "no exception for " << key;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "There's no value for the given key.");
        }
        EXPECT_EQ(d.TryGetValue(key), nullptr);
        EXPECT_FALSE(d.ContainsKey(key));
    };
    expectMissing(0); // empty table
    d.Add(0, 0);
    d.Add(31, 31);
    expectMissing(62); // occupied bucket, key not in its chain
    expectMissing(5);  // empty bucket
    expectMissing(-1);
    // Looking up four absent keys must not insert any of them, so only 0 and 31 are counted.
    EXPECT_EQ(d.GetCount(), 2u);
}

TEST_F(DictionaryLookup, WritesThroughHandedOutAccessAreSeenLater) {
    CountedDict d;
    d.Add(0, 0);
    d.Add(31, 31);
    // 31 shares bucket 0 with 0 and was added second, so its value sits in a pooled node while 0
    // keeps the inline slot. Writing to both covers the two storage places a lookup can hand out.
    d.GetValue(31) = 7;   // pooled
    *d.TryGetValue(0) = 8; // inline
    EXPECT_EQ(d.GetValue(31), 7);
    EXPECT_EQ(d.GetValue(0), 8);
    // Both lookups must lead to the same stored object. Equal values alone would also pass if one
    // of them handed out a copy.
    EXPECT_EQ(&d.GetValue(31), d.TryGetValue(31));
}

// ---------------------------------------------------------------------------------------------
// GetValueOrDefault
// ---------------------------------------------------------------------------------------------

TEST(DictionaryGetValueOrDefault, PresentKeysGiveACopyOfTheirValueAbsentKeysTheDefault) {
    Dictionary<int, std::string> d;
    d.Add(0, "zero");
    d.Add(31, "thirty-one"); // pooled, behind 0 in bucket 0
    d.Add(5, "five");
    // Each row pairs a key with the text stored for it, and a null pointer marks an absent key.
    // One loop can then derive both expected results from the same field.
    struct Case {
        int key;
        const char *stored; // null: absent
    };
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
        // An absent key without an explicit default must give a value-initialised std::string,
        // which is the empty string.
        const std::string expected = c.stored != nullptr ? c.stored : "";
        EXPECT_EQ(d.GetValueOrDefault(c.key), expected);
        EXPECT_EQ(d.GetValueOrDefault(c.key, "fallback"),
                  c.stored != nullptr ? c.stored : "fallback");
    }
    EXPECT_EQ(d.GetCount(), 3u) << "GetValueOrDefault adds nothing";
    EXPECT_FALSE(d.ContainsKey(62));
    EXPECT_FALSE(d.ContainsKey(7));

    // Key 31 is present, so this result comes from a stored value. Appending to it would change
    // the dictionary if the local string shared the stored one's contents.
    std::string copy = d.GetValueOrDefault(31);
    copy += " changed";
    EXPECT_EQ(d.GetValue(31), "thirty-one") << "the result is a copy";
}

TEST(DictionaryGetValueOrDefault, ScalarDefaultIsValueInitialised) {
    Dictionary<int, double> d;
    d.Add(3, 2.5);
    // Key 4 is absent and no default is passed, so the result must be 0.0 rather than an
    // indeterminate double. The exact comparisons here work because 2.5 and -7.25 have exact
    // binary representations.
    EXPECT_EQ(d.GetValueOrDefault(4), 0.0);
    EXPECT_EQ(d.GetValueOrDefault(4, -7.25), -7.25);
    EXPECT_EQ(d.GetValueOrDefault(3, -7.25), 2.5);
    Dictionary<int, int *> pointers;
    EXPECT_EQ(pointers.GetValueOrDefault(1), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Enumerators and iteration
// ---------------------------------------------------------------------------------------------

template <typename TEnumerator>
auto Drain(TEnumerator &e) {
    // GetCurrent may return a reference, as the values enumerator does, and a vector cannot hold
    // references. Decaying the type makes the vector store copies that outlast the enumerator's
    // position.
    std::vector<std::decay_t<decltype(e.GetCurrent())>> items;
    while (e.MoveNext()) {
        items.push_back(e.GetCurrent());
    }
    return items;
}

// Collects only the keys, so the result can be compared directly with a list of ints. The
// enumerator is left at its end, and a second drain would need a Reset first.
std::vector<int> DrainKeys(IntDict::DictionaryEnumerator &e) {
    std::vector<int> keys;
    while (e.MoveNext()) {
        keys.push_back(e.GetCurrent().GetKey());
    }
    return keys;
}

/// The keys of every chain, bucket by bucket, as the inspector sees them.
std::vector<int> ChainOrder(const IntDict &d) {
    std::vector<int> keys;
    // Reads the chains through the inspector instead of an enumerator, which gives ExpectOrder a
    // reference that does not depend on the code it tests.
    for (size_t b = 0; b < d.GetCapacity(); ++b) {
        for (int key : IntInspector::ChainKeys(d, b)) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Rebuilds the values from the fixture's rule that key k holds k * 10 + 1, so 31 gives 311. Pairs
// added later in a test must follow the same rule, or ExpectOrder fails.
std::vector<int> Times10Plus1(const std::vector<int> &keys) {
    std::vector<int> values;
    for (int key : keys) {
        values.push_back(key * 10 + 1);
    }
    return values;
}

class DictionaryEnumerators : public ::testing::Test {
protected:
    /// Bucket 0: 0, 93, 62, 31 (inline, then newest pooled first); bucket 5: 5, 36; then 12 and 30.
    void SetUp() override {
        // With 31 buckets, 0, 31, 62 and 93 all fall into bucket 0. The first takes the inline
        // slot and each later one is linked directly behind it: 0,31 becomes 0,62,31 and then
        // 0,93,62,31. Adding 30 before 12 shows that enumeration follows buckets, not insertion
        // order.
        for (int key : {0, 31, 62, 93, 5, 36, 30, 12}) {
            d.Add(key, key * 10 + 1);
        }
        // The expected orders hold only for 31 buckets, since another capacity would spread the
        // keys differently. A fatal failure in SetUp keeps the test body from running on a wrong
        // layout.
        ASSERT_EQ(d.GetCapacity(), 31u);
    }

    /// All three enumerators and range-for agree with the expected order.
    void ExpectOrder(const std::vector<int> &keys) {
        // Checks the layout first, so a wrong chain is reported as such and not as an enumerator
        // error. The fatal assertion returns from this helper only; the calling test continues.
        ASSERT_EQ(ChainOrder(d), keys) << "the chains themselves";
        // The create functions hand back raw pointers that the caller owns, so each goes straight
        // into a unique_ptr.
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

    IntDict d;
};

TEST_F(DictionaryEnumerators, VisitBucketByBucketInlineFirstThenNewestPooledFirst) {
    ExpectOrder({0, 93, 62, 31, 5, 36, 12, 30});
}

TEST_F(DictionaryEnumerators, OrderAfterRemovalsAndAReinsertion) {
    ASSERT_TRUE(d.Remove(62)); // a pooled node in the middle of a chain
    ASSERT_TRUE(d.Remove(5));  // an inline pair with a successor: 36 moves into the slot
    ASSERT_TRUE(d.Remove(0));  // the same in bucket 0: 93 moves into the slot
    ExpectOrder({93, 31, 36, 12, 30});
    // 124 is 4 * 31 and so lands in bucket 0, where 93 now holds the inline slot. The chain goes
    // from 93,31 to 93,124,31, and the value 1241 keeps the k * 10 + 1 rule.
    d.Add(124, 1241); // bucket 0 again, linked directly behind the inline node
    ExpectOrder({93, 124, 31, 36, 12, 30});
    // Key 30 sits in bucket 30, the last of the 31. Once it is gone, an enumerator standing on 12
    // must pass 18 empty buckets and stop at the end of the table.
    ASSERT_TRUE(d.Remove(30)); // the last pair of the last occupied bucket
    ExpectOrder({93, 124, 31, 36, 12});
}

// Takes ownership of a fresh enumerator that has not been moved yet. The count must be the exact
// number of items and at least 2, because after the first Reset the enumerator is advanced twice.
template <typename TEnumerator>
void ExpectPositioningRules(std::unique_ptr<TEnumerator> e, size_t count) {
    try {
        (void)e->GetCurrent();
        ADD_FAILURE() << "GetCurrent before MoveNext did not throw";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "The enumerator is not positioned on an item.");
    }
    ASSERT_TRUE(e->MoveNext());
    // Plain auto copies the item, so later comparisons use the value seen now even if GetCurrent
    // returns a reference.
    const auto first = e->GetCurrent();
    // Starts at 1 because the first item has already been reached. For the fixture's 8 items this
    // makes 7 more moves, and the next MoveNext must report the end.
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
    e->Reset(); // in the middle
    ASSERT_TRUE(e->MoveNext());
    EXPECT_TRUE(e->GetCurrent() == first);
}

TEST_F(DictionaryEnumerators, GetCurrentOutsideTheItemsThrowsAndResetStartsOver) {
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
        // The shared helper compares whole items with ==, while this block reads key and value
        // separately. Bucket 0 comes first, so the first pair is key 0 with value 1.
        std::unique_ptr<IntDict::DictionaryEnumerator> e(d.CreateEnumerator());
        EXPECT_THROW((void)e->GetCurrent(), std::out_of_range);
        ASSERT_TRUE(e->MoveNext());
        EXPECT_EQ(e->GetCurrent().GetKey(), 0);
        EXPECT_EQ(e->GetCurrent().GetValue(), 1);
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

TEST_F(DictionaryEnumerators, AnEmptyDictionaryEnumeratesNothing) {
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
    pairs->Reset();
    EXPECT_FALSE(pairs->MoveNext());

    // Emptied by removal and by Clear: the same.
    d.Clear();
    std::unique_ptr<IntDict::KeysEnumerator> afterClear(d.CreateKeysEnumerator());
    EXPECT_FALSE(afterClear->MoveNext());
}

TEST_F(DictionaryEnumerators, ValuesEnumeratorWritesAreSeenByLookups) {
    std::unique_ptr<IntDict::ValuesEnumerator> values(d.CreateValuesEnumerator());
    // The two enumerators advance in lockstep, which relies on both visiting the pairs in the same
    // order. Writing a value leaves the chains alone, so the keys enumerator keeps its place.
    std::unique_ptr<IntDict::KeysEnumerator> keys(d.CreateKeysEnumerator());
    size_t visited = 0;
    while (values->MoveNext()) {
        ASSERT_TRUE(keys->MoveNext());
        values->GetCurrent() = -keys->GetCurrent(); // pooled and inline values alike
        ++visited;
    }
    EXPECT_EQ(visited, d.GetCount());
    for (int key : {0, 31, 62, 93, 5, 36, 30, 12}) {
        EXPECT_EQ(d.GetValue(key), -key) << key;
    }
}

TEST(DictionaryIteration, RangeForVisitsEveryPairExactlyOnce) {
    IntDict d;
    std::map<int, int> expected;
    for (int i = 0; i < 3000; ++i) {
        // Multiples of 3 give keys from 0 up to 2997 * 31 = 92907 and the rest give negative keys,
        // so all 3000 are distinct. Multiples of 31 share bucket 0 while the capacity is 31.
        const int key = (i % 3 == 0) ? i * 31 : -i; // chains, negatives and growth
        d.Add(key, i);
        expected[key] = i;
    }
    // Removes 600 of the 3000 pairs by recomputing their keys with the same formula, leaving 2400
    // in both containers.
    for (int i = 0; i < 3000; i += 5) {
        const int key = (i % 3 == 0) ? i * 31 : -i;
        ASSERT_TRUE(d.Remove(key));
        expected.erase(key);
    }
    std::map<int, int> seen;
    for (const auto &pair : d) {
        // emplace reports false for a key already in the map, which catches a repeated visit. The
        // comparison after the loop catches skipped pairs, leftover removed ones and wrong values.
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

TEST(DictionaryIteration, IteratorsMeetTheForwardIteratorRequirements) {
    using It = IntDict::Iterator;
    static_assert(
        std::is_same_v<std::iterator_traits<It>::iterator_category, std::forward_iterator_tag>);
    static_assert(std::is_same_v<std::iterator_traits<It>::reference, const Pair<int, int> &>);
    static_assert(std::is_same_v<decltype(*std::declval<It>()), const Pair<int, int> &>);
    static_assert(std::is_default_constructible_v<It> && std::is_copy_constructible_v<It>);
    static_assert(std::is_same_v<IntDict::const_iterator, It>);

    IntDict d;
    for (int key = 0; key < 500; ++key) {
        d.Add(key * 17, key);
    }
    // The values run from 0 to 499, so the distance is 500 and half of them, 250, are even. Key 17
    // * 123 = 2091 was stored with value 123.
    EXPECT_EQ(std::distance(d.begin(), d.end()), 500);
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
    // Post-increment returns the old position, so c stays on the first pair while b moves to the
    // second, where a already stands.
    It c = b++;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(c == d.begin());
    // Comparing addresses shows that dereferencing yields the stored pair itself and not a copy
    // held inside each iterator.
    EXPECT_EQ(&*a, &*b);
    EXPECT_NE(&*a, &*c);
    EXPECT_TRUE(It() == d.end());
}

} // namespace
