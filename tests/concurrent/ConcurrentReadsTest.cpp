// ConcurrentReadsTest.cpp - lookups without the lock beside writers, the read sections that keep
// storage alive for them, and a model check of the protocol both rest on.
//
// The lookups race writers that rehash, remove (refilling bucket slots from their successors and
// reusing freed chain nodes), clear and update on many shards; every value encodes its key, so a
// lookup that mixed two states (a key of one pair with the value of another) is caught, and every
// key is either stable (always present), churned, or never inserted. Under AddressSanitizer a
// reader inside released storage is reported; under ThreadSanitizer any access that is not atomic
// where it must be.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ConcurrentDictionary.h"
#include "KeyedComparer.h"
#include "Inspector.h"
#include "RunThreads.h"

using dictionary::ConcurrentDictionaryInspector;
using dictionary::ReaderSlotsInspector;

namespace dictionary {
struct ReaderSlotsInspector {
    using Slots = detail::ReaderSlots;

    /// Slots of `block` that a thread holds now.
    static size_t Claimed(const Slots &block) {
        size_t count = 0;
        for (size_t i = 0; i < block._count; ++i) {
            count += block._Slots()[i].taken.load() != 0 ? 1 : 0;
        }
        return count;
    }
    static size_t Count(const Slots &block) { return block._count; }
    /// Whether the calling thread's next read section in `block` is entered inline.
    static bool EntersInline(const Slots &block) { return Slots::_Cache().slots == &block; }
    /// Whether a waiting writer has found the section open in `slot`.
    static bool FoundByAWriter(const Slots::Slot *slot) {
        return slot->state.load() == Slots::_insideSeen;
    }
    /// Marks every free slot of `block` taken (true) or gives back those marked so (false).
    static std::vector<size_t> TakeAllFree(Slots &block) {
        std::vector<size_t> taken;
        for (size_t i = 0; i < block._count; ++i) {
            std::uint32_t expected = 0;
            if (block._Slots()[i].taken.compare_exchange_strong(expected, 1)) {
                taken.push_back(i);
            }
        }
        return taken;
    }
    static void GiveBack(Slots &block, const std::vector<size_t> &taken) {
        for (size_t i : taken) {
            block._Slots()[i].taken.store(0);
        }
    }
};
} // namespace dictionary

namespace {

using Map = ConcurrentDictionary<std::uint64_t, std::uint64_t>;
using Slots = dictionary::detail::ReaderSlots;

/// The value stored for `key` by its `n`th write: the key in the high half, so that a value read
/// with another pair's key shows.
std::uint64_t Encode(std::uint64_t key, std::uint32_t n) { return (key << 32) | n; }
bool Encodes(std::uint64_t value, std::uint64_t key) { return (value >> 32) == key; }

// ---------------------------------------------------------------------------------------------
// Which types go without the lock
// ---------------------------------------------------------------------------------------------

template <typename TKey, typename TValue, typename TComparer = DefaultEqualityComparer<TKey>>
constexpr bool ReadsWithoutLock() {
    return ConcurrentDictionaryInspector<ConcurrentDictionary<TKey, TValue, TComparer>>::readsWithoutLock;
}

enum class Colour { red, green };

} // namespace

namespace dictionary {
template <typename TKey, typename TValue, typename TComparer, typename TMemory>
struct ConcurrentDictionaryInspector<ConcurrentDictionary<TKey, TValue, TComparer, TMemory>> {
    using Concurrent = ConcurrentDictionary<TKey, TValue, TComparer, TMemory>;
    using ShardDictionary = typename Concurrent::_ShardDictionary;
    static constexpr bool readsWithoutLock = Concurrent::_readsWithoutLock;

    /// Every shard's structural invariants; empty when all hold.
    static std::string CheckInvariants(const Concurrent &map) {
        for (size_t i = 0; i < map.GetShardCount(); ++i) {
            const std::string broken =
                DictionaryInspector<ShardDictionary>::CheckInvariants(map._shards[i]._dictionary);
            if (!broken.empty()) {
                return "shard " + std::to_string(i) + ": " + broken;
            }
        }
        return std::string();
    }

    /// The dictionary's reader slots.
    static detail::ReaderSlots &Readers(const Concurrent &map) { return *map._readers; }

    /// The lock word of shard `shard`, which is its version for the lookups without the lock.
    static std::uint64_t LockWord(const Concurrent &map, size_t shard) {
        return map._shards[shard]._lock.Load(std::memory_order_relaxed);
    }
    static constexpr std::uint64_t writing = detail::ShardLock::writing;
    static constexpr std::uint64_t held = detail::ShardLock::held;
};
} // namespace dictionary

namespace {

using Inspector = ConcurrentDictionaryInspector<Map>;

TEST(ConcurrentReadsTypes, OnlyOneWordScalarsUnderTheDefaultComparerGoWithoutTheLock) {
    static_assert(ReadsWithoutLock<std::uint64_t, std::uint64_t>());
    static_assert(ReadsWithoutLock<int, double>());
    static_assert(ReadsWithoutLock<const char *, char>());
    static_assert(!ReadsWithoutLock<std::string, int>());      // a copy runs code
    static_assert(!ReadsWithoutLock<int, std::string>());
    static_assert(!ReadsWithoutLock<Colour, int>());            // == may be the user's
    static_assert(!ReadsWithoutLock<int, long double>());       // more than one word
    static_assert(!ReadsWithoutLock<int, int, KeyedComparer<int>>()); // user comparers
    SUCCEED();
}

// ---------------------------------------------------------------------------------------------
// Reader slots
// ---------------------------------------------------------------------------------------------

/// A fresh dictionary's reader slots, and a section entered in them on the calling thread.
class ReaderSlotsTest : public ::testing::Test {
protected:
    Map map{0, 8};
    Slots &block = Inspector::Readers(map);
};

TEST_F(ReaderSlotsTest, AWriterWaitsForTheReaderInsideAndNotForOneThatLeft) {
    EXPECT_TRUE(block.WaitForReaders()); // no thread ever held a slot
    std::atomic<bool> entered{false};
    std::atomic<bool> leave{false};
    std::atomic<bool> left{false};
    std::thread reader([&]() {
        Slots::Slot *slot = block.Enter(true);
        ASSERT_NE(slot, nullptr);
        entered.store(true);
        while (!leave.load()) {
            std::this_thread::yield();
        }
        left.store(true);
        Slots::Leave(slot);
    });
    while (!entered.load()) {
        std::this_thread::yield();
    }
    // The reader stays inside: the writer gives up after its bound instead of waiting for ever.
    EXPECT_FALSE(block.WaitForReaders());
    EXPECT_FALSE(left.load());
    leave.store(true);
    while (!left.load()) {
        std::this_thread::yield();
    }
    reader.join();
    EXPECT_TRUE(block.WaitForReaders());
}

// A reader stores only "inside" and "outside", so a writer that found a section open must not take
// a later one for it: the reader leaves and enters again right after the writer found it, and
// keeps that later section open until the writer has returned (for ten seconds at the most).
// A writer that gives up (its bound is about a millisecond) proves the fault only if the reader
// had left its first section well within the bound; a reader pre-empted for longer than the bound
// before leaving makes the try say nothing, and another is made. A writer that waits for the
// later section can still catch the reader between its two stores, so fifty tries must pass.
TEST_F(ReaderSlotsTest, AWriterDoesNotWaitForASectionEnteredAfterItLooked) {
    using Clock = std::chrono::steady_clock;
    enum class Outcome { returned, waitedForTheLaterSection, readerPreempted };
    const auto attempt = [this]() {
        std::atomic<bool> firstEntered{false};
        std::atomic<bool> writerReturned{false};
        std::atomic<Clock::rep> leftAt{0}; // taken after the first section, and the second entered
        std::thread reader([&]() {
            Slots::Slot *slot = block.Enter(true);
            ASSERT_NE(slot, nullptr);
            firstEntered.store(true);
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!ReaderSlotsInspector::FoundByAWriter(slot) && Clock::now() < deadline) {
            }
            EXPECT_TRUE(ReaderSlotsInspector::FoundByAWriter(slot)) << "no writer found the open section";
            Slots::Leave(slot);
            Slots::Slot *later = block.Enter(true);
            leftAt.store(Clock::now().time_since_epoch().count());
            ASSERT_EQ(later, slot);
            while (!writerReturned.load() && Clock::now() < deadline) {
                std::this_thread::yield();
            }
            Slots::Leave(later);
        });
        while (!firstEntered.load()) {
            std::this_thread::yield();
        }
        const Clock::time_point start = Clock::now();
        const bool returned = block.WaitForReaders();
        writerReturned.store(true);
        reader.join();
        if (returned) {
            return Outcome::returned;
        }
        const Clock::duration left = Clock::duration(leftAt.load()) - start.time_since_epoch();
        return left < std::chrono::microseconds(500) ? Outcome::waitedForTheLaterSection
                                                     : Outcome::readerPreempted;
    };
    int conclusive = 0;
    for (int tried = 0; tried != 200 && conclusive != 50; ++tried) {
        const Outcome outcome = attempt();
        ASSERT_NE(outcome, Outcome::waitedForTheLaterSection)
            << "the writer waited for the section entered after it looked";
        conclusive += outcome == Outcome::returned;
    }
    EXPECT_GT(conclusive, 0) << "the reader was pre-empted in every try";
}

#if defined(DICTIONARY_READERS_FENCE)
// The build in which readers fence (every other test of this file then runs their fenced entry).
TEST_F(ReaderSlotsTest, ReadersFenceInTheBuildWithoutTheWritersBarrier) {
    EXPECT_TRUE(block.ReadersFence());
    std::thread([&]() {
        Slots::Slot *slot = block.Enter(true);
        ASSERT_NE(slot, nullptr);
        Slots::Leave(slot);
        EXPECT_FALSE(ReaderSlotsInspector::EntersInline(block)); // every entry fences, out of line
    }).join();
}
#endif

// A thread gives its slot back when it ends, so that threads that come and go never use more
// slots than run at once.
TEST_F(ReaderSlotsTest, AnEndedThreadsSlotIsGivenBack) {
    map.TryAdd(1, Encode(1, 0));
    for (int i = 0; i < 200; ++i) {
        std::thread([&]() { EXPECT_TRUE(map.ContainsKey(1)); }).join();
    }
    EXPECT_EQ(ReaderSlotsInspector::Claimed(block), 0u);
    std::thread([&]() {
        EXPECT_TRUE(map.ContainsKey(1));
        EXPECT_EQ(ReaderSlotsInspector::Claimed(block), 1u);
        EXPECT_EQ(ReaderSlotsInspector::EntersInline(block), !block.ReadersFence());
    }).join();
    EXPECT_EQ(ReaderSlotsInspector::Claimed(block), 0u);
}

TEST_F(ReaderSlotsTest, AThreadThatCannotHaveASlotLooksUpUnderTheLock) {
    for (std::uint64_t key = 0; key < 1000; ++key) {
        map.TryAdd(key * 7919, Encode(key * 7919, 0));
    }
    const std::vector<size_t> held = ReaderSlotsInspector::TakeAllFree(block);
    ASSERT_EQ(ReaderSlotsInspector::Claimed(block), ReaderSlotsInspector::Count(block));
    std::thread([&]() {
        std::uint64_t value = 0;
        EXPECT_TRUE(map.TryGetValue(7919 * 5, value));
        EXPECT_EQ(value, Encode(7919 * 5, 0));
        EXPECT_TRUE(map.ContainsKey(7919 * 5));
        EXPECT_FALSE(map.ContainsKey(3));
        EXPECT_FALSE(map.TryGetValue(3, value));
        EXPECT_EQ(value, Encode(7919 * 5, 0)); // an absent key leaves the value alone
        EXPECT_EQ(map.GetOrCreateValue(7919 * 6, [](std::uint64_t) -> std::uint64_t {
            ADD_FAILURE() << "creator of a present key";
            return 0;
        }), Encode(7919 * 6, 0));
        EXPECT_FALSE(ReaderSlotsInspector::EntersInline(block));
    }).join();
    ReaderSlotsInspector::GiveBack(block, held);
    EXPECT_EQ(ReaderSlotsInspector::Claimed(block), 0u);
}

// A thread holds slots of up to eight dictionaries at once; a ninth takes the place of one of
// them, whose slot goes back, and a dictionary that is gone lets go of its slots' references.
TEST(ReaderSlotsOfManyDictionaries, AThreadHoldsABoundedNumberAndLetsGoOfThoseOfDeadDictionaries) {
    std::vector<std::unique_ptr<Map>> maps;
    for (int i = 0; i < 12; ++i) {
        maps.push_back(std::make_unique<Map>(0, 4));
        maps.back()->TryAdd(1, 2);
    }
    std::thread([&]() {
        for (int pass = 0; pass < 3; ++pass) {
            for (const auto &map : maps) {
                std::uint64_t value = 0;
                EXPECT_TRUE(map->TryGetValue(1, value));
                EXPECT_EQ(value, 2u);
            }
        }
        size_t held = 0;
        for (const auto &map : maps) {
            held += ReaderSlotsInspector::Claimed(Inspector::Readers(*map));
        }
        EXPECT_EQ(held, 8u);
        maps.resize(2); // ten dictionaries go while the thread holds slots of some of them
        for (const auto &map : maps) {
            EXPECT_TRUE(map->ContainsKey(1));
        }
    }).join();
    for (const auto &map : maps) {
        EXPECT_EQ(ReaderSlotsInspector::Claimed(Inspector::Readers(*map)), 0u);
    }
}

// Lookups without the lock do not check on their inline path that they are not called from inside
// a callback: a thread under a callback's shard lock enters out of line, where the check is. So
// every key of the dictionary, in the locked shard or any other, is refused from inside its
// callbacks, also when the thread's first read section is taken there, and also under nested
// callbacks; the thread enters inline again once the outermost callback has returned.
TEST(ReaderSlotsBesideCallbacks, CallbacksSendTheirThreadsLookupsOutOfLineUntilTheOutermostReturns) {
    Map map(0, 16);
    Map other(0, 16);
    for (std::uint64_t key = 1; key <= 64; ++key) {
        map.Add(key, key * 10);
        other.Add(key, key * 100);
    }
    Slots &otherBlock = Inspector::Readers(other);
    Slots &mapBlock = Inspector::Readers(map);
    std::thread([&]() {
        ASSERT_EQ(ReaderSlotsInspector::Claimed(otherBlock), 0u);
        const auto everyKeyRefused = [&]() {
            int refused = 0;
            for (std::uint64_t key = 1; key <= 64; ++key) {
                std::uint64_t value = 0;
                try {
                    map.TryGetValue(key, value);
                } catch (const std::logic_error &) {
                    ++refused;
                }
                try {
                    map.ContainsKey(key);
                } catch (const std::logic_error &) {
                    ++refused;
                }
            }
            return refused == 128;
        };
        EXPECT_TRUE(map.Visit(1, [&](const std::uint64_t &, std::uint64_t &) {
            std::uint64_t value = 0;
            EXPECT_TRUE(other.TryGetValue(2, value)); // the thread's first read section there
            EXPECT_EQ(value, 200u);
            EXPECT_EQ(ReaderSlotsInspector::Claimed(otherBlock), 1u);
            EXPECT_FALSE(ReaderSlotsInspector::EntersInline(otherBlock));
            EXPECT_TRUE(everyKeyRefused());
            EXPECT_EQ(other.GetOrCreateValue(100, [&](const std::uint64_t &) {
                EXPECT_TRUE(everyKeyRefused());
                return std::uint64_t{7};
            }), 7u);
            EXPECT_FALSE(ReaderSlotsInspector::EntersInline(otherBlock)); // the outer callback runs
            EXPECT_TRUE(everyKeyRefused());
        }));
        for (std::uint64_t key = 1; key <= 64; ++key) {
            std::uint64_t value = 0;
            EXPECT_TRUE(map.TryGetValue(key, value));
            EXPECT_EQ(value, key * 10);
        }
        EXPECT_EQ(ReaderSlotsInspector::EntersInline(mapBlock), !mapBlock.ReadersFence());
    }).join();
}

// ---------------------------------------------------------------------------------------------
// Lookups beside writers
// ---------------------------------------------------------------------------------------------

struct RaceCase {
    const char *name;
    size_t shards;
    /// Changes `map` `rounds` times; `stable` keys must stay present (except where `clears`),
    /// `churn` keys may come and go. Runs on one writer thread.
    std::function<void(Map &map, const std::vector<std::uint64_t> &stable,
                       const std::vector<std::uint64_t> &churn, unsigned rounds)>
        write;
    bool clears; // stable keys may be absent for a while
};

class LookupsBesideWriters : public ::testing::TestWithParam<RaceCase> {};

TEST_P(LookupsBesideWriters, FindEveryStableKeyWithItsOwnValueAndNoAbsentOne) {
    const RaceCase &race = GetParam();
    std::mt19937_64 random(20261225);
    std::vector<std::uint64_t> stable, churn, absent;
    // Small keys, below the shards' capacities, take the direct path to their slot; large
    // scattered ones pass the bucket filter and the reduction.
    for (std::uint64_t key = 1; key <= 200; ++key) {
        stable.push_back(key);
    }
    for (int i = 0; i < 3000; ++i) {
        stable.push_back(random() >> 33);
        churn.push_back((random() >> 33) | (std::uint64_t{1} << 31));
        absent.push_back((random() >> 33) | (std::uint64_t{1} << 30) | (std::uint64_t{1} << 31));
    }
    std::sort(stable.begin(), stable.end());
    stable.erase(std::unique(stable.begin(), stable.end()), stable.end());
    const auto isAbsent = [&](std::uint64_t key) {
        return !std::binary_search(stable.begin(), stable.end(), key) &&
               std::find(churn.begin(), churn.end(), key) == churn.end();
    };
    absent.erase(std::remove_if(absent.begin(), absent.end(), [&](std::uint64_t k) { return !isAbsent(k); }),
                 absent.end());

    Map map(0, race.shards);
    for (std::uint64_t key : stable) {
        map.TryAdd(key, Encode(key, 0));
    }
    constexpr unsigned readers = 6;
    std::atomic<bool> writing{true};
    std::atomic<size_t> missingStable{0}, foundAbsent{0}, mixedValue{0}, lookups{0};
    RunThreads(readers + 1, [&](unsigned thread) {
        if (thread == readers) {
            race.write(map, stable, churn, 40);
            writing.store(false);
            return;
        }
        size_t i = thread;
        // At least a few passes, and on until the writer is done.
        for (unsigned pass = 0; pass < 3 || writing.load(std::memory_order_relaxed); ++pass) {
            for (size_t n = 0; n < stable.size(); ++n, i += 7) {
                const std::uint64_t key = stable[i % stable.size()];
                std::uint64_t value = 0;
                const bool found = (n & 1) != 0 ? map.TryGetValue(key, value)
                                                : (map.ContainsKey(key) && map.TryGetValue(key, value));
                if (!found) {
                    missingStable += race.clears ? 0 : 1;
                } else if (!Encodes(value, key)) {
                    ++mixedValue;
                }
                const std::uint64_t other = churn[i % churn.size()];
                if (map.TryGetValue(other, value) && !Encodes(value, other)) {
                    ++mixedValue;
                }
                foundAbsent += map.ContainsKey(absent[i % absent.size()]) ? 1 : 0;
                lookups += 3;
            }
        }
    });
    EXPECT_EQ(missingStable.load(), 0u);
    EXPECT_EQ(foundAbsent.load(), 0u);
    EXPECT_EQ(mixedValue.load(), 0u);
    EXPECT_GT(lookups.load(), 0u);
    EXPECT_EQ(Inspector::CheckInvariants(map), "");
    // Afterwards, every stable key is there with its value of the last write.
    if (!race.clears) {
        for (std::uint64_t key : stable) {
            std::uint64_t value = 0;
            ASSERT_TRUE(map.TryGetValue(key, value)) << key;
            EXPECT_TRUE(Encodes(value, key)) << key;
        }
    }
}

const RaceCase raceCases[] = {
    {"GrowthAndReserve", 4,
     [](Map &map, const std::vector<std::uint64_t> &stable, const std::vector<std::uint64_t> &churn,
        unsigned rounds) {
         // Every round grows all shards twice over: the churn keys make the small shards grow,
         // and Reserve rehashes each to a larger table.
         for (unsigned round = 1; round <= rounds; ++round) {
             for (std::uint64_t key : churn) {
                 map.TryAdd(key, Encode(key, round));
             }
             map.Reserve((stable.size() + churn.size()) * (1 + round / 4));
             for (std::uint64_t key : churn) {
                 map.Remove(key);
             }
         }
     },
     false},
    {"RemoveAndReAddInTheSameBuckets", 16,
     [](Map &map, const std::vector<std::uint64_t> &stable, const std::vector<std::uint64_t> &churn,
        unsigned rounds) {
         // Churn keys share chains with stable ones: removing a chain's inline pair pulls its
         // successor into the slot, and the freed pool nodes are taken again at once.
         for (unsigned round = 1; round <= rounds * 4; ++round) {
             for (size_t i = 0; i < churn.size(); ++i) {
                 map.Set(churn[i], Encode(churn[i], round));
                 if (i % 3 == 0) {
                     std::uint64_t value;
                     map.TryRemove(churn[i / 2], value);
                 }
             }
             for (size_t i = 0; i < stable.size(); i += 5) {
                 // A stable key leaves for no reader's lookup: removed and re-added under one
                 // lock it would be, so it is only updated here.
                 map.AddOrUpdate(stable[i], 0, [&](std::uint64_t &v) { v = Encode(stable[i], round); });
             }
             for (std::uint64_t key : churn) {
                 map.Remove(key);
             }
         }
     },
     false},
    {"ClearAndRefill", 64,
     [](Map &map, const std::vector<std::uint64_t> &stable, const std::vector<std::uint64_t> &churn,
        unsigned rounds) {
         for (unsigned round = 1; round <= rounds; ++round) {
             map.Clear();
             for (std::uint64_t key : stable) {
                 map.TryAdd(key, Encode(key, round));
             }
             for (std::uint64_t key : churn) {
                 map.GetOrCreateValue(key, [&](std::uint64_t k) { return Encode(k, round); });
             }
             map.EraseIf([](std::uint64_t key, std::uint64_t) { return (key & 1) != 0 && key >> 31; });
         }
     },
     true},
    {"UpdatesInPlace", 1024,
     [](Map &map, const std::vector<std::uint64_t> &stable, const std::vector<std::uint64_t> &,
        unsigned rounds) {
         for (unsigned round = 1; round <= rounds * 2; ++round) {
             for (std::uint64_t key : stable) {
                 map.Set(key, Encode(key, round));
             }
             map.ForEach([round](std::uint64_t key, std::uint64_t &value) { value = Encode(key, round + 1); });
             for (size_t i = 0; i < stable.size(); i += 3) {
                 map.Visit(stable[i], [](std::uint64_t key, std::uint64_t &value) { value = Encode(key, 7); });
             }
         }
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(ConcurrentReads, LookupsBesideWriters, ::testing::ValuesIn(raceCases),
                         [](const ::testing::TestParamInfo<RaceCase> &info) { return info.param.name; });

/// Many writers and readers on one dictionary without a fixed role: every thread churns its own
/// keys and reads everyone's, growing the shards from nothing.
TEST(ConcurrentReadsMixed, EveryThreadSeesItsOwnWritesAndOnlyWholePairsOfOthers) {
    Map map;
    constexpr unsigned threads = 8;
    constexpr std::uint64_t perThread = 20000;
    std::atomic<size_t> ownMissing{0}, ownWrong{0}, mixed{0};
    RunThreads(threads, [&](unsigned thread) {
        const std::uint64_t base = std::uint64_t{thread} << 24;
        for (std::uint64_t i = 0; i < perThread; ++i) {
            const std::uint64_t key = (base + i) * 2654435761u % (std::uint64_t{1} << 31);
            map.Set(key, Encode(key, 1));
            std::uint64_t value = 0;
            if (!map.TryGetValue(key, value)) {
                ++ownMissing;
            } else if (value != Encode(key, 1)) {
                ++ownWrong;
            }
            const std::uint64_t other = ((std::uint64_t{(thread + 1) % threads} << 24) + i) *
                                        2654435761u % (std::uint64_t{1} << 31);
            if (map.TryGetValue(other, value) && !Encodes(value, other)) {
                ++mixed;
            }
            if (i % 4 == 3) {
                map.Remove(key);
                if (map.ContainsKey(key)) {
                    ++ownWrong;
                }
            }
        }
    });
    EXPECT_EQ(ownMissing.load(), 0u);
    EXPECT_EQ(ownWrong.load(), 0u);
    EXPECT_EQ(mixed.load(), 0u);
    EXPECT_EQ(map.GetCount(), threads * perThread * 3 / 4);
}

// While a visitor of a const Visit holds the only shard's lock (a reader under the lock, which
// leaves the version even), lookups and GetOrCreateValue of present keys in that shard still
// answer: they take no lock. Were they locked, they would wait for the visitor, and the test would
// fail by timeout rather than hang: the visitor is released either way.
TEST(ConcurrentReadsBesideALockHolder, PresentKeysAnswerWhileAVisitorHoldsTheShard) {
    Map map(0, 1);
    map.TryAdd(1, 10);
    map.TryAdd(2, 20);
    std::atomic<bool> visitorInside{false};
    std::atomic<bool> releaseVisitor{false};
    std::thread visiting([&]() {
        const Map &constMap = map;
        constMap.Visit(2, [&](const std::uint64_t &, const std::uint64_t &) {
            visitorInside.store(true);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!releaseVisitor.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        });
    });
    while (!visitorInside.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> answered{false};
    std::uint64_t found = 0;
    std::uint64_t fromGetOrCreate = 0;
    bool absentFound = true;
    std::thread reading([&]() {
        map.TryGetValue(1, found);
        std::uint64_t ignored = 0;
        absentFound = map.TryGetValue(3, ignored);
        fromGetOrCreate = map.GetOrCreateValue(1, [](const std::uint64_t &) -> std::uint64_t {
            ADD_FAILURE() << "creator of a present key";
            return 0;
        });
        answered.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const bool answeredWhileHeld = answered.load();
    releaseVisitor.store(true);
    reading.join();
    visiting.join();
    EXPECT_TRUE(answeredWhileHeld);
    EXPECT_EQ(found, 10u);
    EXPECT_FALSE(absentFound);
    EXPECT_EQ(fromGetOrCreate, 10u);
}

// The shard's lock word is the version the lookups without the lock validate against. Every
// operation that may write must leave it at a value it never had before (a writer that put the old
// value back would let a lookup that overlapped its change accept a mixed state), must mark itself
// as writing while it holds the lock, callbacks included, and must leave the lock free; one that
// only reads leaves the word as it found it, so that lookups beside it still answer.
TEST(ConcurrentReadsShardWord, WritersMoveTheVersionOnAndReadersLeaveItAsTheyFoundIt) {
    Map map(0, 1);
    map.TryAdd(1, 10);
    const Map &constMap = map;
    std::uint64_t seenInside = 0;
    bool ranInside = false;
    const auto inside = [&]() {
        seenInside = Inspector::LockWord(map, 0);
        ranInside = true;
    };
    struct Case {
        const char *name;
        bool writes;
        bool callsBack; // runs `inside` under the lock
        std::function<void()> run;
    };
    const Case cases[] = {
        {"TryAdd of an absent key", true, false, [&] { map.TryAdd(2, 20); }},
        {"TryAdd of a present key", true, false, [&] { map.TryAdd(2, 21); }},
        {"Set", true, false, [&] { map.Set(2, 22); }},
        {"Remove", true, false, [&] { map.Remove(2); }},
        {"Remove of an absent key", true, false, [&] { map.Remove(2); }},
        {"AddOrUpdate", true, true,
         [&] { map.AddOrUpdate(1, 0, [&](std::uint64_t &value) { inside(); ++value; }); }},
        {"GetOrCreateValue of an absent key", true, true,
         [&] { map.GetOrCreateValue(3, [&](const std::uint64_t &) { inside(); return std::uint64_t{30}; }); }},
        {"Visit", true, true, [&] { map.Visit(1, [&](const std::uint64_t &, std::uint64_t &) { inside(); }); }},
        {"ForEach", true, true, [&] { map.ForEach([&](const std::uint64_t &, std::uint64_t &) { inside(); }); }},
        {"Reserve", true, false, [&] { map.Reserve(1000); }},
        {"Clear", true, false, [&] { map.Clear(); }},
        {"GetCount", false, false, [&] { map.GetCount(); }},
        {"const Visit", false, true,
         [&] { constMap.Visit(1, [&](const std::uint64_t &, const std::uint64_t &) { inside(); }); }},
        {"ContainsKey", false, false, [&] { map.ContainsKey(1); }},
        {"GetOrCreateValue of a present key", false, false,
         [&] { map.GetOrCreateValue(1, [](const std::uint64_t &) { return std::uint64_t{0}; }); }},
    };
    std::vector<std::uint64_t> versions;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        map.TryAdd(1, 10); // the key the callbacks need, present again after Clear
        const std::uint64_t before = Inspector::LockWord(map, 0);
        versions.push_back(before);
        ranInside = false;
        c.run();
        const std::uint64_t after = Inspector::LockWord(map, 0);
        EXPECT_EQ(after & (Inspector::writing | Inspector::held), 0u) << "the lock was left taken";
        ASSERT_EQ(ranInside, c.callsBack);
        const std::uint64_t markedInside = seenInside & (Inspector::writing | Inspector::held);
        if (c.writes) {
            EXPECT_EQ(std::count(versions.begin(), versions.end(), after), 0) << "a version came back";
            if (c.callsBack) {
                EXPECT_EQ(markedInside, Inspector::writing | Inspector::held);
            }
        } else {
            EXPECT_EQ(after, before);
            if (c.callsBack) {
                EXPECT_EQ(markedInside, Inspector::held);
            }
        }
        versions.push_back(after);
    }
}

// ---------------------------------------------------------------------------------------------
// A model check of the protocol
// ---------------------------------------------------------------------------------------------
//
// One writer and one reader, every interleaving of their steps explored (sequentially consistent
// steps; the orderings that make real executions behave so are the header comments' to argue).
// The writer changes a two-word pair from (n, n) to (n + 1, n + 1) twice under the shard version,
// and then replaces the table the reader walks, releasing the old one after waiting for readers.
// The reader enters its read section, validates the version around loading the table pointer and
// the pair, and leaves. Checked: an accepted read is one whole pair, and no read touches released
// storage. Each broken variant of the protocol must be caught, which shows the check can fail.

enum class Flaw { none, versionNotOdd, noSecondValidation, releaseWithoutWaiting, enterAfterLoad };

struct ModelState {
    // Shared state.
    unsigned version = 0;
    unsigned table = 0;        // which table is published: 0 or 1
    bool released[2] = {false, false};
    unsigned first[2] = {0, 0}; // the pair's words in each table
    unsigned second[2] = {0, 0};
    bool readerInside = false;
    unsigned readerEntries = 0; // counts the reader's entries and exits (odd inside)
    // The writer's program counter and the reader's, with the reader's registers.
    unsigned writer = 0, reader = 0;
    unsigned before = 0, seenTable = 0, a = 0, b = 0, waitedFor = 0;
    bool accepted = false;
};

struct ModelResult {
    size_t interleavings = 0;
    size_t tornAccepted = 0;
    size_t releasedRead = 0;
};

/// One step of the writer; false when it is blocked (waiting) or done.
bool WriterStep(ModelState &s, Flaw flaw) {
    const unsigned t = s.table;
    const unsigned open = flaw == Flaw::versionNotOdd ? 0 : 1;  // making the version odd
    const unsigned close = flaw == Flaw::versionNotOdd ? 2 : 1; // and even again
    switch (s.writer) {
    // Two changes of the pair, each under the version.
    case 0: case 4: s.version += open; break;
    case 1: case 5: s.first[t] += 1; break;
    case 2: case 6: s.second[t] += 1; break;
    case 3: case 7: s.version += close; break;
    // A rehash: a new table with the same pair, published under the version, then the old one
    // released once no reader can be inside it.
    case 8: s.version += open; break;
    case 9:
        s.first[1 - t] = s.first[t];
        s.second[1 - t] = s.second[t];
        s.table = 1 - t;
        break;
    case 10: s.version += close; break;
    case 11: s.waitedFor = s.readerEntries; break; // the scan of the reader's record
    case 12:
        if (flaw != Flaw::releaseWithoutWaiting && (s.waitedFor & 1) != 0 &&
            s.readerEntries == s.waitedFor) {
            return false; // the reader was inside at the scan and has not left
        }
        break;
    case 13: s.released[1 - s.table] = true; break;
    default: return false;
    }
    ++s.writer;
    return true;
}

/// One step of the reader; false when done.
bool ReaderStep(ModelState &s, Flaw flaw, ModelResult &result) {
    const auto load = [&](unsigned table, const unsigned *words) {
        if (s.released[table]) {
            ++result.releasedRead;
        }
        return words[table];
    };
    const bool enterLate = flaw == Flaw::enterAfterLoad;
    switch (s.reader) {
    case 0: if (!enterLate) { ++s.readerEntries; } break;
    case 1: s.before = s.version; break;
    case 2: s.seenTable = s.table; break;
    case 3: if (enterLate) { ++s.readerEntries; } break;
    case 4: s.a = load(s.seenTable, s.first); break;
    case 5: s.b = load(s.seenTable, s.second); break;
    case 6:
        s.accepted = (s.before & 1) == 0 &&
                     (flaw == Flaw::noSecondValidation || s.version == s.before);
        break;
    case 7: ++s.readerEntries; break; // leave
    default: return false;
    }
    ++s.reader;
    return true;
}

void Explore(ModelState s, Flaw flaw, ModelResult &result) {
    ModelState w = s;
    const bool writerMoved = WriterStep(w, flaw);
    if (writerMoved) {
        Explore(w, flaw, result);
    }
    ModelState r = s;
    const bool readerMoved = ReaderStep(r, flaw, result);
    if (readerMoved) {
        Explore(r, flaw, result);
    }
    if (!writerMoved && !readerMoved) {
        ++result.interleavings;
        if (s.accepted && s.a != s.b) {
            ++result.tornAccepted;
        }
    }
}

struct FlawCase {
    const char *name;
    Flaw flaw;
    bool caught; // a torn accepted read or a read of released storage in some interleaving
};

class VersionProtocolModel : public ::testing::TestWithParam<FlawCase> {};

TEST_P(VersionProtocolModel, EveryInterleavingOfOneWriterAndOneReader) {
    ModelResult result;
    Explore(ModelState(), GetParam().flaw, result);
    EXPECT_GT(result.interleavings, 1000u);
    const bool caught = result.tornAccepted != 0 || result.releasedRead != 0;
    EXPECT_EQ(caught, GetParam().caught)
        << result.tornAccepted << " torn reads accepted, " << result.releasedRead
        << " reads of released storage in " << result.interleavings << " interleavings";
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentReads, VersionProtocolModel,
    ::testing::Values(FlawCase{"AsBuilt", Flaw::none, false},
                      FlawCase{"VersionNeverOdd", Flaw::versionNotOdd, true},
                      FlawCase{"NoValidationAfterTheRead", Flaw::noSecondValidation, true},
                      FlawCase{"ReleaseWithoutWaiting", Flaw::releaseWithoutWaiting, true},
                      FlawCase{"EnterAfterLoadingTheTable", Flaw::enterAfterLoad, true}),
    [](const ::testing::TestParamInfo<FlawCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A model check of misses answered by the filter word alone
// ---------------------------------------------------------------------------------------------
//
// A lookup whose bucket's filter word rules its key out answers "absent" with no check of the
// version after the word. That is sound only if no writer ever stores a word without the bits of a
// pair that stays in the chain. One writer and one reader, every interleaving of their steps: the
// key k shares its bucket with a neighbour; the writer runs a sequence of operations, each under
// the version, and the reader validates the table as the lookup does, answers from the word when it
// rules k out and otherwise from the chain behind the final check. Every answer must be one that
// some moment of the lookup allows: "absent" only if at some step during it k was absent or a write
// that adds or removes k was under way, "present" likewise. Each broken writer must be caught.

enum class FilterFlaw { none, removalStoresZeroFirst, rehashClearsOldWords };

/// The model's steps of a writer, each one shared store or one wait.
enum class WriterAction {
    open,          // the version odd; `changesKey`: the operation adds or removes k
    unlinkKey,     // k leaves the chain
    unlinkNeighbour,
    linkKey,
    storeChainWord, // the filter word of the chain as it stands
    storeZeroWord,  // a flawed removal's first store
    close,          // the version even; k's presence as the chain has it
    publishCopy,    // a rehash: a copy of the table, published
    clearOldWord,   // a flawed rehash's store into the table it replaced
    scan,           // the wait for readers: reading the reader's record
    wait,
    releaseOld,
};

struct FilterModelState {
    static constexpr unsigned key = 1, neighbour = 2; // bits of the chain and of its filter word
    unsigned version = 0;
    unsigned table = 0;
    bool released[2] = {false, false};
    unsigned chain[2] = {key | neighbour, 0};
    unsigned word[2] = {key | neighbour, 0};
    bool present = true;   // k as the last completed write left it
    bool changing = false; // a write that adds or removes k is under way
    unsigned readerEntries = 0, waitedFor = 0;
    size_t writer = 0;
    unsigned reader = 0;
    unsigned before = 0, seenTable = 0, seenWord = 0, seenChain = 0;
    enum class Answer { none, absent, present, unsure } answer = Answer::none;
    bool allowsAbsent = false, allowsPresent = false; // over the moments of the lookup so far
};

struct FilterModelResult {
    size_t interleavings = 0;
    size_t wrongAnswers = 0;
    size_t releasedReads = 0;
};

struct WriterStepOf {
    WriterAction action;
    bool changesKey = false; // for `open`: the operation adds or removes k
};

/// The writer's steps for a sequence of operations (`n` removes the neighbour, `r` removes k, `a`
/// adds k back, `h` rehashes), as the flaw makes them.
std::vector<WriterStepOf> WriterProgram(const char *operations, FilterFlaw flaw) {
    std::vector<WriterStepOf> steps;
    for (const char *operation = operations; *operation != '\0'; ++operation) {
        const bool changesKey = *operation == 'r' || *operation == 'a';
        steps.push_back({WriterAction::open, changesKey});
        switch (*operation) {
        case 'n':
            steps.push_back({WriterAction::unlinkNeighbour});
            if (flaw == FilterFlaw::removalStoresZeroFirst) {
                steps.push_back({WriterAction::storeZeroWord});
            }
            steps.push_back({WriterAction::storeChainWord});
            break;
        case 'r':
            steps.push_back({WriterAction::unlinkKey});
            steps.push_back({WriterAction::storeChainWord});
            break;
        case 'a':
            steps.push_back({WriterAction::linkKey});
            steps.push_back({WriterAction::storeChainWord});
            break;
        case 'h':
            steps.push_back({WriterAction::publishCopy});
            if (flaw == FilterFlaw::rehashClearsOldWords) {
                steps.push_back({WriterAction::clearOldWord});
            }
            break;
        }
        steps.push_back({WriterAction::close});
        if (*operation == 'h') {
            steps.push_back({WriterAction::scan});
            steps.push_back({WriterAction::wait});
            steps.push_back({WriterAction::releaseOld});
        }
    }
    return steps;
}

bool FilterWriterStep(FilterModelState &s, const std::vector<WriterStepOf> &program) {
    if (s.writer == program.size()) {
        return false;
    }
    const unsigned t = s.table;
    switch (program[s.writer].action) {
    case WriterAction::open:
        ++s.version;
        s.changing = program[s.writer].changesKey;
        break;
    case WriterAction::unlinkKey: s.chain[t] &= ~FilterModelState::key; break;
    case WriterAction::unlinkNeighbour: s.chain[t] &= ~FilterModelState::neighbour; break;
    case WriterAction::linkKey: s.chain[t] |= FilterModelState::key; break;
    case WriterAction::storeChainWord: s.word[t] = s.chain[t]; break; // a bit per pair
    case WriterAction::storeZeroWord: s.word[t] = 0; break;
    case WriterAction::close:
        ++s.version;
        s.present = (s.chain[t] & FilterModelState::key) != 0;
        s.changing = false;
        break;
    case WriterAction::publishCopy:
        s.chain[1 - t] = s.chain[t];
        s.word[1 - t] = s.word[t];
        s.released[1 - t] = false;
        s.table = 1 - t;
        break;
    case WriterAction::clearOldWord: s.word[1 - t] = 0; break;
    case WriterAction::scan: s.waitedFor = s.readerEntries; break;
    case WriterAction::wait:
        if ((s.waitedFor & 1) != 0 && s.readerEntries == s.waitedFor) {
            return false; // the reader was inside at the scan and has not left
        }
        break;
    case WriterAction::releaseOld: s.released[1 - t] = true; break;
    }
    ++s.writer;
    return true;
}

bool FilterReaderStep(FilterModelState &s, FilterModelResult &result) {
    using Answer = FilterModelState::Answer;
    const auto load = [&](const unsigned *words) {
        if (s.released[s.seenTable]) {
            ++result.releasedReads;
        }
        return words[s.seenTable];
    };
    switch (s.reader) {
    case 0: ++s.readerEntries; break; // enter
    case 1:
        s.before = s.version;
        if ((s.before & 1) != 0) {
            s.answer = Answer::unsure;
        }
        break;
    case 2: s.seenTable = s.table; break;
    case 3:
        if (s.version != s.before) {
            s.answer = Answer::unsure;
        }
        break;
    case 4:
        s.seenWord = load(s.word);
        if ((s.seenWord & FilterModelState::key) == 0) {
            s.answer = Answer::absent; // ruled out: no check after it
        }
        break;
    case 5: s.seenChain = load(s.chain); break;
    case 6:
        if (s.version != s.before) {
            s.answer = Answer::unsure;
        } else {
            s.answer = (s.seenChain & FilterModelState::key) != 0 ? Answer::present : Answer::absent;
        }
        break;
    case 7: // leave
        ++s.readerEntries;
        s.reader = 8;
        return true;
    default: return false;
    }
    s.reader = s.answer != Answer::none ? 7 : s.reader + 1;
    return true;
}

/// Notes what the moment `s` allows the lookup to answer, while the lookup runs.
void NoteMoment(FilterModelState &s) {
    if (s.reader >= 2 && s.reader <= 7 && s.answer == FilterModelState::Answer::none) {
        s.allowsAbsent = s.allowsAbsent || !s.present || s.changing;
        s.allowsPresent = s.allowsPresent || s.present || s.changing;
    }
}

void ExploreFilter(const FilterModelState &s, const std::vector<WriterStepOf> &program,
                   FilterModelResult &result) {
    using Answer = FilterModelState::Answer;
    FilterModelState w = s;
    const bool writerMoved = FilterWriterStep(w, program);
    if (writerMoved) {
        NoteMoment(w);
        ExploreFilter(w, program, result);
    }
    FilterModelState r = s;
    const bool readerMoved = FilterReaderStep(r, result);
    if (readerMoved) {
        if (r.reader == 2) {
            NoteMoment(r); // the moment the lookup read the version
        }
        ExploreFilter(r, program, result);
    }
    if (!writerMoved && !readerMoved) {
        ++result.interleavings;
        if ((s.answer == Answer::absent && !s.allowsAbsent) ||
            (s.answer == Answer::present && !s.allowsPresent)) {
            ++result.wrongAnswers;
        }
    }
}

struct FilterFlawCase {
    const char *name;
    FilterFlaw flaw;
    bool caught; // a wrong answer or a read of released storage in some interleaving
};

class FilterRuleOutModel : public ::testing::TestWithParam<FilterFlawCase> {};

TEST_P(FilterRuleOutModel, EveryInterleavingOfOneWriterAndOneReader) {
    // Each sequence from the key's first state: the neighbour removed, the key removed and added
    // back, rehashes before and after.
    const char *const sequences[] = {"n", "ra", "hn", "nh", "rha", "hra"};
    FilterModelResult result;
    for (const char *sequence : sequences) {
        ExploreFilter(FilterModelState(), WriterProgram(sequence, GetParam().flaw), result);
    }
    EXPECT_GT(result.interleavings, 1000u);
    const bool caught = result.wrongAnswers != 0 || result.releasedReads != 0;
    EXPECT_EQ(caught, GetParam().caught)
        << result.wrongAnswers << " answers no moment of their lookup allows, "
        << result.releasedReads << " reads of released storage in " << result.interleavings
        << " interleavings";
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentReads, FilterRuleOutModel,
    ::testing::Values(FilterFlawCase{"AsBuilt", FilterFlaw::none, false},
                      FilterFlawCase{"RemovalStoresZeroBeforeTheChainWord",
                                     FilterFlaw::removalStoresZeroFirst, true},
                      FilterFlawCase{"RehashClearsTheOldTablesWords",
                                     FilterFlaw::rehashClearsOldWords, true}),
    [](const ::testing::TestParamInfo<FilterFlawCase> &info) { return info.param.name; });

} // namespace
