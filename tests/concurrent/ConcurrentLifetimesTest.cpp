// ConcurrentLifetimesTest.cpp - lookups without the lock across the lives of the threads, the
// processes and the other dictionaries around them: a thread that looks keys up while it ends, a
// dictionary whose values write another dictionary as they die, and a child made by fork while a
// reader of its parent was inside a lookup.
//
// The dictionaries whose storage readers walk take FaultingMemory, so that a reader inside a table
// that a writer released faults at once, sanitizer or not.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ConcurrentDictionary.h"
#include "HeldLookup.h"
#include "RunThreads.h"
#include "FaultingMemory.h"

namespace {

/// FaultingMemory that counts the bytes it has handed out and not taken back.
struct CountedFaultingMemory {
    static std::atomic<long long> &LiveBytes() {
        static std::atomic<long long> live{0};
        return live;
    }
    static void *Allocate(size_t size) noexcept {
        void *block = FaultingMemory::Allocate(size);
        if (block != nullptr) {
            LiveBytes() += static_cast<long long>(size);
        }
        return block;
    }
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer != nullptr) {
            LiveBytes() -= static_cast<long long>(size);
        }
        FaultingMemory::Deallocate(pointer, size);
    }
};

using Key = std::uint64_t;
using Map = ConcurrentDictionary<Key, Key, DefaultEqualityComparer<Key>, CountedFaultingMemory>;

/// Keys spread over many buckets, and their values.
Key KeyOf(Key i) { return i * 0x9E3779B97F4A7C15ull >> 8; }
Key ValueOf(Key key) { return key ^ 0x5555; }

void Fill(Map &map, Key count) {
    for (Key i = 0; i < count; ++i) {
        map.TryAdd(KeyOf(i), ValueOf(KeyOf(i)));
    }
}

/// Looks up `count` keys of Fill's; returns how many were present with their own value.
Key LookUp(const Map &map, Key count) {
    Key found = 0;
    for (Key i = 0; i < count; ++i) {
        Key value = 0;
        found += map.TryGetValue(KeyOf(i), value) && value == ValueOf(KeyOf(i)) ? 1 : 0;
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// Threads that look keys up while they end
// ---------------------------------------------------------------------------------------------
//
// A thread_local object made before the thread's first lookup is destroyed after the thread has
// given its reader slot back; its destructor's lookups (a worker flushing a thread-local cache into
// the map as it ends) must still answer, and must not take a slot that nobody gives back. Short-
// lived threads one after another must never hold more slots than run at once.

struct FlushOnExit {
    const Map *map = nullptr;
    std::atomic<Key> *found = nullptr;
    ~FlushOnExit() {
        if (map != nullptr) {
            found->fetch_add(LookUp(*map, 100));
        }
    }
};

struct ExitCase {
    const char *name;
    bool looksUpBeforeItsEnd; // the thread's first lookup comes before its end, or in it
};

class ReadersInTheirThreadsEnd : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ReadersInTheirThreadsEnd, LookupsFromThreadLocalDestructorsAnswerAndLeaveNoSlotBehind) {
    Map map(0, 8);
    Fill(map, 1000);
    std::atomic<Key> found{0};
    constexpr int threads = 200;
    for (int i = 0; i < threads; ++i) {
        std::thread([&]() {
            thread_local FlushOnExit flush; // made now, before the thread's first lookup
            flush.map = &map;
            flush.found = &found;
            if (GetParam().looksUpBeforeItsEnd) {
                EXPECT_EQ(LookUp(map, 1000), 1000u);
            }
        }).join();
        ASSERT_EQ(ReaderSlotsInspector::Claimed(ConcurrentDictionaryInspector<Map>::Readers(map)), 0u) << "after thread " << i;
    }
    EXPECT_EQ(found.load(), Key{100} * threads);
}

INSTANTIATE_TEST_SUITE_P(ConcurrentLifetimes, ReadersInTheirThreadsEnd,
                         ::testing::Values(ExitCase{"AfterLookingUpBefore", true},
                                           ExitCase{"WithTheFirstLookupThere", false}),
                         [](const ::testing::TestParamInfo<ExitCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A dictionary whose values write another one as they die
// ---------------------------------------------------------------------------------------------
//
// The values of one dictionary are connections that record their end in a log that other threads
// read, reserving room for the records to come, so that each end rehashes every shard of the log.
// Destroying the first dictionary runs those destructors: the log's rehashes must keep each table
// they replace while a reader may be inside it, whatever the destroying thread is in the middle of.
// The reader here holds its read section open throughout, as a lookup pre-empted inside it does,
// and afterwards touches every table it could have reached.

struct Connection {
    Map *log;
    Key id;
    Key *ended; // connections ended so far
    ~Connection() {
        const Key key = KeyOf(1'000'000 + id);
        log->Set(key, ValueOf(key));
        log->Reserve(2000 + ++*ended * 1024); // a larger table each time: every shard rehashes
    }
};

TEST(DictionariesDestroyedBesideReaders, AReaderInsideKeepsItsTablesWhileValuesWriteTheLogAsTheyDie) {
    using Inspector = ConcurrentDictionaryInspector<Map>;
    const long long liveBefore = CountedFaultingMemory::LiveBytes().load();
    auto owned = std::make_unique<Map>(0, 4);
    Map &log = *owned;
    Fill(log, 1000);
    std::atomic<int> step{0};
    std::thread reader([&]() {
        const HeldLookup<Map> lookup(log);
        EXPECT_TRUE(lookup.Entered());
        step.store(1);
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        lookup.Touch(); // faults on a table that was released meanwhile
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    Key ended = 0;
    constexpr Key connectionCount = 8;
    {
        ConcurrentDictionary<Key, std::unique_ptr<Connection>> connections(0, 4);
        for (Key c = 0; c < connectionCount; ++c) {
            Key id = c;
            std::unique_ptr<Connection> connection(new Connection{&log, id, &ended});
            connections.TryAdd(std::move(id), std::move(connection));
        }
    } // the connections end here, rehashing the log
    ASSERT_EQ(ended, connectionCount);
    for (size_t i = 0; i < log.GetShardCount(); ++i) {
        EXPECT_TRUE(Inspector::HasRetired(log, i)) << "shard " << i << " released a table";
    }
    step.store(2);
    reader.join();
    // The reader has left: the next rehash of each shard releases all that waited.
    log.Reserve(100'000);
    for (size_t i = 0; i < log.GetShardCount(); ++i) {
        EXPECT_FALSE(Inspector::HasRetired(log, i)) << "shard " << i;
    }
    EXPECT_EQ(LookUp(log, 1000), 1000u);
    EXPECT_EQ(log.GetCount(), 1000 + connectionCount);
    owned.reset(); // and every table that ever waited has been released
    EXPECT_EQ(CountedFaultingMemory::LiveBytes().load(), liveBefore);
}

// ---------------------------------------------------------------------------------------------
// A child made by fork while a reader of its parent was inside a lookup
// ---------------------------------------------------------------------------------------------
//
// In the child only the forking thread runs; a reader that was inside a lookup at the fork stays
// inside for good. The child's writes that release storage, in that dictionary and in one made
// after the fork, must neither wait for it for ever nor release what it might be reading. Each
// child must exit 0 within its bound (a hung child is killed and fails the test).

/// Waits up to `bound` for the child `pid`; its exit status, or -1 after killing it.
int WaitForChild(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// The child's work: grows `map` through several rehashes and a new dictionary likewise; 0 when
/// every key is then found.
int ChildWrites(Map &map) {
    for (Key i = 1000; i < 20'000; ++i) {
        map.TryAdd(KeyOf(i), ValueOf(KeyOf(i)));
    }
    map.Clear();
    Fill(map, 1000);
    Map fresh(0, 4);
    Fill(fresh, 20'000);
    return LookUp(map, 1000) == 1000 && LookUp(fresh, 20'000) == 20'000 ? 0 : 1;
}

TEST(ReadersAcrossFork, TheChildWritesAndExitsWhileTheParentsReaderWasInsideALookup) {
    Map map(0, 4);
    Fill(map, 1000);
    std::atomic<bool> stop{false};
    std::atomic<Key> lookups{0};
    std::thread reader([&]() {
        while (!stop.load(std::memory_order_relaxed)) {
            lookups += LookUp(map, 1000); // inside a lookup nearly all the time
        }
    });
    while (lookups.load() < 10'000) {
        std::this_thread::yield();
    }
    // Several children, so that some fork finds the reader inside a lookup.
    for (int child = 0; child < 5; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::_exit(ChildWrites(map));
        }
        EXPECT_EQ(WaitForChild(pid, std::chrono::seconds(60)), 0) << "child " << child;
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(LookUp(map, 1000), 1000u);
}

} // namespace
