// ConcurrentDictionaryTest.cpp - ConcurrentDictionary from one thread and from fifteen.
//
// Every multi-threaded test checks its results against what a sequential model allows: exactly one
// winner per contested TryAdd, counters that sum exactly, a creator that ran once per key, each
// removed value in exactly one thread's hands. A watchdog aborts the run with the test's name when a
// test takes far longer than it ever should, so a deadlock fails instead of hanging the suite. The
// failure-injection instruments here are thread-safe versions of TestSupport.h's (whose counters
// are plain integers, fine for one thread only).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ConcurrentDictionary.h"
#include "Inspector.h"
#include "RunThreads.h"

using dictionary::ConcurrentDictionaryInspector;

namespace dictionary {
// The members read the shards directly and take no lock, so a caller must be sure that no other
// thread is changing the map. The tests here call them either from one thread or after RunThreads
// has returned.
template <typename TKey, typename TValue, typename TEqualityComparer, typename TMemoryAllocator>
struct ConcurrentDictionaryInspector<
    ConcurrentDictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>> {
    using Map = ConcurrentDictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>;
    using ShardDictionary = typename Map::_ShardDictionary;

    // The index is not checked; it must be below GetShardCount(). The reference points into the
    // map and ends with it.
    static const ShardDictionary &Shard(const Map &map, size_t index) {
        return map._shards[index]._dictionary;
    }
    static const void *ShardAddress(const Map &map, size_t index) { return &map._shards[index]; }
    /// The block that TMemoryAllocator returned for a shard's bucket array: where lookups go
    /// without the lock, a header of the shards' memory policy comes first.
    static const void *TableBlock(const ShardDictionary &shard) {
        // The cast to unsigned char makes the subtraction below count bytes rather than buckets.
        const auto *buckets =
            static_cast<const unsigned char *>(DictionaryInspector<ShardDictionary>::Buckets(shard));
        // The header's length is taken as the block size for zero payload bytes, so stepping back
        // by BlockBytes(0) from the first bucket gives the address the policy handed out.
        // Comparing the bucket address itself with SharedCountingAllocator::Last() would fail for
        // such maps.
        if constexpr (Map::_readsWithoutLock) {
            return buckets - Map::_ShardMemory::BlockBytes(0);
        } else {
            return buckets;
        }
    }
    static size_t ShardSize() { return sizeof(typename Map::_Shard); }
    /// Whether the operations without callbacks record the thread as inside the dictionary.
    static constexpr bool PlainOperationsRecord() { return !Map::_onlyLibraryCodeInside; }
    // The map's own _ShardOf chooses the shard from the hash, and subtracting the array's start
    // turns the address into an index. A test therefore follows the real choice and does not carry
    // a second copy of the formula.
    static size_t ShardIndexOf(const Map &map, const TKey &key) {
        return static_cast<size_t>(&map._ShardOf(TEqualityComparer::GetHashCode(key)) - map._shards);
    }
    // The result is ordered by shard index, so two snapshots compare equal exactly when no shard's
    // capacity changed between them. ReserveKeepsEveryShardFromGrowing relies on this. A shard
    // without storage contributes 1.
    static std::vector<size_t> Capacities(const Map &map) {
        std::vector<size_t> capacities;
        for (size_t i = 0; i < map.GetShardCount(); ++i) {
            capacities.push_back(Shard(map, i).GetCapacity());
        }
        return capacities;
    }
    /// The longest chain over all shards.
    static size_t LongestChain(const Map &map) {
        // Every bucket of every shard is visited, so the cost follows total capacity and not the
        // number of keys. An empty map gives 0, and chains of 2, 0 and 3 keys give 3.
        size_t longest = 0;
        for (size_t i = 0; i < map.GetShardCount(); ++i) {
            const ShardDictionary &shard = Shard(map, i);
            for (size_t b = 0; b < shard.GetCapacity(); ++b) {
                longest = std::max(longest,
                                   DictionaryInspector<ShardDictionary>::ChainKeys(shard, b).size());
            }
        }
        return longest;
    }
    /// Every shard's structural invariants; empty when all hold.
    static std::string CheckInvariants(const Map &map) {
        // The scan stops at the first broken shard and puts its index before the message, as in
        // "shard 5: ...". Tests compare the result with an empty string, so a failure prints which
        // shard broke and how.
        for (size_t i = 0; i < map.GetShardCount(); ++i) {
            const std::string broken = DictionaryInspector<ShardDictionary>::CheckInvariants(Shard(map, i));
            if (!broken.empty()) {
                return "shard " + std::to_string(i) + ": " + broken;
            }
        }
        return std::string();
    }
};
} // namespace dictionary

namespace {

// Several tests split the key space by this number: thread t owns the keys t + threadCount * i,
// which no other thread can produce because the remainder modulo threadCount is t. Thread 2, for
// example, gets 2, 17, 32 and so on.
constexpr unsigned threadCount = 15;

/// Aborts the process, naming the test, when the test is still running after `limit`. Sanitizer
/// and valgrind runs are many times slower than native ones, hence the wide margin.
class Watchdog {
public:
    // The thread starts inside the initialiser list and captures `this`, so it may run before the
    // constructor body does. That works because the members it uses are declared, and so
    // initialised, ahead of _thread.
    explicit Watchdog(std::chrono::seconds limit) : _thread([this, limit]() { _Watch(limit); }) {}
    // The flag is set under the mutex, so the watcher cannot check it, find it false and then miss
    // the notification before it sleeps. The join keeps the mutex and the condition variable alive
    // until the watcher has finished with them.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
        }
        _wake.notify_one();
        _thread.join();
    }

private:
    void _Watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(_mutex);
        // With a predicate, wait_for returns the predicate's last value, so false means the limit
        // passed while _done was still false. Spurious wake-ups just wait on. If the destructor
        // ran before this thread got here, the predicate is already true and there is no wait.
        if (!_wake.wait_for(lock, limit, [this]() { return _done; })) {
            // GoogleTest returns null when no test is current, for example between two tests,
            // hence the "?" fallbacks.
            const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
            std::fprintf(stderr, "watchdog: %s.%s still running after %lld s: deadlock?\n",
                         info != nullptr ? info->test_suite_name() : "?",
                         info != nullptr ? info->name() : "?", static_cast<long long>(limit.count()));
            // abort() is not required to flush open streams, so the message is pushed out first.
            std::fflush(stderr);
            // A thread stuck on a lock cannot be unwound or joined, so failing just this test is
            // not possible; ending the process is what keeps the suite from hanging.
            std::abort();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _done = false;
    // This has to stay the last member. Members are initialised in declaration order, and the new
    // thread uses the mutex, the condition variable and the flag at once.
    std::thread _thread;
};

/// Every test runs under a watchdog.
class ConcurrentTest : public ::testing::Test {
private:
    // GoogleTest builds a new fixture for each test, so each gets its own 600 seconds, counted
    // from the fixture's construction and ended by its destruction.
    Watchdog _watchdog{std::chrono::seconds(600)};
};

// ---------------------------------------------------------------------------------------------
// Thread-safe failure injection
// ---------------------------------------------------------------------------------------------

/// A memory policy that counts live allocations and fails every `failEvery`-th allocation
/// (0: never), from any number of threads.
struct SharedFailingAllocator {
    // The counters sit in function-local statics, whose first initialisation is thread-safe. They
    // are shared by every map that uses this policy and outlive each test, so a test that depends
    // on call numbers sets Calls() back to zero before it turns failures on.
    static std::atomic<size_t> &Calls() {
        static std::atomic<size_t> calls{0};
        return calls;
    }
    // No test resets this one. It must come back to zero by itself once the maps are gone, and a
    // block leaked by one test would show up in the next as well.
    static std::atomic<long> &Live() {
        static std::atomic<long> live{0};
        return live;
    }
    static std::atomic<size_t> &FailEvery() {
        static std::atomic<size_t> every{0};
        return every;
    }
    static void *Allocate(size_t size) noexcept {
        // fetch_add returns the old value, so the added 1 numbers the calls from 1. With `every`
        // at 3, calls 3, 6 and 9 fail. Each thread draws a different number, so the share of
        // failing calls does not depend on how the threads interleave, though which thread is hit
        // does.
        const size_t call = Calls().fetch_add(1) + 1;
        const size_t every = FailEvery().load();
        if (every != 0 && call % every == 0) {
            // An injected failure returns before the real allocator is asked, so nothing is
            // counted as live for it.
            return nullptr;
        }
        void *pointer = DefaultMemoryAllocator::Allocate(size);
        if (pointer != nullptr) {
            Live().fetch_add(1);
        }
        return pointer;
    }
    // A null pointer is passed on without being counted, which mirrors Allocate: a block raises
    // Live() once when handed out and lowers it once when returned.
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer != nullptr) {
            Live().fetch_sub(1);
        }
        DefaultMemoryAllocator::Deallocate(pointer, size);
    }
    // The policy is used through its static members as a template argument; deleting the
    // constructor turns an attempt to create an object of it into a compile error.
    SharedFailingAllocator() = delete;
};

// A type of its own lets the failure test catch injected copy failures by name, without also
// counting some other runtime_error as one of them.
struct SharedCopyFailure : std::runtime_error {
    SharedCopyFailure() : std::runtime_error("injected copy failure") {}
};

/// A value that counts its live instances and throws on every `failEvery`-th copy (0: never), from
/// any number of threads; its heap-backed text shows leaks and double frees under the sanitizers.
struct SharedTracked {
    static std::atomic<long> &Live() {
        static std::atomic<long> live{0};
        return live;
    }
    static std::atomic<size_t> &Copies() {
        static std::atomic<size_t> copies{0};
        return copies;
    }
    static std::atomic<size_t> &FailEvery() {
        static std::atomic<size_t> every{0};
        return every;
    }

    int number;
    std::string text;

    // The default argument makes this the default constructor too, which the tests use for their
    // output variables. The count goes up in the body, after the text exists, so a constructor
    // that throws while building the string leaves Live() unchanged.
    explicit SharedTracked(int n = 0) : number(n), text(TextOf(n)) { Live().fetch_add(1); }
    // The possible throw comes before the count is raised. An object whose constructor throws is
    // never destroyed, so raising Live() first would leave it one too high for good. The text
    // starts empty and is copied only after the failure check.
    SharedTracked(const SharedTracked &other) : number(other.number), text() {
        _MaybeFail();
        text = other.text;
        Live().fetch_add(1);
    }
    // Moves do not take part in failure injection. The source still has to be destroyed later, so
    // the new object counts as one more live instance. The source keeps its number but loses its
    // text.
    SharedTracked(SharedTracked &&other) noexcept : number(other.number), text(std::move(other.text)) {
        Live().fetch_add(1);
    }
    // The failure check precedes both assignments, so an injected failure leaves the target with
    // its old number and text together. Live() stays as it is, because no object comes into being
    // or goes away.
    SharedTracked &operator=(const SharedTracked &other) {
        _MaybeFail();
        number = other.number;
        text = other.text;
        return *this;
    }
    SharedTracked &operator=(SharedTracked &&other) noexcept {
        number = other.number;
        text = std::move(other.text);
        return *this;
    }
    ~SharedTracked() { Live().fetch_sub(1); }

    // The fixed prefix alone is 28 characters, longer than the inline buffer of the common
    // std::string implementations, so each text owns heap memory.
    static std::string TextOf(int n) { return "shared tracked value number " + std::to_string(n); }

private:
    // Copy construction and copy assignment share this one counter, and a failing copy uses up a
    // number as well. With `every` at 5, copies 5, 10 and 15 throw. Copying a value out of a map
    // counts too, so tests switch injection off before they read results back.
    static void _MaybeFail() {
        const size_t copy = Copies().fetch_add(1) + 1;
        const size_t every = FailEvery().load();
        if (every != 0 && copy % every == 0) {
            throw SharedCopyFailure();
        }
    }
};

/// An enum key whose own operator== (which the default comparer calls) calls a member of the
/// dictionary this thread has put in `reentryTarget`: a user comparison run under the shard lock by
/// operations that have no callback. Every comparison and every refused call is counted.
enum class CallingBackKey : int {};
using CallingBackKeyMap = ConcurrentDictionary<CallingBackKey, int>;
// Being thread-local, it has to be set by each thread that wants its comparisons to call back. A
// new thread starts with null and compares plainly, which the tests use to look into the map from
// a helper thread.
thread_local CallingBackKeyMap *reentryTarget = nullptr;
// Counted for every comparison, whether or not a target is set. The tests require this number to
// equal the refusals, so both are zeroed after the map has been filled and before the target is
// set.
std::atomic<long> callingBackComparisons{0};
std::atomic<long> callingBackRefusals{0};

// The refused call has to throw before it compares any key. If ContainsKey were let in and found a
// key to compare, it would come back into this operator, and the comparisons would outrun the
// refusals.
bool operator==(CallingBackKey a, CallingBackKey b) {
    callingBackComparisons.fetch_add(1);
    if (reentryTarget != nullptr) {
        try {
            reentryTarget->ContainsKey(a);
        } catch (const std::logic_error &) {
            callingBackRefusals.fetch_add(1);
        }
    }
    // The casts are needed: writing a == b here would select this very operator and recurse
    // without end.
    return static_cast<int>(a) == static_cast<int>(b);
}

// ---------------------------------------------------------------------------------------------
// Construction and layout
// ---------------------------------------------------------------------------------------------

using IntMap = ConcurrentDictionary<int, int>;
using IntInspector = ConcurrentDictionaryInspector<IntMap>;

using ConcurrentDictionaryConstruction = ConcurrentTest;

// A shard count of 0 asks for the default, which is tested by its properties instead of a fixed
// number. The others must be taken exactly as asked, including the extremes 1 and 1024.
TEST_F(ConcurrentDictionaryConstruction, ShardCountIsThePowerOfTwoAskedForOrTheDefault) {
    struct Case {
        size_t asked;
        size_t expected; // 0: the default, a power of two of at least 64
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{64, 64}, Case{1024, 1024}}) {
        SCOPED_TRACE(c.asked);
        const IntMap map(0, c.asked);
        if (c.expected == 0) {
            EXPECT_GE(map.GetShardCount(), 64u);
            // A power of two has a single bit set, so n & (n - 1) is zero: 64 & 63 is 0, while 96
            // & 95 is 64. Zero itself would also pass, but the check above excludes it.
            EXPECT_EQ(map.GetShardCount() & (map.GetShardCount() - 1), 0u);
        } else {
            EXPECT_EQ(map.GetShardCount(), c.expected);
        }
        EXPECT_EQ(map.GetCount(), 0u);
    }
}

TEST_F(ConcurrentDictionaryConstruction, RefusesShardCountsThatAreNoPowerOfTwoOrCannotExist) {
    // 1025 differs from a valid count by its lowest bit only, and 1000 lies between two valid
    // ones, so a check that looked just at the high bit or at evenness would let one of them
    // through.
    for (const size_t asked : {size_t(3), size_t(6), size_t(1000), size_t(1025)}) {
        SCOPED_TRACE(asked);
        try {
            const IntMap map(0, asked);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "The shard count must be a power of two.");
        }
    }
    // 2^62 is a power of two, so it passes the argument check and must fail as a memory error
    // instead. With shards of at least 128 bytes, the array would need 2^69 bytes, which wraps to
    // 0 in a 64-bit multiplication that is not checked.
    EXPECT_THROW(IntMap(0, size_t(1) << 62), std::bad_alloc);
}

// Failing call 1, 2 or 5 makes construction stop at the first, second or fifth shard. In the last
// case four tables already exist when the exception is thrown, and the live count of zero shows
// that all four were released although the map's destructor does not run.
TEST_F(ConcurrentDictionaryConstruction, AFailedShardReleasesTheShardsBuiltBeforeIt) {
    using FailingMap = ConcurrentDictionary<int, int, DefaultEqualityComparer<int>, SharedFailingAllocator>;
    for (size_t every : {1u, 2u, 5u}) {
        SCOPED_TRACE(every);
        // The numbering restarts for each round, so `every` names the shard whose table fails.
        SharedFailingAllocator::Calls() = 0;
        SharedFailingAllocator::FailEvery() = every;
        // A capacity makes every shard allocate its table at construction (without one, none does).
        EXPECT_THROW(FailingMap(16 * 31, 16), std::bad_alloc);
        SharedFailingAllocator::FailEvery() = 0;
        EXPECT_EQ(SharedFailingAllocator::Live().load(), 0);
    }
}

// A size of at least 128 together with an address divisible by 128 means no two shards overlap in
// a 128-byte block. Threads working in neighbouring shards then do not pull the same cache line
// back and forth.
TEST_F(ConcurrentDictionaryConstruction, EveryShardHasItsOwnAlignedLines) {
    const IntMap map(0, 64);
    EXPECT_GE(IntInspector::ShardSize(), 128u);
    for (size_t i = 0; i < map.GetShardCount(); ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(IntInspector::ShardAddress(map, i)) % 128, 0u) << i;
    }
}

// 64,000 elements over 64 shards are 1000 each. The upper bound leaves room for rounding up to a
// table size, and still catches a map that gives each shard far more than its part.
TEST_F(ConcurrentDictionaryConstruction, CapacityIsSpreadOverTheShards) {
    const IntMap map(64 * 1000, 64);
    for (const size_t capacity : IntInspector::Capacities(map)) {
        EXPECT_GE(capacity, 1000u);
        EXPECT_LT(capacity, 1100u);
    }
}

// Each of these builds a dictionary from empty braces, which needs a default constructor that is
// not explicit: if this file compiles, they work.
IntMap MadeFromEmptyBraces() { return {}; }
size_t CountOfDefaultArgument(const IntMap &map = {}) { return map.GetCount(); }
// An aggregate, so its map member can be initialised from nested empty braces or left out
// altogether; both forms are tried below.
struct MapHolder {
    IntMap map;
    int tag;
};

TEST_F(ConcurrentDictionaryConstruction, EmptyBracesBuildTheDefaultDictionary) {
    // Sizes stay explicit: a number does not silently become a dictionary.
    static_assert(!std::is_convertible_v<size_t, IntMap>);
    // The explicit zeros spell out what the default constructor should mean, and the five maps
    // built from empty braces or by default are compared with this one.
    const IntMap reference(0, 0);
    IntMap copyListInitialised = {};
    const IntMap returned = MadeFromEmptyBraces();
    const MapHolder member{{}, 1};
    const MapHolder omitted{}; // the member is copy-initialised from {} as well
    const IntMap plain;
    EXPECT_EQ(CountOfDefaultArgument(), 0u);
    // The cast gives the first pointer the same type as the others. copyListInitialised is not
    // const, and the element type of a braced list in a range-for cannot be deduced from mixed
    // pointer types.
    for (const IntMap *map : {static_cast<const IntMap *>(&copyListInitialised), &returned, &member.map,
                              &omitted.map, &plain}) {
        EXPECT_EQ(map->GetShardCount(), reference.GetShardCount());
        EXPECT_EQ(IntInspector::Capacities(*map), IntInspector::Capacities(reference));
        EXPECT_EQ(map->GetCount(), 0u);
    }
    copyListInitialised.Add(1, 10);
    EXPECT_TRUE(copyListInitialised.ContainsKey(1));
}

// ---------------------------------------------------------------------------------------------
// Memory until used: shards allocate their tables at their first insertion
// ---------------------------------------------------------------------------------------------

/// A memory policy that records every allocation: the calls, the bytes still allocated, and the
/// last block handed out.
struct SharedCountingAllocator {
    static std::atomic<size_t> &Calls() {
        static std::atomic<size_t> calls{0};
        return calls;
    }
    static std::atomic<long> &LiveBytes() {
        static std::atomic<long> bytes{0};
        return bytes;
    }
    // Holds the result of the most recent call from any thread, so it is meaningful only while a
    // single thread allocates, as in the tests that read it. A failed allocation stores null.
    static std::atomic<const void *> &Last() {
        static std::atomic<const void *> last{nullptr};
        return last;
    }
    // The call is counted before its outcome is known, while bytes are added only for a block that
    // really exists.
    static void *Allocate(size_t size) noexcept {
        Calls().fetch_add(1);
        void *pointer = DefaultMemoryAllocator::Allocate(size);
        if (pointer != nullptr) {
            LiveBytes().fetch_add(static_cast<long>(size));
        }
        Last().store(pointer);
        return pointer;
    }
    // The size given by the caller is subtracted, so LiveBytes() returns to zero only when blocks
    // come back with the sizes they were allocated with. A wrong size shows up here just as a leak
    // does.
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer != nullptr) {
            LiveBytes().fetch_sub(static_cast<long>(size));
        }
        DefaultMemoryAllocator::Deallocate(pointer, size);
    }
    SharedCountingAllocator() = delete;
};

using CountingMap = ConcurrentDictionary<int, int, DefaultEqualityComparer<int>, SharedCountingAllocator>;
using CountingInspector = ConcurrentDictionaryInspector<CountingMap>;

/// How many of the map's shards own a table (a shard without storage reports capacity 1).
size_t ShardsWithTables(const CountingMap &map) {
    // This works because a real table is larger than 1: the first one built has 31 buckets, as
    // AShardsFirstInsertionAllocatesExactlyItsBucketArray checks.
    const std::vector<size_t> capacities = CountingInspector::Capacities(map);
    return static_cast<size_t>(
        std::count_if(capacities.begin(), capacities.end(), [](size_t c) { return c != 1; }));
}

using ConcurrentDictionaryMemory = ConcurrentTest;

// Each case runs on a new map for each of three shard counts, so no operation can profit from a
// table that an earlier one built. The insertion at the end shows that the map was merely empty
// and not unusable.
TEST_F(ConcurrentDictionaryMemory, AnUntouchedDictionaryAllocatesNothingWhateverIsAskedOfIt) {
    struct Case {
        const char *name;
        std::function<bool(CountingMap &)> operation; // whether the result is right
    };
    const Case cases[] = {
        {"nothing", [](CountingMap &) { return true; }},
        {"GetCount", [](CountingMap &m) { return m.GetCount() == 0; }},
        {"ContainsKey", [](CountingMap &m) { return !m.ContainsKey(7); }},
        {"TryGetValue",
         [](CountingMap &m) {
             // The starting value 5 also checks that a lookup without a result leaves the caller's
             // variable alone.
             int value = 5;
             return !m.TryGetValue(7, value) && value == 5;
         }},
        {"Remove", [](CountingMap &m) { return !m.Remove(7); }},
        {"TryRemove",
         [](CountingMap &m) {
             int value = 5;
             return !m.TryRemove(7, value) && value == 5;
         }},
        {"Visit",
         [](CountingMap &m) { return !m.Visit(7, [](const int &, int &) { ADD_FAILURE(); }); }},
        {"const Visit",
         [](CountingMap &m) {
             const CountingMap &constant = m;
             return !constant.Visit(7, [](const int &, const int &) { ADD_FAILURE(); });
         }},
        {"ForEach",
         [](CountingMap &m) {
             size_t visits = 0;
             m.ForEach([&visits](const int &, int &) { ++visits; });
             return visits == 0;
         }},
        {"EraseIf",
         [](CountingMap &m) {
             size_t calls = 0;
             // The predicate returns true each time, so an element offered by mistake would be
             // both erased and counted. EraseIf is evaluated before `calls` is read, since &&
             // works from left to right.
             return m.EraseIf([&calls](const int &, const int &) { return ++calls != 0; }) == 0 &&
                    calls == 0;
         }},
        {"Clear",
         [](CountingMap &m) {
             m.Clear();
             return m.GetCount() == 0;
         }},
        {"Reserve(0)",
         [](CountingMap &m) {
             m.Reserve(0);
             return m.GetCount() == 0;
         }},
    };
    for (const size_t shardCount : {size_t(0), size_t(1), size_t(64)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", shard count " + std::to_string(shardCount));
            // The counter is shared by all maps with this policy and still holds the previous
            // round's insertion, so it is cleared before the map is built.
            SharedCountingAllocator::Calls() = 0;
            {
                // The inner scope destroys the map before LiveBytes() is read, which is what makes
                // the final zero a check of the destructor.
                CountingMap map(0, shardCount);
                EXPECT_EQ(SharedCountingAllocator::Calls().load(), 0u) << "construction";
                EXPECT_TRUE(c.operation(map));
                EXPECT_EQ(SharedCountingAllocator::Calls().load(), 0u) << "operation";
                EXPECT_EQ(ShardsWithTables(map), 0u);
                EXPECT_EQ(CountingInspector::CheckInvariants(map), "");
                // and the dictionary still works: its first insertion builds one table
                EXPECT_TRUE(map.TryAdd(7, 70));
                EXPECT_EQ(SharedCountingAllocator::Calls().load(), 1u);
                EXPECT_EQ(ShardsWithTables(map), 1u);
                int value = 0;
                EXPECT_TRUE(map.TryGetValue(7, value));
                EXPECT_EQ(value, 70);
            }
            EXPECT_EQ(SharedCountingAllocator::LiveBytes().load(), 0);
        }
    }
}

// Keys 0 to 999 over 64 shards come to about 16 a shard. Only the first insertion into each shard
// must make exactly one allocation; the test sets no limit on later ones, but it does require that
// they never give some other shard a table.
TEST_F(ConcurrentDictionaryMemory, AShardsFirstInsertionAllocatesExactlyItsBucketArray) {
    using ShardDictionary = typename CountingInspector::ShardDictionary;
    struct Case {
        const char *name;
        std::function<void(CountingMap &, int)> insert;
    };
    const Case cases[] = {
        {"Add", [](CountingMap &m, int k) { m.Add(k, k); }},
        {"TryAdd", [](CountingMap &m, int k) { EXPECT_TRUE(m.TryAdd(k, k)); }},
        {"TryAdd moving",
         [](CountingMap &m, int k) {
             int key = k;
             int value = k;
             EXPECT_TRUE(m.TryAdd(std::move(key), std::move(value)));
         }},
        {"Set", [](CountingMap &m, int k) { m.Set(k, k); }},
        {"AddOrUpdate",
         [](CountingMap &m, int k) { EXPECT_TRUE(m.AddOrUpdate(k, k, [](int &) { ADD_FAILURE(); })); }},
        {"GetOrCreateValue",
         [](CountingMap &m, int k) { EXPECT_EQ(m.GetOrCreateValue(k, [](const int &key) { return key; }), k); }},
    };
    constexpr size_t shards = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SharedCountingAllocator::Calls() = 0;
        {
            CountingMap map(0, shards);
            std::vector<bool> touched(shards, false);
            size_t touchedCount = 0;
            for (int k = 0; k < 1000; ++k) {
                // The shard is worked out before the insertion, so the test knows in advance
                // whether this key is the first one there.
                const size_t shard = CountingInspector::ShardIndexOf(map, k);
                const size_t before = SharedCountingAllocator::Calls().load();
                c.insert(map, k);
                if (!touched[shard]) {
                    touched[shard] = true;
                    ++touchedCount;
                    // One allocation, and it is the shard's new bucket array of 31 buckets.
                    ASSERT_EQ(SharedCountingAllocator::Calls().load(), before + 1) << k;
                    const ShardDictionary &dictionary = CountingInspector::Shard(map, shard);
                    EXPECT_EQ(dictionary.GetCapacity(), 31u);
                    // Equality with the last block handed out proves that the single allocation
                    // was the bucket array itself and not, say, storage for an element.
                    EXPECT_EQ(SharedCountingAllocator::Last().load(),
                              CountingInspector::TableBlock(dictionary));
                }
                // Checked after each insertion and not just at the end, so a table built too early
                // is reported with the key that caused it.
                ASSERT_EQ(ShardsWithTables(map), touchedCount) << k;
            }
            EXPECT_EQ(touchedCount, shards);
            EXPECT_EQ(map.GetCount(), 1000u);
            EXPECT_EQ(CountingInspector::CheckInvariants(map), "");
        }
        EXPECT_EQ(SharedCountingAllocator::LiveBytes().load(), 0);
    }
}

// 6400 elements over 64 shards need one table each, hence 64 calls. The same number after Reserve
// on an untouched map shows that it goes straight to the wanted size without building a small
// table first.
TEST_F(ConcurrentDictionaryMemory, ACapacityAskedForIsAllocatedAtConstruction) {
    SharedCountingAllocator::Calls() = 0;
    {
        CountingMap map(64 * 100, 64);
        EXPECT_EQ(SharedCountingAllocator::Calls().load(), 64u);
        EXPECT_EQ(ShardsWithTables(map), 64u);
        map.TryAdd(1, 1); // lands in an empty bucket of a table that is already there
        EXPECT_EQ(SharedCountingAllocator::Calls().load(), 64u);
    }
    EXPECT_EQ(SharedCountingAllocator::LiveBytes().load(), 0);
    // Reserve gives untouched shards their tables up front as well.
    SharedCountingAllocator::Calls() = 0;
    {
        CountingMap map(0, 64);
        map.Reserve(64 * 100);
        EXPECT_EQ(SharedCountingAllocator::Calls().load(), 64u);
        for (const size_t capacity : CountingInspector::Capacities(map)) {
            EXPECT_GE(capacity, 100u);
        }
    }
    EXPECT_EQ(SharedCountingAllocator::LiveBytes().load(), 0);
}

// With FailEvery() at 1 every allocation fails, so each operation meets the failure at the first
// table of a shard. The value passed in, or made by the creator, must be destroyed on the way out,
// and the shard must go back to reporting capacity 1.
TEST_F(ConcurrentDictionaryMemory, AFailedFirstTableLeavesTheShardWithoutStorageAndUsable) {
    using FailingMap =
        ConcurrentDictionary<int, SharedTracked, DefaultEqualityComparer<int>, SharedFailingAllocator>;
    using FailingInspector = ConcurrentDictionaryInspector<FailingMap>;
    struct Case {
        const char *name;
        std::function<void(FailingMap &)> insert;
    };
    const Case cases[] = {
        {"TryAdd", [](FailingMap &m) { m.TryAdd(1, SharedTracked(1)); }},
        {"Set", [](FailingMap &m) { m.Set(1, SharedTracked(1)); }},
        {"AddOrUpdate", [](FailingMap &m) { m.AddOrUpdate(1, SharedTracked(1), [](SharedTracked &) {}); }},
        {"GetOrCreateValue",
         [](FailingMap &m) { m.GetOrCreateValue(1, [](const int &) { return SharedTracked(1); }); }},
        {"Reserve", [](FailingMap &m) { m.Reserve(100); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            FailingMap map(0, 4);
            // Cleared after construction, so the first allocation that the tested operation makes
            // is call 1.
            SharedFailingAllocator::Calls() = 0;
            SharedFailingAllocator::FailEvery() = 1;
            EXPECT_THROW(c.insert(map), std::bad_alloc);
            SharedFailingAllocator::FailEvery() = 0;
            EXPECT_EQ(map.GetCount(), 0u);
            EXPECT_FALSE(map.ContainsKey(1));
            for (const size_t capacity : FailingInspector::Capacities(map)) {
                EXPECT_EQ(capacity, 1u);
            }
            // Read while the map is still alive: the failed operation itself must leave no block
            // and no value behind, without help from the destructor.
            EXPECT_EQ(SharedFailingAllocator::Live().load(), 0);
            EXPECT_EQ(SharedTracked::Live().load(), 0);
            // The same key goes in with a different number, so reading back 10 proves that nothing
            // from the failed attempt with number 1 survived.
            EXPECT_TRUE(map.TryAdd(1, SharedTracked(10)));
            SharedTracked out;
            EXPECT_TRUE(map.TryGetValue(1, out));
            EXPECT_EQ(out.number, 10);
            EXPECT_EQ(FailingInspector::CheckInvariants(map), "");
        }
        EXPECT_EQ(SharedFailingAllocator::Live().load(), 0);
        EXPECT_EQ(SharedTracked::Live().load(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Each operation hashes its key once: the shard is picked by the hash the shard's table uses
// ---------------------------------------------------------------------------------------------

/// std::string's hash and equality, counting the calls of GetHashCode.
struct HashCountingComparer {
    // The tests clear this after filling the map, so it covers just the operation being measured.
    static std::atomic<size_t> &Calls() {
        static std::atomic<size_t> calls{0};
        return calls;
    }
    static size_t GetHashCode(const std::string &key) {
        Calls().fetch_add(1);
        return std::hash<std::string>{}(key);
    }
    static bool Equals(const std::string &a, const std::string &b) { return a == b; }
    HashCountingComparer() = delete;
};

using HashCountingMap = ConcurrentDictionary<std::string, int, HashCountingComparer>;

using ConcurrentDictionaryHashing = ConcurrentTest;

// Both outcomes are tried for each operation, because a lookup that succeeds and an insertion
// after one that fails take different paths. A second hash on either path, for example one to pick
// the shard and another inside the table, would give 2.
TEST_F(ConcurrentDictionaryHashing, EveryOperationOnAKeyHashesItOnce) {
    struct Case {
        const char *name;
        std::function<void(HashCountingMap &, const std::string &, bool present)> operation;
    };
    const Case cases[] = {
        {"ContainsKey", [](HashCountingMap &m, const std::string &k, bool p) { EXPECT_EQ(m.ContainsKey(k), p); }},
        {"TryGetValue",
         [](HashCountingMap &m, const std::string &k, bool p) {
             int value = -1;
             EXPECT_EQ(m.TryGetValue(k, value), p);
         }},
        {"Add",
         [](HashCountingMap &m, const std::string &k, bool p) {
             // A refused Add must not hash again on its way to the exception, so the throwing path
             // is measured too.
             if (p) {
                 EXPECT_THROW(m.Add(k, 1), std::invalid_argument);
             } else {
                 m.Add(k, 1);
             }
         }},
        {"TryAdd", [](HashCountingMap &m, const std::string &k, bool p) { EXPECT_EQ(m.TryAdd(k, 1), !p); }},
        {"TryAdd moving",
         [](HashCountingMap &m, const std::string &k, bool p) {
             // The key arrives as a const reference, so a local copy is made to have something
             // that can be moved from.
             std::string key = k;
             EXPECT_EQ(m.TryAdd(std::move(key), 1), !p);
         }},
        {"Set", [](HashCountingMap &m, const std::string &k, bool) { m.Set(k, 42); }},
        {"Remove", [](HashCountingMap &m, const std::string &k, bool p) { EXPECT_EQ(m.Remove(k), p); }},
        {"TryRemove",
         [](HashCountingMap &m, const std::string &k, bool p) {
             int value = -1;
             EXPECT_EQ(m.TryRemove(k, value), p);
         }},
        {"AddOrUpdate",
         [](HashCountingMap &m, const std::string &k, bool p) {
             EXPECT_EQ(m.AddOrUpdate(k, 1, [](int &v) { ++v; }), !p);
         }},
        {"GetOrCreateValue",
         [](HashCountingMap &m, const std::string &k, bool) {
             m.GetOrCreateValue(k, [](const std::string &) { return 5; });
         }},
        {"Visit",
         [](HashCountingMap &m, const std::string &k, bool p) {
             EXPECT_EQ(m.Visit(k, [](const std::string &, int &v) { ++v; }), p);
         }},
        {"const Visit",
         [](HashCountingMap &m, const std::string &k, bool p) {
             const HashCountingMap &constant = m;
             EXPECT_EQ(constant.Visit(k, [](const std::string &, const int &) {}), p);
         }},
    };
    for (const bool present : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (present ? ", present key" : ", absent key"));
            HashCountingMap map(0, 4);
            // 300 keys over 4 shards average 75 each, well above the 31 buckets of a first table.
            for (int i = 0; i < 300; ++i) { // every shard has grown past its first table
                map.Add("key " + std::to_string(i), i);
            }
            const std::string key = present ? "key 7" : "absent";
            HashCountingComparer::Calls() = 0;
            c.operation(map, key, present);
            EXPECT_EQ(HashCountingComparer::Calls().load(), 1u);
        }
    }
}

// A growth has to place all stored keys anew. If it called GetHashCode for them, an insertion that
// grew a table of 31 keys would count 32 calls and not 1. A single shard makes each capacity
// change visible in one place.
TEST_F(ConcurrentDictionaryHashing, InsertionsThatBuildOrGrowAShardsTableHashOnce) {
    HashCountingMap map(0, 1);
    size_t capacity = ConcurrentDictionaryInspector<HashCountingMap>::Shard(map, 0).GetCapacity();
    EXPECT_EQ(capacity, 1u); // without storage
    size_t tablesBuilt = 0;
    for (int i = 0; i < 2000; ++i) {
        HashCountingComparer::Calls() = 0;
        ASSERT_TRUE(map.TryAdd("key " + std::to_string(i), i));
        ASSERT_EQ(HashCountingComparer::Calls().load(), 1u) << i;
        const size_t now = ConcurrentDictionaryInspector<HashCountingMap>::Shard(map, 0).GetCapacity();
        // The comparison yields a bool that adds 1 whenever the capacity differs from the one
        // before, so each table built is counted once.
        tablesBuilt += now != capacity;
        capacity = now;
    }
    EXPECT_GE(tablesBuilt, 4u); // the first table, then growths
    EXPECT_EQ(ConcurrentDictionaryInspector<HashCountingMap>::CheckInvariants(map), "");
}

// ---------------------------------------------------------------------------------------------
// Hashing: integer keys spread over shards and buckets
// ---------------------------------------------------------------------------------------------

struct SpreadCase {
    const char *pattern;
    // A plain function pointer, which lambdas without captures convert to. The generator is passed
    // in, so patterns without randomness can ignore it and the random one repeats for a given
    // seed.
    int (*key)(int index, std::mt19937 &random);
    size_t longestChain; // a single table holds these keys with chains this short, or shorter
};

// WithParamInterface supplies just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from ConcurrentTest.
class ConcurrentDictionarySpread : public ConcurrentTest,
                                   public ::testing::WithParamInterface<SpreadCase> {};

// 200,000 keys over 256 shards give a fair share of 781, so each shard must hold more than 585 and
// fewer than 976 keys. The chain limit is checked separately, since even shards could still have
// crowded buckets.
TEST_P(ConcurrentDictionarySpread, ShardsFillEvenlyAndChainsStayShort) {
    constexpr int keys = 200'000;
    IntMap map(0, 256);
    std::mt19937 random(7);
    for (int i = 0; i < keys; ++i) {
        map.TryAdd(GetParam().key(i, random), i);
    }
    std::vector<size_t> perShard(map.GetShardCount());
    for (size_t i = 0; i < map.GetShardCount(); ++i) {
        perShard[i] = IntInspector::Shard(map, i).GetCount();
    }
    // Taken from GetCount() and not from `keys`, because random keys can repeat and TryAdd then
    // adds nothing.
    const size_t fair = map.GetCount() / map.GetShardCount();
    EXPECT_GT(*std::min_element(perShard.begin(), perShard.end()), fair * 3 / 4);
    EXPECT_LT(*std::max_element(perShard.begin(), perShard.end()), fair * 5 / 4);
    EXPECT_LE(IntInspector::LongestChain(map), GetParam().longestChain);
    EXPECT_EQ(IntInspector::CheckInvariants(map), "");
}

// The shard comes from the top bits of one product of the hash, the bucket filter's bits from the
// top of another; were they one, all keys of a shard would set and ask the same two filter bits,
// and no miss would be ruled out by its bucket's filter word.
TEST_P(ConcurrentDictionarySpread, TheKeysOfEveryShardSpreadOverTheFilterBits) {
    constexpr int keys = 200'000;
    IntMap map(0, 256);
    std::mt19937 random(7);
    std::vector<std::set<unsigned>> patterns(map.GetShardCount());
    for (int i = 0; i < keys; ++i) {
        // The key is kept in a variable because calling the pattern again would advance the
        // generator. The insertion and the shard lookup must see the same key.
        const int key = GetParam().key(i, random);
        map.TryAdd(key, i);
        // A set keeps the distinct filter patterns per shard. If the filter bits followed from the
        // shard's bits, a shard's set would hold hardly more than one entry however many keys it
        // received.
        patterns[IntInspector::ShardIndexOf(map, key)].insert(
            DictionaryInspector<IntInspector::ShardDictionary>::FilterBits(
                DefaultEqualityComparer<int>::GetHashCode(key)));
    }
    for (size_t shard = 0; shard < patterns.size(); ++shard) {
        // About 780 keys a shard; the filter has 120 patterns (two different bits of sixteen).
        EXPECT_GE(patterns[shard].size(), 100u) << "shard " << shard;
    }
}

// The third pattern multiplies in long long because 199,999 * 126,976 is about 2.5e10, beyond int.
// The remainder brings it back into range, and because the modulus is prime and larger than every
// index, the keys stay distinct. Pattern names become test names, so they must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    KeyPatterns, ConcurrentDictionarySpread,
    ::testing::Values(SpreadCase{"sequential", [](int i, std::mt19937 &) { return i; }, 3},
                      SpreadCase{"strided_by_1024", [](int i, std::mt19937 &) { return i * 1024; }, 3},
                      SpreadCase{"strided_by_31_times_4096",
                                 [](int i, std::mt19937 &) { return static_cast<int>((i * 126'976LL) % 2'147'483'647); }, 3},
                      SpreadCase{"random", [](int, std::mt19937 &r) { return static_cast<int>(r()); }, 10}),
    [](const ::testing::TestParamInfo<SpreadCase> &info) { return std::string(info.param.pattern); });

// ---------------------------------------------------------------------------------------------
// One thread: every operation against a model
// ---------------------------------------------------------------------------------------------

using StringMap = ConcurrentDictionary<std::string, std::string>;

using ConcurrentDictionaryOperations = ConcurrentTest;

// 20,000 random steps run on 300 keys, so keys are added, changed and removed many times over.
// Each result is compared at once, which points to the first step that differs from std::map, and
// the fixed seed makes that step repeatable.
TEST_F(ConcurrentDictionaryOperations, EachOperationAgreesWithAModel) {
    StringMap map(0, 4);
    std::map<std::string, std::string> model;
    std::mt19937 random(11);
    auto keyOf = [](unsigned k) { return "key " + std::to_string(k) + " with a heap-sized tail"; };
    for (int step = 0; step < 20'000; ++step) {
        const std::string key = keyOf(random() % 300);
        const std::string value = "value " + std::to_string(step) + " long enough for the heap";
        // Determined before the switch, since the cases change the model and the expected results
        // depend on the state before the operation.
        const bool present = model.count(key) != 0;
        std::string out = "untouched";
        switch (random() % 11) {
        case 0:
            ASSERT_EQ(map.TryAdd(key, value), !present);
            // std::map::emplace leaves a present key's value alone, just as TryAdd must, so no
            // condition is needed here.
            model.emplace(key, value);
            break;
        case 1:
            if (present) {
                ASSERT_THROW(map.Add(key, value), std::invalid_argument);
            } else {
                map.Add(key, value);
                model[key] = value;
            }
            break;
        case 2:
            map.Set(key, value);
            model[key] = value;
            break;
        case 3:
            ASSERT_EQ(map.Remove(key), present);
            model.erase(key);
            break;
        case 4:
            ASSERT_EQ(map.TryRemove(key, out), present);
            // The model is read before the key is erased from it. After the erase, model[key]
            // would insert an empty string and compare with that.
            ASSERT_EQ(out, present ? model[key] : "untouched");
            model.erase(key);
            break;
        case 5:
            ASSERT_EQ(map.TryGetValue(key, out), present);
            ASSERT_EQ(out, present ? model[key] : "untouched");
            break;
        case 6:
            ASSERT_EQ(map.ContainsKey(key), present);
            break;
        case 7:
            // For a present key the update runs and the passed value is ignored; for an absent key
            // the value is stored as it is, without the "+".
            ASSERT_EQ(map.AddOrUpdate(key, value, [](std::string &v) { v += "+"; }), !present);
            if (present) {
                model[key] += "+";
            } else {
                model[key] = value;
            }
            break;
        case 8: {
            int created = 0;
            const std::string got = map.GetOrCreateValue(key, [&](const std::string &k) {
                ++created;
                return "made for " + k;
            });
            // Counting the calls distinguishes a creator that did not run from one whose result
            // was thrown away.
            ASSERT_EQ(created, present ? 0 : 1);
            if (!present) {
                model[key] = "made for " + key;
            }
            ASSERT_EQ(got, model[key]);
            break;
        }
        case 9: {
            const StringMap &constMap = map;
            std::string seen = "none";
            ASSERT_EQ(constMap.Visit(key, [&](const std::string &k, const std::string &v) {
                EXPECT_EQ(k, key);
                seen = v;
            }),
                      present);
            ASSERT_EQ(seen, present ? model[key] : "none");
            // The const overload has just been checked for reading; this one must hand out the
            // stored value itself, so that the added "!" is still there in later steps.
            ASSERT_EQ(map.Visit(key, [](const std::string &, std::string &v) { v += "!"; }), present);
            if (present) {
                model[key] += "!";
            }
            break;
        }
        default:
            ASSERT_EQ(map.GetCount(), model.size());
            break;
        }
    }
    std::map<std::string, std::string> seen;
    // emplace reports false for a key that is already there, so a pair visited twice fails here,
    // and one that was skipped fails in the comparison with the model below.
    map.ForEach([&](const std::string &k, std::string &v) { EXPECT_TRUE(seen.emplace(k, v).second); });
    EXPECT_EQ(seen, model);
    // The expected count comes from the model, using the same test on the value's length that
    // EraseIf is given afterwards.
    const size_t odd = static_cast<size_t>(std::count_if(model.begin(), model.end(), [](const auto &p) {
        return p.second.size() % 2 == 1;
    }));
    EXPECT_EQ(map.EraseIf([](const std::string &, const std::string &v) { return v.size() % 2 == 1; }), odd);
    EXPECT_EQ(map.GetCount(), model.size() - odd);
    map.Clear();
    EXPECT_EQ(map.GetCount(), 0u);
    EXPECT_FALSE(map.ContainsKey(keyOf(1)));
    EXPECT_EQ(ConcurrentDictionaryInspector<StringMap>::CheckInvariants(map), "");
}

// The exact text is compared, so rewording the message breaks this test. The value is then read
// back to show that 51 did not replace 50.
TEST_F(ConcurrentDictionaryOperations, AddOfAPresentKeyThrowsDictionarysErrorAndChangesNothing) {
    IntMap map;
    map.Add(5, 50);
    try {
        map.Add(5, 51);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "There's already a value for the given key.");
    }
    int value = 0;
    EXPECT_TRUE(map.TryGetValue(5, value));
    EXPECT_EQ(value, 50);
    EXPECT_EQ(map.GetCount(), 1u);
}

TEST_F(ConcurrentDictionaryOperations, ForEachModifiesValuesInPlace) {
    IntMap map(0, 8);
    for (int i = 0; i < 1000; ++i) {
        map.Add(i, i);
    }
    map.ForEach([](const int &, int &v) { v *= 2; });
    for (int i = 0; i < 1000; ++i) {
        int value = -1;
        ASSERT_TRUE(map.TryGetValue(i, value));
        ASSERT_EQ(value, 2 * i);
    }
}

// 100,000 keys over 64 shards average about 1563, but some shards receive more, above all with
// random keys. Reserve must allow for that unevenness, or a fuller shard would grow and the
// capacities would differ.
TEST_F(ConcurrentDictionaryOperations, ReserveKeepsEveryShardFromGrowing) {
    for (const bool randomKeys : {false, true}) {
        SCOPED_TRACE(randomKeys ? "random keys" : "sequential keys");
        constexpr size_t keys = 100'000;
        IntMap map(0, 64);
        map.Reserve(keys);
        const std::vector<size_t> reserved = IntInspector::Capacities(map);
        std::mt19937 random(3);
        for (size_t i = 0; i < keys; ++i) {
            map.TryAdd(randomKeys ? static_cast<int>(random()) : static_cast<int>(i), 0);
        }
        EXPECT_EQ(IntInspector::Capacities(map), reserved);
        map.Reserve(10); // never shrinks
        EXPECT_EQ(IntInspector::Capacities(map), reserved);
    }
    IntMap map(0, 4);
    // The largest size_t must be reported as a memory failure. Rounding it up or adding to it
    // could wrap round to a small number and look like success.
    EXPECT_THROW(map.Reserve(static_cast<size_t>(-1)), std::bad_alloc);
    EXPECT_EQ(map.GetCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Fifteen threads
// ---------------------------------------------------------------------------------------------

using ConcurrentDictionaryThreads = ConcurrentTest;

// Thread t adds the keys from t * 3000 to t * 3000 + 2999, so no TryAdd may be refused. The value
// is derived from the key, so a value stored under the wrong key is noticed when all 45,000 are
// read back.
TEST_F(ConcurrentDictionaryThreads, DisjointKeysAllArriveWithTheirValues) {
    constexpr int perThread = 3000;
    IntMap map(0, 64);
    RunThreads(threadCount, [&](unsigned t) {
        for (int i = 0; i < perThread; ++i) {
            const int key = static_cast<int>(t) * perThread + i;
            EXPECT_TRUE(map.TryAdd(key, -key));
        }
    });
    EXPECT_EQ(map.GetCount(), size_t(threadCount) * perThread);
    for (int key = 0; key < static_cast<int>(threadCount) * perThread; ++key) {
        int value = 0;
        ASSERT_TRUE(map.TryGetValue(key, value)) << key;
        ASSERT_EQ(value, -key);
    }
    EXPECT_EQ(IntInspector::CheckInvariants(map), "");
}

TEST_F(ConcurrentDictionaryThreads, EachContestedTryAddHasExactlyOneWinnerWhoseValueIsStored) {
    constexpr int keys = 4000;
    IntMap map(0, 16);
    // Each thread appends to its own inner vector, so the results need no lock, and they are read
    // only after RunThreads returns.
    std::vector<std::vector<int>> won(threadCount);
    RunThreads(threadCount, [&](unsigned t) {
        // Every thread walks the same keys, from a different starting point.
        for (int i = 0; i < keys; ++i) {
            // Thread 1 starts at key 263 and thread 14 at 3682, and the remainder takes each of
            // them once through all 4000 keys. Threads then meet on different keys throughout the
            // run.
            const int key = (i + static_cast<int>(t) * 263) % keys;
            if (map.TryAdd(key, static_cast<int>(t))) {
                won[t].push_back(key);
            }
        }
    });
    std::vector<int> winner(keys, -1);
    for (unsigned t = 0; t < threadCount; ++t) {
        for (const int key : won[t]) {
            ASSERT_EQ(winner[key], -1) << "two winners for key " << key;
            winner[key] = static_cast<int>(t);
        }
    }
    for (int key = 0; key < keys; ++key) {
        int value = -1;
        ASSERT_TRUE(map.TryGetValue(key, value));
        // A key that nobody claimed to have added would still have the winner -1, which no stored
        // thread number equals, so that case fails as well.
        ASSERT_EQ(value, winner[key]) << key;
    }
    EXPECT_EQ(map.GetCount(), size_t(keys));
}

// Every thread raises each counter once a round, so each must end at 15 * 400 = 6000: one call
// stores the 1 and the other 5999 increment it. A lost update gives less, and two adds for one key
// would show in `added`.
TEST_F(ConcurrentDictionaryThreads, AddOrUpdateCountersSumExactly) {
    constexpr int counters = 64;
    constexpr int rounds = 400;
    IntMap map(0, 8);
    std::atomic<int> added{0};
    RunThreads(threadCount, [&](unsigned t) {
        for (int r = 0; r < rounds; ++r) {
            for (int c = 0; c < counters; ++c) {
                const int key = (c + static_cast<int>(t)) % counters;
                if (map.AddOrUpdate(key, 1, [](int &v) { ++v; })) {
                    added.fetch_add(1);
                }
            }
        }
    });
    EXPECT_EQ(added.load(), counters);
    for (int c = 0; c < counters; ++c) {
        int value = 0;
        ASSERT_TRUE(map.TryGetValue(c, value));
        EXPECT_EQ(value, static_cast<int>(threadCount) * rounds) << c;
    }
}

TEST_F(ConcurrentDictionaryThreads, OwnKeysChurnedWhileEveryThreadReadsAllKeys) {
    // Stable keys [0, stable) never change; thread t owns the churned keys stable + t + 15 * i.
    constexpr int stable = 2000;
    constexpr int owned = 200;
    constexpr int rounds = 20;
    StringMap map(0, 32);
    auto keyOf = [](int k) { return "key " + std::to_string(k); };
    auto valueOf = [](int k) { return "the value of key number " + std::to_string(k); };
    for (int k = 0; k < stable; ++k) {
        map.Add(keyOf(k), valueOf(k));
    }
    // Inside this lambda a failed ASSERT returns from the lambda alone: the failure is recorded,
    // this thread stops early and the others carry on.
    RunThreads(threadCount, [&](unsigned t) {
        std::mt19937 random(t);
        std::set<int> mine; // this thread's model of its own keys
        for (int r = 0; r < rounds * owned; ++r) {
            // Thread 2, for example, draws from 2002, 2017 and so on up to 4987. No other thread
            // writes these keys, so the thread's own set predicts each result exactly even though
            // the shards are shared.
            const int k = stable + static_cast<int>(t) + static_cast<int>(threadCount) * (random() % owned);
            const bool present = mine.count(k) != 0;
            if (random() % 2 == 0) {
                ASSERT_EQ(map.TryAdd(keyOf(k), valueOf(k)), !present);
                mine.insert(k);
            } else {
                ASSERT_EQ(map.Remove(keyOf(k)), present);
                mine.erase(k);
            }
            // Read a stable key and any thread's churned key: values are never torn or misplaced.
            std::string value;
            const int s = static_cast<int>(random() % stable);
            ASSERT_TRUE(map.TryGetValue(keyOf(s), value));
            ASSERT_EQ(value, valueOf(s));
            // The range 2000 to 4999 covers the churned keys of all threads. Whether such a key is
            // present right now cannot be known, so only the value of one that is found is
            // checked.
            const int other = stable + static_cast<int>(random() % (threadCount * owned));
            if (map.TryGetValue(keyOf(other), value)) {
                ASSERT_EQ(value, valueOf(other));
            }
            ASSERT_EQ(map.ContainsKey(keyOf(k)), mine.count(k) != 0);
        }
        // A last look at all own keys also finds damage done to a key after this thread last
        // touched it.
        for (int i = 0; i < owned; ++i) {
            const int k = stable + static_cast<int>(t) + static_cast<int>(threadCount) * i;
            ASSERT_EQ(map.ContainsKey(keyOf(k)), mine.count(k) != 0);
        }
    });
    EXPECT_EQ(ConcurrentDictionaryInspector<StringMap>::CheckInvariants(map), "");
}

TEST_F(ConcurrentDictionaryThreads, EnumKeysWhoseComparisonCallsBackAreRefusedOnEveryThread) {
    // Thread t owns the keys t + 15 * i and models them; it also reads any thread's keys, whose
    // values are their own numbers. Every key comparison tries to call back into the dictionary.
    constexpr int owned = 150;
    constexpr int rounds = 3000;
    CallingBackKeyMap map(0, 8);
    callingBackComparisons = 0;
    callingBackRefusals = 0;
    RunThreads(threadCount, [&](unsigned t) {
        // Set inside the lambda because the variable is thread-local; a value set by the test's
        // main thread would not be seen here.
        reentryTarget = &map;
        std::mt19937 random(t);
        std::set<int> mine;
        for (int r = 0; r < rounds; ++r) {
            const int k = static_cast<int>(t) + static_cast<int>(threadCount) * static_cast<int>(random() % owned);
            const CallingBackKey key{k};
            const bool present = mine.count(k) != 0;
            int value = -1;
            switch (random() % 4) {
            case 0:
                ASSERT_EQ(map.TryAdd(key, k), !present);
                mine.insert(k);
                break;
            case 1:
                ASSERT_EQ(map.Remove(key), present);
                mine.erase(k);
                break;
            case 2:
                ASSERT_EQ(map.TryGetValue(key, value), present);
                // The -1 must survive a lookup that finds nothing, and a found key must give its
                // own number.
                ASSERT_EQ(value, present ? k : -1);
                break;
            default:
                ASSERT_EQ(map.ContainsKey(key), present);
                break;
            }
            const int other = static_cast<int>(random() % (threadCount * owned));
            value = -1;
            if (map.TryGetValue(CallingBackKey{other}, value)) {
                ASSERT_EQ(value, other);
            }
        }
        // Cleared before the thread leaves the lambda, so no later comparison on this thread can
        // call into a map that may be gone by then.
        reentryTarget = nullptr;
    });
    // Without this check the equality below would also hold if no key had ever been compared.
    EXPECT_GT(callingBackComparisons.load(), 0);
    // Read before CheckInvariants, which runs with no target on this thread; a comparison made
    // there would count without a refusal.
    EXPECT_EQ(callingBackRefusals.load(), callingBackComparisons.load());
    EXPECT_EQ(ConcurrentDictionaryInspector<CallingBackKeyMap>::CheckInvariants(map), "");
}

// With one shard all creators compete for the same place, and with 64 different keys can be
// created side by side. The rule of one run per key has to hold in both arrangements.
TEST_F(ConcurrentDictionaryThreads, TheCreatorRunsOnceForEachKeyAndEveryCallerGetsItsValue) {
    constexpr int keys = 100;
    for (const size_t shards : {size_t(1), size_t(64)}) {
        SCOPED_TRACE(shards);
        StringMap map(0, shards);
        std::vector<std::atomic<int>> runs(keys);
        std::atomic<int> serial{0};
        std::vector<std::vector<std::string>> got(threadCount, std::vector<std::string>(keys));
        RunThreads(threadCount, [&](unsigned t) {
            for (int i = 0; i < keys; ++i) {
                // 7 and 100 have no common factor, so i * 7 modulo 100 reaches every key once: 0,
                // 7, 14 and so on. Threads differ in their offset and often ask for the same key
                // at nearly the same time.
                const int k = (i * 7 + static_cast<int>(t)) % keys;
                got[t][k] = map.GetOrCreateValue(std::to_string(k), [&](const std::string &key) {
                    runs[std::stoi(key)].fetch_add(1);
                    std::this_thread::yield(); // widen the window for a second creator
                    // The serial number makes the text of each creation unique, so two callers who
                    // got values from different creations would hold different strings.
                    return key + " created as number " + std::to_string(serial.fetch_add(1));
                });
            }
        });
        for (int k = 0; k < keys; ++k) {
            EXPECT_EQ(runs[k].load(), 1) << k;
            for (unsigned t = 1; t < threadCount; ++t) {
                EXPECT_EQ(got[t][k], got[0][k]) << k;
            }
        }
        EXPECT_EQ(serial.load(), keys);
    }
}

// The first part shows the rule with one thread: after the exception the key is absent, and the
// next call runs its own creator.
TEST_F(ConcurrentDictionaryThreads, AThrowingCreatorAddsNothingAndALaterCallCreatesAgain) {
    StringMap map(0, 4);
    EXPECT_THROW(map.GetOrCreateValue("k", [](const std::string &) -> std::string {
        throw std::runtime_error("creator failed");
    }),
                 std::runtime_error);
    EXPECT_FALSE(map.ContainsKey("k"));
    EXPECT_EQ(map.GetOrCreateValue("k", [](const std::string &) { return std::string("second"); }),
              "second");

    // Under contention: each key's first creation throws; the creator runs exactly twice per key.
    constexpr int keys = 50;
    StringMap contested(0, 8);
    std::vector<std::atomic<int>> runs(keys);
    std::atomic<int> failures{0};
    RunThreads(threadCount, [&](unsigned t) {
        for (int i = 0; i < keys; ++i) {
            const int k = (i + static_cast<int>(t) * 3) % keys;
            // The loop repeats until this thread has a value. The caller whose creator threw comes
            // round again, though by then another thread may have made the value.
            for (;;) {
                try {
                    const std::string value = contested.GetOrCreateValue(
                        std::to_string(k), [&](const std::string &key) {
                            // fetch_add returns 0 for the first run of a key's creator, whichever
                            // thread it is on, and that run throws. The second run sees 1 and
                            // succeeds, and no third may follow.
                            if (runs[std::stoi(key)].fetch_add(1) == 0) {
                                throw std::runtime_error("first creation fails");
                            }
                            return "value of " + key;
                        });
                    EXPECT_EQ(value, "value of " + std::to_string(k));
                    break;
                } catch (const std::runtime_error &) {
                    failures.fetch_add(1);
                }
            }
        }
    });
    // One failure per key means that the exception reached just the caller whose creator threw it
    // and was not passed on to threads that were waiting for the same key.
    EXPECT_EQ(failures.load(), keys);
    for (int k = 0; k < keys; ++k) {
        EXPECT_EQ(runs[k].load(), 2) << k;
    }
    EXPECT_EQ(contested.GetCount(), size_t(keys));
}

TEST_F(ConcurrentDictionaryThreads, TryRemoveHandsEachValueToExactlyOneThread) {
    constexpr int keys = 3000;
    StringMap map(0, 32);
    auto valueOf = [](int k) { return "removed value of key " + std::to_string(k) + " on the heap"; };
    for (int k = 0; k < keys; ++k) {
        map.Add(std::to_string(k), valueOf(k));
    }
    std::vector<std::vector<std::pair<int, std::string>>> taken(threadCount);
    RunThreads(threadCount, [&](unsigned t) {
        for (int i = 0; i < keys; ++i) {
            // The threads start 199 keys apart, thread 14 at 2786, and each tries all 3000 keys,
            // so all 15 threads try to remove each key and 14 of them must come away empty-handed.
            const int k = (i + static_cast<int>(t) * 199) % keys;
            std::string value = "untouched";
            if (map.TryRemove(std::to_string(k), value)) {
                taken[t].emplace_back(k, value);
            } else {
                EXPECT_EQ(value, "untouched");
            }
        }
    });
    // A count of 0 means a value was lost and 2 means it was handed out twice. The text is
    // compared as well, to catch a value taken for the wrong key.
    std::vector<int> owners(keys, 0);
    for (const auto &list : taken) {
        for (const auto &[k, value] : list) {
            ++owners[k];
            EXPECT_EQ(value, valueOf(k));
        }
    }
    for (int k = 0; k < keys; ++k) {
        EXPECT_EQ(owners[k], 1) << k;
    }
    EXPECT_EQ(map.GetCount(), 0u);
}

TEST_F(ConcurrentDictionaryThreads, ForEachAndEraseIfRunBesideWriters) {
    // Keys [0, stable) stay put (ForEach adds 1 to their values, EraseIf removes the even ones);
    // the writers churn keys from `stable` on. Each pass must see each stable key exactly once.
    constexpr int stable = 3000;
    constexpr int churned = 500;
    IntMap map(0, 32);
    for (int k = 0; k < stable; ++k) {
        map.Add(k, 0);
    }
    std::atomic<bool> stop{false};
    // Thread 0 does the visiting, so 14 writers remain. The count reaching zero at the end shows
    // that each of them left its loop and ran to its last line.
    std::atomic<unsigned> writersRunning{threadCount - 1};
    RunThreads(threadCount, [&](unsigned t) {
        if (t == 0) {
            for (int pass = 1; pass <= 5; ++pass) {
                std::vector<int> seen(stable, 0);
                // Five passes add 1 each, so a stable key must hold exactly 5 when EraseIf sees
                // it. Churned values are just checked, never changed, so key * 3 stays true for
                // them throughout.
                map.ForEach([&](const int &key, int &value) {
                    if (key < stable) {
                        ++seen[key];
                        ++value;
                    } else {
                        EXPECT_EQ(value, key * 3);
                    }
                });
                for (int k = 0; k < stable; ++k) {
                    ASSERT_EQ(seen[k], 1) << k;
                }
            }
            const size_t erased = map.EraseIf([&](const int &key, const int &value) {
                EXPECT_TRUE(key >= stable || value == 5);
                // Churned keys are kept whatever their number, so the erased count depends on the
                // stable keys alone: half of 3000, or 1500.
                return key < stable && key % 2 == 0;
            });
            EXPECT_EQ(erased, size_t(stable / 2));
            // The writers run for as long as the visiting lasts and end on this flag, so every
            // pass really has writers beside it.
            stop = true;
            return;
        }
        std::mt19937 random(t);
        for (unsigned op = 0; !stop.load(); ++op) {
            const int k = stable + static_cast<int>(random() % churned);
            if (random() % 2 == 0) {
                map.TryAdd(k, k * 3);
            } else {
                map.Remove(k);
            }
            // A scheduler that runs one thread at a time (valgrind's) would otherwise keep the
            // visiting thread from its locks for minutes behind 14 writers that never block.
            if (op % 64 == 63) {
                std::this_thread::yield();
            }
        }
        writersRunning.fetch_sub(1);
    });
    EXPECT_EQ(writersRunning.load(), 0u);
    for (int k = 0; k < stable; ++k) {
        int value = -1;
        // An odd key must be found and an even one must not, so one comparison covers both what
        // EraseIf removed and what it had to keep.
        ASSERT_EQ(map.TryGetValue(k, value), k % 2 == 1) << k;
        if (k % 2 == 1) {
            ASSERT_EQ(value, 5);
        }
    }
    EXPECT_EQ(IntInspector::CheckInvariants(map), "");
}

// ---------------------------------------------------------------------------------------------
// Callbacks that call back: std::logic_error instead of a deadlock
// ---------------------------------------------------------------------------------------------

/// Every member a callback might call, each on `map`; the result is whether it threw logic_error.
const std::vector<std::pair<const char *, std::function<void(IntMap &)>>> &ReentrantCalls() {
    // std::invalid_argument is itself a std::logic_error, so a call refused for some other reason
    // would be caught as well. Add therefore uses 1000, which is absent from the test's map, and
    // the test also looks for the word "callback" in the message.
    static const std::vector<std::pair<const char *, std::function<void(IntMap &)>>> calls = {
        {"GetCount", [](IntMap &m) { m.GetCount(); }},
        {"ContainsKey", [](IntMap &m) { m.ContainsKey(1); }},
        {"TryGetValue", [](IntMap &m) { int v; m.TryGetValue(1, v); }},
        {"Add", [](IntMap &m) { m.Add(1000, 1); }},
        {"TryAdd", [](IntMap &m) { m.TryAdd(1000, 1); }},
        {"TryAdd&&", [](IntMap &m) { m.TryAdd(int(1000), int(1)); }},
        {"Set", [](IntMap &m) { m.Set(1, 1); }},
        {"Remove", [](IntMap &m) { m.Remove(1); }},
        {"TryRemove", [](IntMap &m) { int v; m.TryRemove(1, v); }},
        {"AddOrUpdate", [](IntMap &m) { m.AddOrUpdate(1, 1, [](int &) {}); }},
        {"GetOrCreateValue", [](IntMap &m) { m.GetOrCreateValue(1, [](const int &) { return 1; }); }},
        {"Visit", [](IntMap &m) { m.Visit(1, [](const int &, int &) {}); }},
        {"Visit const", [](IntMap &m) { static_cast<const IntMap &>(m).Visit(1, [](const int &, const int &) {}); }},
        {"ForEach", [](IntMap &m) { m.ForEach([](const int &, int &) {}); }},
        {"EraseIf", [](IntMap &m) { m.EraseIf([](const int &, const int &) { return false; }); }},
        {"Clear", [](IntMap &m) { m.Clear(); }},
        {"Reserve", [](IntMap &m) { m.Reserve(100); }},
    };
    return calls;
}

/// Each kind of callback, given the action to run inside it; returns whether the outer operation
/// completed with its normal result.
const std::vector<std::pair<const char *, std::function<bool(IntMap &, const std::function<void()> &)>>> &
CallbackKinds() {
    using Inner = const std::function<void()> &;
    static const std::vector<std::pair<const char *, std::function<bool(IntMap &, Inner)>>> kinds = {
        {"GetOrCreateValue creator",
         [](IntMap &m, Inner inner) {
             // Key 7 is not in the test's map, so the creator is sure to run. The lookup
             // afterwards shows that the value was stored even though calls made inside the
             // creator had been refused.
             return m.GetOrCreateValue(7, [&](const int &) { inner(); return 70; }) == 70 &&
                    m.ContainsKey(7);
         }},
        {"AddOrUpdate update",
         [](IntMap &m, Inner inner) {
             // False from AddOrUpdate means that key 1 was found and updated. The second call
             // reads the value back, with a creator returning 0 so that an absent key could not
             // look like 11.
             return !m.AddOrUpdate(1, 0, [&](int &v) { inner(); v = 11; }) && m.GetOrCreateValue(1, [](const int &) { return 0; }) == 11;
         }},
        {"Visit visitor", [](IntMap &m, Inner inner) { return m.Visit(1, [&](const int &, int &) { inner(); }); }},
        {"Visit const visitor",
         [](IntMap &m, Inner inner) {
             return static_cast<const IntMap &>(m).Visit(1, [&](const int &, const int &) { inner(); });
         }},
        {"ForEach visitor",
         [](IntMap &m, Inner inner) {
             int visited = 0;
             m.ForEach([&](const int &, int &) { ++visited; inner(); });
             // The test's map holds the keys 1, 2 and 3, and a refused call inside the visitor
             // must not cut the visit short.
             return visited == 3;
         }},
        {"EraseIf predicate",
         [](IntMap &m, Inner inner) {
             return m.EraseIf([&](const int &key, const int &) { inner(); return key == 3; }) == 1 &&
                    !m.ContainsKey(3);
         }},
    };
    return kinds;
}

using ConcurrentDictionaryReentrancy = ConcurrentTest;

// Six kinds of callback and 17 members give 102 combinations, each on a new map, so that a call
// which was wrongly let through cannot disturb the next one.
TEST_F(ConcurrentDictionaryReentrancy, EveryCallbackGetsLogicErrorFromEveryMemberAndTheOuterCallCompletes) {
    for (const auto &[kindName, kind] : CallbackKinds()) {
        for (const auto &[callName, call] : ReentrantCalls()) {
            SCOPED_TRACE(std::string(kindName) + " calls " + callName);
            IntMap map(0, 4);
            map.Add(1, 10);
            map.Add(2, 20);
            map.Add(3, 30);
            int logicErrors = 0;
            // The explicit `call = call` is needed because C++17 does not allow a lambda to
            // capture a structured binding.
            const bool completed = kind(map, [&, call = call]() {
                try {
                    call(map);
                } catch (const std::logic_error &e) {
                    ++logicErrors;
                    EXPECT_NE(std::string(e.what()).find("callback"), std::string::npos) << e.what();
                }
                EXPECT_EQ(map.GetShardCount(), 4u); // lock-free, allowed
            });
            EXPECT_TRUE(completed);
            // Not exactly 1, because the ForEach visitor and the EraseIf predicate run once for
            // each of the three keys.
            EXPECT_GE(logicErrors, 1);
            // The thread has left the dictionary: everything works again, from here and elsewhere.
            EXPECT_TRUE(map.ContainsKey(2));
            // A different thread is used because a lock left held by this one would stop it, while
            // a record about this thread alone would not.
            std::thread([&]() { EXPECT_TRUE(map.TryAdd(500, 5)); }).join();
            EXPECT_EQ(IntInspector::CheckInvariants(map), "");
        }
    }
}

/// A value whose copy assignment calls a member of the dictionary it is copied out of.
struct CallingBackValue {
    // A pointer is enough here although the class is not complete yet. The definitions follow
    // after the class.
    static ConcurrentDictionary<int, CallingBackValue> *target;
    static int logicErrors;

    int number = 0;
    CallingBackValue() = default;
    explicit CallingBackValue(int n) : number(n) {}
    CallingBackValue(const CallingBackValue &) = default;
    // The number is copied before the call back, so the refused lookup does not spoil the
    // assignment. The declared copy operations suppress the implicit moves, so assigning a
    // temporary comes through here as well.
    CallingBackValue &operator=(const CallingBackValue &other) {
        number = other.number;
        if (target != nullptr) {
            try {
                target->ContainsKey(number);
            } catch (const std::logic_error &) {
                ++logicErrors;
            }
        }
        return *this;
    }
};
ConcurrentDictionary<int, CallingBackValue> *CallingBackValue::target = nullptr;
int CallingBackValue::logicErrors = 0;

TEST_F(ConcurrentDictionaryReentrancy, AValueCopiedUnderTheLockCannotCallBackEither) {
    ConcurrentDictionary<int, CallingBackValue> map(0, 1);
    map.Add(1, CallingBackValue(1));
    // Set after the insertion, so that only assignments made by the lookup below can be counted.
    CallingBackValue::target = &map;
    CallingBackValue::logicErrors = 0;
    CallingBackValue out;
    EXPECT_TRUE(map.TryGetValue(1, out)); // copy-assigns the stored value under the lock
    EXPECT_EQ(out.number, 1);
    EXPECT_EQ(CallingBackValue::logicErrors, 1);
    // The map is not in use by this thread at this point, so ContainsKey simply reports that 2 is
    // absent, and the counter stays at 1.
    out = CallingBackValue(2); // outside the dictionary the same call is fine
    EXPECT_EQ(CallingBackValue::logicErrors, 1);
    // The map is local to the test, so the pointer must not outlast it.
    CallingBackValue::target = nullptr;
}

// `other` has the same type as `outer`, so a refusal must depend on the object and not on its
// type. `third` has another type, so the record of where a thread is must reach across
// instantiations. At the innermost call the thread is inside both `outer` and `third`.
TEST_F(ConcurrentDictionaryReentrancy, AnotherDictionaryIsFineButReachingBackThroughItIsCaught) {
    IntMap outer(0, 4);
    IntMap other(0, 4);
    ConcurrentDictionary<std::string, int> third(0, 4);
    outer.Add(1, 1);
    other.Add(2, 2);
    third.Add("3", 3);
    bool caught = false;
    EXPECT_TRUE(outer.Visit(1, [&](const int &, int &v) {
        v = other.GetOrCreateValue(9, [](const int &) { return 9; }); // a different dictionary: fine
        third.Visit("3", [&](const std::string &, int &) {
            try {
                outer.ContainsKey(1); // back into the first one, through a dictionary of another type
            } catch (const std::logic_error &) {
                caught = true;
            }
        });
    }));
    EXPECT_TRUE(caught);
    int value = 0;
    EXPECT_TRUE(outer.TryGetValue(1, value));
    // The 9 came from `other` during the visit, and it must be stored even though a call into
    // `outer` was refused afterwards.
    EXPECT_EQ(value, 9);
}

// Here nothing catches the exception inside the callback, so it passes out through Visit and
// ForEach. With a single shard, the later calls and the removal from another thread need the very
// lock that the failed calls had taken.
TEST_F(ConcurrentDictionaryReentrancy, AnEscapingCallbackExceptionReleasesTheShard) {
    IntMap map(0, 1);
    map.Add(1, 1);
    EXPECT_THROW(map.Visit(1, [&](const int &, int &) { map.Remove(1); }), std::logic_error);
    EXPECT_THROW(map.ForEach([](const int &, int &) { throw std::runtime_error("visitor"); }),
                 std::runtime_error);
    std::thread([&]() { EXPECT_TRUE(map.Remove(1)); }).join();
    EXPECT_EQ(map.GetCount(), 0u);
}

template <typename TKey, typename TValue, typename TComparer = DefaultEqualityComparer<TKey>>
constexpr bool PlainOperationsRecord() {
    return ConcurrentDictionaryInspector<ConcurrentDictionary<TKey, TValue, TComparer>>::PlainOperationsRecord();
}

// Exists to form a pointer-to-member type for the checks below.
struct MemberHolder {
    int member;
};

TEST_F(ConcurrentDictionaryReentrancy, OnlyKeysAndValuesWithBuiltInOperatorsGoWithoutTheRecord) {
    // Built-in copy and comparison only: no user code can run under the lock.
    static_assert(!PlainOperationsRecord<int, int>());
    static_assert(!PlainOperationsRecord<std::uint64_t, double>());
    static_assert(!PlainOperationsRecord<const char *, void *>());
    static_assert(!PlainOperationsRecord<std::nullptr_t, int MemberHolder::*>());
    static_assert(!PlainOperationsRecord<int, CallingBackKey>()); // values are never compared
    // An enum key's operator== may be the user's; so may any class's operations or a comparer.
    static_assert(PlainOperationsRecord<CallingBackKey, int>());
    static_assert(PlainOperationsRecord<std::string, int>());
    static_assert(PlainOperationsRecord<int, std::string>());
    // Its comparison is the same as the built-in one, but it is still user code, so the choice
    // must depend on the comparer's type and not on what it does.
    struct OwnIntComparer {
        static size_t GetHashCode(int key) { return static_cast<size_t>(key); }
        static bool Equals(int a, int b) { return a == b; }
    };
    static_assert(PlainOperationsRecord<int, int, OwnIntComparer>());
}

// Both keys share one shard and are added before the target is set. Each operation must still give
// its normal result while the calls made by its comparisons are refused, which shows that a
// refusal stays inside the operator and does not upset the lookup.
TEST_F(ConcurrentDictionaryReentrancy, AnEnumKeysOwnComparisonGetsLogicErrorFromEveryOperation) {
    using M = CallingBackKeyMap;
    const CallingBackKey one{1};
    struct Case {
        const char *name;
        std::function<bool(M &)> run; // whether the operation gave its result for present key 1
    };
    const Case cases[] = {
        {"ContainsKey", [&](M &m) { return m.ContainsKey(one); }},
        {"TryGetValue", [&](M &m) { int v = 0; return m.TryGetValue(one, v) && v == 10; }},
        {"TryAdd", [&](M &m) { return !m.TryAdd(one, 11); }},
        {"TryAdd&&", [&](M &m) { return !m.TryAdd(CallingBackKey{1}, int(11)); }},
        {"Add", [&](M &m) {
             try {
                 m.Add(one, 11);
             } catch (const std::invalid_argument &) {
                 return true;
             }
             return false;
         }},
        {"Set", [&](M &m) { m.Set(one, 12); int v = 0; return m.TryGetValue(one, v) && v == 12; }},
        {"Remove", [&](M &m) { return m.Remove(one); }},
        {"TryRemove", [&](M &m) { int v = 0; return m.TryRemove(one, v) && v == 10; }},
        {"AddOrUpdate", [&](M &m) { return !m.AddOrUpdate(one, 0, [](int &v) { ++v; }); }},
        {"GetOrCreateValue", [&](M &m) { return m.GetOrCreateValue(one, [](const CallingBackKey &) { return 0; }) == 10; }},
        {"Visit", [&](M &m) { return m.Visit(one, [](const CallingBackKey &, int &) {}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        M map(0, 1);
        map.Add(one, 10);
        map.Add(CallingBackKey{2}, 20);
        // Adding the second key may already have compared it with the first, with no target set,
        // so the counters restart here.
        callingBackComparisons = 0;
        callingBackRefusals = 0;
        reentryTarget = &map;
        const bool completed = c.run(map);
        reentryTarget = nullptr;
        EXPECT_TRUE(completed);
        // At least one comparison is required, or the operation would have reached its result
        // without running the user's operator and the equality below would prove nothing.
        EXPECT_GE(callingBackComparisons.load(), 1);
        EXPECT_EQ(callingBackRefusals.load(), callingBackComparisons.load());
        // The shard was released: another thread finds the other key.
        std::thread([&]() { EXPECT_TRUE(map.ContainsKey(CallingBackKey{2})); }).join();
    }
}

// ---------------------------------------------------------------------------------------------
// Failure injection from several threads
// ---------------------------------------------------------------------------------------------

using ConcurrentDictionaryFailures = ConcurrentTest;

// The cases fail allocations alone, copies alone, and both together. Threads own separate keys, so
// each knows which of its insertions succeeded, and the map must hold exactly those with their
// full values.
TEST_F(ConcurrentDictionaryFailures, FailedInsertionsAndRehashesChangeNothingInTheirShard) {
    using FailingMap =
        ConcurrentDictionary<int, SharedTracked, DefaultEqualityComparer<int>, SharedFailingAllocator>;
    struct Case {
        size_t allocationFailEvery;
        size_t copyFailEvery;
    };
    for (const Case c : {Case{3, 0}, Case{7, 0}, Case{0, 5}, Case{0, 11}, Case{5, 13}}) {
        SCOPED_TRACE(std::to_string(c.allocationFailEvery) + " / " + std::to_string(c.copyFailEvery));
        SharedFailingAllocator::Calls() = 0;
        SharedTracked::Copies() = 0;
        constexpr int perThread = 1500;
        {
            FailingMap map(0, 8); // small shards: many rehashes, many collisions into the pools
            std::vector<std::set<int>> added(threadCount);
            SharedFailingAllocator::FailEvery() = c.allocationFailEvery;
            SharedTracked::FailEvery() = c.copyFailEvery;
            std::atomic<size_t> failures{0};
            RunThreads(threadCount, [&](unsigned t) {
                // Passed as a const lvalue, so storing it takes a copy that can be made to fail.
                // Building this object is not a copy and uses up no number.
                const SharedTracked value(static_cast<int>(t));
                for (int i = 0; i < perThread; ++i) {
                    const int key = static_cast<int>(t) + static_cast<int>(threadCount) * i;
                    try {
                        if (map.TryAdd(key, value)) {
                            // Recorded only after TryAdd has returned true. An insertion that
                            // threw goes into no set, so the final check demands that its key is
                            // absent.
                            added[t].insert(key);
                        }
                    } catch (const std::bad_alloc &) {
                        failures.fetch_add(1);
                    } catch (const SharedCopyFailure &) {
                        failures.fetch_add(1);
                    }
                    if (i % 3 == 2) { // and remove some again, which never allocates or copies here
                        // This is the key of the step before: at i = 2 it is the one tried at i =
                        // 1. If that insertion failed, the set's erase gives 0 and Remove must
                        // return false.
                        const int old = key - static_cast<int>(threadCount);
                        if (map.Remove(old) != (added[t].erase(old) != 0)) {
                            ADD_FAILURE() << "Remove disagrees for " << old;
                        }
                    }
                }
            });
            // Switched off before reading back, because TryGetValue copies the value out and that
            // copy could be chosen to fail.
            SharedFailingAllocator::FailEvery() = 0;
            SharedTracked::FailEvery() = 0;
            // Guards against a run in which no failure was injected and all the checks below would
            // pass for nothing.
            EXPECT_GT(failures.load(), 0u);
            size_t expected = 0;
            for (unsigned t = 0; t < threadCount; ++t) {
                expected += added[t].size();
                for (int i = 0; i < perThread; ++i) {
                    const int key = static_cast<int>(t) + static_cast<int>(threadCount) * i;
                    SharedTracked out;
                    ASSERT_EQ(map.TryGetValue(key, out), added[t].count(key) != 0) << key;
                    if (added[t].count(key) != 0) {
                        ASSERT_EQ(out.number, static_cast<int>(t));
                        ASSERT_EQ(out.text, SharedTracked::TextOf(static_cast<int>(t)));
                    }
                }
            }
            EXPECT_EQ(map.GetCount(), expected);
            EXPECT_EQ(ConcurrentDictionaryInspector<FailingMap>::CheckInvariants(map), "");
        }
        // The map and the threads' values are gone by now, so anything above zero is a block or a
        // value that a failed insertion or rehash lost.
        EXPECT_EQ(SharedFailingAllocator::Live().load(), 0);
        EXPECT_EQ(SharedTracked::Live().load(), 0);
    }
}

// When the exception arrives one shard has already grown and the others have not. That mixed state
// is allowed; what matters is that all 200 values are still found with their numbers.
TEST_F(ConcurrentDictionaryFailures, AFailedReserveKeepsTheContents) {
    using FailingMap =
        ConcurrentDictionary<int, SharedTracked, DefaultEqualityComparer<int>, SharedFailingAllocator>;
    {
        FailingMap map(0, 4);
        for (int k = 0; k < 200; ++k) {
            map.Add(k, SharedTracked(k));
        }
        // Restarted after the filling, which made allocations of its own, so that call 2 falls
        // within Reserve.
        SharedFailingAllocator::Calls() = 0;
        SharedFailingAllocator::FailEvery() = 2; // the second shard's new bucket array fails
        EXPECT_THROW(map.Reserve(100'000), std::bad_alloc);
        SharedFailingAllocator::FailEvery() = 0;
        EXPECT_EQ(map.GetCount(), 200u);
        for (int k = 0; k < 200; ++k) {
            SharedTracked out;
            ASSERT_TRUE(map.TryGetValue(k, out));
            ASSERT_EQ(out.number, k);
        }
        EXPECT_EQ(ConcurrentDictionaryInspector<FailingMap>::CheckInvariants(map), "");
    }
    EXPECT_EQ(SharedFailingAllocator::Live().load(), 0);
    EXPECT_EQ(SharedTracked::Live().load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Keys and values whose unary operator& does not give their address
// ---------------------------------------------------------------------------------------------

/// Overloads unary operator&, as COM-style smart pointers do, to return something other than the
/// object's address: null (`TDecoy` false) or an unrelated object of the same type.
template <bool TDecoy>
struct AddressHiding {
    // A real object, so code that follows the overloaded operator& reads or changes this one
    // quietly and does not crash. The test notices through its number, which must remain -1.
    static AddressHiding decoy;

    int number = 0;
    AddressHiding() = default;
    explicit AddressHiding(int n) : number(n) {}
    // std::addressof is needed here too, since a plain & on the decoy would call this operator
    // again.
    AddressHiding *operator&() noexcept { return TDecoy ? std::addressof(decoy) : nullptr; }
    const AddressHiding *operator&() const noexcept { return TDecoy ? std::addressof(decoy) : nullptr; }
};
template <bool TDecoy>
AddressHiding<TDecoy> AddressHiding<TDecoy>::decoy{-1};

struct AddressHidingKeyComparer {
    static size_t GetHashCode(const AddressHiding<true> &key) { return static_cast<size_t>(key.number); }
    static bool Equals(const AddressHiding<true> &a, const AddressHiding<true> &b) {
        return a.number == b.number;
    }
    AddressHidingKeyComparer() = delete;
};

/// An int key with a value that hides its address (the path without the thread record), and a key
/// and value that both do (a comparer of the user's: the path with it).
struct IntKeyAddressHidingValue {
    static constexpr const char *name = "IntKeyNullAddressValue";
    using Map = ConcurrentDictionary<int, AddressHiding<false>>;
    // Key and Number convert between a plain int and the map's key type, so that one test body and
    // one set of expected contents serve both maps.
    static int Key(int n) { return n; }
    static int Number(int key) { return key; }
};
struct AddressHidingKeyAndValue {
    static constexpr const char *name = "DecoyAddressKeyAndValue";
    using Map = ConcurrentDictionary<AddressHiding<true>, AddressHiding<true>, AddressHidingKeyComparer>;
    static AddressHiding<true> Key(int n) { return AddressHiding<true>(n); }
    static int Number(const AddressHiding<true> &key) { return key.number; }
};

// The lookups reach the stored value through Dictionary's own (TryGetValue, ContainsKey), so the
// cases of ContainsKey, TryGetValue, GetOrCreateValue, AddOrUpdate and Visit test those as well.
template <typename TTypes>
class ConcurrentDictionaryAddressOf : public ConcurrentTest {};
using AddressHidingTypes = ::testing::Types<IntKeyAddressHidingValue, AddressHidingKeyAndValue>;
struct AddressHidingNames {
    // GoogleTest calls this with each type to name its instance, so a failure shows the readable
    // name and not an index.
    template <typename TTypes>
    static std::string GetName(int) {
        return TTypes::name;
    }
};
TYPED_TEST_SUITE(ConcurrentDictionaryAddressOf, AddressHidingTypes, AddressHidingNames);

// Each case starts with 1 -> 10 and 2 -> 20 in a single shard and tries a present key and, where
// it matters, the absent key 3. A lookup that used the overloaded operator& would see null for the
// first type, as if nothing were found, and the decoy for the second.
TYPED_TEST(ConcurrentDictionaryAddressOf, EveryOperationFindsThePresentKeyAndItsValue) {
    using Types = TypeParam;
    using Map = typename Types::Map;
    using Value = typename Map::mapped_type;
    using Key = typename Map::key_type;
    using Contents = std::map<int, int>;
    const Key one = Types::Key(1);
    const Key absent = Types::Key(3);
    struct Case {
        const char *name;
        std::function<bool(Map &)> run; // whether the operation gave the result it should
        Contents after;                 // read with ForEach, which takes no address of a user type
    };
    auto creator = [](const Key &) { return Value(99); };
    const Case cases[] = {
        {"ContainsKey", [&](Map &m) { return m.ContainsKey(one) && !m.ContainsKey(absent); }, {{1, 10}, {2, 20}}},
        {"TryGetValue",
         [&](Map &m) {
             Value v(0);
             Value untouched(0);
             // Both variables start at 0, so the second one also shows that a failed lookup did
             // not write into it.
             return m.TryGetValue(one, v) && v.number == 10 && !m.TryGetValue(absent, untouched) &&
                    untouched.number == 0;
         },
         {{1, 10}, {2, 20}}},
        {"GetOrCreateValue",
         [&](Map &m) {
             return m.GetOrCreateValue(one, creator).number == 10 &&
                    m.GetOrCreateValue(absent, creator).number == 99;
         },
         {{1, 10}, {2, 20}, {3, 99}}},
        {"AddOrUpdate",
         [&](Map &m) {
             // For the absent key the given 30 is stored and the update must not run; if it did,
             // the contents would show -5.
             return !m.AddOrUpdate(one, Value(0), [](Value &v) { v.number += 1; }) &&
                    m.AddOrUpdate(absent, Value(30), [](Value &v) { v.number = -5; });
         },
         {{1, 11}, {2, 20}, {3, 30}}},
        {"Visit",
         [&](Map &m) {
             return m.Visit(one, [](const Key &, Value &v) { v.number += 2; }) &&
                    !m.Visit(absent, [](const Key &, Value &) { ADD_FAILURE(); });
         },
         {{1, 12}, {2, 20}}},
        {"Visit const",
         [&](Map &m) {
             int seen = 0;
             const Map &constMap = m;
             return constMap.Visit(one, [&](const Key &, const Value &v) { seen = v.number; }) &&
                    seen == 10;
         },
         {{1, 10}, {2, 20}}},
        {"TryRemove",
         [&](Map &m) {
             Value v(0);
             // The second call finds nothing and must leave the 10 from the first one in place.
             return m.TryRemove(one, v) && v.number == 10 && !m.TryRemove(absent, v) && v.number == 10;
         },
         {{2, 20}}},
        {"Remove", [&](Map &m) { return m.Remove(one) && !m.Remove(absent); }, {{2, 20}}},
        {"TryAdd", [&](Map &m) { return !m.TryAdd(one, Value(13)) && m.TryAdd(absent, Value(30)); },
         {{1, 10}, {2, 20}, {3, 30}}},
        {"Add",
         [&](Map &m) {
             try {
                 m.Add(one, Value(13));
             } catch (const std::invalid_argument &) {
                 return true;
             }
             return false;
         },
         {{1, 10}, {2, 20}}},
        {"Set", [&](Map &m) { m.Set(one, Value(14)); return m.GetCount() == 2; }, {{1, 14}, {2, 20}}},
        {"EraseIf",
         [&](Map &m) { return m.EraseIf([](const Key &, const Value &v) { return v.number == 10; }) == 1; },
         {{2, 20}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Map map(0, 1);
        map.Add(one, Value(10));
        map.Add(Types::Key(2), Value(20));
        // Restored for each case, so a write through the decoy is reported for the case that made
        // it and not for those after it.
        AddressHiding<true>::decoy.number = -1;
        try {
            // An exception is turned into a failure carrying the case's name, and the remaining
            // cases still run.
            EXPECT_TRUE(c.run(map));
        } catch (const std::exception &e) {
            ADD_FAILURE() << "threw: " << e.what();
        }
        Contents contents;
        map.ForEach([&](const Key &key, Value &value) { contents[Types::Number(key)] = value.number; });
        EXPECT_EQ(contents, c.after);
        EXPECT_EQ(map.GetCount(), c.after.size());
        // Reads through the decoy show in the results, as -1 where another number was due, and
        // writes show here.
        EXPECT_EQ(AddressHiding<true>::decoy.number, -1); // nothing was read or written through it
    }
}

// ---------------------------------------------------------------------------------------------
// Move-only values
// ---------------------------------------------------------------------------------------------

template <typename TMap>
void RunMoveOnlyValues() {
    // 15 threads add 200 keys each, giving 0 to 2999 with the key as the value. The totals below
    // follow from that.
    TMap map(0, 4);
    RunThreads(threadCount, [&](unsigned t) {
        for (int i = 0; i < 200; ++i) {
            const int key = static_cast<int>(t) * 200 + i;
            // int(key) makes a temporary, so both arguments are rvalues and the moving overload is
            // chosen; a unique_ptr could not be copied in.
            EXPECT_TRUE(map.TryAdd(int(key), std::make_unique<int>(key)));
        }
    });
    auto duplicate = std::make_unique<int>(-1);
    EXPECT_FALSE(map.TryAdd(int(5), std::move(duplicate)));
    EXPECT_NE(duplicate, nullptr); // a refused value stays with the caller
    // The visitor changes the pointee in place: 5 + 5 makes the 10 that TryRemove then hands over.
    EXPECT_TRUE(map.Visit(5, [](const int &key, std::unique_ptr<int> &value) { *value += key; }));
    std::unique_ptr<int> out;
    EXPECT_TRUE(map.TryRemove(5, out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, 10);
    // Key 5 (odd) is gone; the even keys hold even values.
    EXPECT_EQ(map.EraseIf([](const int &, const std::unique_ptr<int> &v) { return *v % 2 == 0; }),
              size_t(threadCount * 200 / 2));
    // 1500 odd keys were left by EraseIf, less key 5, which was taken out before: 1499.
    EXPECT_EQ(map.GetCount(), size_t(threadCount * 200 / 2 - 1));
    map.ForEach([](const int &key, std::unique_ptr<int> &value) { EXPECT_EQ(*value, key); });
}

TEST_F(ConcurrentDictionaryOperations, MoveOnlyValuesGoInAndComeOutByMoving) {
    RunMoveOnlyValues<ConcurrentDictionary<int, std::unique_ptr<int>>>();
}

} // namespace
