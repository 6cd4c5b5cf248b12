// ObjectPoolTest.cpp - the block allocator: slot order and stride, block growth and its cap, the
// last-in-first-out free list, New and the give-backs of null, failures that must leave the pool
// as it was, and storage accounting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Inspector.h"
#include "ObjectPool.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

namespace {

// The largest size_t, from which the failure cases build capacities whose byte counts cannot be
// represented.
constexpr size_t sizeMax = std::numeric_limits<size_t>::max();

/// Three words, like a chain node of the dictionary.
struct Item {
    void *link;
    size_t a;
    size_t b;
};

/// One word: the smallest item a pool can serve; keeps the million-slot tests light.
struct Word {
    std::uint64_t value;
};

using ItemPool = ObjectPool<Item, CountingAllocator>;
using ItemInspector = ObjectPoolInspector<ItemPool>;
using WordPool = ObjectPool<Word, CountingAllocator>;
using WordInspector = ObjectPoolInspector<WordPool>;

// Gives byte pointers, so that the tests can check a slot's address as a plain offset, i times the
// item size, from the start of its block.
const unsigned char *Bytes(const void *pointer) { return static_cast<const unsigned char *>(pointer); }

// Copies the slot's first word out with memcpy instead of reading it through a member, because a
// slot on the free list holds the pool's link there and not a live member of the item.
void *ReadFirstWord(const void *slot) {
    void *word;
    std::memcpy(&word, slot, sizeof word);
    return word;
}

/// Every test starts with a clean memory policy and must end with nothing allocated.
using ObjectPoolFixture = InstrumentedTest;

using ObjectPoolSlots = ObjectPoolFixture;

// Growth is lazy: the constructor asks for the first block, requests 1 to 32 only advance the fill
// count, and request 33 brings the second block.
TEST_F(ObjectPoolSlots, FirstBlockServesItsSlotsInOrderThenAGrowthAddsA64ItemBlock) {
    ItemPool pool(32, 1000000);
    EXPECT_EQ(ItemInspector::ItemSize(), sizeof(Item));
    const unsigned char *first = Bytes(ItemInspector::FirstBlockMemory(pool));
    const void *firstRecord = ItemInspector::LastNodeRecord(pool);
    EXPECT_EQ(CountingAllocator::Get().allocations, 1u);
    // The policy is charged for exactly the items, with nothing added for headers: with 24-byte
    // items 32 slots are 768 bytes, and after the growth 96 slots are 2304.
    EXPECT_EQ(CountingAllocator::Get().liveBytes, 32 * sizeof(Item));

    for (size_t i = 0; i < 32; ++i) {
        Item *slot = pool.GetNextWithoutInitializing();
        // Equal steps from the block's start prove both the order and the stride; the fatal check
        // stops at the first wrong slot instead of reporting each later one.
        ASSERT_EQ(Bytes(slot), first + i * ItemInspector::ItemSize()) << "slot " << i;
        EXPECT_EQ(ItemInspector::CountInNode(pool), i + 1);
    }
    // Handing out the last slot of a block must not add the next one yet.
    EXPECT_EQ(ItemInspector::BlockLengths(pool), std::vector<size_t>({32}));
    EXPECT_EQ(CountingAllocator::Get().allocations, 1u);

    Item *slot33 = pool.GetNextWithoutInitializing();
    EXPECT_EQ(ItemInspector::BlockLengths(pool), std::vector<size_t>({32, 64}));
    EXPECT_EQ(slot33, ItemInspector::NodeMemory(pool)) << "the new block's first slot";
    EXPECT_NE(ItemInspector::NodeMemory(pool), ItemInspector::FirstBlockMemory(pool));
    // The growth must also move on to a new block record; the address saved before it is that of
    // the first block.
    EXPECT_NE(ItemInspector::LastNodeRecord(pool), firstRecord);
    EXPECT_EQ(ItemInspector::CountInNode(pool), 1u);
    EXPECT_EQ(ItemInspector::NodeCapacity(pool), 64u);
    EXPECT_EQ(CountingAllocator::Get().allocations, 2u);
    EXPECT_EQ(CountingAllocator::Get().liveBytes, 96 * sizeof(Item));
}

// Walks through every block up to the third one of maximum length, checking that each opens
// exactly when its predecessor is full. The current block's memory address serves as the sign of a
// growth, so no block list has to be walked per request.
TEST_F(ObjectPoolSlots, BlocksDoubleFrom32To524288ThenStayAtTheMillionCap) {
    // Doubling 524288 would give 1048576, which is above the maximum of 1000000, so the sixteenth
    // block and those after it take the maximum.
    const std::vector<size_t> expected = {32,    64,    128,    256,    512,     1024,
                                          2048,  4096,  8192,   16384,  32768,   65536,
                                          131072, 262144, 524288, 1000000, 1000000, 1000000};
    WordPool pool(32, 1000000);
    size_t requested = 0;
    size_t blockStart = 0; // the request number at which the current block began
    size_t blocks = 1;
    const void *memory = WordInspector::NodeMemory(pool);
    // Each pass fills block number `block` and opens the one after it, so the loop ends one entry
    // early: 18 lengths need 17 passes, and the last block has only one slot in use.
    for (size_t block = 0; block + 1 < expected.size(); ++block) {
        // Use the current block up, then one more request must open the next block.
        while (requested < blockStart + expected[block]) {
            // The request that opened a block already counts as its first slot. In the second pass
            // `requested` starts at 33 and `blockStart` at 32, so 63 more requests bring the count
            // to 96 and fill the 64-item block.
            pool.GetNextWithoutInitializing();
            ++requested;
            ASSERT_EQ(WordInspector::NodeMemory(pool), memory)
                << "a block was added before block " << block << " was full";
        }
        pool.GetNextWithoutInitializing();
        ++requested;
        ++blocks;
        ASSERT_NE(WordInspector::NodeMemory(pool), memory) << "block " << block + 1 << " missing";
        memory = WordInspector::NodeMemory(pool);
        // Advances by the length of the block just filled, so that after the first pass the new
        // block starts at request 32 while 33 have been made.
        blockStart += expected[block];
        ASSERT_EQ(WordInspector::NodeCapacity(pool), expected[block + 1]);
        ASSERT_EQ(WordInspector::CountInNode(pool), 1u);
    }
    EXPECT_EQ(WordInspector::BlockLengths(pool), expected);
    // The doubling part is 32 * (2^15 - 1) = 1,048,544 items; the two full blocks of maximum
    // length come on top, and the last block, only just opened, is not in this sum.
    EXPECT_EQ(blockStart, 1048544u + 2 * 1000000u) << "the first 15 blocks hold 1,048,544 items";
    size_t bytes = 0;
    for (size_t length : expected) {
        // Whole blocks count, used up or not, since the policy is charged for a block when it is
        // requested.
        bytes += length * WordInspector::ItemSize();
    }
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, blocks);
    EXPECT_EQ(CountingAllocator::Get().liveBytes, bytes);
}

// One growth step: the pool's two constructor arguments and the length its second block must have.
struct GrowthLengthCase {
    size_t initialCapacity;
    // Limits only the blocks added by growth: the first block keeps its requested length even when
    // that is larger, as in the case of 100 with a maximum of 60.
    size_t maxBlockLength;
    size_t secondBlock;
};

// The parameter comes in through WithParamInterface because the fixture is already a gtest Test;
// TestWithParam would bring in that base a second time.
class ObjectPoolGrowthLength : public ObjectPoolFixture,
                               public ::testing::WithParamInterface<GrowthLengthCase> {};

TEST_P(ObjectPoolGrowthLength, SecondBlockIsTheDoubledLengthCappedAtTheMaximum) {
    const GrowthLengthCase c = GetParam();
    ItemPool pool(c.initialCapacity, c.maxBlockLength);
    // Runs one request past the first block on purpose. With a capacity of 3 that is four
    // requests, and the fourth opens the block of 6; with 40 and a maximum of 50 the doubled 80 is
    // cut to 50.
    for (size_t i = 0; i <= c.initialCapacity; ++i) {
        pool.GetNextWithoutInitializing();
    }
    EXPECT_EQ(ItemInspector::BlockLengths(pool),
              std::vector<size_t>({c.initialCapacity, c.secondBlock}));
    EXPECT_EQ(ItemInspector::NodeCapacity(pool), c.secondBlock);
}

// gtest finds this overload by the argument's namespace and shows the text in failure messages;
// without it the case would appear as raw bytes.
void PrintTo(const GrowthLengthCase &c, std::ostream *stream) {
    *stream << "initial " << c.initialCapacity << ", maximum " << c.maxBlockLength << ", second block "
            << c.secondBlock;
}

INSTANTIATE_TEST_SUITE_P(ObjectPool, ObjectPoolGrowthLength,
                         ::testing::Values(GrowthLengthCase{32, 1000000, 64},  // plain doubling
                                           GrowthLengthCase{3, 1000, 6},
                                           GrowthLengthCase{40, 50, 50},       // doubled above cap
                                           GrowthLengthCase{100, 100, 100},    // at the cap
                                           GrowthLengthCase{100, 60, 60},      // above the cap
                                           GrowthLengthCase{1, 1, 1}),
                         [](const ::testing::TestParamInfo<GrowthLengthCase> &info) {
                             // gtest needs unique names of letters, digits and underscores. The
                             // two arguments differ from case to case as a pair, giving names such
                             // as Initial40Max50, so the expected length is left out.
                             return "Initial" + std::to_string(info.param.initialCapacity) + "Max" +
                                    std::to_string(info.param.maxBlockLength);
                         });

using ObjectPoolFreeList = ObjectPoolFixture;

// A request looks at the free list first, then at the untouched rest of the block, and only then
// grows. The steps below empty these sources one after the other.
TEST_F(ObjectPoolFreeList, GivenBackSlotsComeOutLastInFirstOutBeforeUntouchedOnes) {
    ItemPool pool(32, 1000000);
    const unsigned char *first = Bytes(ItemInspector::FirstBlockMemory(pool));
    Item *a = pool.GetNextWithoutInitializing();
    Item *b = pool.GetNextWithoutInitializing();
    // The order of these two calls decides the order of reuse: b is given back last, so it lies on
    // top of the list.
    pool.DeleteWithoutDestroying(a);
    pool.DeleteWithoutDestroying(b);
    EXPECT_EQ(pool.GetNextWithoutInitializing(), b);
    EXPECT_EQ(pool.GetNextWithoutInitializing(), a);
    EXPECT_EQ(Bytes(pool.GetNextWithoutInitializing()), first + 2 * sizeof(Item))
        << "after the free list, the next untouched slot";
    // The fill count tells how many slots of the block were ever taken, so the two reused ones are
    // not counted again: five requests, but a count of 3.
    EXPECT_EQ(ItemInspector::CountInNode(pool), 3u);

    // With the block used up, reuse still costs nothing; only the request after it grows.
    Item *c = nullptr;
    // Three slots are in use already, so this takes the other 29 and fills the block. The slot
    // kept in c lies in the middle, so that its return cannot be mistaken for the next slot in
    // order.
    for (size_t i = 3; i < 32; ++i) {
        Item *slot = pool.GetNextWithoutInitializing();
        if (i == 7) {
            c = slot;
        }
    }
    pool.DeleteWithoutDestroying(c);
    EXPECT_EQ(pool.GetNextWithoutInitializing(), c);
    EXPECT_EQ(ItemInspector::BlockLengths(pool).size(), 1u);
    // Now both the free list and the block are exhausted, which is the only state in which a
    // request may grow the pool.
    pool.GetNextWithoutInitializing();
    EXPECT_EQ(ItemInspector::BlockLengths(pool), std::vector<size_t>({32, 64}));
}

// Checks the layout of the free list itself: giving a slot back writes one pointer into it and
// leaves the rest of its bytes alone, so the list needs no storage of its own.
TEST_F(ObjectPoolFreeList, LinkLivesInTheFirstWordAndTheOtherBytesAreKept) {
    ItemPool pool(32, 1000000);
    Item *a = pool.GetNextWithoutInitializing();
    Item *b = pool.GetNextWithoutInitializing();
    a->link = a; // anything but null
    a->a = 0x1111;
    a->b = 0x2222;
    // A non-null start value makes sure that the link read below was written by the give-back and
    // was not there before.
    b->link = b;
    pool.DeleteWithoutDestroying(a);
    EXPECT_EQ(ReadFirstWord(a), nullptr) << "the first slot on an empty list ends it";
    EXPECT_EQ(a->a, 0x1111u);
    EXPECT_EQ(a->b, 0x2222u);
    pool.DeleteWithoutDestroying(b);
    EXPECT_EQ(ReadFirstWord(b), static_cast<void *>(a)) << "a later slot links to the earlier one";
    EXPECT_EQ(ItemInspector::FirstDeleted(pool), b);
    EXPECT_EQ(ItemInspector::FreeList(pool), std::vector<const Item *>({b, a}));
}

TEST_F(ObjectPoolFreeList, GivingBackNeverReleasesBlocks) {
    std::vector<Item *> slots;
    {
        ItemPool pool(32, 1000000);
        for (size_t i = 0; i < 97; ++i) { // 32 + 64 + 1: three blocks
            slots.push_back(pool.GetNextWithoutInitializing());
        }
        const size_t allocations = CountingAllocator::Get().allocations;
        // The slots go back in the order they came, which leaves the last one, number 96, on top
        // of the list; that is why the reuse loop below expects them from 96 down to 0.
        for (Item *slot : slots) {
            pool.DeleteWithoutDestroying(slot);
        }
        EXPECT_EQ(ItemInspector::BlockLengths(pool), std::vector<size_t>({32, 64, 128}));
        EXPECT_EQ(CountingAllocator::Get().liveAllocations, 3u);
        EXPECT_EQ(ItemInspector::FreeList(pool).size(), 97u);

        for (size_t i = 0; i < 97; ++i) {
            EXPECT_EQ(pool.GetNextWithoutInitializing(), slots[96 - i]);
        }
        EXPECT_EQ(CountingAllocator::Get().allocations, allocations) << "reuse allocates nothing";
        // The third block had handed out one slot before the give-backs, and 97 reuses must leave
        // that count alone.
        EXPECT_EQ(ItemInspector::CountInNode(pool), 1u);
        EXPECT_EQ(ItemInspector::FirstDeleted(pool), nullptr);
    }
    // Checked after the pool is gone: the total has not moved, so neither reuse nor destruction
    // asked the policy for anything.
    EXPECT_EQ(CountingAllocator::Get().allocations, 3u);
}

TEST_F(ObjectPoolFreeList, NeverGrownPoolReleasesExactlyItsOneBlock) {
    {
        ItemPool pool(32, 1000000);
        // Exactly as many requests as the block has slots: one more would add a second block and
        // defeat the case.
        for (size_t i = 0; i < 32; ++i) {
            pool.GetNextWithoutInitializing();
        }
        EXPECT_EQ(ItemInspector::BlockLengths(pool).size(), 1u) << "no block record beyond the first";
    }
    EXPECT_EQ(CountingAllocator::Get().allocations, 1u);
    // The fixture checks that this one block went back with the byte count it was requested with.
}

TEST_F(ObjectPoolFreeList, NewAndDeleteConstructAndDestroyOnceAndReuseTheSlot) {
    using TrackedPool = ObjectPool<Tracked, CountingAllocator>;
    // A first block of two slots, both soon in use, so that the third New has to reuse the slot
    // given back or grow.
    TrackedPool pool(2, 8);
    Tracked *first = pool.New();
    EXPECT_EQ(first->value, 0);
    EXPECT_EQ(first->payload, Tracked::Text(0));
    Tracked *second = pool.New();
    EXPECT_EQ(Tracked::Get().live, 2);
    pool.Delete(first);
    EXPECT_EQ(Tracked::Get().live, 1);
    EXPECT_EQ(pool.New(), first);
    EXPECT_EQ(Tracked::Get().live, 2);
    pool.Delete(second);
    pool.Delete(first);
    EXPECT_EQ(Tracked::Get().live, 0);
    // No copy may happen, because New must construct the item directly in its slot.
    EXPECT_EQ(Tracked::Get().copies, 0u);
}

/// A default constructor that throws: New must give its slot back.
struct ThrowingDefault {
    void *word;
    ThrowingDefault() : word(nullptr) { throw std::runtime_error("no default"); }
};

TEST_F(ObjectPoolFreeList, NewWhoseConstructorThrowsGivesTheSlotBack) {
    ObjectPool<ThrowingDefault, CountingAllocator> pool(4, 8);
    using Inspector = ObjectPoolInspector<ObjectPool<ThrowingDefault, CountingAllocator>>;
    EXPECT_THROW(pool.New(), std::runtime_error);
    // The list was empty before the failed New, so a slot found on it now can only be the one that
    // call took; the next check confirms it is the block's first.
    ThrowingDefault *slot = Inspector::FirstDeleted(pool);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(static_cast<const void *>(slot), Inspector::FirstBlockMemory(pool));
    EXPECT_EQ(pool.GetNextWithoutInitializing(), slot);
}

// On a pool that has served nothing, a null must neither enter the free list nor reach a
// destructor, and the first request must still get the first slot.
TEST_F(ObjectPoolFreeList, NullPointersAreIgnored) {
    ObjectPool<Tracked, CountingAllocator> pool(4, 8);
    using Inspector = ObjectPoolInspector<ObjectPool<Tracked, CountingAllocator>>;
    pool.Delete(nullptr);
    pool.DeleteWithoutDestroying(nullptr);
    EXPECT_EQ(Inspector::FirstDeleted(pool), nullptr);
    EXPECT_EQ(Inspector::CountInNode(pool), 0u);
    EXPECT_EQ(static_cast<const void *>(pool.GetNextWithoutInitializing()),
              Inspector::FirstBlockMemory(pool));
    EXPECT_EQ(Tracked::Get().live, 0);
    EXPECT_EQ(Tracked::Get().doubleDestroys, 0u);
}

// ---------------------------------------------------------------------------------------------
// New: value-initialised items on fresh and reused slots, and the null give-backs
// ---------------------------------------------------------------------------------------------

using ObjectPoolNew = ObjectPoolFixture;

struct Point {
    int x;
    double y; // beyond the free-list word: only value-initialisation clears it on reuse
};

/// Counts constructions and destructions; its construction throws while `failNext` is set.
struct Counted {
    static int constructions;
    static int destructions;
    static bool failNext;
    int payload;
    // A payload other than zero shows that the constructor ran and that the slot was not merely
    // cleared.
    Counted() : payload(7) {
        if (failNext) {
            // Cleared before the throw, so that one setting fails one construction and the next
            // New succeeds.
            failNext = false;
            throw std::runtime_error("construction failed");
        }
        // Reached only when the construction did not throw, so failed attempts are not counted.
        ++constructions;
    }
    ~Counted() { ++destructions; }
};
int Counted::constructions = 0;
int Counted::destructions = 0;
bool Counted::failNext = false;

// Runs twice because the danger differs: an int lies wholly under the free-list link, while Point
// has a member behind it that keeps its old value unless New clears it.
TEST_F(ObjectPoolNew, NewValueInitialisesAlsoASlotReusedFromTheFreeList) {
    using IntPool = ObjectPool<int, CountingAllocator>;
    IntPool pool(4, 16);
    int *a = pool.New();
    EXPECT_EQ(*a, 0);
    *a = 12345;
    pool.Delete(a);
    ASSERT_EQ(ObjectPoolInspector<IntPool>::FirstDeleted(pool), a) << "Delete gives the slot back";
    int *b = pool.New();
    EXPECT_EQ(b, a) << "the given-back slot comes first";
    EXPECT_EQ(*b, 0) << "the free-list link must not show through";
    EXPECT_EQ(ObjectPoolInspector<IntPool>::FirstDeleted(pool), nullptr);

    using PointPool = ObjectPool<Point, CountingAllocator>;
    PointPool points(2, 8);
    Point *p = points.New();
    EXPECT_EQ(p->x, 0);
    EXPECT_EQ(p->y, 0.0);
    p->x = 9;
    p->y = 3.5;
    // The link written here can overwrite x, but y still holds 3.5 until the next New.
    points.Delete(p);
    Point *q = points.New();
    // Fatal, because the zeros checked next prove nothing unless this is the slot that held 9 and
    // 3.5.
    ASSERT_EQ(q, p);
    EXPECT_EQ(q->x, 0);
    EXPECT_EQ(q->y, 0.0);
}

TEST_F(ObjectPoolNew, NewWhoseConstructionThrowsGivesTheSlotBackAndDeleteRunsTheDestructor) {
    using CountedPool = ObjectPool<Counted, CountingAllocator>;
    // The counters are static and outlive a test, so they start from zero here.
    Counted::constructions = 0;
    Counted::destructions = 0;
    CountedPool pool(2, 4);
    Counted *first = pool.New();
    EXPECT_EQ(first->payload, 7);
    Counted::failNext = true;
    EXPECT_THROW(pool.New(), std::runtime_error);
    const Counted *failedSlot = ObjectPoolInspector<CountedPool>::FirstDeleted(pool);
    ASSERT_NE(failedSlot, nullptr)
        << "the slot of the failed construction is back on the free list";
    Counted *second = pool.New();
    EXPECT_EQ(second, failedSlot);
    EXPECT_EQ(Counted::constructions, 2);
    // C++ runs no destructor for an object whose constructor threw, and the pool must not run one
    // either when it takes the slot back.
    EXPECT_EQ(Counted::destructions, 0);

    pool.Delete(second);
    EXPECT_EQ(Counted::destructions, 1);
    pool.DeleteWithoutDestroying(first); // for an item destroyed by its user
    first->~Counted();
    EXPECT_EQ(Counted::destructions, 2);
    EXPECT_EQ(ObjectPoolInspector<CountedPool>::FreeList(pool).size(), 2u);
}

TEST_F(ObjectPoolNew, NullGiveBacksDoNothing) {
    using IntPool = ObjectPool<int, CountingAllocator>;
    using Inspector = ObjectPoolInspector<IntPool>;
    IntPool pool(4, 16);
    int *a = pool.New();
    int *b = pool.New();
    // One slot on the free list and one still in use: a null give-back that changed the list would
    // show against the copy taken next.
    pool.Delete(a);
    const std::vector<const int *> freeList = Inspector::FreeList(pool);
    const size_t countInNode = Inspector::CountInNode(pool);

    pool.Delete(nullptr);
    pool.DeleteWithoutDestroying(nullptr);
    EXPECT_EQ(Inspector::FreeList(pool), freeList);
    EXPECT_EQ(Inspector::CountInNode(pool), countInNode);
    EXPECT_EQ(pool.New(), a);
    // The list held only a, so this request must take an untouched slot; b is still in use and
    // must not be handed out twice.
    EXPECT_NE(pool.New(), b);
    EXPECT_EQ(Inspector::FreeList(pool).size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------------

enum class Expected { invalidArgument, badAlloc, overflowError };

/// Runs `action` and checks the exception's type and, where the library fixes one, its message.
template <typename TAction>
void ExpectFailure(TAction action, Expected expected) {
    // The three exception types do not derive from one another, so the order of the handlers does
    // not matter. Returning normally is reported as a failure, and an exception of another type
    // passes through to gtest. The text of bad_alloc is not checked, as the standard leaves it to
    // the implementation.
    try {
        action();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(expected, Expected::invalidArgument) << e.what();
        EXPECT_STREQ(e.what(), "capacity must be at least 1.");
    } catch (const std::overflow_error &e) {
        EXPECT_EQ(expected, Expected::overflowError) << e.what();
        EXPECT_STREQ(e.what(), "size became too big.");
    } catch (const std::bad_alloc &) {
        EXPECT_EQ(expected, Expected::badAlloc);
    }
}

struct ConstructorFailureCase {
    const char *name;
    size_t initialCapacity;
    // Counted from 1, so that 1 refuses the very first block.
    size_t failAt; // policy allocation to fail, 0 for none
    Expected expected;
    size_t policyCalls; // Allocate calls the failed construction may make
};

class ObjectPoolConstructorFailure : public ObjectPoolFixture,
                                     public ::testing::WithParamInterface<ConstructorFailureCase> {};

// A constructor that throws leaves no pool to be destroyed, so the constructor alone has to make
// sure that nothing stays allocated.
TEST_P(ObjectPoolConstructorFailure, ThrowsAndLeavesNothingAllocated) {
    const ConstructorFailureCase c = GetParam();
    // Has to come before the construction, since the pool's constructor already requests the first
    // block.
    CountingAllocator::FailAt(c.failAt);
    ExpectFailure([&] { ItemPool pool(c.initialCapacity, 1000000); }, c.expected);
    // Refused requests count as well: the case without storage expects one call although nothing
    // was given out.
    EXPECT_EQ(CountingAllocator::Get().allocations, c.policyCalls);
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, 0u);
}

void PrintTo(const ConstructorFailureCase &c, std::ostream *stream) {
    *stream << c.name;
}

// The last case is the smallest capacity that fails. With 24-byte items and a 64-bit size_t it is
// 768614336404564651, whose product is 2^64 + 8; unchecked it would wrap and ask the policy for
// just 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    ObjectPool, ObjectPoolConstructorFailure,
    ::testing::Values(
        ConstructorFailureCase{"ZeroItems", 0, 0, Expected::invalidArgument, 0},
        ConstructorFailureCase{"PolicyHasNoStorage", 32, 1, Expected::badAlloc, 1},
        // capacity x item size does not fit in size_t: refused before asking the policy.
        ConstructorFailureCase{"ByteCountOverflows", sizeMax / 2, 0, Expected::badAlloc, 0},
        ConstructorFailureCase{"ByteCountJustOverflows", sizeMax / sizeof(Item) + 1, 0,
                               Expected::badAlloc, 0}),
    [](const ::testing::TestParamInfo<ConstructorFailureCase> &info) {
        return std::string(info.param.name);
    });

// The pool's observable state at one moment, so that a failed growth can be compared field by
// field with what was there before it.
struct PoolSnapshot {
    const void *lastNode;
    const void *nodeMemory;
    size_t countInNode;
    size_t nodeCapacity;
    std::vector<size_t> blocks;
    const Item *firstDeleted;

    // The values are listed in the order of the members above, which this aggregate initialisation
    // relies on; the two must be changed together.
    static PoolSnapshot Of(const ItemPool &pool) {
        return {ItemInspector::LastNodeRecord(pool), ItemInspector::NodeMemory(pool),
                ItemInspector::CountInNode(pool),    ItemInspector::NodeCapacity(pool),
                ItemInspector::BlockLengths(pool),   ItemInspector::FirstDeleted(pool)};
    }
    // Uses non-fatal checks, so that one failed comparison still reports every field that changed.
    void ExpectSame(const ItemPool &pool) const {
        EXPECT_EQ(ItemInspector::LastNodeRecord(pool), lastNode);
        EXPECT_EQ(ItemInspector::NodeMemory(pool), nodeMemory);
        EXPECT_EQ(ItemInspector::CountInNode(pool), countInNode);
        EXPECT_EQ(ItemInspector::NodeCapacity(pool), nodeCapacity);
        EXPECT_EQ(ItemInspector::BlockLengths(pool), blocks);
        EXPECT_EQ(ItemInspector::FirstDeleted(pool), firstDeleted);
    }
};

using ObjectPoolGrowthFailure = ObjectPoolFixture;

TEST_F(ObjectPoolGrowthFailure, NoStorageLeavesThePoolAsItWasAndALaterRequestGrows) {
    ItemPool pool(32, 1000000);
    for (size_t i = 0; i < 32; ++i) {
        pool.GetNextWithoutInitializing();
    }
    // Taken when the block is full and the free list empty, so that the next request has to grow.
    const PoolSnapshot before = PoolSnapshot::Of(pool);
    // The second argument keeps the policy refusing, so that all three attempts below fail;
    // repeating them shows that one failure does not prepare damage for the next.
    CountingAllocator::FailAt(1, true);
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THROW(pool.GetNextWithoutInitializing(), std::bad_alloc);
        before.ExpectSame(pool);
    }
    CountingAllocator::FailAt(0);
    Item *slot = pool.GetNextWithoutInitializing();
    EXPECT_EQ(slot, ItemInspector::NodeMemory(pool));
    EXPECT_EQ(ItemInspector::BlockLengths(pool), std::vector<size_t>({32, 64}));
    EXPECT_EQ(ItemInspector::CountInNode(pool), 1u);
    EXPECT_EQ(ItemInspector::NodeCapacity(pool), 64u);
    // The first block and the new one: the failed attempts left no storage behind.
    EXPECT_EQ(CountingAllocator::Get().liveAllocations, 2u);
}

// The first block gets its two slots although the maximum is 0. The growth then takes the maximum
// as the length, since 2 is not below it, and a length of 0 is refused with the same message as a
// zero capacity in the constructor.
TEST_F(ObjectPoolGrowthFailure, ZeroMaximumRefusesEveryGrowthWithoutChange) {
    ItemPool pool(2, 0);
    pool.GetNextWithoutInitializing();
    pool.GetNextWithoutInitializing();
    const PoolSnapshot before = PoolSnapshot::Of(pool);
    ExpectFailure([&] { pool.GetNextWithoutInitializing(); }, Expected::invalidArgument);
    before.ExpectSame(pool);
    EXPECT_EQ(CountingAllocator::Get().allocations, 1u);
}

// Growth near the top of the size_t range. No test can hand out 2^63 slots one by one, so a test
// seam (a specialisation of the pool's friend for one item type used only here) sets the current
// block's fill and length directly, and puts them back before the pool dies. The real first block
// holds one item.
struct SeamItem {
    void *word;
};
using SeamPool = ObjectPool<SeamItem, CountingAllocator>;

} // namespace

namespace dictionary {
// Must stand in the namespace of the primary template and before the first use for this pool type.
// It replaces the general inspector entirely for SeamPool, so it repeats the readers that the
// tests below need.
template <>
struct ObjectPoolInspector<SeamPool> {
    // Changes only the two counters and not the storage behind them. Equal values make the block
    // look full, so the next request goes to growth and no slot beyond the real block is handed
    // out.
    static void SetCurrentBlock(SeamPool &pool, size_t countInNode, size_t nodeCapacity) {
        pool._countInNode = countInNode;
        pool._nodeCapacity = nodeCapacity;
    }
    static size_t CountInNode(const SeamPool &pool) { return pool._countInNode; }
    static size_t NodeCapacity(const SeamPool &pool) { return pool._nodeCapacity; }
    static const void *LastNodeRecord(const SeamPool &pool) { return pool._lastNode; }
    static const void *NodeMemory(const SeamPool &pool) { return pool._nodeMemory; }
    static constexpr size_t ItemSize() { return SeamPool::_itemSize; }
};
} // namespace dictionary

namespace {

using Seam = ObjectPoolInspector<SeamPool>;

// One growth that must fail, described by the pretended current block and the limit that applies
// to it.
struct HugeGrowthCase {
    const char *name;
    size_t fullBlockLength; // the pretended length (and fill) of the current block
    size_t maxBlockLength;
    Expected expected;
};

class ObjectPoolHugeGrowth : public ObjectPoolFixture,
                             public ::testing::WithParamInterface<HugeGrowthCase> {};

TEST_P(ObjectPoolHugeGrowth, FailsBeforeAllocatingAndLeavesThePoolAsItWas) {
    const HugeGrowthCase c = GetParam();
    SeamPool pool(1, c.maxBlockLength);
    // Takes the only real slot, so that the block is truly used up before its length is pretended.
    pool.GetNextWithoutInitializing();
    Seam::SetCurrentBlock(pool, c.fullBlockLength, c.fullBlockLength);
    // Saved after the counters are set, since the failed request must leave both these addresses
    // and the pretended counters untouched.
    const void *lastNode = Seam::LastNodeRecord(pool);
    const void *nodeMemory = Seam::NodeMemory(pool);

    ExpectFailure([&] { pool.GetNextWithoutInitializing(); }, c.expected);

    EXPECT_EQ(Seam::CountInNode(pool), c.fullBlockLength);
    EXPECT_EQ(Seam::NodeCapacity(pool), c.fullBlockLength);
    EXPECT_EQ(Seam::LastNodeRecord(pool), lastNode);
    EXPECT_EQ(Seam::NodeMemory(pool), nodeMemory);
    EXPECT_EQ(CountingAllocator::Get().allocations, 1u) << "the policy must not be asked";
    // The pool's destructor must find the real one-item block again, so that what it gives back
    // matches what was requested.
    Seam::SetCurrentBlock(pool, 1, 1);
}

void PrintTo(const HugeGrowthCase &c, std::ostream *stream) {
    *stream << c.name;
}

// With 8-byte items and a 64-bit size_t, 2^63 + 1 doubled wraps to 2, a length that looks valid,
// so testing for zero would not be enough. The third case starts from 2^60: doubled it is 2^61
// items, or 2^64 bytes, which wraps to 0. In the last case the maximum of 2^62 items would need
// 2^65 bytes.
INSTANTIATE_TEST_SUITE_P(
    ObjectPool, ObjectPoolHugeGrowth,
    ::testing::Values(
        // 2^63 doubled wraps to 0.
        HugeGrowthCase{"DoublingWraps", size_t{1} << 63, sizeMax, Expected::overflowError},
        HugeGrowthCase{"DoublingWrapsJustAbove", (size_t{1} << 63) + 1, sizeMax,
                       Expected::overflowError},
        // Doubling fits, but the block's byte count does not.
        HugeGrowthCase{"DoubledByteCountOverflows", sizeMax / Seam::ItemSize() / 2 + 1, sizeMax,
                       Expected::badAlloc},
        // At or above the cap there is no doubling: the cap's byte count overflows.
        HugeGrowthCase{"CapByteCountOverflows", size_t{1} << 63, size_t{1} << 62,
                       Expected::badAlloc}),
    [](const ::testing::TestParamInfo<HugeGrowthCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
