// DictionaryInsertionTest.cpp - insertion: where pairs go (bucket slot or pool) and when the table
// grows on insertion, the insertion family on a present key, GetOrCreateValue and the creator's
// contract (a creator that uses the dictionary itself included), the state left by a throwing copy,
// creator or pool, and arguments that refer into the dictionary on the insertion that grows it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

namespace {

// Exercises insertion through the public calls and then looks inside the table to confirm where
// each pair ended up. In a 31-bucket table, keys that differ by a multiple of 31 share a bucket,
// so the choice of keys decides whether an insertion fills an empty bucket, takes a pool node or
// grows the table to 67 buckets. The instrumented types count live objects and allocations and can
// be armed to fail at a chosen copy or allocation, so tests take a baseline, provoke the failure,
// compare, then insert again. The creator tests also keep their counters in globals, which must be
// reset before each use.
constexpr size_t sizeMax = std::numeric_limits<size_t>::max();

using IntDict = Dictionary<int, int>;
using IntInspector = DictionaryInspector<IntDict>;
using CountedDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;
using CountedInspector = DictionaryInspector<CountedDict>;
using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using TrackedInspector = DictionaryInspector<TrackedDict>;
using TrackedValueDict = Dictionary<int, Tracked, DefaultEqualityComparer<int>, CountingAllocator>;
using StringDict = Dictionary<int, std::string>;

// Wraps the inspector's consistency check so that a test can call it on whichever dictionary type
// it uses. The result is text rather than a flag, so a failing EXPECT_EQ prints what was found to
// be inconsistent.
template <typename TDict>
std::string Invariants(const TDict &d) {
    return DictionaryInspector<TDict>::CheckInvariants(d);
}

/// A value long enough to live on the heap, so a use after free shows under the sanitizers.
std::string LongText(int key) { return "value of key " + std::to_string(key) + " kept on the heap"; }

/// Resets the instruments and, after each test, checks that nothing leaked or died twice.
using DictionaryFixture = InstrumentedTest;

// ---------------------------------------------------------------------------------------------
// Where pairs go
// ---------------------------------------------------------------------------------------------

using InsertionPlacement = DictionaryFixture;

TEST_F(InsertionPlacement, DefaultConstructedHas31EmptyBucketsAndNoPool) {
    CountedDict d;
    EXPECT_EQ(d.GetCount(), 0u);
    EXPECT_EQ(d.GetCapacity(), 31u);
    for (size_t b = 0; b < 31; ++b) {
        // An empty bucket is told apart by a marker in its link, not by a null link: null means
        // that the bucket holds a pair with nothing chained behind it. The tests below rely on
        // this difference.
        EXPECT_EQ(CountedInspector::BucketLink(d, b), CountedInspector::EmptyMarker()) << b;
    }
    EXPECT_FALSE(CountedInspector::HasPool(d));
    // Lookups in an empty table must end at the marker without reading a key from the unused slot.
    // The extremes and the negative key make sure that this also holds for hashes at both ends of
    // the range.
    for (int key : {0, 1, 30, 31, -1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(d.TryGetValue(key), nullptr) << key;
        EXPECT_FALSE(d.ContainsKey(key)) << key;
    }
    EXPECT_EQ(CountingAllocator::Get().allocations, 1u) << "one bucket array, nothing else";
    EXPECT_EQ(CountingAllocator::Get().liveBytes, CountedInspector::TableBytes(31))
        << "31 bucket slots and their filter words";
}

TEST_F(InsertionPlacement, Keys0To30FillTheirBucketsInPlaceAndKey31GrowsTheTableFirst) {
    CountedDict d;
    for (int k = 0; k <= 30; ++k) {
        d.Add(k, -k);
        ASSERT_EQ(CountedInspector::ChainKeys(d, static_cast<size_t>(k)), std::vector<int>({k}));
        // A null link shows that the pair sits in the bucket itself and has no successor, so no
        // pool node was needed for it.
        EXPECT_EQ(CountedInspector::BucketLink(d, static_cast<size_t>(k)), nullptr);
    }
    EXPECT_EQ(d.GetCount(), 31u);
    EXPECT_EQ(d.GetCapacity(), 31u) << "count == capacity, but no collision yet";
    EXPECT_FALSE(CountedInspector::HasPool(d));
    EXPECT_EQ(CountingAllocator::Get().allocations, 1u);

    d.Add(31, -31); // collides with key 0 while the table is full
    // Growth asks for 2 x 31 = 62 buckets, which is adapted to 67. There 0 to 31 each have a
    // bucket of their own, so the rebuilt table still needs no pool.
    EXPECT_EQ(d.GetCapacity(), 67u);
    EXPECT_EQ(d.GetCount(), 32u);
    EXPECT_FALSE(CountedInspector::HasPool(d));
    for (int k = 0; k <= 31; ++k) {
        EXPECT_EQ(CountedInspector::ChainKeys(d, static_cast<size_t>(k)), std::vector<int>({k}));
        EXPECT_EQ(d.GetValue(k), -k);
    }
    EXPECT_EQ(Invariants(d), "");
}

TEST_F(InsertionPlacement, CollidingKeysChainNewestFirstBehindTheInlineNode) {
    CountedDict d;
    d.Add(0, 10);
    EXPECT_FALSE(CountedInspector::HasPool(d));
    d.Add(31, 310);
    ASSERT_TRUE(CountedInspector::HasPool(d)) << "the first second node creates the pool";
    const auto &pool = *CountedInspector::GetPool(d);
    EXPECT_EQ(CountedInspector::PoolInspector::BlockLengths(pool), std::vector<size_t>({32}));
    EXPECT_EQ(CountedInspector::NodeOf(d, 31), CountedInspector::PoolInspector::FirstBlockMemory(pool));
    d.Add(62, 620);
    // 31 and 62 are both 0 modulo 31. The first pair stays in the bucket, and each later one is
    // linked directly behind it: adding 31 gives 0, 31 and adding 62 gives 0, 62, 31. Code that
    // relies on chain order must expect this, not insertion order.
    EXPECT_EQ(CountedInspector::ChainKeys(d, 0), std::vector<int>({0, 62, 31}));
    EXPECT_EQ(CountedInspector::PoolInspector::CountInNode(pool), 2u);
    EXPECT_EQ(d.GetCount(), 3u);
    EXPECT_EQ(d.GetCapacity(), 31u);
    EXPECT_EQ(d.GetValue(0), 10);
    EXPECT_EQ(d.GetValue(31), 310);
    EXPECT_EQ(d.GetValue(62), 620);
    EXPECT_EQ(Invariants(d), "");
}

TEST_F(InsertionPlacement, FillingAnEmptyBucketNeverGrowsSoTheCountMayPassTheCapacity) {
    CountedDict d;
    d.Add(0, 0);
    d.Add(31, 31);
    for (int k = 1; k <= 29; ++k) {
        d.Add(k, k);
    }
    EXPECT_EQ(d.GetCount(), 31u);
    // Keys 0 and 31 share bucket 0 and keys 1 to 29 take one bucket each, so 31 pairs occupy only
    // 30 buckets. The count has reached the capacity while bucket 30 is still free.
    EXPECT_TRUE(CountedInspector::IsBucketEmpty(d, 30));
    d.Add(30, 30);
    EXPECT_EQ(d.GetCount(), 32u);
    EXPECT_EQ(d.GetCapacity(), 31u);
    EXPECT_EQ(CountedInspector::ChainKeys(d, 30), std::vector<int>({30}));
    EXPECT_EQ(Invariants(d), "");

    // 61 modulo 31 is 30, so it meets key 30. The count is 32 by now, already past the capacity of
    // 31, so a growth test for equality alone would miss this case.
    d.Add(61, 61); // the next collision of an absent key grows first
    EXPECT_EQ(d.GetCapacity(), 67u);
    EXPECT_EQ(d.GetCount(), 33u);
    for (int k : {0, 1, 29, 30, 31, 61}) {
        EXPECT_EQ(d.GetValue(k), k);
    }
    EXPECT_EQ(Invariants(d), "");
}

// The expected bucket applies to the default 31 buckets, while the hash is the full size_t value
// before reduction. Checking both separates a wrong conversion of the key from a wrong reduction.
struct NegativeKeyCase {
    int key;
    size_t bucket;
    size_t hash;
};

class InsertionNegativeKey : public DictionaryFixture,
                                  public ::testing::WithParamInterface<NegativeKeyCase> {};

TEST_P(InsertionNegativeKey, HashesSignExtendedAndLandsInItsBucket) {
    const NegativeKeyCase c = GetParam();
    CountedDict d;
    d.Add(c.key, 7);
    EXPECT_EQ(CountedInspector::ChainKeys(d, c.bucket), std::vector<int>({c.key}));
    EXPECT_EQ(CountedInspector::CachedHash(d, c.key), c.hash);
    EXPECT_EQ(d.GetValue(c.key), 7);
    EXPECT_FALSE(d.ContainsKey(-c.key - 1));
}

void PrintTo(const NegativeKeyCase &c, std::ostream *stream) {
    *stream << "key " << c.key << ", bucket " << c.bucket << ", hash " << c.hash;
}

// Sign extension turns a negative key k into 2^64 + k. Since 2^64 leaves 16 when divided by 31,
// key -1 gives 16 - 1 = 15, and key -31 gives 16 - 31 = -15, which is bucket 16. Hashing through a
// 32-bit unsigned type would give other hashes.
INSTANTIATE_TEST_SUITE_P(Dictionary, InsertionNegativeKey,
                         ::testing::Values(NegativeKeyCase{-1, 15, sizeMax},
                                           NegativeKeyCase{-31, 16, sizeMax - 30},
                                           // 2^64 - 2^31 = 18446744071562067968, % 31 = 14
                                           NegativeKeyCase{INT_MIN, 14, 18446744071562067968u}),
                         [](const ::testing::TestParamInfo<NegativeKeyCase> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // minus sign is spelled out. The key is widened before it is negated
                             // because 2147483648, the negation of INT_MIN, does not fit in an
                             // int.
                             return "KeyMinus" + std::to_string(-static_cast<long long>(info.param.key));
                         });

// ---------------------------------------------------------------------------------------------
// The insertion family on a present key
// ---------------------------------------------------------------------------------------------

/// Keys 0, 31 and 62 chained in bucket 0 (0 inline, then 62, then 31) and 1 to 28 in their own
/// buckets: 31 pairs in 31 buckets, so any growth would show.
class InsertionPresentKey : public DictionaryFixture, public ::testing::WithParamInterface<int> {
protected:
    // The base fixture is set up first so that its instruments are reset before the dictionary
    // allocates anything. The three chained pairs and 28 single ones make 31, which leaves buckets
    // 29 and 30 empty but the count at the capacity. The addresses of the pair under test and of
    // the bucket array are then kept for comparison in TearDown.
    void SetUp() override {
        DictionaryFixture::SetUp();
        d = std::make_unique<CountedDict>();
        for (int k : {0, 31, 62}) {
            d->Add(k, 1000 + k);
        }
        for (int k = 1; k <= 28; ++k) {
            d->Add(k, 1000 + k);
        }
        ASSERT_EQ(d->GetCount(), d->GetCapacity());
        node = CountedInspector::NodeOf(*d, GetParam());
        buckets = CountedInspector::Buckets(*d);
    }
    // Holds the checks common to the three operations: whatever was called on the present key, no
    // pair was added, moved or relinked and the bucket array is the same one. The dictionary is
    // destroyed before the base TearDown, which would otherwise count its memory as leaked.
    void TearDown() override {
        EXPECT_EQ(d->GetCount(), 31u);
        EXPECT_EQ(d->GetCapacity(), 31u);
        EXPECT_EQ(CountedInspector::Buckets(*d), buckets);
        EXPECT_EQ(CountedInspector::NodeOf(*d, GetParam()), node) << "the pair must not move";
        EXPECT_EQ(CountedInspector::ChainKeys(*d, 0), std::vector<int>({0, 62, 31}));
        EXPECT_EQ(Invariants(*d), "");
        d.reset();
        DictionaryFixture::TearDown();
    }
    std::unique_ptr<CountedDict> d;
    const void *node = nullptr;
    const void *buckets = nullptr;
};

TEST_P(InsertionPresentKey, AddThrowsAndKeepsTheOldValue) {
    const int key = GetParam();
    try {
        d->Add(key, -1);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "There's already a value for the given key.");
    }
    EXPECT_EQ(d->GetValue(key), 1000 + key);
}

TEST_P(InsertionPresentKey, TryAddReturnsFalseAndKeepsTheOldValue) {
    const int key = GetParam();
    EXPECT_FALSE(d->TryAdd(key, -1));
    EXPECT_EQ(d->GetValue(key), 1000 + key);
}

// The key must be looked up before the table decides to grow. With 31 pairs in 31 buckets, a Set
// that treated 62 as a new colliding key would rebuild the table and change the addresses that
// TearDown compares.
TEST_P(InsertionPresentKey, SetReplacesInPlaceWithoutGrowingAFullTable) {
    const int key = GetParam();
    d->Set(key, -1);
    EXPECT_EQ(d->GetValue(key), -1);
}

// Inline head of a chain, middle and tail pool nodes, a lone inline pair.
INSTANTIATE_TEST_SUITE_P(Dictionary, InsertionPresentKey, ::testing::Values(0, 62, 31, 5),
                         [](const ::testing::TestParamInfo<int> &info) {
                             const long long key = info.param;
                             return (key < 0 ? "KeyMinus" : "Key") + std::to_string(key < 0 ? -key : key);
                         });

// ---------------------------------------------------------------------------------------------
// GetOrCreateValue
// ---------------------------------------------------------------------------------------------

struct CreatorLog {
    int calls = 0;
    // Both pointers are kept for their identity: the tests compare them with the addresses of the
    // caller's own objects to show that nothing was copied on the way to the creator.
    const int *key = nullptr;
    const void *context = nullptr;
};

// Takes the place of a log passed as context when the context under test is null and so cannot
// lead the creator to one. As it outlives each test case, it has to be reset before use.
CreatorLog voidCreatorLog;

std::string CreateWithLog(const int &key, CreatorLog *log) {
    ++log->calls;
    log->key = &key;
    log->context = log;
    return LongText(key);
}

std::string CreateWithVoidContext(const int &key, void *context) {
    ++voidCreatorLog.calls;
    voidCreatorLog.key = &key;
    voidCreatorLog.context = context;
    return LongText(key);
}

// Describes one route to a stored value: the keys present beforehand, the absent key to create and
// the capacity expected afterwards. The capacity shows whether the intended route was taken, since
// only a collision in a full table changes it.
struct CreatePathCase {
    const char *name;
    std::vector<int> keysBefore;
    int key;
    size_t capacityAfter;
};

class InsertionCreator : public DictionaryFixture,
                             public ::testing::WithParamInterface<CreatePathCase> {};

TEST_P(InsertionCreator, CreatorRunsOnceForAnAbsentKeyWithTheCallersKeyAndContext) {
    const CreatePathCase c = GetParam();
    StringDict d;
    for (int k : c.keysBefore) {
        d.Add(k, "old");
    }
    CreatorLog log;
    const int key = c.key;
    std::string &value = d.GetOrCreateValue(key, CreateWithLog, &log);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.key, &key) << "the very key object the caller passed";
    EXPECT_EQ(log.context, &log);
    // The returned reference must be the value stored in the table, not a temporary or a slot left
    // behind by a growth. Comparing addresses catches both, even where the text would still look
    // right.
    EXPECT_EQ(&value, d.TryGetValue(key));
    EXPECT_EQ(value, LongText(key));
    EXPECT_EQ(d.GetCount(), c.keysBefore.size() + 1);
    EXPECT_EQ(d.GetCapacity(), c.capacityAfter);

    // Present now: no second call, the same stored value.
    EXPECT_EQ(&d.GetOrCreateValue(key, CreateWithLog, &log), &value);
    EXPECT_EQ(log.calls, 1);

    // A null context reaches the creator as null.
    voidCreatorLog = CreatorLog();
    voidCreatorLog.context = &log; // anything but null
    // Adding 62 keeps the same remainder modulo 31, so in the two cases that stay at 31 buckets
    // this key collides with the one just created: 67 with 5, and 93 with 31. In the grown table
    // 93 falls in bucket 26 of 67, behind key 26.
    const int other = key + 62;    // another absent key
    d.GetOrCreateValue(other, CreateWithVoidContext, static_cast<void *>(nullptr));
    EXPECT_EQ(voidCreatorLog.calls, 1);
    EXPECT_EQ(voidCreatorLog.key, &other);
    EXPECT_EQ(voidCreatorLog.context, nullptr);
    EXPECT_EQ(Invariants(d), "");
}

std::vector<int> KeysUpTo(int last) {
    std::vector<int> keys;
    for (int k = 0; k <= last; ++k) {
        keys.push_back(k);
    }
    return keys;
}

void PrintTo(const CreatePathCase &c, std::ostream *stream) {
    *stream << c.name;
}

// Key 5 finds its bucket empty, key 31 goes behind key 0, and in the last case key 31 meets key 0
// when all 31 buckets are taken, so the table grows to 67 before the pair is stored.
INSTANTIATE_TEST_SUITE_P(
    Dictionary, InsertionCreator,
    ::testing::Values(CreatePathCase{"EmptyBucket", {0}, 5, 31},
                      CreatePathCase{"PooledNode", {0}, 31, 31},
                      CreatePathCase{"AfterGrowth", KeysUpTo(30), 31, 67}),
    [](const ::testing::TestParamInfo<CreatePathCase> &info) { return std::string(info.param.name); });

using InsertionGetOrCreate = DictionaryFixture;

TEST_F(InsertionGetOrCreate, GetOrCreateValueOfAPresentKeyDoesNotCallTheCreator) {
    StringDict d;
    d.Add(0, "zero");
    d.Add(31, "thirty-one");
    CreatorLog log;
    EXPECT_EQ(d.GetOrCreateValue(31, CreateWithLog, &log), "thirty-one");
    EXPECT_EQ(d.GetOrCreateValue(0, CreateWithLog, &log), "zero");
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(d.GetCount(), 2u);
}

// ---------------------------------------------------------------------------------------------
// A creator that uses the dictionary it creates a value for
// ---------------------------------------------------------------------------------------------

using ReentrantDict = Dictionary<int, std::string, DefaultEqualityComparer<int>, CountingAllocator>;
using Model = std::map<int, std::string>;

/// What a creator does to the dictionary (and, in step, to the model) before it returns its value.
struct ReentrantAction {
    const char *name;
    // Each action must apply the same changes to the dictionary and to the model, because the test
    // later treats the model as the truth. The key is the one being created, which is absent when
    // the action starts.
    void (*act)(ReentrantDict &d, Model &model, int key);
};

// Uses Set, not Add, so that it works for absent and present keys alike, as assignment through the
// map's operator[] does. AddsElsewhere needs this: key 5 is already present in every starting
// table.
void Put(ReentrantDict &d, Model &model, int key, const std::string &value) {
    d.Set(key, value);
    model[key] = value;
}

// Compares the two return values, so removing a key that is absent is a valid call as long as both
// sides agree that nothing was there.
void Erase(ReentrantDict &d, Model &model, int key) {
    EXPECT_EQ(d.Remove(key), model.erase(key) == 1) << "key " << key;
}

const ReentrantAction reentrantActions[] = {
    {"ReadsOnly", [](ReentrantDict &d, Model &, int key) { EXPECT_FALSE(d.ContainsKey(key)); }},
    {"AddsElsewhere",
     [](ReentrantDict &d, Model &m, int) {
         for (int k = 1; k <= 5; ++k) {
             Put(d, m, k, LongText(k));
         }
     }},
    {"AddsToTheKeysChain",
     [](ReentrantDict &d, Model &m, int key) {
         // Adding 31 x 7 and 31 x 8 keeps the remainder modulo 31: for key 10 these are 227 and
         // 258, both in bucket 10. With 31 buckets the creator therefore changes the very chain
         // that the pending pair is to join.
         Put(d, m, key + 31 * 7, LongText(1));
         Put(d, m, key + 31 * 8, LongText(2));
     }},
    {"MakesTheTableGrow",
     [](ReentrantDict &d, Model &m, int) {
         // A hundred consecutive keys are more than the first two capacities can take. From four
         // pairs in 31 buckets the table passes through 67 to 137 while the outer call is still
         // waiting, so no bucket position found before the creator ran can be used afterwards.
         for (int k = 1000; k < 1100; ++k) {
             Put(d, m, k, LongText(k));
         }
     }},
    {"AddsTheKeyItself", [](ReentrantDict &d, Model &m, int key) { Put(d, m, key, "inner"); }},
    {"AddsAndRemovesTheKey",
     [](ReentrantDict &d, Model &m, int key) {
         // The model ends as it began, but the dictionary has stored the pair and released it
         // again. The outer call must then add the key afresh instead of updating a pair that no
         // longer exists.
         Put(d, m, key, "inner");
         Erase(d, m, key);
     }},
    {"RemovesTheChainsInlinePair",
     [](ReentrantDict &d, Model &m, int key) { Erase(d, m, key % 31); }},
    {"RemovesEverythingElse",
     [](ReentrantDict &d, Model &m, int) {
         // Iterates over a copy because Erase also removes the entry from the model, which would
         // invalidate the iterator of a loop over the model itself.
         const Model copy = m;
         for (const auto &entry : copy) {
             Erase(d, m, entry.first);
         }
     }},
    {"Clears",
     [](ReentrantDict &d, Model &m, int) {
         d.Clear();
         m.clear();
     }},
    {"ResizesTwice",
     [](ReentrantDict &d, Model &, int) {
         // The model stays untouched: changing the capacity up and down may move pairs but must
         // not add, lose or alter one.
         d.SetCapacity(1000);
         d.TrimExcess();
     }},
};

/// Where the key goes when the creator changes nothing: its empty bucket, a pool node behind a
/// bucket's pair, or a table that is full and has to grow.
struct ReentrantStart {
    const char *name;
    std::vector<int> keysBefore;
    int key;
};

// Keys 0, 31 and 93 form a chain in bucket 0 and 5 stands alone. Key 10 therefore finds an empty
// bucket, and 62 joins the chain. In the last start all 31 buckets are taken, so 62 collides with
// 0 in a full table.
const ReentrantStart reentrantStarts[] = {
    {"EmptyBucket", {0, 31, 93, 5}, 10},
    {"PooledNode", {0, 31, 93, 5}, 62},
    {"GrowingTable", {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, 62},
};

struct ReentrantCase {
    ReentrantStart start;
    ReentrantAction action;
};

// Carries everything the creator needs through the single context pointer. It owns nothing: the
// dictionary, the model and the action must outlive the call.
struct ReentrantContext {
    ReentrantDict *dictionary;
    Model *model;
    const ReentrantAction *action;
    int calls;
};

// Runs the action first and only then builds the value. The "created" prefix sets this value apart
// from anything the action may have stored under the same key, such as "inner", so a test can tell
// which of the two survived.
std::string CreateReentrantly(const int &key, ReentrantContext *context) {
    ++context->calls;
    context->action->act(*context->dictionary, *context->model, key);
    return "created " + LongText(key);
}

class InsertionReentrantCreator : public DictionaryFixture,
                                       public ::testing::WithParamInterface<ReentrantCase> {};

// Whatever the creator did, the call adds exactly one pair for the key, holding the created value
// (which also replaces a value the creator stored under the key), returns a reference to that pair's
// value, and leaves a consistent table that agrees with the model of what the creator did.
TEST_P(InsertionReentrantCreator, AddsExactlyOnePairWithTheCreatedValue) {
    const ReentrantCase c = GetParam();
    {
        ReentrantDict d;
        Model model;
        for (int k : c.start.keysBefore) {
            Put(d, model, k, LongText(k));
        }
        ReentrantContext context{&d, &model, &c.action, 0};
        const int key = c.start.key;
        std::string &value = d.GetOrCreateValue(key, CreateReentrantly, &context);
        // The model receives the created value only after the call, as the last write. This
        // overrides a value that the action stored under the key and restores the key if the
        // action cleared everything.
        model[key] = "created " + LongText(key);

        EXPECT_EQ(context.calls, 1);
        EXPECT_EQ(&value, d.TryGetValue(key));
        EXPECT_EQ(value, "created " + LongText(key));
        EXPECT_EQ(d.GetCount(), model.size());
        for (const auto &entry : model) {
            const std::string *stored = d.TryGetValue(entry.first);
            ASSERT_NE(stored, nullptr) << "key " << entry.first;
            EXPECT_EQ(*stored, entry.second) << "key " << entry.first;
        }
        size_t visited = 0;
        // Lookups alone would not notice a pair that is linked twice or left over. The walk checks
        // that each visited key is known to the model and that the number of visits matches its
        // size.
        for (const auto &pair : d) {
            EXPECT_EQ(model.count(pair.GetKey()), 1u);
            ++visited;
        }
        EXPECT_EQ(visited, model.size());
        EXPECT_EQ(Invariants(d), "");

        // Present now: the creator does not run again.
        EXPECT_EQ(&d.GetOrCreateValue(key, CreateReentrantly, &context), &value);
        EXPECT_EQ(context.calls, 1);
    }
}

// Pairs each start with each action, 3 x 10 = 30 cases. A new entry in either table is picked up
// here without further changes, and its name becomes part of the test name.
std::vector<ReentrantCase> ReentrantCases() {
    std::vector<ReentrantCase> cases;
    for (const ReentrantStart &start : reentrantStarts) {
        for (const ReentrantAction &action : reentrantActions) {
            cases.push_back({start, action});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Dictionary, InsertionReentrantCreator,
                         ::testing::ValuesIn(ReentrantCases()),
                         [](const ::testing::TestParamInfo<ReentrantCase> &info) {
                             return std::string(info.param.start.name) + "_" +
                                    info.param.action.name;
                         });

using FibonacciDict = Dictionary<int, std::uint64_t, DefaultEqualityComparer<int>, CountingAllocator>;

int fibonacciCalls = 0;

// Each call asks only for smaller keys, so the recursion ends at 0 or 1 and never requests a key
// whose own creation is still in progress. The memo is passed on as the context, which lets the
// nested calls insert into the same table.
std::uint64_t Fibonacci(const int &n, FibonacciDict *memo) {
    ++fibonacciCalls;
    if (n < 2) {
        return static_cast<std::uint64_t>(n);
    }
    return memo->GetOrCreateValue(n - 1, Fibonacci, memo) + memo->GetOrCreateValue(n - 2, Fibonacci, memo);
}

// The textbook memoisation: every value is created from two others, each created through the same
// dictionary, with several rehashes along the way.
TEST_F(InsertionGetOrCreate, MemoisingCreatorFillsTheTableConsistently) {
    {
        FibonacciDict memo;
        fibonacciCalls = 0;
        EXPECT_EQ(memo.GetOrCreateValue(90, Fibonacci, &memo), 2880067194370816120ull);
        EXPECT_EQ(fibonacciCalls, 91) << "once per key";
        EXPECT_EQ(memo.GetCount(), 91u);
        // Recomputes the sequence by plain addition, starting from the values for 0 and 1, so the
        // stored numbers are checked without the dictionary. The last sum, for n = 91, still fits
        // in 64 bits.
        std::uint64_t previous = 0;
        std::uint64_t current = 1;
        for (int n = 1; n <= 90; ++n) {
            ASSERT_NE(memo.TryGetValue(n), nullptr) << n;
            EXPECT_EQ(*memo.TryGetValue(n), current) << n;
            const std::uint64_t next = previous + current;
            previous = current;
            current = next;
        }
        EXPECT_EQ(*memo.TryGetValue(0), 0u);
        EXPECT_EQ(Invariants(memo), "");
    }
}

// Called for key 31, this stores key 32, which falls in the empty bucket 1 and needs no pool node.
// The slot set aside for 31 is thus still unused when the exception leaves the creator.
std::string AddThenThrow(const int &key, ReentrantDict *d) {
    d->Add(key + 1, LongText(key + 1));
    throw CopyFailure();
}

// A creator that changed the dictionary and then throws: its changes stay, the key is not added.
TEST_F(InsertionGetOrCreate, CreatorThatThrowsAfterAddingKeepsItsPairAndAddsNoKey) {
    {
        ReentrantDict d;
        d.Add(0, LongText(0));
        EXPECT_THROW(d.GetOrCreateValue(31, AddThenThrow, &d), CopyFailure);
        EXPECT_FALSE(d.ContainsKey(31));
        EXPECT_EQ(d.GetValue(32), LongText(32));
        EXPECT_EQ(d.GetCount(), 2u);
        EXPECT_EQ(Invariants(d), "");
        // The slot secured for key 31 before the creator ran is not lost: key 62 gets it.
        d.Add(62, LongText(62));
        EXPECT_EQ(Invariants(d), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Failures while a new pair is built
// ---------------------------------------------------------------------------------------------

enum class Failure { keyCopy, valueCopy, creator };

Tracked ThrowingCreator(const Tracked &, void *) { throw CopyFailure(); }

/// Inserts `key` with `Add`, arranging for the key copy, the value copy or the creator to throw.
void InsertFailing(TrackedDict &d, int key, Failure failure) {
    // Both objects are built before the countdown is armed, so the copies counted are those made
    // by the insertion: the key is the first and the value the second. Building them afterwards
    // could shift those numbers.
    const Tracked keyObject(key);
    const Tracked valueObject(key + 1000);
    switch (failure) {
    case Failure::keyCopy:
        Tracked::FailCopyAt(1); // the node copies the key first
        d.Add(keyObject, valueObject);
        break;
    case Failure::valueCopy:
        Tracked::FailCopyAt(2);
        d.Add(keyObject, valueObject);
        break;
    case Failure::creator:
        d.GetOrCreateValue(keyObject, ThrowingCreator, static_cast<void *>(nullptr));
        break;
    }
}

class InsertionFailure : public DictionaryFixture, public ::testing::WithParamInterface<Failure> {};

TEST_P(InsertionFailure, PooledPathFailureAddsNothingAndTheNextPooledInsertionGetsTheSlot) {
    TrackedDict d;
    d.Add(Tracked(0), Tracked(1000));
    d.Add(Tracked(31), Tracked(1031));
    const auto &pool = *TrackedInspector::GetPool(d);
    using Pools = TrackedInspector::PoolInspector;
    // Key 31 took the first item of the block, so the next fresh slot lies one item further on.
    // Working out its address beforehand lets the test check that the failed insertion and the
    // later successful one use the same slot.
    const auto *nextSlot = static_cast<const unsigned char *>(Pools::FirstBlockMemory(pool)) +
                           Pools::ItemSize();
    // The baseline covers the two stored pairs only. The key and value objects made in
    // InsertFailing are destroyed while the exception unwinds, so a higher number afterwards means
    // that a half-built node was not cleaned up.
    const long live = Tracked::Get().live;

    EXPECT_THROW(InsertFailing(d, 62, GetParam()), CopyFailure);
    Tracked::FailCopyAt(0);
    EXPECT_EQ(d.GetCount(), 2u);
    EXPECT_EQ(TrackedInspector::ChainKeys(d, 0), std::vector<Tracked>({Tracked(0), Tracked(31)}));
    EXPECT_FALSE(d.ContainsKey(Tracked(62)));
    EXPECT_EQ(Tracked::Get().live, live);
    EXPECT_EQ(Invariants(d), "") << "the slot taken must be back on the free list";
    // With a failing copy the slot must be the single entry on the free list. The creator case
    // makes no claim about the list itself and is judged by the slot that key 62 receives next.
    if (GetParam() != Failure::creator) {
        EXPECT_EQ(Pools::FreeList(pool), std::vector<const TrackedInspector::Node *>(
                                             {static_cast<const TrackedInspector::Node *>(
                                                 static_cast<const void *>(nextSlot))}));
    }

    d.Add(Tracked(62), Tracked(1062));
    EXPECT_EQ(TrackedInspector::NodeOf(d, Tracked(62)), nextSlot);
    // The list is empty again and the block still counts two items in use from its start, which
    // shows that the slot was reused and no third one was taken.
    EXPECT_EQ(Pools::FirstDeleted(pool), nullptr);
    EXPECT_EQ(Pools::CountInNode(pool), 2u);
    EXPECT_EQ(TrackedInspector::ChainKeys(d, 0),
              std::vector<Tracked>({Tracked(0), Tracked(62), Tracked(31)}));
}

TEST_P(InsertionFailure, EmptyBucketFailureLeavesTheBucketEmpty) {
    TrackedDict d;
    d.Add(Tracked(0), Tracked(1000));
    const long live = Tracked::Get().live;

    EXPECT_THROW(InsertFailing(d, 5, GetParam()), CopyFailure);
    Tracked::FailCopyAt(0);
    // The marker must still be in place after the failure. If the link were set to null before the
    // copies succeeded, later lookups would take the unbuilt slot for a stored pair.
    EXPECT_EQ(TrackedInspector::BucketLink(d, 5), TrackedInspector::EmptyMarker());
    EXPECT_EQ(d.GetCount(), 1u);
    EXPECT_EQ(d.TryGetValue(Tracked(5)), nullptr);
    EXPECT_FALSE(TrackedInspector::HasPool(d));
    EXPECT_EQ(Tracked::Get().live, live);
    EXPECT_EQ(Invariants(d), "");

    d.Add(Tracked(5), Tracked(1005));
    EXPECT_EQ(TrackedInspector::BucketLink(d, 5), nullptr);
    EXPECT_EQ(d.GetValue(Tracked(5)).value, 1005);
}

void PrintTo(Failure failure, std::ostream *stream) {
    *stream << (failure == Failure::keyCopy     ? "key copy"
                : failure == Failure::valueCopy ? "value copy"
                                                : "creator");
}

INSTANTIATE_TEST_SUITE_P(Dictionary, InsertionFailure,
                         ::testing::Values(Failure::keyCopy, Failure::valueCopy, Failure::creator),
                         [](const ::testing::TestParamInfo<Failure> &info) {
                             switch (info.param) {
                             case Failure::keyCopy:
                                 return std::string("KeyCopy");
                             case Failure::valueCopy:
                                 return std::string("ValueCopy");
                             default:
                                 return std::string("Creator");
                             }
                         });

using InsertionPoolFailure = DictionaryFixture;

TEST_F(InsertionPoolFailure, PoolThatCannotBeCreatedStaysNullAndTheNextInsertionRetries) {
    TrackedDict d;
    d.Add(Tracked(0), Tracked(1000));
    const long live = Tracked::Get().live;
    // Armed after key 0 is stored, so the first allocation counted is the one for key 31. The
    // failure strikes once: the second attempt below succeeds without disarming it.
    CountingAllocator::FailAt(1); // the pool's first block
    EXPECT_THROW(d.Add(Tracked(31), Tracked(1031)), std::bad_alloc);
    EXPECT_FALSE(TrackedInspector::HasPool(d));
    EXPECT_EQ(d.GetCount(), 1u);
    EXPECT_FALSE(d.ContainsKey(Tracked(31)));
    EXPECT_EQ(Tracked::Get().live, live);
    // The one live allocation is the bucket array, so nothing of the attempted pool remains.
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, 1u);

    d.Add(Tracked(31), Tracked(1031));
    EXPECT_TRUE(TrackedInspector::HasPool(d));
    EXPECT_EQ(TrackedInspector::ChainKeys(d, 0), std::vector<Tracked>({Tracked(0), Tracked(31)}));
    EXPECT_EQ(Invariants(d), "");
}

int countingCreatorCalls = 0;

Tracked CountingCreator(const Tracked &key, void *) {
    ++countingCreatorCalls;
    return Tracked(key.value + 1000);
}

TEST_F(InsertionPoolFailure, CreatorDoesNotRunWhenNoSlotCanBeHad) {
    // The slot is taken before the value is made: a pool that cannot be created must not cost a
    // creator call for a key that is then not added.
    TrackedDict d;
    d.Add(Tracked(0), Tracked(1000));
    countingCreatorCalls = 0;
    CountingAllocator::FailAt(1); // the pool's first block
    EXPECT_THROW(d.GetOrCreateValue(Tracked(31), CountingCreator, static_cast<void *>(nullptr)),
                 std::bad_alloc);
    EXPECT_EQ(countingCreatorCalls, 0);
    EXPECT_FALSE(d.ContainsKey(Tracked(31)));

    // The same call now gets its slot, and the creator runs for the first time. A total of one
    // call shows that the failed attempt cost none.
    EXPECT_EQ(d.GetOrCreateValue(Tracked(31), CountingCreator, static_cast<void *>(nullptr)).value,
              1031);
    EXPECT_EQ(countingCreatorCalls, 1);
    EXPECT_EQ(Invariants(d), "");
}

TEST_F(InsertionPoolFailure, PoolThatCannotGrowAddsNothing) {
    CountedDict d(67); // room for a 33-node chain without growing the table
    ASSERT_EQ(d.GetCapacity(), 67u);
    for (int k = 0; k <= 32; ++k) {
        d.Add(67 * k, k);
    }
    const auto &pool = *CountedInspector::GetPool(d);
    // Of the 33 pairs, key 0 is in its bucket and 32 are in the pool, which fills the first block
    // exactly. The next colliding key therefore needs a second block, while 33 pairs in 67 buckets
    // are too few to grow the table.
    ASSERT_EQ(CountedInspector::PoolInspector::CountInNode(pool), 32u);
    CountingAllocator::FailAt(1);
    EXPECT_THROW(d.Add(67 * 33, 33), std::bad_alloc);
    EXPECT_EQ(d.GetCount(), 33u);
    EXPECT_FALSE(d.ContainsKey(67 * 33));
    EXPECT_EQ(CountedInspector::PoolInspector::BlockLengths(pool), std::vector<size_t>({32}));
    EXPECT_EQ(Invariants(d), "");

    d.Add(67 * 33, 33);
    EXPECT_EQ(CountedInspector::PoolInspector::BlockLengths(pool), std::vector<size_t>({32, 64}));
    EXPECT_EQ(d.GetValue(67 * 33), 33);
    EXPECT_EQ(Invariants(d), "");
}

// ---------------------------------------------------------------------------------------------
// Arguments that refer into the dictionary, on the insertion that grows the table
// ---------------------------------------------------------------------------------------------

enum class Member { set, add, tryAdd };

// The value is handed on by reference without a copy, so a reference into the table is still one
// when it reaches the dictionary. TryAdd is checked here because it reports a refused key through
// its result and not by throwing.
template <typename TDict, typename TValue>
void InsertAliased(TDict &d, Member member, int key, const TValue &value) {
    switch (member) {
    case Member::set:
        d.Set(key, value);
        break;
    case Member::add:
        d.Add(key, value);
        break;
    case Member::tryAdd:
        EXPECT_TRUE(d.TryAdd(key, value));
        break;
    }
}

/// Fills 0..30 (count == capacity), then inserts key 31, which collides with key 0 and so grows the
/// table, with a value that is a reference to the stored value of key 5.
template <typename TDict, typename TMake>
void CheckValueAliasOnGrowth(Member member, TMake make) {
    TDict d;
    for (int k = 0; k <= 30; ++k) {
        d.Add(k, make(k));
    }
    ASSERT_EQ(d.GetCount(), d.GetCapacity());
    InsertAliased(d, member, 31, d.GetValue(5));
    EXPECT_EQ(d.GetCapacity(), 67u);
    EXPECT_EQ(d.GetCount(), 32u);
    // Two things can go wrong when the old buckets give way to new ones: key 31 may receive a
    // value read after it was moved or freed, or key 5 may lose its own. Both must equal a freshly
    // made value.
    EXPECT_TRUE(d.GetValue(31) == make(5));
    EXPECT_TRUE(d.GetValue(5) == make(5));
    EXPECT_EQ(Invariants(d), "");
}

class InsertionAlias : public DictionaryFixture, public ::testing::WithParamInterface<Member> {};

TEST_P(InsertionAlias, StringValueReferringIntoTheTable) {
    CheckValueAliasOnGrowth<StringDict>(GetParam(), LongText);
}

TEST_P(InsertionAlias, TrackedValueReferringIntoTheTable) {
    CheckValueAliasOnGrowth<TrackedValueDict>(GetParam(), [](int k) { return Tracked(k); });
}

TEST_P(InsertionAlias, KeyAndValueReferringIntoTheTable) {
    IntDict d;
    for (int k = 0; k <= 30; ++k) {
        d.Add(k, k + 31); // the value of 0 is 31, an absent key that collides with 0
    }
    // With k + 31 stored under k, key 0 holds 31 and key 1 holds 32, so this inserts 32 under key
    // 31. The full table grows to 67 buckets on the way, and key 0 must still hold 31 afterwards.
    InsertAliased(d, GetParam(), d.GetValue(0), d.GetValue(1));
    EXPECT_EQ(d.GetCapacity(), 67u);
    EXPECT_EQ(d.GetValue(31), 32);
    EXPECT_EQ(d.GetValue(0), 31);
    EXPECT_EQ(Invariants(d), "");
}

void PrintTo(Member member, std::ostream *stream) {
    *stream << (member == Member::set ? "Set" : member == Member::add ? "Add" : "TryAdd");
}

INSTANTIATE_TEST_SUITE_P(Dictionary, InsertionAlias,
                         ::testing::Values(Member::set, Member::add, Member::tryAdd),
                         [](const ::testing::TestParamInfo<Member> &info) {
                             switch (info.param) {
                             case Member::set:
                                 return std::string("Set");
                             case Member::add:
                                 return std::string("Add");
                             default:
                                 return std::string("TryAdd");
                             }
                         });

int ValueFromKey(const int &key, void *) { return key * 2; }

TEST_F(InsertionGetOrCreate, GetOrCreateValueWithAKeyReferringIntoTheTableOnGrowth) {
    IntDict d;
    for (int k = 0; k <= 30; ++k) {
        d.Add(k, k + 31);
    }
    // The key argument is the value stored under 0, which is 31, so it lives in the table that is
    // about to be rebuilt. The creator doubles the key it sees: 62 shows that it read 31, and the
    // lookup below shows that the pair was stored under 31 too.
    int &value = d.GetOrCreateValue(d.GetValue(0), ValueFromKey, static_cast<void *>(nullptr));
    EXPECT_EQ(d.GetCapacity(), 67u);
    EXPECT_EQ(value, 62);
    EXPECT_EQ(&value, d.TryGetValue(31));
}

} // namespace
