// ConcurrentDictionary.h - a dictionary shared between threads: shards, each a Dictionary with its lock.
//
// Design
// ------
// `ConcurrentDictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>` maps unique keys to values
// and may be used by any number of threads at once.
//
//   Shards. The table is an array of shards, a power of two of them fixed at construction. Each shard
//   is a `Dictionary` (Dictionary.h) with its own lock, and sits on its own 128-byte line pair, so a
//   thread that writes one shard's lock never invalidates the line another thread reads for its
//   neighbour (the adjacent-line prefetchers fetch lines in pairs, hence 128 bytes: 64-byte shards
//   gained nothing with one thread and ran misses 10% slower with 15).
//
//   Which shard. The comparer's hash is multiplied by 2^64 / golden ratio (a bijection of size_t);
//   the top bits of the product name the shard, so integer keys, which hash to themselves, spread
//   evenly over the shards whatever their stride. Inside its shard a key's bucket comes from the
//   comparer's hash alone, as in a plain Dictionary, and its bucket filter bits from the top of the
//   hash times another constant (BucketFilter.h): with one product for both, every key of a shard
//   would set the same two filter bits, and the filter would rule out no miss. Each operation calls
//   the comparer's GetHashCode once, before it takes the lock, and hands that hash to the shard's
//   Dictionary (through its hash-taking private members), so a string key is hashed once, not
//   twice. Measured with 1,000,000 keys and 1,024 shards: the longest chain is 2 for sequential keys
//   and for keys strided by 1,024 or by 31 x 4,096, and 7 for random keys (as in one unsharded
//   table); 9% of sequential and 0.1% of strided-by-1,024 keys sit outside their bucket's inline
//   slot. Hashing with the mixed hash inside the shards too kept the same longest chains but put 23%
//   and 29% of those keys outside.
//
//   How many shards. By default 64 per hardware thread, rounded up to a power of two, at least 64
//   (1,024 on 15 cores). Measured with 8,000,000 random keys and 15 threads on 15 cores: inserts
//   wait for shards that are rehashing, since all shards reach their growth points together, and
//   more shards make each rehash shorter: 1,024 shards inserted 1.25x faster than 256, and 4,096
//   another 1.23x faster, but 4,096 cost 4% on one-thread lookups and four times the memory of an
//   empty dictionary. Pass `shardCount` to choose otherwise.
//
//   Memory until used. Unless a capacity is asked for, every shard starts as a Dictionary without
//   storage (the state a moved-from Dictionary is in: one shared bucket that is never written), and
//   its first insertion builds its 31-bucket table, all or nothing. An empty dictionary is its shard
//   array alone, 128 bytes a shard (128 KiB for 1,024 shards; with 31 buckets each from the start
//   it held another 992 KiB for 64-bit keys and values). Lookups, removals, Clear, ForEach, EraseIf,
//   GetCount and destruction of an untouched shard allocate nothing; Reserve gives it a table.
//
//   The lock. A test-and-test-and-set spin lock that spins briefly, then yields, then sleeps, so
//   waiters for a holder that is rehashing or was pre-empted do not burn the cores. Measured with
//   the same keys against std::mutex: 1.2-1.8x faster with one thread, 1.1-1.6x with 15 (lookups,
//   inserts, the mixed workload, get-or-create). std::shared_mutex with shared readers came within
//   10% on lookups at 15 threads, but ran them a quarter slower with one thread and inserts and
//   get-or-create nearly 3x slower at 15: its reader count is a shared write as well, and costs more
//   than the flag. The lock's word is also the shard's version (next paragraph): one bit says that
//   a thread holds the lock, another that the holder may be writing. Lookups of one-word scalars
//   take no lock at all.
//
//   Lookups without the lock. ContainsKey and TryGetValue of keys and values that are one-word
//   scalars (integers, pointers, floating point; not enum keys, whose == may be the user's) under
//   the default comparer write no shared line. Each shard's version is its lock word, which a
//   writer keeps odd while it holds the lock and leaves at a new even value (a holder that only
//   reads leaves it even and as it found it). A reader loads the version (an acquire), retries
//   while it is odd, loads the shard's table geometry (bucket array, filter, capacity and its
//   reduction), checks that the version has not moved, walks the filter, bucket and chain with
//   relaxed atomic loads, and checks the version once more: unchanged, no write overlapped the walk
//   and its answer is that of a moment when the shard held still; moved, it tries again (8 times in
//   all, then it takes the lock). The walk never trusts what it loads before the final check beyond
//   following links: it stops after 64 nodes or at a link into nothing, and copies the value into a
//   local before it hands it out. That needs two things of the shard's Dictionary, which it does
//   through its memory policy (ReaderSafeMemory, SharedReads.h): every store into its slots, nodes
//   and filter is one atomic store per word, a new node's link a release, so that the reader's
//   loads are atomic too and ThreadSanitizer sees no race; and no block a reader may be inside is
//   released while it is: the reader holds a read section (one per-thread word, which that thread
//   only stores), and a rehash, TrimExcess, Clear or a pool block release waits for the sections
//   that were open when it made the block unreachable. AddOrUpdate, Visit and ForEach update such
//   values on a copy that replaces the stored value in one store. GetOrCreateValue of a present key
//   returns the value it finds so, without the lock. A writer keeps the version odd from taking the
//   lock to releasing it, callbacks included: while a creator, an update or a visitor of a writing
//   operation runs, lookups in its shard wait for it at the lock (after their 8 attempts), as they
//   did when every lookup locked. Measured with 8,000,000 random keys against the same code with
//   its lookups locked: even at 15 threads on hits and misses, 1.2-1.3x at 30 on misses, 2.5x on
//   get-or-create of 1,000 hot keys at 4 threads (3.2x on lookups of such keys at 15); but with one
//   thread misses ran at 0.56x and the mixed workload at 0.78x, and at 15 threads the mixed
//   workload at 0.78x. Much of that is instructions, since one thread overlaps its lookups' cache
//   misses only as far as the reorder window reaches. So the lookup is kept small enough for the
//   compiler to inline into its caller: everything it rarely needs (the retries, the locked
//   fallback, the callback check's walk, a thread's first registration) is out of line, taking the
//   key and returning the value in registers, and the first attempt is always inlined: 83
//   instructions per lookup of a present key instead of 92, 64 of an absent one instead of 72, and
//   misses 1.3-1.7x as fast at 15 threads. ContainsKey and TryGetValue themselves are always
//   inlined too (whether gcc -O2 inlined them flipped with small changes elsewhere), a thread
//   enters its read section with one thread-local load and no flag (ReadSection::EnterInline; its
//   first entry, and every entry of a thread that must fence, is one cold call), and a miss that
//   the filter rules out skips the last check (next paragraph): 77 and 57 instructions, at -O2 and
//   -O3. Since then a node's cached hash alone decides a match for integer and pointer keys
//   (Dictionary.h), the callback check has moved to the out-of-line entry (Callbacks, below), and
//   entering and leaving a read section store a constant instead of loading a counter to store it
//   again (SharedReads.h): 66 and 49 instructions. Every other key and value type is looked up
//   under the lock: its comparison or copy would run on bytes a writer may be changing.
//
//   Misses by the filter alone. A lookup whose bucket's filter word rules its key out answers
//   "absent" without checking the version after the word. The version's acquire at the start
//   makes every store of the writes before it visible, and every word that a writer stores into a
//   filter of a table that readers can reach keeps the bits of each pair that the bucket's chain
//   holds both before and after that write (Dictionary's _ReadShared lists the stores). So if the
//   key's pair was present when the lookup read the version and stayed so until it read the word,
//   the word holds its bits; a word without them means that the key was absent at one moment of
//   the lookup, or that a write which removed it ran during it. Either way the answer is that of a
//   moment inside the lookup. The model check in the tests explores every interleaving of such a
//   lookup with a writer that removes a neighbour, removes and adds the key and rehashes, and
//   catches the writers that break the rule.
//
//   Callbacks. A creator, update, visitor or predicate runs while its shard is locked, and so do the
//   key's and value's own copy, assignment and comparison. Each thread keeps a record of the
//   dictionaries it is inside; any member (except GetShardCount) called on one of them from such
//   code throws std::logic_error instead of deadlocking on the shard it already holds. Checking is
//   one thread-local load and compare, and lookups without the lock skip even that: while a thread
//   holds the record of a dictionary whose lookups go without the lock, it enters its read
//   sections out of line (ReadSection::InlineEntrySuspended), and the check runs there. Writing
//   the record costs 10% on a lookup loop, so the operations without callbacks keep it only when
//   code other than the library's can run under the lock. They skip it only when every operator
//   they apply is built in: keys that are arithmetic types, pointers or std::nullptr_t (member
//   pointers too, which the default comparer cannot hash), values that are any scalar (there
//   values are copied, assigned and destroyed, never compared), and the default policies. An enum
//   key keeps the record: the default comparer compares enums with their operator==, which may be
//   the user's. Callbacks that use other concurrent dictionaries must take them in one consistent
//   order across threads, as with any two locks.
//
// Guarantees
// ----------
//   * Single-key operations are linearizable: each runs entirely under its shard's lock, or, for a
//     lookup without the lock, reads the shard between two equal even versions, a span in which no
//     write to the shard ran, or reads a filter word that rules its key out, which the key's
//     absence at one moment of the lookup explains (above).
//   * GetOrCreateValue runs the creator exactly once for an absent key however many threads ask at
//     the same time (it runs under the shard lock), and every caller gets a copy of the same value.
//     If the creator throws, nothing is added, the exception reaches that caller, and a later call
//     creates again.
//   * Each operation keeps Dictionary's exception guarantee within its shard: a failed insertion or
//     rehash (std::bad_alloc, a throwing copy) changes nothing, and the lock is released.
//   * GetCount, ForEach, EraseIf, Clear and Reserve take the shards one after another: they are not
//     a snapshot across shards. GetCount is exact whenever no writer runs. If a ForEach visitor or an
//     EraseIf predicate throws, the shards already done stay done.
//   * TMemoryAllocator is called from several threads at once and must be thread-safe (the default
//     one is). The dictionary cannot be copied or moved, and must not be destroyed while in use.
//
// Errors: std::invalid_argument for a shard count that is not a power of two and for Add of a
// present key; std::bad_alloc when storage runs out or a size cannot exist; std::logic_error for a
// call from a callback, as above.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "Dictionary.h"

template <typename TKey, typename TValue,
          typename TEqualityComparer = DefaultEqualityComparer<TKey>,
          typename TMemoryAllocator = DefaultMemoryAllocator>
class ConcurrentDictionary;

/// Test-only access to a concurrent dictionary's shards. Declared here, defined only by the tests.
template <typename TConcurrentDictionary>
struct ConcurrentDictionaryInspector;

/// The concurrent dictionaries the calling thread is inside, innermost first: one record for every
/// shard lock it holds. Shared by all instantiations, so a callback that reaches back through a
/// dictionary of another type is caught as well.
class ConcurrentDictionaryThreadRecord {
    template <typename, typename, typename, typename>
    friend class ConcurrentDictionary;

    const void *_owner;
    const ConcurrentDictionaryThreadRecord *_outer;

    static inline thread_local const ConcurrentDictionaryThreadRecord *_innermost = nullptr;
};

template <typename TKey, typename TValue, typename TEqualityComparer, typename TMemoryAllocator>
class ConcurrentDictionary {
    /// Whether ContainsKey and TryGetValue read without the lock (see "Lookups without the lock"):
    /// keys that are scalars but not enums, under the default comparer (whose equality is the
    /// built-in ==), and scalar values, each one atomic word. Other types are looked up under the
    /// lock, since a lookup beside a writer would run their comparison or copy on bytes that a
    /// writer may be changing.
    static constexpr bool _readsWithoutLock =
        std::is_scalar_v<TKey> && !std::is_enum_v<TKey> && std::is_scalar_v<TValue> &&
        DictionaryDetail::IsSharedWord<TKey>::value && DictionaryDetail::IsSharedWord<TValue>::value &&
        std::is_same_v<TEqualityComparer, DefaultEqualityComparer<TKey>>;

    /// The shards' memory policy: with reads without the lock, TMemoryAllocator's storage released
    /// only once no reader can be inside it, and stored into word by word.
    using _ShardMemory = std::conditional_t<_readsWithoutLock,
                                            DictionaryDetail::ReaderSafeMemory<TMemoryAllocator>,
                                            TMemoryAllocator>;
    using _ShardDictionary = Dictionary<TKey, TValue, TEqualityComparer, _ShardMemory>;
    using _SharedRead = typename _ShardDictionary::_SharedRead;

    /// A shard's lock, and its version for the lookups without the lock, in one word. Bit 1 is set
    /// while a thread holds the lock, bit 0 (the word odd) while the holder may be changing the
    /// shard, and a writer leaves the word 4 more than before when it releases it; a holder that
    /// only reads leaves bit 0 clear and puts the value back, so that lookups beside it still
    /// answer. A waiter spins on a read of the word (no writes while it is held), then yields, then
    /// sleeps. One word instead of a flag and a version beside it: a writer takes the lock with one
    /// locked instruction, marks itself with a store to the line it now owns and releases the lock
    /// with another, where it loaded and stored the version twice more (4M keys, one thread:
    /// insertions 1.2x as fast).
    class _Lock {
    public:
        static constexpr std::uint64_t writing = 1; // the word is odd while a writer holds it
        static constexpr std::uint64_t held = 2;
        static constexpr std::uint64_t step = 4;

        /// Takes the lock, marked as a writer's when `write`; returns the word as it was before.
        std::uint64_t Lock(bool write) noexcept {
            // Only the bit of the old word is used, so that this is one `lock bts`: with the whole
            // old word, gcc makes it a load and a compare-exchange loop.
            if ((_word.fetch_or(held, std::memory_order_acquire) & held) != 0) {
                _LockContended();
            }
            // Only the holder stores into the word (a waiter's fetch_or leaves a held word alone).
            const std::uint64_t before = _word.load(std::memory_order_relaxed) - held;
            if (write) {
                _word.store(before | held | writing, std::memory_order_relaxed);
                // Orders the mark before every store of the change.
                DictionaryDetail::Fence(std::memory_order_release);
            }
            return before;
        }

        /// Releases the lock taken when the word was `before`: to the next version when `wrote`,
        /// else back to `before`.
        void Unlock(std::uint64_t before, bool wrote) noexcept {
            _word.store(wrote ? before + step : before, std::memory_order_release);
        }

        /// The word, for the lookups without the lock.
        std::uint64_t Load(std::memory_order order) const noexcept { return _word.load(order); }

    private:
        void _LockContended() noexcept {
            for (unsigned waits = 0;;) {
                while ((_word.load(std::memory_order_relaxed) & held) != 0) {
                    _Wait(waits);
                    waits += waits < 128 ? 1 : 0;
                }
                if ((_word.fetch_or(held, std::memory_order_acquire) & held) == 0) {
                    return;
                }
            }
        }

        /// 64 pauses of the processor (a shard operation takes well under a microsecond), then 64
        /// yields, then sleeps of 50 microseconds (the holder is rehashing or was pre-empted).
        static void _Wait(unsigned waits) noexcept {
            if (waits < 64) {
                Pause();
            } else if (waits < 128) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }

    public:
        static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }

    private:
        std::atomic<std::uint64_t> _word{0};
    };

    static constexpr size_t _shardAlignment = 128;

    struct alignas(_shardAlignment) _Shard {
        /// A shard without storage: its first insertion allocates its table.
        _Shard() noexcept : _dictionary(DictionaryDetail::WithoutStorage()) {}
        explicit _Shard(size_t capacity) : _dictionary(capacity) {}

        // Its word is the shard's version: a reader that sees the same even value before and
        // after its lookup read a state that no writer touched meanwhile.
        _Lock _lock;
        _ShardDictionary _dictionary;
    };

    /// Whether no code but the library's and the standard library's can run while a shard is
    /// locked by the operations without callbacks, which compare, copy, assign and destroy keys
    /// (hashing them comes before the lock), and copy, assign and destroy values (never compare
    /// them). For scalars these are the built-in operators, except an enum's ==, which may be the
    /// user's (the default comparer calls it): so keys that are scalars but not enums, values that
    /// are scalars, the default policies.
    static constexpr bool _onlyLibraryCodeInside =
        std::is_scalar_v<TKey> && !std::is_enum_v<TKey> && std::is_scalar_v<TValue> &&
        std::is_same_v<TEqualityComparer, DefaultEqualityComparer<TKey>> &&
        std::is_same_v<TMemoryAllocator, DefaultMemoryAllocator>;

    /// Holds a shard's lock. With `TRecord`, also records for the calling thread that it is inside
    /// this dictionary, so that code run under the lock cannot call back into it; where lookups go
    /// without the lock, it also sends the thread's lookups out of line meanwhile, to the path that
    /// checks the record (see Callbacks in the header comment). With `TWrite` (an operation that
    /// may change the shard), when readers go without the lock, marks the lock word as a writer's
    /// (odd) for as long as it holds the lock and leaves it at a new even value when it releases it.
    template <bool TRecord, bool TWrite>
    class _ShardGuard {
        static constexpr bool _versioned = TWrite && _readsWithoutLock;

    public:
        _ShardGuard(const ConcurrentDictionary &owner, _Shard &shard) : _shard(shard) {
            owner._CheckNotInside();
            _before = _shard._lock.Lock(_versioned);
            if constexpr (TRecord) {
                _record._owner = std::addressof(owner);
                _record._outer = ConcurrentDictionaryThreadRecord::_innermost;
                ConcurrentDictionaryThreadRecord::_innermost = &_record;
            }
        }

        ~_ShardGuard() {
            if constexpr (TRecord) {
                ConcurrentDictionaryThreadRecord::_innermost = _record._outer;
            }
            _shard._lock.Unlock(_before, _versioned);
        }

        _ShardGuard(const _ShardGuard &) = delete;
        _ShardGuard &operator=(const _ShardGuard &) = delete;

        _ShardDictionary &GetDictionary() const noexcept { return _shard._dictionary; }

    private:
        struct _NoSuspension {};
        using _Suspension = std::conditional_t<TRecord && _readsWithoutLock,
                                               DictionaryDetail::ReadSection::InlineEntrySuspended,
                                               _NoSuspension>;

        _Shard &_shard;
        std::uint64_t _before; // the lock word before it was taken
        ConcurrentDictionaryThreadRecord _record;
        _Suspension _suspension;
    };

    /// For the operations that run only key, value and policy code under the lock: those that only
    /// read, and those that may write.
    using _PlainGuard = _ShardGuard<!_onlyLibraryCodeInside, false>;
    using _PlainWriteGuard = _ShardGuard<!_onlyLibraryCodeInside, true>;
    /// For the operations that run a callback under the lock.
    using _CallbackGuard = _ShardGuard<true, true>;
    using _CallbackReadGuard = _ShardGuard<true, false>;

    template <typename TConcurrentDictionary>
    friend struct ConcurrentDictionaryInspector;

public:
    using key_type = TKey;
    using mapped_type = TValue;
    using size_type = size_t;

    /// An empty dictionary with the default shard count whose shards own no storage yet, the same
    /// as ConcurrentDictionary(0, 0). Not explicit, so that `= {}`, `return {};` and members and
    /// default arguments initialised from `{}` build one. Throws std::bad_alloc when the shard
    /// array cannot be allocated.
    ConcurrentDictionary() : ConcurrentDictionary(0, 0) {}

    /// Builds `shardCount` empty shards (0: 64 per hardware thread, rounded up to a power of two)
    /// with room for `capacity` pairs spread over them. With `capacity` 0 the shards own no bucket
    /// array until their first insertion; otherwise each gets its table now. Throws
    /// std::invalid_argument when `shardCount` is not a power of two, std::bad_alloc when storage
    /// runs out.
    explicit ConcurrentDictionary(size_t capacity, size_t shardCount = 0)
        : _shards(nullptr), _shardCount(shardCount == 0 ? _DefaultShardCount() : shardCount),
          _shardShift(63) {
        if ((_shardCount & (_shardCount - 1)) != 0) {
            throw std::invalid_argument("The shard count must be a power of two.");
        }
        while ((size_t(1) << (63 - _shardShift)) != _shardCount) {
            --_shardShift;
        }
        if (_shardCount > std::numeric_limits<size_t>::max() / sizeof(_Shard)) {
            throw std::bad_alloc();
        }
        const size_t shardCapacity = capacity / _shardCount + (capacity % _shardCount != 0);
        _shards = static_cast<_Shard *>(::operator new(_shardCount * sizeof(_Shard),
                                                       std::align_val_t(alignof(_Shard))));
        if (capacity == 0) {
            for (size_t i = 0; i < _shardCount; ++i) {
                ::new (static_cast<void *>(std::addressof(_shards[i]))) _Shard();
            }
            return;
        }
        size_t built = 0;
        try {
            for (; built < _shardCount; ++built) {
                ::new (static_cast<void *>(std::addressof(_shards[built]))) _Shard(shardCapacity);
            }
        } catch (...) {
            _DestroyShards(built);
            throw;
        }
    }

    /// Destroys every pair. No other thread may use the dictionary any more.
    ~ConcurrentDictionary() { _DestroyShards(_shardCount); }

    ConcurrentDictionary(const ConcurrentDictionary &) = delete;
    ConcurrentDictionary &operator=(const ConcurrentDictionary &) = delete;

    /// The number of shards, fixed at construction. Takes no lock and may be called from callbacks.
    size_t GetShardCount() const noexcept { return _shardCount; }

    /// The number of pairs, summed shard by shard: exact whenever no writer runs.
    size_t GetCount() const {
        size_t count = 0;
        for (size_t i = 0; i < _shardCount; ++i) {
            const _PlainGuard guard(*this, _shards[i]);
            count += guard.GetDictionary().GetCount();
        }
        return count;
    }

    // The two lookups are always inlined into their callers: where they read without the lock,
    // the lookup's first attempt is straight-line code of some sixty instructions, and a call
    // around it cost a third of the time at gcc -O2, which otherwise decides against inlining it
    // (one thread, 8M keys). Where they lock, they inline only a call.

    /// Whether `key` is present.
    [[gnu::always_inline]] bool ContainsKey(const TKey &key) const {
        if constexpr (_readsWithoutLock) {
            const size_t hashCode = TEqualityComparer::GetHashCode(key);
            _Shard &shard = _ShardOf(hashCode);
            TValue value{};
            const _SharedRead read = _ReadWithoutLock(shard, key, hashCode, value);
            if (read != _SharedRead::unsure) {
                return read == _SharedRead::present;
            }
            return _FindLocked(shard, key, hashCode).read == _SharedRead::present;
        } else {
            return _ContainsKeyLocked(key);
        }
    }

    /// Copies the value of `key` into `value` and returns true; returns false, leaving `value`
    /// alone, when the key is absent.
    [[gnu::always_inline]] bool TryGetValue(const TKey &key, TValue &value) const {
        if constexpr (_readsWithoutLock) {
            const size_t hashCode = TEqualityComparer::GetHashCode(key);
            _Shard &shard = _ShardOf(hashCode);
            const _SharedRead read = _ReadWithoutLock(shard, key, hashCode, value);
            if (read != _SharedRead::unsure) {
                return read == _SharedRead::present;
            }
            const _Found found = _FindLocked(shard, key, hashCode);
            if (found.read == _SharedRead::present) {
                value = found.value;
            }
            return found.read == _SharedRead::present;
        } else {
            return _TryGetValueLocked(key, value);
        }
    }

    /// Adds the pair. Throws std::invalid_argument, changing nothing, when `key` is present.
    void Add(const TKey &key, const TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        if (!guard.GetDictionary()._TryAdd(key, hashCode, value)) {
            _ShardDictionary::_ThrowValuePresent();
        }
    }

    /// Adds the pair and returns true when `key` is absent; returns false, changing nothing, when
    /// it is present.
    bool TryAdd(const TKey &key, const TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        return guard.GetDictionary()._TryAdd(key, hashCode, value);
    }

    /// As above, moving the key and the value in when the key is absent (neither is touched when
    /// it is present).
    bool TryAdd(TKey &&key, TValue &&value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        return guard.GetDictionary()._TryAdd(std::move(key), hashCode, std::move(value));
    }

    /// Adds the pair when `key` is absent; otherwise assigns `value` to the stored value.
    void Set(const TKey &key, const TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        guard.GetDictionary()._Set(key, hashCode, value);
    }

    /// Removes the pair of `key`; returns whether it was present.
    bool Remove(const TKey &key) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        return guard.GetDictionary()._Remove(key, hashCode, DICTIONARY_FUNCTION_NAME_);
    }

    /// Removes the pair of `key`, moving its value into `value`, and returns true; returns false,
    /// leaving `value` alone, when the key is absent. Of several threads removing the same key, one
    /// gets the value.
    bool TryRemove(const TKey &key, TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        return _TakeOut(guard.GetDictionary(), key, hashCode, value);
    }

    /// When `key` is present, calls `update(TValue &)` on its value under the shard lock and returns
    /// false; otherwise adds the pair (key, addValue) and returns true. If update throws, the
    /// exception passes on and the value keeps whatever update did to it; where lookups take no
    /// lock (one-word scalars), update works on a copy that replaces the stored value when it
    /// returns, so a throwing update leaves the stored value as it was.
    template <typename F>
    bool AddOrUpdate(const TKey &key, const TValue &addValue, F &&update) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _CallbackGuard guard(*this, _ShardOf(hashCode));
        _ShardDictionary &dictionary = guard.GetDictionary();
        TValue *stored = _FindValue(dictionary, key, hashCode);
        if (stored != nullptr) {
            _Update(*stored, update);
            return false;
        }
        dictionary._TryAdd(key, hashCode, addValue);
        return true;
    }

    /// A copy of the value of `key`. When the key is absent, first adds it with the value that
    /// `creator(const TKey &)` returns: the creator runs under the shard lock, so exactly once for
    /// a key however many threads ask at the same time, and never for a present key. If it throws,
    /// nothing is added and the exception passes on. The created value is moved into the shard
    /// (Dictionary's GetOrCreateValue path, which secures a chain node before the creator runs)
    /// and the copy returned is made from the stored one. Where lookups take no lock, a present key
    /// is first looked up without it, and its value returned without taking the lock.
    template <typename F>
    TValue GetOrCreateValue(const TKey &key, F &&creator) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        _Shard &shard = _ShardOf(hashCode);
        if constexpr (_readsWithoutLock) {
            TValue value{};
            if (_ReadWithoutLock(shard, key, hashCode, value) == _SharedRead::present) {
                return value;
            }
        }
        const _CallbackGuard guard(*this, shard);
        return guard.GetDictionary()._GetOrCreate(key, hashCode,
                                                  [&]() -> TValue { return creator(key); });
    }

    /// Calls `visitor(const TKey &, TValue &)` on the pair of `key` under the shard lock and returns
    /// true; returns false when the key is absent. The key passed is the caller's. Where lookups
    /// take no lock, the value passed is a copy that replaces the stored one when visitor returns
    /// (as in AddOrUpdate).
    template <typename F>
    bool Visit(const TKey &key, F &&visitor) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _CallbackGuard guard(*this, _ShardOf(hashCode));
        TValue *stored = _FindValue(guard.GetDictionary(), key, hashCode);
        if (stored == nullptr) {
            return false;
        }
        _Update(*stored, [&](TValue &value) { visitor(key, value); });
        return true;
    }

    /// As above with `visitor(const TKey &, const TValue &)`.
    template <typename F>
    bool Visit(const TKey &key, F &&visitor) const {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _CallbackReadGuard guard(*this, _ShardOf(hashCode));
        const TValue *stored = _FindValue(guard.GetDictionary(), key, hashCode);
        if (stored == nullptr) {
            return false;
        }
        visitor(key, *stored);
        return true;
    }

    /// Calls `visitor(const TKey &, TValue &)` on every pair, shard by shard, each shard under its
    /// lock. Pairs added or removed in other shards meanwhile may or may not be visited. Where
    /// lookups take no lock, each value is visited on a copy, as in Visit.
    template <typename F>
    void ForEach(F &&visitor) {
        for (size_t i = 0; i < _shardCount; ++i) {
            const _CallbackGuard guard(*this, _shards[i]);
            _ShardDictionary &dictionary = guard.GetDictionary();
            for (Pair<TKey, TValue> &pair : dictionary) {
                _Update(pair.GetValue(), [&](TValue &value) { visitor(pair.GetKey(), value); });
            }
        }
    }

    /// Removes every pair for which `predicate(const TKey &, const TValue &)` holds, shard by shard,
    /// each under its lock; returns how many it removed. The predicate runs once per pair.
    template <typename P>
    size_t EraseIf(P &&predicate) {
        size_t removed = 0;
        for (size_t i = 0; i < _shardCount; ++i) {
            const _CallbackGuard guard(*this, _shards[i]);
            removed += guard.GetDictionary().EraseIf([&predicate](const Pair<TKey, TValue> &pair) {
                return predicate(pair.GetKey(), pair.GetValue());
            });
        }
        return removed;
    }

    /// Removes every pair, shard by shard. Each shard keeps its capacity.
    void Clear() {
        for (size_t i = 0; i < _shardCount; ++i) {
            const _PlainWriteGuard guard(*this, _shards[i]);
            guard.GetDictionary().Clear();
        }
    }

    /// Grows the shards so that none of them grows while `count` keys are added that spread over the
    /// shards as the hash spreads them (evenly, with the random imbalance of a good hash). Never
    /// shrinks. Throws std::bad_alloc when storage runs out; shards grown before that stay grown.
    void Reserve(size_t count) {
        if (count == 0) {
            return; // no shard needs room, and one without storage stays so
        }
        const size_t perShard = count / _shardCount + (count % _shardCount != 0);
        // Room for a shard that gets more than its share: five standard deviations and a few pairs.
        const size_t margin =
            static_cast<size_t>(5.0 * std::sqrt(static_cast<double>(perShard))) + 8;
        if (perShard > std::numeric_limits<size_t>::max() - margin) {
            throw std::bad_alloc();
        }
        const size_t wanted = perShard + margin;
        for (size_t i = 0; i < _shardCount; ++i) {
            const _PlainWriteGuard guard(*this, _shards[i]);
            _ShardDictionary &dictionary = guard.GetDictionary();
            if (dictionary.GetCapacity() < wanted) {
                dictionary.SetCapacity(wanted);
            }
        }
    }

private:

    static size_t _Mix(size_t hashCode) noexcept {
        return hashCode * static_cast<size_t>(0x9E3779B97F4A7C15ull);
    }

    static size_t _DefaultShardCount() noexcept {
        const size_t threads = std::thread::hardware_concurrency();
        size_t count = 64;
        while (count < threads * 64 && count < (size_t(1) << 16)) {
            count *= 2;
        }
        return count;
    }

    /// The shard of a key of hash `hashCode` (the comparer's, as the shard's Dictionary uses it).
    _Shard &_ShardOf(size_t hashCode) const noexcept {
        const size_t mixed = _Mix(hashCode);
        // The top log2(_shardCount) bits; two shifts, so that one shard (no bits) needs no shift
        // by 64.
        return _shards[(mixed >> _shardShift) >> 1];
    }

    /// Throws std::logic_error when the calling thread is inside a callback of this dictionary.
    void _CheckNotInside() const {
        const ConcurrentDictionaryThreadRecord *innermost = ConcurrentDictionaryThreadRecord::_innermost;
        if (innermost != nullptr) {
            _ThrowIfInside(innermost);
        }
    }

    /// Out of line: the lookups without the lock inline the test above into their callers.
    [[gnu::noinline]] void _ThrowIfInside(const ConcurrentDictionaryThreadRecord *innermost) const {
        for (const ConcurrentDictionaryThreadRecord *record = innermost; record != nullptr;
             record = record->_outer) {
            if (record->_owner == this) {
                throw std::logic_error(
                    "A callback of this ConcurrentDictionary called one of its members; the shard it "
                    "holds would deadlock.");
            }
        }
    }

    /// How many times a lookup without the lock tries before it takes the lock: a writer in the
    /// shard (the version odd, or changed during the lookup) makes it try again; one that stays
    /// longer (a rehash) is waited for at the lock.
    static constexpr unsigned _readAttempts = 8;

    /// Looks `key` (of hash `hashCode`) up in `shard` without its lock and, when present, copies
    /// its value into `value`; `unsure` when writers kept changing the shard (or no read section
    /// could be had), for the caller to look up under the lock. Always inlined into the three
    /// members that call it (gcc -O2 made it a call of GetOrCreateValue's).
    [[gnu::always_inline]] _SharedRead _ReadWithoutLock(const _Shard &shard, const TKey &key,
                                                        size_t hashCode, TValue &value) const {
        using DictionaryDetail::ReadSection;
        // A thread inside this dictionary's callbacks enters out of line, where the lookup is
        // refused as on the locked path; so no check here.
        const ReadSection::Entered entered = ReadSection::EnterInline();
        if (__builtin_expect(entered.record == nullptr, false)) {
            const _Found found = _ReadEnteringOutOfLine(shard, key, hashCode);
            if (found.read == _SharedRead::present) {
                value = found.value;
            }
            return found.read;
        }
        // The first attempt as straight-line code: a retry loop around it ran lookups of present
        // keys a third slower (30-33 Mops against 45-49 at 15 threads, 8M keys, same process).
        _SharedRead result = _ReadAttempt(shard, key, hashCode, value);
        if (result == _SharedRead::unsure) {
            const _Found found = _ReadAgain(shard, key, hashCode, 1);
            result = found.read;
            if (result == _SharedRead::present) {
                value = found.value;
            }
        }
        ReadSection::Leave(entered);
        return result;
    }

    // The lookups that do not finish at the first attempt without the lock go out of line, so that
    // the first attempt stays small enough to be inlined into the caller's loop. They take the key
    // and return the value in registers (both are one word when lookups take no lock): a key or
    // value whose address went to them would live on the stack on the fast path too.

    /// What a lookup out of line found: `value` is meaningful when `read` is present.
    struct _Found {
        _SharedRead read;
        TValue value;
    };

    /// ContainsKey and TryGetValue of the types that are looked up under the lock.
    bool _ContainsKeyLocked(const TKey &key) const {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainGuard guard(*this, _ShardOf(hashCode));
        return _FindValue(guard.GetDictionary(), key, hashCode) != nullptr;
    }

    bool _TryGetValueLocked(const TKey &key, TValue &value) const {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainGuard guard(*this, _ShardOf(hashCode));
        const TValue *stored = _FindValue(guard.GetDictionary(), key, hashCode);
        if (stored == nullptr) {
            return false;
        }
        value = *stored;
        return true;
    }

    /// The lookup under the lock of one that could not read without it: present or absent.
    [[gnu::noinline]] _Found _FindLocked(_Shard &shard, TKey key, size_t hashCode) const {
        const _PlainGuard guard(*this, shard);
        const TValue *stored = _FindValue(guard.GetDictionary(), key, hashCode);
        if (stored == nullptr) {
            return {_SharedRead::absent, TValue{}};
        }
        return {_SharedRead::present, *stored};
    }

    /// One lookup without the lock, inside a read section: present or absent when no writer
    /// overlapped it (`value` set only when present), unsure otherwise. Always inlined: gcc -O2
    /// (and so RelWithDebInfo) left it a call, 99 instructions per lookup of a present key against
    /// 85 inlined, and 1.3x the time.
    [[gnu::always_inline]] static _SharedRead _ReadAttempt(const _Shard &shard, const TKey &key,
                                                           size_t hashCode, TValue &value) noexcept {
        const std::uint64_t before = shard._lock.Load(std::memory_order_acquire);
        if ((before & _Lock::writing) != 0) {
            return _SharedRead::unsure;
        }
        const auto table = shard._dictionary._LoadSharedTable();
        // The geometry is followed only once it is known to be one table's.
        DictionaryDetail::Fence(std::memory_order_acquire);
        if (shard._lock.Load(std::memory_order_relaxed) != before) {
            return _SharedRead::unsure;
        }
        TValue found{};
        const _SharedRead read = _ShardDictionary::_ReadShared(table, key, hashCode, found);
        if (read == _SharedRead::ruledOut) {
            return _SharedRead::absent; // valid without the last check: "Misses by the filter alone"
        }
        DictionaryDetail::Fence(std::memory_order_acquire);
        if (read == _SharedRead::unsure || shard._lock.Load(std::memory_order_relaxed) != before) {
            return _SharedRead::unsure;
        }
        if (read == _SharedRead::present) {
            value = found;
        }
        return read;
    }

    /// The lookup without the lock of a thread that cannot enter its read section inline: its
    /// first lookup, every lookup where readers fence, and every lookup from code that runs under
    /// the shard lock of a dictionary that reads without the lock, which throws std::logic_error
    /// when that dictionary is this one. Unsure when no read section can be had or writers kept
    /// changing the shard.
    [[gnu::noinline, gnu::cold]] _Found _ReadEnteringOutOfLine(const _Shard &shard, TKey key,
                                                              size_t hashCode) const {
        _CheckNotInside(); // as the locked path does: a callback's calls are refused alike
        using DictionaryDetail::ReadSection;
        const ReadSection::Entered entered = ReadSection::Enter();
        if (entered.record == nullptr) {
            return {_SharedRead::unsure, TValue{}};
        }
        const _Found found = _ReadAgain(shard, key, hashCode, 0);
        ReadSection::Leave(entered);
        return found;
    }

    /// The attempts from `firstAttempt` on (1 after a first attempt that a writer overlapped, 0 for
    /// a lookup entering out of line), pausing before each retry while the shard is being written;
    /// unsure after all of them (the caller then takes the lock).
    [[gnu::noinline, gnu::cold]] static _Found _ReadAgain(const _Shard &shard, TKey key,
                                                         size_t hashCode,
                                                         unsigned firstAttempt) noexcept {
        TValue value{};
        for (unsigned attempt = firstAttempt; attempt != _readAttempts; ++attempt) {
            if (attempt != 0) {
                _Lock::Pause();
            }
            const _SharedRead read = _ReadAttempt(shard, key, hashCode, value);
            if (read != _SharedRead::unsure) {
                return {read, value};
            }
        }
        return {_SharedRead::unsure, value};
    }

    /// Runs `update(TValue &)` on the stored value `stored`. With reads without the lock, on a copy
    /// that replaces the stored value, one atomic store, when update returns (if it throws, the
    /// stored value stays as it was); readers never see a value half updated.
    template <typename F>
    static void _Update(TValue &stored, F &&update) {
        if constexpr (_readsWithoutLock) {
            TValue updated = stored;
            update(updated);
            DictionaryDetail::SharedStore(stored, updated);
        } else {
            update(stored);
        }
    }

    /// The stored value of `key`, of hash `hashCode`, in `dictionary`, or null.
    static TValue *_FindValue(const _ShardDictionary &dictionary, const TKey &key, size_t hashCode) {
        const auto node = dictionary._FindNode(key, hashCode);
        return node != nullptr ? std::addressof(_ShardDictionary::_GetPair(node).GetValue()) : nullptr;
    }

    /// Moves the value of `key` (of hash `hashCode`) out into `value` and removes the pair; false
    /// when absent. Should the removal throw (only for types that offer no non-throwing move or
    /// swap), the value is moved back and the pair stays.
    static bool _TakeOut(_ShardDictionary &dictionary, const TKey &key, size_t hashCode,
                         TValue &value) {
        const auto node = dictionary._FindNode(key, hashCode);
        if (node == nullptr) {
            return false;
        }
        const auto position = dictionary.template _IteratorAt<true>(node);
        TValue &stored = _ShardDictionary::_GetPair(node).GetValue();
        value = std::move(stored);
        try {
            dictionary.Erase(position);
        } catch (...) {
            if constexpr (!_readsWithoutLock) { // (scalars are erased without throwing)
                stored = std::move(value);
            }
            throw;
        }
        return true;
    }

    void _DestroyShards(size_t count) noexcept {
        // No thread may use the dictionary any more, so no reader can be inside its storage.
        const DictionaryDetail::ReadSection::Unshared unshared;
        for (size_t i = 0; i < count; ++i) {
            _shards[i].~_Shard();
        }
        ::operator delete(_shards, std::align_val_t(alignof(_Shard)));
    }

    _Shard *_shards;
    size_t _shardCount;
    unsigned _shardShift; // 63 - log2(_shardCount)
};
