// ConcurrentDictionary.h - a dictionary shared between threads: shards, each a Dictionary with its
// lock, and lookups of one-word scalars that take no lock at all.
//
// Design
// ------
// `ConcurrentDictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>` maps unique keys to values
// and may be used by any number of threads at once.
//
//   Shards. The table is an array of shards, a power of two of them fixed at construction. Each
//   shard is a `Dictionary` (Dictionary.h) with its lock (ShardLock.h), and sits on its own 128-byte
//   line pair, so that a thread that writes one shard's lock never invalidates the line another
//   thread reads for its neighbour (the adjacent-line prefetchers fetch lines in pairs).
//
//   Which shard. The comparer's hash is multiplied by 2^64 / golden ratio (a bijection of size_t);
//   the top bits of the product name the shard, so integer keys, which hash to themselves, spread
//   evenly over the shards whatever their stride. Inside its shard a key's bucket comes from the
//   comparer's hash alone, as in a plain Dictionary, and its bucket filter bits from the top of the
//   hash times another constant (BucketFilter.h): with one product for both, every key of a shard
//   would set the same two filter bits, and the filter would rule out no miss. Each operation calls
//   the comparer's GetHashCode once, before it takes the lock, and hands that hash to the shard
//   (ShardAccess.h), so a string key is hashed once, not twice.
//
//   How many shards. By default 64 per hardware thread, rounded up to a power of two, at least 64.
//   All shards reach their growth points together while keys are inserted, and inserts wait for
//   shards that are rehashing: more shards make each rehash shorter, at the price of the memory of
//   an empty dictionary and of lookups that touch more distinct lines. Pass `shardCount` to choose
//   otherwise.
//
//   Memory until used. Unless a capacity is asked for, every shard starts as a Dictionary without
//   storage (the state a moved-from Dictionary is in: one shared bucket that is never written), and
//   its first insertion builds its 31-bucket table, all or nothing. An empty dictionary is its shard
//   array (128 bytes a shard) and its reader slots (ReaderSlots.h). Lookups, removals, Clear,
//   ForEach, EraseIf, GetCount and destruction of an untouched shard allocate nothing; Reserve gives
//   it a table.
//
//   The lock is a test-and-test-and-set spin lock that spins briefly, then yields, then sleeps, and
//   its word is also the shard's version (ShardLock.h): bit 1 says that a thread holds the lock,
//   bit 0 that the holder may be writing, and every write leaves the word at a value it never had.
//
//   Lookups without the lock. ContainsKey, TryGetValue and GetOrCreateValue of a present key, for
//   keys and values that are one-word scalars (integers, pointers, floating point; not enum keys,
//   whose == may be the user's) under the default comparer, write no shared line. A reader opens a
//   read section in its slot of this dictionary (ReaderSlots.h), loads the shard's version (an
//   acquire) and retries while it is odd, loads the shard's table geometry, checks that the version
//   has not moved, walks the filter, bucket and chain with atomic loads (ShardLookup.h), and checks
//   the version once more: unchanged, no write overlapped the walk and its answer is that of a
//   moment when the shard held still; moved, it tries again (8 times in all, then it takes the
//   lock). For that the shards store through SharedStores.h: every store into their slots, nodes
//   and filter is one atomic store per word, a new node's link a release, and a value that
//   AddOrUpdate, Visit or ForEach changes is changed on a copy that replaces it in one store. A
//   writer keeps the version odd from taking the lock to releasing it, callbacks included: while a
//   creator, an update or a visitor of a writing operation runs, lookups in its shard wait for it at
//   the lock (after their 8 attempts). Every other key and value type is looked up under the lock:
//   its comparison or copy would run on bytes a writer may be changing.
//
//   The lookup is kept small enough for the compiler to inline into its caller: everything it
//   rarely needs (the retries, the locked fallback, the callback check, a thread's first lookup, in
//   which it claims its slot) is out of line, taking the key and returning the value in registers.
//
//   Misses by the filter alone. A lookup whose bucket's filter word rules its key out answers
//   "absent" without checking the version after the word. The version's acquire at the start
//   makes every store of the writes before it visible, and every word that a writer stores into a
//   filter of a table that readers can reach keeps the bits of each pair that the bucket's chain
//   holds both before and after that write (ShardLookup.h lists the stores). So if the key's pair
//   was present when the lookup read the version and stayed so until it read the word, the word
//   holds its bits; a word without them means that the key was absent at one moment of the lookup,
//   or that a write which removed it ran during it. Either way the answer is that of a moment
//   inside the lookup. The model check in the tests explores every interleaving of such a lookup
//   with a writer that removes a neighbour, removes and adds the key and rehashes, and catches the
//   writers that break the rule.
//
//   Storage that readers may be inside. A rehash publishes its new table and keeps the old table
//   and its node pool behind it (SharedStores.h); Clear gives the pool's nodes back to the pool
//   instead of releasing it. After a write that rehashed, the writer asks the dictionary's reader
//   slots whether a reader may still be inside (a grace period of at most about a millisecond,
//   ReaderSlots.h) and releases what waits when none can be; otherwise it stays, and a later write
//   to that shard asks again: its next rehash, Clear or Reserve, and one write in 64, in 128 after
//   the next answer that a reader stays, and so on. What waits is at
//   most the tables the shard outgrew since its last release, about the size of its present table,
//   and the dictionary's destruction releases all of it. Nothing a lookup depends on is
//   process-wide or per thread: the reader slots, the version and the storage are the dictionary's
//   own, so shared libraries with their own copies of this header, a forked child and a thread in
//   its exit are all safe. A thread-local cache only tells a thread which slot it holds.
//
//   Callbacks. A creator, update, visitor or predicate runs while its shard is locked, and so do the
//   key's and value's own copy, assignment and comparison. Each thread keeps a record of the
//   dictionaries it is inside (ConcurrentDictionaryThreadRecord); any member (except GetShardCount)
//   called on one of them from such code throws std::logic_error instead of deadlocking on the shard
//   it already holds. Checking is one thread-local load and compare, and lookups without the lock
//   skip even that: while a thread runs a callback of a dictionary whose lookups go without the
//   lock, its lookups enter their read sections out of line, where the check runs. Writing the
//   record is skipped by the operations without callbacks when every operator they apply is built
//   in: keys that are arithmetic types, pointers or std::nullptr_t, values that are any scalar, and
//   the default policies. The record is per thread and per copy of this header: code in a shared
//   library built with hidden symbols keeps a record of its own. There the shard lock refuses in
//   its place (ShardLock.h): a call from a callback that would wait for the shard its own thread
//   holds throws the same std::logic_error, and a call that reaches another shard runs. Callbacks
//   that use other concurrent dictionaries must take them in one consistent order across threads,
//   as with any two locks.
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
#include "ReaderSlots.h"
#include "ShardAccess.h"
#include "ShardLock.h"
#include "ShardLookup.h"
#include "SharedStores.h"

namespace dictionary {

template <typename TKey, typename TValue,
          typename TEqualityComparer = DefaultEqualityComparer<TKey>,
          typename TMemoryAllocator = DefaultMemoryAllocator>
class ConcurrentDictionary;

/// Test-only access to a concurrent dictionary's shards. Declared here, defined only by the tests.
template <typename TConcurrentDictionary>
struct ConcurrentDictionaryInspector;

/// The concurrent dictionaries the calling thread is inside, innermost first: one record for every
/// shard lock it holds while code other than the library's may run. Shared by all instantiations,
/// so a callback that reaches back through a dictionary of another type is caught as well. The one
/// piece of per-thread state the dictionaries keep besides the reader slots' cache; it serves the
/// refusal of calls from callbacks, never memory safety.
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
        detail::IsSharedWord<TKey>::value && detail::IsSharedWord<TValue>::value &&
        std::is_same_v<TEqualityComparer, DefaultEqualityComparer<TKey>>;

    /// The shards' memory policy: with reads without the lock, TMemoryAllocator's storage stored
    /// into word by word, and kept behind the table that replaced it until no reader can be inside.
    using _ShardMemory = std::conditional_t<_readsWithoutLock,
                                            detail::SharedMemory<TMemoryAllocator>,
                                            TMemoryAllocator>;
    using _ShardDictionary = Dictionary<TKey, TValue, TEqualityComparer, _ShardMemory>;
    using _Access = detail::ShardAccess;
    using _Lock = detail::ShardLock;
    using _Read = detail::ShardRead;
    using _Slots = detail::ReaderSlots;

    static constexpr size_t _shardAlignment = 128;

    struct alignas(_shardAlignment) _Shard {
        /// A shard without storage: its first insertion allocates its table.
        _Shard() noexcept : _dictionary(_Access::WithoutStorage<_ShardDictionary>()) {}
        explicit _Shard(size_t capacity) : _dictionary(capacity) {}

        // Its word is the shard's version: a reader that sees the same even value before and
        // after its lookup read a state that no writer touched meanwhile.
        _Lock _lock;
        _ShardDictionary _dictionary;
        // While replaced tables wait behind the shard's table that a writer could not release yet:
        // how many writes apart the writers ask again (a power of two, doubled after each answer
        // that a reader is still inside, up to _longestRetryPeriod); 0 while none wait.
        std::uint32_t _retryPeriod = 0;
    };
    static constexpr std::uint32_t _firstRetryPeriod = 64;
    static constexpr std::uint32_t _longestRetryPeriod = std::uint32_t{1} << 20;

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
    /// this dictionary, and in the lock that this thread holds it, so that code run under the lock
    /// cannot call back into it; where lookups go without the lock, it also sends the thread's
    /// lookups out of line meanwhile, to the path that checks the record (see Callbacks in the
    /// header comment). With `TWrite` (an operation that may change the shard), when readers go
    /// without the lock, marks the lock word as a writer's (odd) for as long as it holds the lock
    /// and leaves it at a new even value when it releases it; before that, with `TGrows` (an
    /// operation that may rehash), it releases the storage its write replaced if no reader can be
    /// inside it any more, and now and then any write asks again for storage that still waits.
    template <bool TRecord, bool TWrite, bool TGrows = TWrite>
    class _ShardGuard {
        static constexpr bool _versioned = TWrite && _readsWithoutLock;
        static constexpr bool _noticesGrowth = TGrows && _versioned;

    public:
        _ShardGuard(const ConcurrentDictionary &owner, _Shard &shard) : _owner(owner), _shard(shard) {
            owner._CheckNotInside();
            if (!_shard._lock.Lock(_versioned, _before)) {
                _ThrowInside();
            }
            if constexpr (TRecord) {
                _shard._lock.RecordHolder();
                _record._owner = std::addressof(owner);
                _record._outer = ConcurrentDictionaryThreadRecord::_innermost;
                ConcurrentDictionaryThreadRecord::_innermost = &_record;
                if constexpr (_readsWithoutLock) {
                    _Slots::SuspendInlineEntry();
                }
            }
            if constexpr (_noticesGrowth) {
                _capacityBefore = _shard._dictionary.GetCapacity();
            }
        }

        ~_ShardGuard() {
            if constexpr (TRecord) {
                ConcurrentDictionaryThreadRecord::_innermost = _record._outer;
                _shard._lock.ForgetHolder();
            }
            if constexpr (_versioned) {
                // A rehash replaced storage; and while tables wait, a write now and then asks again.
                bool grew = false;
                if constexpr (_noticesGrowth) {
                    grew = _shard._dictionary.GetCapacity() != _capacityBefore;
                }
                if (grew || (_shard._retryPeriod != 0 &&
                             ((_before / _Lock::step) & (_shard._retryPeriod - 1)) == 0)) {
                    _owner._ReleaseRetired(_shard);
                }
            }
            _shard._lock.Unlock(_before, _versioned);
        }

        _ShardGuard(const _ShardGuard &) = delete;
        _ShardGuard &operator=(const _ShardGuard &) = delete;

        _ShardDictionary &GetDictionary() const noexcept { return _shard._dictionary; }

    private:
        struct _NoCapacity {};
        using _Capacity = std::conditional_t<_noticesGrowth, size_t, _NoCapacity>;

        const ConcurrentDictionary &_owner;
        _Shard &_shard;
        std::uint64_t _before = 0; // the lock word before it was taken
        _Capacity _capacityBefore{};
        ConcurrentDictionaryThreadRecord _record;
    };

    /// For the operations that run only key, value and policy code under the lock: those that only
    /// read, and those that may write.
    using _PlainGuard = _ShardGuard<!_onlyLibraryCodeInside, false>;
    using _PlainWriteGuard = _ShardGuard<!_onlyLibraryCodeInside, true>;
    /// For the writes that never rehash: removals.
    using _PlainRemoveGuard = _ShardGuard<!_onlyLibraryCodeInside, true, false>;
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
          _shardShift(63), _readers(nullptr) {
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
        if constexpr (_readsWithoutLock) {
            _readers = _Slots::Create();
        }
        try {
            _shards = static_cast<_Shard *>(::operator new(_shardCount * sizeof(_Shard),
                                                           std::align_val_t(alignof(_Shard))));
        } catch (...) {
            _AbandonReaders();
            throw;
        }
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

    /// Destroys every pair and releases all storage. No other thread may use the dictionary any
    /// more, so nothing waits for readers.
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
    // the lookup's first attempt is straight-line code, and a call around it costs the memory
    // parallelism of a caller's loop of lookups; gcc -O2 otherwise decides against inlining it.
    // Where they lock, they inline only a call.

    /// Whether `key` is present.
    [[gnu::always_inline]] bool ContainsKey(const TKey &key) const {
        if constexpr (_readsWithoutLock) {
            const size_t hashCode = TEqualityComparer::GetHashCode(key);
            _Shard &shard = _ShardOf(hashCode);
            TValue value{};
            const _Read read = _ReadWithoutLock(shard, key, hashCode, value);
            if (read != _Read::unsure) {
                return read == _Read::present;
            }
            return _FindLocked(shard, key, hashCode).read == _Read::present;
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
            const _Read read = _ReadWithoutLock(shard, key, hashCode, value);
            if (read != _Read::unsure) {
                return read == _Read::present;
            }
            const _Found found = _FindLocked(shard, key, hashCode);
            if (found.read == _Read::present) {
                value = found.value;
            }
            return found.read == _Read::present;
        } else {
            return _TryGetValueLocked(key, value);
        }
    }

    /// Adds the pair. Throws std::invalid_argument, changing nothing, when `key` is present.
    void Add(const TKey &key, const TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        if (!_Access::TryAdd(guard.GetDictionary(), key, hashCode, value)) {
            _Access::ThrowValuePresent<_ShardDictionary>();
        }
    }

    /// Adds the pair and returns true when `key` is absent; returns false, changing nothing, when
    /// it is present.
    bool TryAdd(const TKey &key, const TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        return _Access::TryAdd(guard.GetDictionary(), key, hashCode, value);
    }

    /// As above, moving the key and the value in when the key is absent (neither is touched when
    /// it is present).
    bool TryAdd(TKey &&key, TValue &&value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        return _Access::TryAdd(guard.GetDictionary(), std::move(key), hashCode, std::move(value));
    }

    /// Adds the pair when `key` is absent; otherwise assigns `value` to the stored value.
    void Set(const TKey &key, const TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainWriteGuard guard(*this, _ShardOf(hashCode));
        _Access::Set(guard.GetDictionary(), key, hashCode, value);
    }

    /// Removes the pair of `key`; returns whether it was present.
    bool Remove(const TKey &key) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainRemoveGuard guard(*this, _ShardOf(hashCode));
        return _Access::Remove(guard.GetDictionary(), key, hashCode, DICTIONARY_FUNCTION_NAME_);
    }

    /// Removes the pair of `key`, moving its value into `value`, and returns true; returns false,
    /// leaving `value` alone, when the key is absent. Of several threads removing the same key, one
    /// gets the value.
    bool TryRemove(const TKey &key, TValue &value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        const _PlainRemoveGuard guard(*this, _ShardOf(hashCode));
        return _Access::TakeOut(guard.GetDictionary(), key, hashCode, value);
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
        _Access::TryAdd(dictionary, key, hashCode, addValue);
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
            if (_ReadWithoutLock(shard, key, hashCode, value) == _Read::present) {
                return value;
            }
        }
        const _CallbackGuard guard(*this, shard);
        return _Access::GetOrCreate(guard.GetDictionary(), key, hashCode,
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

    /// Removes every pair, shard by shard. Each shard keeps its capacity, and where lookups take no
    /// lock also its chain nodes' storage, for the pairs that come next (readers may still walk it).
    void Clear() {
        for (size_t i = 0; i < _shardCount; ++i) {
            const _PlainWriteGuard guard(*this, _shards[i]);
            if constexpr (_readsWithoutLock) {
                _Access::ClearKeepingPool(guard.GetDictionary());
                if (_shards[i]._retryPeriod != 0) {
                    _ReleaseRetired(_shards[i]);
                }
            } else {
                guard.GetDictionary().Clear();
            }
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
                _ThrowInside();
            }
        }
    }

    [[noreturn]] static void _ThrowInside() {
        throw std::logic_error("A callback of this ConcurrentDictionary called one of its members; the "
                               "shard it holds would deadlock.");
    }

    // ---- Lookups without the lock ----

    /// How many times a lookup without the lock tries before it takes the lock: a writer in the
    /// shard (the version odd, or changed during the lookup) makes it try again; one that stays
    /// longer (a rehash) is waited for at the lock.
    static constexpr unsigned _readAttempts = 8;

    /// Looks `key` (of hash `hashCode`) up in `shard` without its lock and, when present, copies
    /// its value into `value`; `unsure` when writers kept changing the shard (or no reader slot
    /// could be had), for the caller to look up under the lock. Always inlined into the three
    /// members that call it (gcc -O2 made it a call of GetOrCreateValue's).
    [[gnu::always_inline]] _Read _ReadWithoutLock(const _Shard &shard, const TKey &key,
                                                  size_t hashCode, TValue &value) const {
        // A thread inside this dictionary's callbacks enters out of line, where the lookup is
        // refused as on the locked path; so no check here.
        _Slots::Slot *const slot = _readers->EnterInline();
        if (__builtin_expect(slot == nullptr, false)) {
            const _Found found = _ReadEnteringOutOfLine(shard, key, hashCode);
            if (found.read == _Read::present) {
                value = found.value;
            }
            return found.read;
        }
        // The first attempt as straight-line code: a retry loop around it costs lookups of present
        // keys a third of their speed.
        _Read result = _ReadAttempt(shard, key, hashCode, value);
        if (result == _Read::unsure) {
            const _Found found = _ReadAgain(shard, key, hashCode, 1);
            result = found.read;
            if (result == _Read::present) {
                value = found.value;
            }
        }
        _Slots::Leave(slot);
        return result;
    }

    // The lookups that do not finish at the first attempt without the lock go out of line, so that
    // the first attempt stays small enough to be inlined into the caller's loop. They take the key
    // and return the value in registers (both are one word when lookups take no lock): a key or
    // value whose address went to them would live on the stack on the fast path too.

    /// What a lookup out of line found: `value` is meaningful when `read` is present.
    struct _Found {
        _Read read;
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
            return {_Read::absent, TValue{}};
        }
        return {_Read::present, *stored};
    }

    /// One lookup without the lock, inside a read section: present or absent when no writer
    /// overlapped it (`value` set only when present), unsure otherwise. Always inlined: gcc -O2
    /// otherwise leaves it a call, which costs the caller's loop more than its instructions.
    [[gnu::always_inline]] static _Read _ReadAttempt(const _Shard &shard, const TKey &key,
                                                     size_t hashCode, TValue &value) noexcept {
        const std::uint64_t before = shard._lock.Load(std::memory_order_acquire);
        if ((before & _Lock::writing) != 0) {
            return _Read::unsure;
        }
        const auto table = _Access::LoadTable(shard._dictionary);
        // The geometry is followed only once it is known to be one table's.
        detail::Fence(std::memory_order_acquire);
        if (shard._lock.Load(std::memory_order_relaxed) != before) {
            return _Read::unsure;
        }
        TValue found{};
        const _Read read = detail::ReadShard<_ShardDictionary>(table, key, hashCode, found);
        if (read == _Read::ruledOut) {
            return _Read::absent; // valid without the last check: "Misses by the filter alone"
        }
        detail::Fence(std::memory_order_acquire);
        if (read == _Read::unsure || shard._lock.Load(std::memory_order_relaxed) != before) {
            return _Read::unsure;
        }
        if (read == _Read::present) {
            value = found;
        }
        return read;
    }

    /// The lookup without the lock of a thread that cannot enter its read section inline: its
    /// first lookup in this dictionary, every lookup where readers fence, and every lookup from
    /// code that runs under the shard lock of a dictionary that reads without the lock, which
    /// throws std::logic_error when that dictionary is this one. Unsure when no reader slot can be
    /// had or writers kept changing the shard.
    [[gnu::noinline, gnu::cold]] _Found _ReadEnteringOutOfLine(const _Shard &shard, TKey key,
                                                              size_t hashCode) const {
        _CheckNotInside(); // as the locked path does: a callback's calls are refused alike
        _Slots::Slot *const slot =
            _readers->Enter(ConcurrentDictionaryThreadRecord::_innermost == nullptr);
        if (slot == nullptr) {
            return {_Read::unsure, TValue{}};
        }
        const _Found found = _ReadAgain(shard, key, hashCode, 0);
        _Slots::Leave(slot);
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
                detail::Pause();
            }
            const _Read read = _ReadAttempt(shard, key, hashCode, value);
            if (read != _Read::unsure) {
                return {read, value};
            }
        }
        return {_Read::unsure, value};
    }

    // ---- Writers ----

    /// Runs `update(TValue &)` on the stored value `stored`. With reads without the lock, on a copy
    /// that replaces the stored value, one atomic store, when update returns (if it throws, the
    /// stored value stays as it was); readers never see a value half updated.
    template <typename F>
    static void _Update(TValue &stored, F &&update) {
        if constexpr (_readsWithoutLock) {
            TValue updated = stored;
            update(updated);
            detail::SharedStore(stored, updated);
        } else {
            update(stored);
        }
    }

    /// The stored value of `key`, of hash `hashCode`, in `dictionary`, or null.
    static TValue *_FindValue(const _ShardDictionary &dictionary, const TKey &key, size_t hashCode) {
        return _Access::FindValue(dictionary, key, hashCode);
    }

    /// Releases the tables that wait behind `shard`'s table when no reader can be inside them any
    /// more; otherwise leaves them waiting, for a later write to ask again, and asks less often
    /// the longer a reader stays (a thread that no longer runs, in a forked child, stays for good).
    /// Called under the lock; out of line, so that the guards that call it stay small.
    [[gnu::noinline, gnu::cold]] void _ReleaseRetired(_Shard &shard) const noexcept {
        if constexpr (_readsWithoutLock) {
            if (!_Access::HasRetired(shard._dictionary)) {
                shard._retryPeriod = 0;
            } else if (_readers->WaitForReaders()) {
                _Access::ReleaseRetired(shard._dictionary);
                shard._retryPeriod = 0;
            } else if (shard._retryPeriod == 0) {
                shard._retryPeriod = _firstRetryPeriod;
            } else if (shard._retryPeriod < _longestRetryPeriod) {
                shard._retryPeriod *= 2;
            }
        } else {
            static_cast<void>(shard);
        }
    }

    void _DestroyShards(size_t count) noexcept {
        // No thread may use the dictionary any more, so no reader can be inside its storage.
        for (size_t i = 0; i < count; ++i) {
            if constexpr (_readsWithoutLock) {
                _Access::ReleaseRetired(_shards[i]._dictionary);
            }
            _shards[i].~_Shard();
        }
        ::operator delete(_shards, std::align_val_t(alignof(_Shard)));
        _AbandonReaders();
    }

    void _AbandonReaders() noexcept {
        if (_readers != nullptr) {
            _readers->Abandon();
            _readers = nullptr;
        }
    }

    _Shard *_shards;
    size_t _shardCount;
    unsigned _shardShift; // 63 - log2(_shardCount)
    // The reader slots of the lookups without the lock; null where lookups take the lock.
    _Slots *_readers;
};

} // namespace dictionary

#if !defined(DICTIONARY_NO_GLOBAL_NAMES)
// The public names at global scope too (see DICTIONARY_NO_GLOBAL_NAMES in README.md).
using dictionary::ConcurrentDictionary;
#endif

