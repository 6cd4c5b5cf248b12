// DictionaryStandardInterfaceTest.cpp - the standard container names (find, at, count, reserve, ...)
// with their standard results; equality by content; lookups of std::string keys by std::string_view
// and C strings without building a std::string; and one generic routine written against the standard
// names that must give the same results on std::unordered_map and on Dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "GlobalNewHook.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

namespace {

using IntDict = Dictionary<int, int>;
using StringDict = Dictionary<std::string, int>;

// ---------------------------------------------------------------------------------------------
// Lookups and sizes under the standard names
// ---------------------------------------------------------------------------------------------

static_assert(std::is_same_v<IntDict::key_type, int> && std::is_same_v<IntDict::mapped_type, int>);
// Elements are of the library's own Pair type rather than std::pair, so the tests below read them
// through GetKey() and GetValue() or structured bindings, not through first and second.
static_assert(std::is_same_v<IntDict::value_type, Pair<int, int>>);
static_assert(std::is_same_v<IntDict::size_type, size_t>);
// declval appears only inside decltype, so no dictionary is built here; what is checked is that
// constness of the dictionary decides between the read-only and the writable iterator.
static_assert(std::is_same_v<decltype(std::declval<const IntDict &>().find(1)), IntDict::const_iterator>);
static_assert(std::is_same_v<decltype(std::declval<IntDict &>().find(1)), IntDict::iterator>);
static_assert(std::is_same_v<decltype(std::declval<const IntDict &>().at(1)), const int &>);
static_assert(std::is_same_v<decltype(std::declval<IntDict &>().at(1)), int &>);

class StandardLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // Bucket 0 holds a chain (0, 31, 62, ...): inline and pooled positions are both looked up.
        for (int i = 0; i < 10; ++i) {
            d.Add(i * 31, i);
        }
        // 5 is no multiple of 31, so this pair lies outside the chain, and its value 500 cannot be
        // mistaken for one of the values 0 to 9 stored by the loop.
        d.Add(5, 500);
    }
    IntDict d;
};

TEST_F(StandardLookup, PresentAndAbsentKeysInEveryChainPosition) {
    struct Case {
        int key;
        bool present;
        int value;
    };
    // 279 is 9 * 31, the last key the fixture's loop adds, while 310 is 10 * 31, the next
    // multiple, which was not added. The value of an absent case is not looked at.
    const Case cases[] = {
        {0, true, 0},    {31, true, 1}, {279, true, 9}, {155, true, 5}, {5, true, 500},
        {310, false, 0}, {1, false, 0}, {-31, false, 0},
    };
    const IntDict &view = d;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.contains(c.key), c.present);
        EXPECT_EQ(d.count(c.key), c.present ? 1u : 0u);
        if (c.present) {
            auto it = d.find(c.key);
            // A fatal check, because the lines after it dereference the iterator, which is not
            // allowed for end().
            ASSERT_TRUE(it != d.end());
            EXPECT_EQ(it->GetKey(), c.key);
            EXPECT_EQ(it->GetValue(), c.value);
            // Compares addresses, not values: find and TryGetValue must reach the same stored
            // object, so a lookup that handed out a copy would fail even with an equal value.
            EXPECT_EQ(&it->GetValue(), d.TryGetValue(c.key));
            auto constIt = view.find(c.key);
            ASSERT_TRUE(constIt != view.end());
            EXPECT_EQ(&constIt->GetValue(), d.TryGetValue(c.key));
            EXPECT_EQ(d.at(c.key), c.value);
            EXPECT_EQ(&view.at(c.key), d.TryGetValue(c.key));
        } else {
            EXPECT_TRUE(d.find(c.key) == d.end());
            EXPECT_TRUE(view.find(c.key) == view.end());
            // A missing key makes at() throw std::out_of_range, as the standard containers do;
            // GetValue reports the same situation with std::invalid_argument, as a later test
            // shows.
            EXPECT_THROW(d.at(c.key), std::out_of_range);
            EXPECT_THROW(view.at(c.key), std::out_of_range);
        }
    }
    d.at(155) = -5; // at() hands out the stored value
    EXPECT_EQ(d.GetValue(155), -5);
}

TEST_F(StandardLookup, AnIteratorFromFindWalksOnToTheRestOfTheTable) {
    // Iterating from a found pair visits exactly the pairs that a full iteration visits after it.
    std::vector<int> order;
    for (const auto &[key, value] : d) {
        order.push_back(key);
    }
    // Starts once from each of the 11 keys. The expectation is the tail of the recorded order,
    // from all 11 keys at i = 0 down to a single key at i = 10, so no particular order of
    // iteration is assumed.
    for (size_t i = 0; i < order.size(); ++i) {
        std::vector<int> rest;
        for (auto it = d.find(order[i]); it != d.end(); ++it) {
            rest.push_back(it->GetKey());
        }
        EXPECT_EQ(rest, std::vector<int>(order.begin() + static_cast<std::ptrdiff_t>(i), order.end()))
            << "from key " << order[i];
    }
}

TEST_F(StandardLookup, SizesAndBuckets) {
    EXPECT_EQ(d.size(), 11u);
    EXPECT_FALSE(d.empty());
    EXPECT_EQ(d.bucket_count(), d.GetCapacity());
    EXPECT_FLOAT_EQ(d.load_factor(), 11.0f / static_cast<float>(d.GetCapacity()));
    // The limit is checked as a range, not as an exact number. The shift by 40 needs a size_t of
    // more than 40 bits, so this line assumes a 64-bit build.
    EXPECT_GE(d.max_size(), size_t(1) << 40);
    EXPECT_LE(d.max_size(), static_cast<size_t>(-1) / 24);
    d.clear();
    EXPECT_EQ(d.size(), 0u);
    EXPECT_TRUE(d.empty());
    // An emptied table must give a begin() that already equals end(); one that stopped at an
    // unoccupied place would make loops read a pair that is gone.
    EXPECT_TRUE(d.begin() == d.end());
}

// The name becomes the last part of the generated test's name, so it must be unique within the
// suite and made of characters GoogleTest accepts there.
struct ReserveCase {
    const char *name;
    size_t count;
    int step; // keys 0, step, 2 * step, ...: 1 fills buckets in order, 31 collides in bucket 0
};

class StandardReserve : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(StandardReserve, InsertingTheReservedNumberOfKeysNeverGrowsTheTable) {
    const ReserveCase &c = GetParam();
    IntDict d;
    d.reserve(c.count);
    // Read after reserve and before the first Add, so that any later difference can only come from
    // an insertion that grew the table.
    const size_t capacity = d.bucket_count();
    EXPECT_GE(capacity, c.count);
    for (size_t i = 0; i < c.count; ++i) {
        d.Add(static_cast<int>(i) * c.step, 1);
        // Fatal and inside the loop, so the test stops at the first key that causes growth and the
        // message names it. With a count of 0 the loop does not run and only the capacity checks
        // remain.
        ASSERT_EQ(d.bucket_count(), capacity) << "grew at key number " << i;
    }
    d.reserve(c.count / 2); // never shrinks
    EXPECT_EQ(d.bucket_count(), capacity);
}

// The steps vary how keys fall into buckets: step 31 gives 0, 31, 62 and so on, and step 1009
// equals the bucket count that the rehash test below gets for a request of 1000.
INSTANTIATE_TEST_SUITE_P(Standard, StandardReserve,
                         ::testing::Values(ReserveCase{"Zero", 0, 1}, ReserveCase{"Small", 31, 31},
                                           ReserveCase{"SequentialGrowth", 1000, 1},
                                           ReserveCase{"CollidingGrowth", 700, 31},
                                           ReserveCase{"CapacityMultiples", 500, 1009}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StandardRehash, RehashSetsTheBucketCountButNeverBelowTheCount) {
    IntDict d;
    for (int i = 0; i < 100; ++i) {
        d.Add(i, i);
    }
    d.rehash(1000);
    // The request is a lower bound that gets rounded up: asking for 1000 buckets gives 1009.
    EXPECT_EQ(d.bucket_count(), 1009u);
    d.rehash(0); // shrinks to what the count justifies
    // The expected size is taken from AdaptSize for the 100 stored pairs instead of being written
    // out, so this check follows the table's own sizing rule if that changes.
    EXPECT_EQ(d.bucket_count(), DictionaryInspector<IntDict>::AdaptSize(100));
    // Both the growing and the shrinking rehash must have carried over each of the 100 pairs with
    // its value.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(d.at(i), i);
    }
}

// ---------------------------------------------------------------------------------------------
// Equality
// ---------------------------------------------------------------------------------------------

TEST(StandardEquality, ByContentWhateverTheCapacityAndOrder) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> a;
        std::vector<std::pair<int, int>> b;
        bool equal;
    };
    // OtherValue and OtherKey keep the counts equal, so comparing sizes is not enough to tell them
    // apart. Subset and EmptyAndNot differ in count, though each pair of the smaller side is found
    // in the larger.
    const Case cases[] = {
        {"BothEmpty", {}, {}, true},
        {"SameOrder", {{1, 1}, {2, 2}}, {{1, 1}, {2, 2}}, true},
        {"OtherOrderInOneChain", {{0, 0}, {31, 1}, {62, 2}}, {{62, 2}, {0, 0}, {31, 1}}, true},
        {"OtherValue", {{1, 1}, {2, 2}}, {{1, 1}, {2, 3}}, false},
        {"OtherKey", {{1, 1}, {2, 2}}, {{1, 1}, {3, 2}}, false},
        {"Subset", {{1, 1}, {2, 2}}, {{1, 1}}, false},
        {"EmptyAndNot", {}, {{1, 1}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IntDict a;
        IntDict b(1000); // another capacity, so another order of iteration
        for (const auto &[key, value] : c.a) {
            a.Add(key, value);
        }
        for (const auto &[key, value] : c.b) {
            b.Add(key, value);
        }
        EXPECT_EQ(a == b, c.equal);
        // Asked in both directions, because a comparison that only looked for the left side's
        // pairs in the right one would call the Subset case equal when the smaller dictionary
        // stands on the left.
        EXPECT_EQ(b == a, c.equal);
        EXPECT_EQ(a != b, !c.equal);
        EXPECT_TRUE(a == a);
    }
}

// ---------------------------------------------------------------------------------------------
// Lookups of std::string keys by text
// ---------------------------------------------------------------------------------------------

using StringComparer = DefaultEqualityComparer<std::string>;

TEST(StandardTransparent, EqualTextHashesEquallyWhateverHoldsIt) {
    // The explicit length 8 keeps the whole of "with", the NUL and "nul"; without it the
    // constructor would stop at the NUL and store 4 characters.
    const std::string texts[] = {"", "a", "key", std::string("with\0nul", 8),
                                 "a text far too long for the small-string buffer of std::string"};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        const size_t hash = StringComparer::GetHashCode(text);
        EXPECT_EQ(hash, std::hash<std::string>{}(text)) << "the stored keys' hash is unchanged";
        EXPECT_EQ(StringComparer::GetHashCode(std::string_view(text)), hash);
        // A C string ends at its first NUL, so for the text with an embedded NUL, c_str() would be
        // read as "with" alone and rightly hash as a different text.
        if (text.find('\0') == std::string::npos) {
            EXPECT_EQ(StringComparer::GetHashCode(text.c_str()), hash);
        }
        EXPECT_TRUE(StringComparer::Equals(text, std::string_view(text)));
        // The temporary string made by text + "x" lives until the end of the full expression, so
        // the view into it is still valid during the comparison.
        EXPECT_FALSE(StringComparer::Equals(text, std::string_view(text + "x")));
    }
    // A null pointer has no text to measure, so hashing must report it with an exception instead
    // of reading through it.
    EXPECT_THROW(StringComparer::GetHashCode(static_cast<const char *>(nullptr)),
                 std::invalid_argument);
}

/// A comparer that does not say it is transparent: lookups by text go through a std::string.
struct OpaqueStringComparer {
    static size_t GetHashCode(const std::string &key) { return std::hash<std::string>{}(key); }
    static bool Equals(const std::string &a, const std::string &b) { return a == b; }
};
static_assert(dictionary::detail::IsHeterogeneousLookup<StringComparer, std::string, std::string_view>::value);
static_assert(dictionary::detail::IsHeterogeneousLookup<StringComparer, std::string, const char *>::value);
// char[4] is the type deduced for a three-letter literal such as "one", whose terminator counts as
// the fourth element.
static_assert(dictionary::detail::IsHeterogeneousLookup<StringComparer, std::string, char[4]>::value);
// A lookup with the stored key type itself takes the ordinary path. The next two lines show that a
// differing type is not enough either: the comparer has to support it, so a long looked up among
// int keys is not heterogeneous.
static_assert(!dictionary::detail::IsHeterogeneousLookup<StringComparer, std::string, std::string>::value);
static_assert(!dictionary::detail::IsHeterogeneousLookup<OpaqueStringComparer, std::string, std::string_view>::value);
static_assert(!dictionary::detail::IsHeterogeneousLookup<DefaultEqualityComparer<int>, int, long>::value);

// The hook that makes allocations fail is global state shared with other tests, so the fixture
// disarms it on both sides of each test. The dictionary is filled before a test arms the hook,
// since adding 50 long keys allocates.
class StandardTransparentLookup : public ::testing::Test {
protected:
    // The fixed text alone is 43 characters, more than the small-string buffers of the common
    // standard libraries hold, so a std::string built behind the scenes has to allocate and is
    // noticed by the hook.
    static std::string Long(int i) {
        return "a key long enough to need the heap, number " + std::to_string(i);
    }
    void SetUp() override {
        for (int i = 0; i < 50; ++i) {
            d.Add(Long(i), i);
        }
        GlobalNewHook::Disarm();
    }
    // Needed when a fatal assertion leaves the test body early while the hook is still armed;
    // TearDown runs even then, so later code can allocate again.
    void TearDown() override { GlobalNewHook::Disarm(); }
    StringDict d;
};

TEST_F(StandardTransparentLookup, TextLookupsFindTheKeysAndBuildNoString) {
    // The strings, pointers and views are all prepared before the hook is armed, because Long()
    // itself allocates.
    const std::string present = Long(17);
    const std::string absent = Long(99);
    const char *presentText = present.c_str();
    const char *absentText = absent.c_str();
    const std::string_view presentView = present;
    const std::string_view absentView = absent;
    const std::string second = Long(18);
    const StringDict &view = d;
    // Any global allocation from here on (a std::string built for the lookup) throws.
    GlobalNewHook::FailNthCall(1);
    EXPECT_TRUE(d.ContainsKey(presentView));
    EXPECT_TRUE(d.ContainsKey(presentText));
    EXPECT_FALSE(d.ContainsKey(absentView));
    EXPECT_FALSE(d.ContainsKey(absentText));
    ASSERT_NE(d.TryGetValue(presentView), nullptr);
    EXPECT_EQ(*d.TryGetValue(presentText), 17);
    EXPECT_EQ(d.TryGetValue(absentView), nullptr);
    EXPECT_EQ(d.GetValue(presentView), 17);
    EXPECT_TRUE(d.find(presentView) != d.end());
    EXPECT_TRUE(view.find(presentText) != view.end());
    EXPECT_TRUE(d.find(absentView) == d.end());
    EXPECT_TRUE(d.contains(presentText));
    EXPECT_FALSE(d.contains(absentView));
    EXPECT_EQ(d.count(presentView), 1u);
    EXPECT_EQ(d.count(absentText), 0u);
    EXPECT_EQ(d.at(presentView), 17);
    EXPECT_EQ(view.at(presentText), 17);
    // The views point into the local strings, not into the stored keys, so they stay usable after
    // the pair is removed. Keys 17 and 18 each go once and the second attempt finds nothing, which
    // leaves 50 - 2 = 48.
    EXPECT_TRUE(d.Remove(presentView));
    EXPECT_FALSE(d.Remove(presentText));
    EXPECT_EQ(d.erase(second.c_str()), 1u);
    EXPECT_EQ(d.erase(std::string_view(second)), 0u);
    EXPECT_EQ(d.GetCount(), 48u);
    GlobalNewHook::Disarm(); // the errors' messages are strings
    EXPECT_THROW(d.GetValue(absentText), std::invalid_argument);
    EXPECT_THROW(d.at(absentView), std::out_of_range);
    EXPECT_TRUE(d.ContainsKey("a key long enough to need the heap, number 3")); // a literal
    // A view that starts one character into the key must be compared as its own text and so
    // matches no stored key.
    EXPECT_FALSE(d.ContainsKey(std::string_view(present).substr(1)));
}

TEST(StandardTransparentLookupOpaque, AnOpaqueComparerStillFindsTextThroughAString) {
    Dictionary<std::string, int, OpaqueStringComparer> d;
    d.Add("one", 1);
    EXPECT_TRUE(d.ContainsKey("one"));
    // A C string converts to std::string implicitly, as the line above relies on, but a
    // std::string_view does so only explicitly, so with this comparer the caller has to build the
    // string.
    EXPECT_EQ(d.GetValue(std::string(std::string_view("one"))), 1);
}

// ---------------------------------------------------------------------------------------------
// A drop-in for std::unordered_map
// ---------------------------------------------------------------------------------------------

template <typename TKey>
std::string Show(const TKey &key) {
    // The branch must be chosen at compile time: std::to_string has no overload for std::string,
    // so an ordinary if would not compile for string keys.
    if constexpr (std::is_same_v<TKey, std::string>) {
        return key;
    } else {
        return std::to_string(key);
    }
}

/// Written against the standard names only, as code ported from std::unordered_map is: inserts,
/// looks up, updates, erases by key and while iterating, and logs every result it sees.
template <typename TMap, typename TMakeKey>
std::vector<std::string> Exercise(TMap &map, TMakeKey makeKey) {
    std::vector<std::string> log;
    auto note = [&log](const std::string &what, long long value) {
        log.push_back(what + " " + std::to_string(value));
    };
    // Reserves less than the 200 keys that follow, so the insertions go on past the reserved
    // number.
    map.reserve(64);
    for (int i = 0; i < 200; ++i) {
        note("insert", map.insert({makeKey(i), i}).second);
    }
    // Key 3 is already stored, so insert must report false and leave its value at 3 instead of -3.
    note("insert again", map.insert({makeKey(3), -3}).second);
    // Keys 150 to 199 are already there and keep their values; 200 to 299 are new.
    for (int i = 150; i < 300; ++i) {
        auto result = map.emplace(makeKey(i), i);
        const auto &[key, value] = *result.first;
        // Packs the inserted flag and the value into one number: the new key 200 logs 1000200, the
        // existing key 150 logs 150. This works because the values stay far below a million.
        note("emplace " + Show(key), result.second * 1000000LL + value);
    }
    // Multiples of 7 up to 294 exist and log their old value. From 301 on they are new, so 301
    // stores 7 * 301 = 2107 and logs 1002107.
    for (int i = 0; i < 400; i += 7) {
        auto [it, added] = map.try_emplace(makeKey(i), 7 * i);
        const auto &[key, value] = *it;
        note("try_emplace " + Show(key), added * 1000000LL + value);
    }
    for (int i = 400; i < 450; ++i) {
        map[makeKey(i)] = 2 * i;
    }
    map[makeKey(5)] += 100;
    // Subscripting an absent key inserts it with a value-initialized int, so 0 is logged and the
    // key for -1 is stored from here on.
    note("subscript of a new key", map[makeKey(-1)]);
    // Only 301 is present, from the try_emplace loop, and has its 2107 overwritten, which logs
    // -301. The others are inserted, so 300 logs 1000000 - 300 = 999700.
    for (int i : {300, 301, 302, 1000, 1001}) {
        auto [it, inserted] = map.insert_or_assign(makeKey(i), -i);
        const auto &[key, value] = *it;
        note("insert_or_assign " + Show(key), inserted * 1000000LL + value);
    }
    const TMap &view = map;
    for (int i : {0, 5, 199, 299, 449, 450, 1001, -2}) {
        note("count", static_cast<long long>(view.count(makeKey(i))));
        auto found = view.find(makeKey(i));
        if (found != view.end()) {
            const auto &[key, value] = *found;
            note("find " + Show(key), value);
            note("at", view.at(makeKey(i)));
        } else {
            try {
                // at() throws while the argument is being evaluated, so note is not entered and
                // the handler's entry is the only one logged for an absent key.
                note("at", view.at(makeKey(i)));
            } catch (const std::out_of_range &) {
                note("at threw", i);
            }
        }
    }
    // Covers absent keys too: 5 is stored and logs 1, while 305 was not inserted and logs 0.
    for (int i = 0; i < 500; i += 5) {
        note("erase", static_cast<long long>(map.erase(makeKey(i))));
    }
    for (auto it = map.begin(); it != map.end();) {
        auto &[key, value] = *it;
        if (value % 3 == 0) {
            // Erasing invalidates the current iterator, so the loop goes on from the one erase
            // returns and does not advance it again, which would skip a pair.
            it = map.erase(it);
        } else {
            // Also exposes a pair visited twice: the value 4 should end as 5, but a second visit
            // would make it 6, and the sorted listing below would differ.
            value += 1; // values are writable through the iterator
            ++it;
        }
    }
    note("size", static_cast<long long>(map.size()));
    note("empty", map.empty());
    std::vector<std::string> pairs;
    for (const auto &[key, value] : map) {
        pairs.push_back(Show(key) + "=" + std::to_string(value));
    }
    std::sort(pairs.begin(), pairs.end()); // the orders of iteration differ
    log.insert(log.end(), pairs.begin(), pairs.end());
    map.clear();
    note("size after clear", static_cast<long long>(map.size()));
    note("empty after clear", map.empty());
    return log;
}

template <typename TKey, typename TMakeKey>
void ExpectSameAsUnorderedMap(TMakeKey makeKey) {
    // The expected log comes from running the same routine on std::unordered_map, so no result is
    // written out by hand and a change to Exercise needs no update here.
    std::unordered_map<TKey, int> reference;
    Dictionary<TKey, int> dictionary;
    const std::vector<std::string> expected = Exercise(reference, makeKey);
    const std::vector<std::string> actual = Exercise(dictionary, makeKey);
    // Fatal, because the loop below indexes both logs up to the expected size.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(actual[i], expected[i]) << "entry " << i;
    }
    // Guards against a routine that logs next to nothing and so agrees trivially; the 200 inserts,
    // 150 emplaces, 58 try_emplaces and 100 erases alone give 508 entries.
    EXPECT_GT(expected.size(), 500u);
}

TEST(StandardDropIn, IntKeysGiveTheResultsOfStdUnorderedMap) {
    ExpectSameAsUnorderedMap<int>([](int i) { return i * 31; }); // long chains in few buckets
}

TEST(StandardDropIn, StringKeysGiveTheResultsOfStdUnorderedMap) {
    ExpectSameAsUnorderedMap<std::string>(
        [](int i) { return "a key long enough for the heap " + std::to_string(i); });
}
} // namespace
