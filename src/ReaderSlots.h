// ReaderSlots.h - the threads that read one concurrent dictionary without its locks, and the
// writer's question whether one of them may still be inside storage it has made unreachable.
//
// Owns: one dictionary's reader slots (`ReaderSlots`), each thread's claim on one of them, the read
// sections that readers open and close in their slot, and the grace period a writer waits for
// before storage that readers walked may be released. Knows nothing of tables: ConcurrentDictionary
// keeps the storage that waits (SharedStores.h) and asks here when it may go.
//
//   Where the state lives. Everything that the safety of a lookup depends on belongs to the
//   dictionary: a block of slots that the dictionary allocates and no other dictionary shares.
//   A thread that reads the dictionary without a lock claims a slot of that block (a
//   compare-exchange on its first lookup) and from then on opens and closes its read sections in it;
//   writers scan the slots of that block and of no other. So two dictionaries, two modules of one
//   program (each with its own copy of this header's functions), a forked child and a thread in its
//   exit never meet in shared state: a writer sees exactly the readers of its own dictionary.
//   A thread keeps, in thread-local storage, which slot it holds in which block: only a cache, so
//   that its lookups find their slot with two loads. Losing it costs a claim, never safety: a
//   thread without an entry claims again or, when it cannot, reads under the lock.
//
//   A slot's state word is `outside` while its thread is outside any read section and `inside`
//   while inside one. Entering and leaving each store that word and load nothing; leaving is a
//   release. A writer that has made storage unreachable (no lookup starting now can find it) calls
//   WaitForReaders: it marks every slot it finds inside (a compare-exchange of `inside` to
//   `insideSeen`) and waits until the word is no longer the mark. The reader's next store, leaving
//   or entering a later section, overwrites the mark; a section entered after the mark began after
//   the storage became unreachable and cannot be in it. The mark is what lets readers store
//   constants: with a word that only says inside or outside, a writer could not tell the section it
//   found from a later one, and might wait for ever for a thread that looks keys up without pause.
//
//   Bounded waits. A reader that stays inside longer than a moment was pre-empted, or belongs to a
//   thread that no longer runs (in a child made by fork, the parent's other threads are gone, and
//   one may have been inside). WaitForReaders therefore gives up after about a millisecond and says
//   so; the caller keeps the storage and asks again later. A writer never waits without bound.
//
//   Why the reader needs no fence. A reader's entering store must be visible to a writer's scan
//   before the reader loads the pointers that lead into the storage, or the writer could release
//   storage a reader is about to enter. A full fence per lookup would give that, at the price of
//   serialising the cache misses of one lookup with the next one's. On Linux the writer pays
//   instead: before scanning it calls membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), which runs a
//   full barrier on every processor that runs a thread of this process, so a reader either entered
//   before that barrier (and the scan sees it inside) or loads the pointers after it (and finds the
//   storage unreachable). Each block decides when it is made whether the barrier is available (the
//   kernel, a sandbox that refuses it); where it is not, its readers fence as they enter. A writer
//   skips the barrier and the scan when no thread ever claimed a slot of the block.
//
//   Entering inline (`EnterInline`) is for a thread whose cache names this block and whose readers
//   need no fence: two thread-local loads, one compare and one store. Every other entry goes out of
//   line (`Enter`), and so does every entry after `SuspendInlineEntry` until the thread enters out
//   of line with inline entry allowed again: a caller puts on the out-of-line path the checks that
//   only some entries need (ConcurrentDictionary's refusal of a lookup from its own callbacks).
//
//   Lifetimes. The block lives until the dictionary and every thread that holds a slot of it have
//   let go of it (a reference count). A thread lets go of its slots when it ends (a thread_local
//   destructor), when it needs room for a slot of another block (eight at a time), and when it
//   finds that the dictionary is gone. A lookup during the thread's end, after its slots are given
//   back, reads under the lock: nothing is claimed again then, so a thread never leaves a slot
//   behind.
//
//   A thread inside a read section must not write to such storage nor wait for readers. Read
//   sections do not nest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "DictionaryCheck.h"
#include "SharedStores.h"

namespace dictionary {

/// Test-only access to reader slots. Declared here, defined only by the tests.
struct ReaderSlotsInspector;

namespace detail {

/// The reader slots of one dictionary (see the header comment). Aligned as its slots, which follow
/// it in the same block.
class alignas(128) ReaderSlots {
public:
    /// One thread's slot, on a 128-byte line pair of its own (the adjacent-line prefetchers fetch
    /// lines in pairs; two readers on one pair would pass it back and forth on every lookup).
    struct alignas(128) Slot {
        std::atomic<std::uint64_t> state{0};
        std::atomic<std::uint32_t> taken{0};
    };

    /// A new block for one dictionary, which holds its first reference: at least 64 slots, two per
    /// hardware thread. Decides whether its readers fence. Throws std::bad_alloc.
    static ReaderSlots *Create() {
        const size_t threads = std::thread::hardware_concurrency();
        size_t count = 64;
        while (count < 2 * threads && count < (size_t(1) << 16)) {
            count *= 2;
        }
        void *storage = ::operator new(sizeof(ReaderSlots) + count * sizeof(Slot),
                                       std::align_val_t(alignof(ReaderSlots)));
        return ::new (storage) ReaderSlots(count);
    }

    /// The dictionary lets go of its block: no thread may read it any more. The block goes once
    /// the threads that hold slots of it have let go too.
    void Abandon() noexcept {
        _abandoned.store(true, std::memory_order_release);
        _Unreference();
    }

    ReaderSlots(const ReaderSlots &) = delete;
    ReaderSlots &operator=(const ReaderSlots &) = delete;

    // ---- Readers ----

    /// Enters the read section of a thread whose cache names this block and that need not fence,
    /// and returns its slot; returns null, entering nothing, for any other thread, which calls
    /// Enter instead.
    Slot *EnterInline() const noexcept {
        const _ThreadCache &cache = _Cache();
        if (__builtin_expect(cache.slots != this, false)) {
            return nullptr;
        }
        Slot *slot = cache.slot;
        if (slot == nullptr) {
            __builtin_unreachable(); // a cache that names a block names a slot of it
        }
        slot->state.store(_inside, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst); // the writer's barrier does the rest
        return slot;
    }

    /// Enters the calling thread's read section in its slot of this block, claiming one first if
    /// the thread holds none; returns the slot, or null, entering nothing, when the thread cannot
    /// have one (all are taken, or the thread is ending): the caller then reads under its lock.
    /// With `allowInline`, the thread's later entries go inline (unless its readers fence).
    [[gnu::noinline, gnu::cold]] Slot *Enter(bool allowInline) noexcept {
        _ThreadCache &cache = _Cache();
        if (cache.ended) {
            return nullptr;
        }
        Slot *slot = _ClaimsOfThread().SlotIn(*this);
        if (slot == nullptr) {
            return nullptr;
        }
        // Read sections do not nest: a nested one would leave the outer one unprotected.
        DICTIONARY_CHECK(slot->state.load(std::memory_order_relaxed) == _outside);
        if (allowInline && !_readersFence) {
            cache.slots = this;
            cache.slot = slot;
        }
        slot->state.store(_inside, std::memory_order_relaxed);
        if (_readersFence) {
            Fence(std::memory_order_seq_cst);
        } else {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        return slot;
    }

    /// Leaves the read section entered in `slot`. Every load of shared storage comes before it.
    static void Leave(Slot *slot) noexcept {
        slot->state.store(_outside, std::memory_order_release);
    }

    /// Sends the calling thread's next entries into any block out of line (Enter), until one of
    /// them allows inline entry again.
    static void SuspendInlineEntry() noexcept { _Cache().slots = nullptr; }

    /// Whether this block's readers fence as they enter (the writers' barrier is unavailable).
    bool ReadersFence() const noexcept { return _readersFence; }

    // ---- Writers ----

    /// Returns true once no reader can be inside storage that was made unreachable before the call;
    /// false, after about a millisecond, when a reader found inside has not left by then (the caller
    /// keeps the storage and asks again later). Not to be called from inside a read section.
    bool WaitForReaders() const noexcept {
        // Orders the unlinking stores before the loads of the scan (and pairs with the fence by
        // which a thread claims a slot).
        Fence(std::memory_order_seq_cst);
        const unsigned claimed = _claimedEnd.load(std::memory_order_acquire);
        if (claimed == 0) {
            return true; // no thread ever read without the lock
        }
        if (!_readersFence) {
            _BarrierOnEveryProcessor();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        for (unsigned i = 0; i != claimed; ++i) {
            const Slot &slot = _Slots()[i];
            // Marks a section found inside; a failure loads what the reader stored meanwhile
            // (outside: done; inside again: a later section, marked in turn; the mark of another
            // writer: waited for alike).
            std::uint64_t state = slot.state.load(std::memory_order_acquire);
            while (state == _inside &&
                   !const_cast<Slot &>(slot).state.compare_exchange_weak(
                       state, _insideSeen, std::memory_order_acq_rel, std::memory_order_acquire)) {
            }
            if (state == _outside) {
                continue;
            }
            for (unsigned waits = 0; slot.state.load(std::memory_order_acquire) == _insideSeen;
                 ++waits) {
                if (waits < 64) {
                    Pause();
                } else {
                    std::this_thread::yield(); // the reader was pre-empted
                    // Gives up only on a mark still there after the bound: the yield may have
                    // outlasted the bound while the reader left.
                    if (waits % 16 == 0 && std::chrono::steady_clock::now() > deadline &&
                        slot.state.load(std::memory_order_acquire) == _insideSeen) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

private:
    friend struct ::dictionary::ReaderSlotsInspector;

    static constexpr std::uint64_t _outside = 0;
    static constexpr std::uint64_t _inside = 1;
    static constexpr std::uint64_t _insideSeen = 2; // stored only by a writer's compare-exchange

    explicit ReaderSlots(size_t count) noexcept
        : _references(1), _abandoned(false), _claimedEnd(0), _count(count),
          _readersFence(!_UseBarrier()) {
        for (size_t i = 0; i < count; ++i) {
            ::new (static_cast<void *>(&_Slots()[i])) Slot();
        }
    }

    Slot *_Slots() noexcept { return reinterpret_cast<Slot *>(this + 1); }
    const Slot *_Slots() const noexcept { return reinterpret_cast<const Slot *>(this + 1); }

    /// Takes a free slot for the calling thread, with a reference to the block; null when all are
    /// taken.
    Slot *_Claim() noexcept {
        for (size_t i = 0; i < _count; ++i) {
            Slot &slot = _Slots()[i];
            std::uint32_t expected = 0;
            if (slot.taken.load(std::memory_order_relaxed) == 0 &&
                slot.taken.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
                unsigned end = _claimedEnd.load(std::memory_order_relaxed);
                while (end < i + 1 &&
                       !_claimedEnd.compare_exchange_weak(end, static_cast<unsigned>(i + 1),
                                                          std::memory_order_seq_cst)) {
                }
                _references.fetch_add(1, std::memory_order_relaxed);
                // Pairs with the writer's fence before its scan: either the writer sees the slot
                // claimed, or this thread's first loads see what the writer unlinked before it.
                Fence(std::memory_order_seq_cst);
                return &slot;
            }
        }
        return nullptr;
    }

    /// Gives a slot of the calling thread back, with its reference.
    void _Unclaim(Slot *slot) noexcept {
        DICTIONARY_CHECK(slot->state.load(std::memory_order_relaxed) == _outside);
        slot->taken.store(0, std::memory_order_release);
        _Unreference();
    }

    void _Unreference() noexcept {
        if (_references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~ReaderSlots();
            ::operator delete(static_cast<void *>(this), std::align_val_t(alignof(ReaderSlots)));
        }
    }

    bool _Abandoned() const noexcept { return _abandoned.load(std::memory_order_acquire); }

    /// The calling thread's cache of its slot in the block it read last: trivially constructed and
    /// destroyed, so that the inline entry reaches it without a guard. `ended` once the thread has
    /// given its slots back at its end.
    struct _ThreadCache {
        const ReaderSlots *slots;
        Slot *slot;
        bool ended;
    };
    static _ThreadCache &_Cache() noexcept {
        static thread_local _ThreadCache cache{nullptr, nullptr, false};
        return cache;
    }

    /// The slots the calling thread holds, in up to eight blocks. Given back when the thread ends.
    class _Claims {
    public:
        _Claims() noexcept = default;
        _Claims(const _Claims &) = delete;
        _Claims &operator=(const _Claims &) = delete;

        ~_Claims() {
            _ThreadCache &cache = _Cache();
            cache.slots = nullptr;
            cache.ended = true;
            for (_Entry &entry : _entries) {
                _Drop(entry);
            }
        }

        /// The thread's slot in `block`, claimed now if it holds none; null when none can be had.
        Slot *SlotIn(ReaderSlots &block) noexcept {
            _Entry *free = nullptr;
            for (_Entry &entry : _entries) {
                if (entry.block == &block) {
                    return entry.slot;
                }
                if (entry.block != nullptr && entry.block->_Abandoned()) {
                    _Drop(entry); // its dictionary is gone
                }
                if (entry.block == nullptr && free == nullptr) {
                    free = &entry;
                }
            }
            if (free == nullptr) {
                free = &_entries[_nextEvicted];
                _nextEvicted = (_nextEvicted + 1) % _capacity;
                _Drop(*free);
            }
            Slot *slot = block._Claim();
            if (slot != nullptr) {
                *free = {&block, slot};
            }
            return slot;
        }

    private:
        struct _Entry {
            ReaderSlots *block;
            Slot *slot;
        };
        static constexpr unsigned _capacity = 8;

        static void _Drop(_Entry &entry) noexcept {
            if (entry.block == nullptr) {
                return;
            }
            _ThreadCache &cache = _Cache();
            if (cache.slots == entry.block) {
                cache.slots = nullptr;
            }
            entry.block->_Unclaim(entry.slot);
            entry = {nullptr, nullptr};
        }

        _Entry _entries[_capacity] = {};
        unsigned _nextEvicted = 0;
    };

    static _Claims &_ClaimsOfThread() noexcept {
        static thread_local _Claims claims;
        return claims;
    }

    /// Whether the writers' barrier is available: registers the process for it.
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
        // Registered before any reader of this block could skip its fence, so it cannot fail.
        const long result = syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        DICTIONARY_CHECK(result == 0);
#endif
    }

    std::atomic<size_t> _references; // the dictionary's, and one per slot a thread holds
    std::atomic<bool> _abandoned;    // the dictionary is gone
    std::atomic<unsigned> _claimedEnd; // slots [0, _claimedEnd) have been claimed at some time
    size_t _count;
    bool _readersFence;
};

static_assert(sizeof(ReaderSlots) % alignof(ReaderSlots::Slot) == 0,
              "the slots follow the block's fields on their own line pairs");

} // namespace detail

} // namespace dictionary
