// SharedReads.h - storage that readers on other threads walk without a lock while its writer changes it.
//
// Owns: how a writer stores into such storage and a reader loads from it (one atomic access per
// word), the read sections that tell a writer when no reader can still be inside storage it is
// about to release, and `ReaderSafeMemory`, the memory policy that waits for them before it releases
// a block. Knows nothing of dictionaries: ConcurrentDictionary.h builds its lookups without a lock
// on it, and Dictionary.h and ObjectPool.h store through it when their memory policy says that such
// readers may be inside their storage (`HasSharedReaders`).
//
//   Words. Every word that a reader may load while a writer may store it is accessed atomically, at
//   its own size: the writer's stores are relaxed (a link that makes storage reachable is a release),
//   the reader's loads relaxed (a link or a table pointer it follows is an acquire). So the program
//   has no data race in the language's sense, and ThreadSanitizer sees none. Each load is whole, but
//   several loads together may mix the states before and after a write: a reader must validate what
//   it read before it acts on it (ConcurrentDictionary checks its shard's version), and until then
//   may only follow the links it loaded into storage that its read section keeps alive. Only
//   trivially copyable types of one word (1, 2, 4 or 8 bytes, aligned to their size:
//   `IsSharedWord`) can be stored this way.
//
//   Read sections. Each thread that reads without a lock owns a record, one 128-byte line pair on a
//   process-wide list (made on its first read, given back when the thread ends, reused by a later
//   thread), whose state word is `inside` while the thread is inside a read section and `outside`
//   otherwise. Entering and leaving each store that word and load nothing; leaving is a release. A
//   writer that has made a block unreachable (no reader entering from now on can find it) calls
//   `WaitForReaders`, which waits for every record it finds inside: it marks the record (a
//   compare-exchange of `inside` to `insideSeen`), and waits until the word is no longer the mark.
//   The reader's next store, leaving or entering a later section, overwrites the mark; a section
//   entered after the mark began after the block became unreachable and cannot be in it. So no
//   reader can then be inside the block, and it may be released. The mark is what lets the reader
//   store constants: with a word that only says inside or outside, a writer could not tell the
//   section it found from a later one, and might wait forever for a thread that looks keys up
//   without pause (a counter, loaded and stored again on every entry, told them apart, but its load
//   of the word the previous lookup had just stored cost one thread 1.2x on the mixed workload of
//   8M keys). A reader never waits for anything, so the wait is as long as the longest lookup in
//   progress (longer only while a reader is pre-empted), and the memory is released at once, never
//   parked.
//
//   Why the reader needs no fence. A reader's entering store must be visible to a writer's scan
//   before the reader loads the pointers that lead into the storage, or the writer could release a
//   block a reader is about to enter. A full fence per lookup would give that, at the price of
//   serialising the cache misses of one lookup with the next one's (with one thread, lookups ran at
//   half the plain dictionary's rate behind the lock's fence). On Linux the writer pays instead:
//   before scanning the records it calls membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), which runs a
//   full barrier on every processor that runs a thread of this process, so a reader either entered
//   before that barrier (and the scan sees its record odd) or loads the pointers after it (and finds
//   the block unreachable). Where membarrier is unavailable (another system, an old kernel, a
//   sandbox that refuses it), readers issue a full fence when they enter. A writer skips the
//   barrier and the scan when no thread holds a record at all. Entering inline
//   (`EnterInline`) is for a thread that has its record and need not fence: one thread-local
//   load and one store. Every other entry goes out of line (`Enter`), and so does every entry
//   while the thread holds an `InlineEntrySuspended`: a caller puts on the out-of-line path the
//   checks that only such a thread needs (ConcurrentDictionary's refusal of a lookup from inside
//   its own callbacks), and its inline path loads nothing for them.
//
//   A thread inside a read section must not write to such storage, nor wait for readers: it would
//   wait for itself. The read sections do not nest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "DictionaryCheck.h"

/// Test-only access to the read sections' records. Declared here, defined only by the tests.
struct ReadSectionInspector;

namespace DictionaryDetail {

/// Whether a `T` can be stored and loaded as one atomic word: trivially copyable, 1, 2, 4 or 8 bytes,
/// aligned to its size (so that the access is lock-free and never split).
template <typename T>
struct IsSharedWord
    : std::bool_constant<std::is_trivially_copyable_v<T> &&
                         (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) &&
                         alignof(T) >= sizeof(T)> {};

/// Whether readers may walk storage of the memory policy `TMemoryAllocator` without a lock while it
/// changes: the policy says so with a member `static constexpr bool sharedReaders = true`.
template <typename TMemoryAllocator, typename = void>
struct HasSharedReaders : std::false_type {};
template <typename TMemoryAllocator>
struct HasSharedReaders<TMemoryAllocator, std::void_t<decltype(TMemoryAllocator::sharedReaders)>>
    : std::bool_constant<TMemoryAllocator::sharedReaders> {};

/// Stores `value` into `object`, a word that readers may load at the same time.
template <typename T>
inline void SharedStore(T &object, T value, std::memory_order order = std::memory_order_relaxed) noexcept {
    static_assert(IsSharedWord<T>::value, "only one-word trivially copyable types are shared");
    __atomic_store(&object, &value,
                   order == std::memory_order_release ? __ATOMIC_RELEASE : __ATOMIC_RELAXED);
}

/// Loads `object`, a word that a writer may store at the same time.
template <typename T>
inline T SharedLoad(const T &object, std::memory_order order = std::memory_order_relaxed) noexcept {
    static_assert(IsSharedWord<T>::value, "only one-word trivially copyable types are shared");
    T value;
    __atomic_load(&object, &value,
                  order == std::memory_order_acquire ? __ATOMIC_ACQUIRE : __ATOMIC_RELAXED);
    return value;
}

#if defined(__SANITIZE_THREAD__)
#define DICTIONARY_THREAD_SANITIZER_ 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DICTIONARY_THREAD_SANITIZER_ 1
#endif
#endif

/// std::atomic_thread_fence(order). ThreadSanitizer does not model fences (gcc warns about them
/// there); under it, a read-modify-write of an atomic of the calling thread's own takes the fence's
/// place: a full barrier on the processor (x86 locks the instruction), and nothing the sanitizer
/// would take for synchronisation between threads. Every access that can race is atomic anyway.
inline void Fence(std::memory_order order) noexcept {
#if defined(DICTIONARY_THREAD_SANITIZER_)
    static thread_local std::atomic<unsigned> own{0};
    own.fetch_add(0, order == std::memory_order_seq_cst ? std::memory_order_seq_cst
                                                        : std::memory_order_acq_rel);
#else
    std::atomic_thread_fence(order);
#endif
}

/// The read sections of all threads, and the writer's wait for them (see the header comment).
class ReadSection {
    struct _Record;

public:
    /// What Enter returns for Leave: the calling thread's record, null when nothing was entered.
    struct Entered {
        _Record *record;
    };

    /// Enters the calling thread's read section and returns what Leave takes. Returns a null
    /// record, entering nothing, only when the thread has no record and none can be made (storage
    /// exhausted): the caller then reads under its lock instead.
    static Entered Enter() noexcept {
        const Entered entered = EnterInline();
        if (__builtin_expect(entered.record != nullptr, true)) {
            return entered;
        }
        return _EnterOutOfLine();
    }

    /// Enter's inline part: enters the read section of a thread that has its record and need not
    /// fence (one thread-local load and one store), and returns a null record, entering nothing,
    /// for any other thread, which calls Enter instead: its first entry, every entry of a thread
    /// that fences, and every entry while an InlineEntrySuspended of the thread lives. For a
    /// caller that takes that case out of line as a whole: after Enter, whose out-of-line part
    /// joins its straight path, gcc tests the returned record on the straight path too.
    static Entered EnterInline() noexcept {
        _Record *const record = _unfenced;
        if (__builtin_expect(record == nullptr, false)) {
            return {nullptr};
        }
        record->state.store(_inside, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst); // the writer's barrier does the rest
        return {record};
    }

    /// Leaves the read section that Enter entered, given what Enter returned (a record that is not
    /// null). Every load of shared storage comes before it.
    static void Leave(Entered entered) noexcept {
        entered.record->state.store(_outside, std::memory_order_release);
    }

    /// Returns once no reader can be inside storage that was made unreachable before the call.
    /// Not to be called from inside a read section.
    static void WaitForReaders() noexcept {
        if (_unshared > 0) {
            return; // the caller knows that no reader can reach what it releases (see Unshared)
        }
        DICTIONARY_CHECK(_mine == nullptr ||
                         _mine->state.load(std::memory_order_relaxed) == _outside);
        // Orders the unlinking stores before the loads of the scan (and pairs with the fence or
        // the read-modify-write by which a reader takes a record).
        Fence(std::memory_order_seq_cst);
        bool anyTaken = false;
        for (_Record *record = _records.load(std::memory_order_acquire); record != nullptr;
             record = record->next) {
            if (record->taken.load(std::memory_order_relaxed)) {
                anyTaken = true;
                break;
            }
        }
        if (!anyTaken) {
            return;
        }
        if (!_ReadersFenceDecision()) {
            _BarrierOnEveryProcessor();
        }
        for (_Record *record = _records.load(std::memory_order_acquire); record != nullptr;
             record = record->next) {
            // Marks a section found inside; a failure loads what the reader stored meanwhile
            // (outside: done; inside again: a later section, marked in turn; the mark of another
            // writer: waited for alike).
            std::uint64_t state = record->state.load(std::memory_order_acquire);
            while (state == _inside &&
                   !record->state.compare_exchange_weak(state, _insideSeen,
                                                        std::memory_order_acq_rel,
                                                        std::memory_order_acquire)) {
            }
            if (state == _outside) {
                continue;
            }
            for (unsigned waits = 0; record->state.load(std::memory_order_acquire) == _insideSeen;
                 ++waits) {
                if (waits < 64) {
                    _Pause();
                } else {
                    std::this_thread::yield(); // the reader was pre-empted
                }
            }
        }
    }

    /// While one lives, the calling thread's WaitForReaders returns at once: for storage that no
    /// reader can reach, such as that of a dictionary being destroyed (no thread may use it then).
    class Unshared {
    public:
        Unshared() noexcept { ++_unshared; }
        ~Unshared() { --_unshared; }
        Unshared(const Unshared &) = delete;
        Unshared &operator=(const Unshared &) = delete;
    };

    /// While one lives, EnterInline returns a null record on the calling thread, whose entries all
    /// go out of line (Enter). Nests. For code during which a reader of the caller's must take a
    /// path with checks of its own: ConcurrentDictionary holds one while a thread runs code under a
    /// shard lock that may call back into the dictionary.
    class InlineEntrySuspended {
    public:
        InlineEntrySuspended() noexcept {
            ++_suspensions;
            _unfenced = nullptr;
        }
        ~InlineEntrySuspended() {
            if (--_suspensions == 0) {
                _unfenced = _InlineRecord();
            }
        }
        InlineEntrySuspended(const InlineEntrySuspended &) = delete;
        InlineEntrySuspended &operator=(const InlineEntrySuspended &) = delete;
    };

    /// Whether readers fence when they enter (membarrier is unavailable). For the tests.
    static bool ReadersFence() noexcept { return _ReadersFenceDecision(); }

    ReadSection() = delete; // a set of rules, never instantiated

private:
    friend struct ::ReadSectionInspector;

    /// The states of a record: its thread outside any read section, inside one, and inside one
    /// that a writer found and waits for (stored only by the writer's compare-exchange).
    static constexpr std::uint64_t _outside = 0;
    static constexpr std::uint64_t _inside = 1;
    static constexpr std::uint64_t _insideSeen = 2;

    /// One thread's record: its state, on a 128-byte line pair of its own (the adjacent-line
    /// prefetchers fetch lines in pairs; two threads' records on one pair would pass it back and
    /// forth on every lookup).
    struct alignas(128) _Record {
        std::atomic<std::uint64_t> state{_outside};
        std::atomic<bool> taken{true};
        _Record *next = nullptr; // written before the record is published, never after
    };

    /// Gives the thread's record back when the thread ends.
    struct _Release {
        ~_Release() {
            if (_mine != nullptr) {
                _unfenced = nullptr;
                _mine->taken.store(false, std::memory_order_release);
                _mine = nullptr;
            }
        }
    };

    /// Enter for a thread without a record yet (it takes one) or whose entries fence.
    [[gnu::noinline, gnu::cold]] static Entered _EnterOutOfLine() noexcept {
        _Record *record = _mine;
        if (record == nullptr) {
            record = _Register();
            if (record == nullptr) {
                return {nullptr};
            }
        }
        // Read sections do not nest: a nested one would leave the outer one unprotected.
        DICTIONARY_CHECK(record->state.load(std::memory_order_relaxed) == _outside);
        record->state.store(_inside, std::memory_order_relaxed);
        if (_ReadersFenceDecision()) {
            Fence(std::memory_order_seq_cst);
        } else {
            // A first entry, or one while inline entry is suspended: no fence either way.
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        return {record};
    }

    /// The calling thread's record: a free one from the list, or a new one pushed on it. Null when
    /// none can be had.
    [[gnu::noinline, gnu::cold]] static _Record *_Register() noexcept {
        _Record *record = nullptr;
        for (_Record *r = _records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
            bool expected = false;
            if (!r->taken.load(std::memory_order_relaxed) &&
                r->taken.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
                record = r;
                break;
            }
        }
        if (record == nullptr) {
            record = new (std::nothrow) _Record();
            if (record == nullptr) {
                return nullptr;
            }
            _Record *head = _records.load(std::memory_order_relaxed);
            do {
                record->next = head;
            } while (!_records.compare_exchange_weak(head, record, std::memory_order_seq_cst,
                                                     std::memory_order_relaxed));
        }
        // The same answer for every thread, decided once. A thread that need not fence enters
        // inline from now on (a process-wide flag read on every lookup cost them 5-10% at 15
        // threads); one that fences keeps entering out of line, where its fence costs far more.
        thread_local _Release release;
        static_cast<void>(release);
        _mine = record;
        _unfenced = _InlineRecord();
        // Pairs with the writer's fence before its scan: either the writer sees the record taken,
        // or this thread's first loads see what the writer unlinked before its fence.
        Fence(std::memory_order_seq_cst);
        return record;
    }

    /// What `_unfenced` holds while no InlineEntrySuspended lives: the thread's record, unless it
    /// has none or fences.
    static _Record *_InlineRecord() noexcept {
        return _suspensions == 0 && _mine != nullptr && !_ReadersFenceDecision() ? _mine : nullptr;
    }

    /// Whether readers fence when they enter: decided once for the process, on first use.
    static bool _ReadersFenceDecision() noexcept {
        static const bool fence = !_UseBarrier();
        return fence;
    }

    /// Whether the writers' barrier is available: registers the process for it once.
    static bool _UseBarrier() noexcept {
#if defined(__linux__) && defined(__NR_membarrier) && !defined(DICTIONARY_READERS_FENCE)
        const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
            return false;
        }
        return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
        return false;
#endif
    }

    static void _BarrierOnEveryProcessor() noexcept {
#if defined(__linux__) && defined(__NR_membarrier) && !defined(DICTIONARY_READERS_FENCE)
        // Registered before any reader could skip its fence, so it cannot fail.
        const long result = syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        DICTIONARY_CHECK(result == 0);
#endif
    }

    static void _Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static inline std::atomic<_Record *> _records{nullptr};
    static inline thread_local _Record *_mine = nullptr;
    // _mine when it need not fence and no InlineEntrySuspended lives: what EnterInline loads
    static inline thread_local _Record *_unfenced = nullptr;
    static inline thread_local unsigned _suspensions = 0; // InlineEntrySuspended alive
    static inline thread_local unsigned _unshared = 0;
};

/// The memory policy of storage that readers walk without a lock: `TMemoryAllocator`'s storage,
/// released only once no reader can be inside it (ReadSection::WaitForReaders).
template <typename TMemoryAllocator>
struct ReaderSafeMemory {
    static constexpr bool sharedReaders = true;

    static void *Allocate(size_t size) noexcept { return TMemoryAllocator::Allocate(size); }

    static void Deallocate(void *pointer, size_t size) noexcept {
        ReadSection::WaitForReaders();
        TMemoryAllocator::Deallocate(pointer, size);
    }

    ReaderSafeMemory() = delete;
};

} // namespace DictionaryDetail
