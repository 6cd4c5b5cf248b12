// Dictionary.h - a separately chained hash dictionary whose chain heads live in the bucket array.
//
// Design
// ------
// `Dictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>` maps unique keys to values.
//
//   Where a pair lives. The bucket array `_buckets` is one block of raw storage holding `_capacity`
//   chain nodes (`_Node`: next link, cached full hash, `Pair` of key and value). The first node of
//   every chain is the bucket's own slot, the "inline node"; a lookup that hits it reads one slot
//   and follows no pointer, and an insertion into an empty bucket allocates nothing. Every further
//   node of a chain is a slot of the dictionary's `ObjectPool` (ObjectPool.h), created lazily by the
//   first collision. A new pool node is linked directly behind the inline node, so a chain reads:
//   inline node, then the pooled nodes from newest to oldest. A chain is never headed by a pool node.
//
//   Bucket states, told by the inline node's `_nextNode`:
//       all 64 bits set (`_GetEmptyPointer()`)  empty: the rest of the slot is raw storage
//       null                                     one pair, in the slot itself
//       a pool node                              the chain continues in the pool
//   The marker is stored only in bucket slots, never in pool nodes. A slot stops reading as empty
//   only once its node is completely built, so a throwing key or value copy leaves it empty.
//
//   Hashing. Bucket = hash % `_capacity`, in size_t arithmetic. Each node caches its key's full hash;
//   the chain walk compares that word before calling `TEqualityComparer::Equals`, and a rehash reuses
//   it without hashing again.
//
//   When the table grows. Only when an absent key lands in an occupied bucket while `_count` >=
//   `_capacity`. Filling empty buckets never grows the table, so `_count` may exceed `_capacity`.
//   Growth goes to `_AdaptSize(2 * _capacity)`: the smallest odd number above it that no prime up
//   to 31 divides (31, 67, 137, 277, ..., 36'732'581, ...). Such capacities spread keys that share
//   small factors (aligned pointers, multiples of 8 or 10) although integer keys hash to themselves.
//
//   Rehash, all or nothing. The complete new table (bucket array, fresh pool, a copy of every pair,
//   and the new pair of the insertion that triggered the growth) is built beside the old one. Any
//   exception while building it destroys what was built and leaves the dictionary exactly as it
//   was. Then three field assignments install it, and only after that are the old pairs destroyed
//   and the old storage released. Slots on the old pool's free list die with it: every rehash also
//   compacts the chain nodes.
//
//   Removal unlinks the node and gives a pooled slot back to the pool's free list. Removing an inline
//   pair that has a successor moves the successor's pair into the bucket slot and frees the
//   successor's pool slot. Nothing shrinks the table except SetCapacity and TrimExcess.
//
// Validity of pointers, references, iterators and enumerators
// -----------------------------------------------------------
//   * Adding an absent key (Add, TryAdd, Set, GetOrCreateValue) may rehash, which invalidates all of
//     them. An insertion that does not rehash moves no existing pair, but iterators and enumerators
//     must still be considered invalid after it (the new pair may land before or after them).
//   * Set of a present key, lookups and GetValueOrDefault invalidate nothing.
//   * Remove invalidates access to the removed pair and, when that pair headed a longer chain, to
//     the pair moved into its bucket slot; iterators and enumerators are invalidated.
//   * Clear, SetCapacity (when it returns true) and TrimExcess (when it returns true) invalidate all.
//
// Policies
// --------
//   TEqualityComparer: a class of static members, never instantiated:
//       static size_t GetHashCode(const TKey &key);
//           The key's hash. Equal keys must have equal hashes. Called once per operation.
//       static bool Equals(const TKey &a, const TKey &b);
//           Key equality; called only for nodes whose cached hash equals the key's.
//     `DefaultEqualityComparer<T>` hashes integers to themselves (signed ones sign-extended), enums by
//     their value, pointers by address, and everything else with std::hash<T>. Identity hashing is
//     fast and keeps sequential keys in order, but whoever chooses the keys chooses the buckets: for
//     keys from an untrusted source, plug in a comparer that mixes the key with a secret chosen at
//     run time (tests/KeyedComparer.h is one, SipHash-2-4 under a secret from std::random_device).
//   TMemoryAllocator: the memory policy of ObjectPool.h (static Allocate, null on exhaustion, and
//     static Deallocate). Bucket arrays and pool blocks come from it; the pool object and its later
//     block records come from the global operator new.
//
// Errors: std::invalid_argument for a missing key (GetValue) or a present one (Add); std::bad_alloc
// when storage runs out or a byte count would overflow size_t; std::out_of_range when growth would
// wrap around the size_t range. Internal consistency checks are assertions that stay active even when
// NDEBUG is defined; a failed one prints the standard diagnostic and aborts.
//
// A dictionary is used by one thread at a time. It cannot be copied.
#pragma once

// The consistency checks below must survive Release builds, which define NDEBUG. Expand <cassert>
// without NDEBUG for this header, then restore the includer's assert at the end of the file.
#ifdef NDEBUG
#define DICTIONARY_RESTORE_NDEBUG_
#undef NDEBUG
#endif
#include <cassert>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "ObjectPool.h"

/// The default hashing and equality policy.
///
/// Integer keys (signed ones sign-extended, so -1 hashes to 2^64 - 1) and enums hash to their own
/// value, pointers to their address; any other type uses std::hash<T> (for std::string a real string
/// hash). Equality is operator==.
template <typename T>
struct DefaultEqualityComparer {
private:
    // Scalars are passed by value, everything else by reference.
    using _Argument = std::conditional_t<std::is_scalar_v<T>, T, const T &>;

public:
    static size_t GetHashCode(_Argument value) {
        if constexpr (std::is_integral_v<T>) {
            return static_cast<size_t>(value);
        } else if constexpr (std::is_enum_v<T>) {
            return static_cast<size_t>(static_cast<std::underlying_type_t<T>>(value));
        } else if constexpr (std::is_pointer_v<T>) {
            return static_cast<size_t>(reinterpret_cast<std::uintptr_t>(value));
        } else {
            return std::hash<T>{}(value);
        }
    }

    static bool Equals(_Argument value1, _Argument value2) { return value1 == value2; }

    DefaultEqualityComparer() = delete; // a policy, never instantiated
};

template <typename TKey, typename TValue,
          typename TEqualityComparer = DefaultEqualityComparer<TKey>,
          typename TMemoryAllocator = DefaultMemoryAllocator>
class Dictionary;

/// Test-only access to a dictionary's private state. Declared here, defined only by the test suite.
template <typename TDictionary>
struct DictionaryInspector;

/// A stored key and its value. Users read them; only the dictionary changes the value.
template <typename TKey, typename TValue>
class Pair {
public:
    Pair(const TKey &key, const TValue &value) : _key(key), _value(value) {}

    const TKey &GetKey() const noexcept { return _key; }
    const TValue &GetValue() const noexcept { return _value; }

private:
    template <typename, typename, typename, typename>
    friend class Dictionary;

    TKey _key;
    TValue _value;
};

template <typename TKey, typename TValue, typename TEqualityComparer, typename TMemoryAllocator>
class Dictionary {
    struct _Node;
    using _Pool = ObjectPool<_Node, TMemoryAllocator>;
    class _Cursor;

public:
    class Iterator;
    class DictionaryEnumerator;
    class KeysEnumerator;
    class ValuesEnumerator;

    using key_type = TKey;
    using mapped_type = TValue;
    using value_type = Pair<TKey, TValue>;
    using size_type = size_t;
    using iterator = Iterator;
    using const_iterator = Iterator;

    /// Builds an empty table of `_AdaptSize(capacity)` buckets (31 for any request up to 31).
    /// Throws std::bad_alloc when the bucket array cannot be allocated or its size cannot exist.
    explicit Dictionary(size_t capacity = 31)
        : _buckets(nullptr), _count(0), _capacity(_AdaptSize(capacity)), _pool(nullptr) {
        if (_capacity < capacity) {
            throw std::bad_alloc(); // the adapted size wrapped around the size_t range
        }
        _buckets = _AllocateBuckets(_capacity);
    }

    /// Destroys every pair, bucket by bucket and along each chain, and releases all storage.
    /// The walk stops at the last pair; an empty table's bucket array is not read at all.
    ~Dictionary() {
        if (_count != 0) {
            size_t clearCount = 0;
            for (size_t i = 0; i < _capacity && clearCount != _count; ++i) {
                _Node *node = &_buckets[i];
                if (_IsEmpty(node)) {
                    continue;
                }
                while (node != nullptr) {
                    _Node *nextNode = node->_nextNode;
                    node->~_Node();
                    if (++clearCount == _count) {
                        assert(nextNode == nullptr);
                        break;
                    }
                    node = nextNode;
                }
            }
            assert(clearCount == _count);
        }
        _DeallocateBuckets(_buckets, _capacity);
        delete _pool;
    }

    Dictionary(const Dictionary &) = delete;
    Dictionary &operator=(const Dictionary &) = delete;

    /// The number of stored pairs. O(1).
    size_t GetCount() const noexcept { return _count; }

    /// The number of buckets. O(1).
    size_t GetCapacity() const noexcept { return _capacity; }

    /// Rehashes into `_AdaptSize(max(capacity, GetCount()))` buckets: a request below the count is
    /// raised to the count, so the table is never made smaller than its contents. Returns whether the
    /// capacity changed. All or nothing: std::bad_alloc (or a copy's exception) leaves it unchanged.
    bool SetCapacity(size_t capacity) {
        const size_t wanted = capacity < _count ? _count : capacity;
        const size_t newCapacity = _AdaptSize(wanted);
        if (newCapacity < wanted) {
            throw std::bad_alloc(); // wrapped around: no such bucket array can exist
        }
        if (newCapacity == _capacity) {
            return false;
        }
        _ResizeAlreadyAdaptedSize(newCapacity);
        return true;
    }

    /// Shrinks to the smallest capacity the count justifies, `_AdaptSize(GetCount())`, when that is
    /// below the present one; never grows. Returns whether it changed. All or nothing, as SetCapacity.
    bool TrimExcess() {
        const size_t newCapacity = _AdaptSize(_count);
        if (newCapacity >= _capacity) {
            return false;
        }
        _ResizeAlreadyAdaptedSize(newCapacity);
        return true;
    }

    /// Whether `key` is present.
    bool ContainsKey(const TKey &key) const { return TryGetValue(key) != nullptr; }

    /// The stored value of `key`, modifiable, or null when the key is absent.
    TValue *TryGetValue(const TKey &key) const {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        _Node *node = &_buckets[hashCode % _capacity];
        if (_IsEmpty(node)) {
            return nullptr;
        }
        do {
            if (_Matches(node, hashCode, key)) {
                return &node->_pair._value;
            }
            node = node->_nextNode;
        } while (node != nullptr);
        return nullptr;
    }

    /// The stored value of `key`. Throws std::invalid_argument when the key is absent.
    TValue &GetValue(const TKey &key) const {
        TValue *result = TryGetValue(key);
        if (result == nullptr) {
            throw std::invalid_argument("There's no value for the given key.");
        }
        return *result;
    }

    /// A copy of the stored value of `key`, or a value-initialised TValue when it is absent.
    TValue GetValueOrDefault(const TKey &key) const {
        const TValue *result = TryGetValue(key);
        return result != nullptr ? *result : TValue();
    }

    /// A copy of the stored value of `key`, or of `defaultValue` when it is absent.
    TValue GetValueOrDefault(const TKey &key, const TValue &defaultValue) const {
        const TValue *result = TryGetValue(key);
        return result != nullptr ? *result : defaultValue;
    }

    /// Adds the pair. Throws std::invalid_argument, changing nothing, when `key` is present.
    void Add(const TKey &key, const TValue &value) {
        if (!TryAdd(key, value)) {
            throw std::invalid_argument("There's already a value for the given key.");
        }
    }

    /// Adds the pair and returns true when `key` is absent; returns false, changing nothing, when
    /// it is present.
    bool TryAdd(const TKey &key, const TValue &value) {
        return _Insert(key, [&value]() -> const TValue & { return value; }).second;
    }

    /// Adds the pair when `key` is absent; otherwise assigns `value` to the stored value.
    void Set(const TKey &key, const TValue &value) {
        const std::pair<_Node *, bool> result =
            _Insert(key, [&value]() -> const TValue & { return value; });
        if (!result.second) {
            result.first->_pair._value = value;
        }
    }

    /// The stored value of `key`. When the key is absent, first adds it with the value that
    /// `valueCreator(key, contextData)` returns: the creator runs exactly once for a key that is
    /// added, never for one that is present, and receives the caller's `key` and `contextData`
    /// unchanged. If it throws, nothing is added. The creator must not modify this dictionary.
    template <typename TContext>
    TValue &GetOrCreateValue(const TKey &key, TValue (*valueCreator)(const TKey &, TContext *),
                             TContext *contextData) {
        return _Insert(key, [&]() -> TValue { return valueCreator(key, contextData); })
            .first->_pair._value;
    }

    /// Removes the pair of `key`; returns whether it was present. A pooled node's slot goes back to
    /// the pool. When the removed pair sits in the bucket slot and has a successor, the successor's
    /// pair is moved into the slot. With key and value types that move without throwing (all the
    /// standard library's), Remove never throws. Otherwise the successor's pair is copied first: if
    /// that copy throws, the exception passes on and nothing has changed; the program terminates if
    /// the final placement of that copy throws, since no consistent state could be restored.
    bool Remove(const TKey &key) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        _Node *firstNode = &_buckets[hashCode % _capacity];
        if (_IsEmpty(firstNode)) {
            return false;
        }
        _Node *previousNode = nullptr;
        _Node *node = firstNode;
        while (!_Matches(node, hashCode, key)) {
            previousNode = node;
            node = node->_nextNode;
            if (node == nullptr) {
                return false;
            }
        }
        if (node == firstNode) {
            assert(previousNode == nullptr);
            _Node *nextNode = firstNode->_nextNode;
            if (nextNode == nullptr) {
                firstNode->~_Node();
                _MarkEmpty(firstNode);
            } else {
                assert(_pool != nullptr);
                if constexpr (_nothrowRelocation) {
                    firstNode->~_Node();
                    _PlaceInBucket(firstNode, nextNode->_nextNode, nextNode->_hashCode,
                                   std::move(nextNode->_pair));
                } else {
                    Pair<TKey, TValue> successorPair(nextNode->_pair); // may throw: nothing changed
                    firstNode->~_Node();
                    _PlaceInBucket(firstNode, nextNode->_nextNode, nextNode->_hashCode,
                                   std::move(successorPair));
                }
                _pool->Delete(nextNode);
            }
        } else {
            assert(previousNode != nullptr);
            assert(_pool != nullptr);
            previousNode->_nextNode = node->_nextNode;
            _pool->Delete(node);
        }
        --_count;
        return true;
    }

    /// Destroys every pair and leaves every bucket empty. The bucket array keeps its capacity; the
    /// chain-node pool is released (the next collision creates a fresh one).
    void Clear() noexcept {
        size_t clearCount = 0;
        for (size_t i = 0; i < _capacity && clearCount != _count; ++i) {
            _Node *bucket = &_buckets[i];
            if (_IsEmpty(bucket)) {
                continue;
            }
            for (_Node *node = bucket; node != nullptr;) {
                _Node *nextNode = node->_nextNode;
                node->~_Node();
                ++clearCount;
                node = nextNode;
            }
            _MarkEmpty(bucket);
        }
        assert(clearCount == _count);
        _count = 0;
        delete _pool;
        _pool = nullptr;
    }

    /// A new enumerator over the pairs, positioned before the first. The caller owns it and deletes
    /// it (for example by holding it in a std::unique_ptr). Throws std::bad_alloc.
    DictionaryEnumerator *CreateEnumerator() { return new DictionaryEnumerator(*this); }

    /// A new enumerator over the keys; the caller deletes it.
    KeysEnumerator *CreateKeysEnumerator() { return new KeysEnumerator(*this); }

    /// A new enumerator over the values, which it hands out modifiable; the caller deletes it.
    ValuesEnumerator *CreateValuesEnumerator() { return new ValuesEnumerator(*this); }

    /// Iteration visits the pairs bucket by bucket in ascending index and along each chain.
    Iterator begin() const noexcept {
        return _count == 0 ? Iterator() : Iterator(_buckets, _capacity, 0);
    }
    Iterator end() const noexcept { return Iterator(); }

    /// A forward iterator over the stored pairs (read-only; modify values through TryGetValue,
    /// GetValue or a ValuesEnumerator).
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Pair<TKey, TValue>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type *;
        using reference = const value_type &;

        Iterator() noexcept : _buckets(nullptr), _capacity(0), _bucketIndex(0), _node(nullptr) {}

        reference operator*() const noexcept { return _node->_pair; }
        pointer operator->() const noexcept { return &_node->_pair; }

        Iterator &operator++() noexcept {
            if (_node->_nextNode != nullptr) {
                _node = _node->_nextNode;
            } else {
                _Seek(_bucketIndex + 1);
            }
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator previous = *this;
            ++*this;
            return previous;
        }

        friend bool operator==(const Iterator &a, const Iterator &b) noexcept {
            return a._node == b._node;
        }
        friend bool operator!=(const Iterator &a, const Iterator &b) noexcept {
            return a._node != b._node;
        }

    private:
        friend class Dictionary;

        Iterator(_Node *buckets, size_t capacity, size_t bucketIndex) noexcept
            : _buckets(buckets), _capacity(capacity), _bucketIndex(0), _node(nullptr) {
            _Seek(bucketIndex);
        }

        // Moves to the inline node of the first non-empty bucket at or after `bucketIndex`, or to
        // the end (a null node).
        void _Seek(size_t bucketIndex) noexcept {
            for (; bucketIndex < _capacity; ++bucketIndex) {
                if (!_IsEmpty(&_buckets[bucketIndex])) {
                    _bucketIndex = bucketIndex;
                    _node = &_buckets[bucketIndex];
                    return;
                }
            }
            _bucketIndex = _capacity;
            _node = nullptr;
        }

        _Node *_buckets;
        size_t _capacity;
        size_t _bucketIndex;
        _Node *_node;
    };

    /// Enumerates the pairs: MoveNext() advances (the first call moves to the first pair) and returns
    /// whether there is a current pair; GetCurrent() reads it (std::out_of_range when there is none);
    /// Reset() goes back to before the first pair.
    class DictionaryEnumerator {
    public:
        explicit DictionaryEnumerator(const Dictionary &dictionary) noexcept : _cursor(dictionary) {}
        bool MoveNext() noexcept { return _cursor.MoveNext(); }
        const Pair<TKey, TValue> &GetCurrent() const { return _cursor.GetNode()->_pair; }
        void Reset() noexcept { _cursor.Reset(); }

    private:
        _Cursor _cursor;
    };

    /// Enumerates the keys, in the order of DictionaryEnumerator.
    class KeysEnumerator {
    public:
        explicit KeysEnumerator(const Dictionary &dictionary) noexcept : _cursor(dictionary) {}
        bool MoveNext() noexcept { return _cursor.MoveNext(); }
        const TKey &GetCurrent() const { return _cursor.GetNode()->_pair._key; }
        void Reset() noexcept { _cursor.Reset(); }

    private:
        _Cursor _cursor;
    };

    /// Enumerates the values, modifiable, in the order of DictionaryEnumerator.
    class ValuesEnumerator {
    public:
        explicit ValuesEnumerator(const Dictionary &dictionary) noexcept : _cursor(dictionary) {}
        bool MoveNext() noexcept { return _cursor.MoveNext(); }
        TValue &GetCurrent() const { return _cursor.GetNode()->_pair._value; }
        void Reset() noexcept { _cursor.Reset(); }

    private:
        _Cursor _cursor;
    };

private:
    template <typename TDictionary>
    friend struct DictionaryInspector;

    /// A chain node: the bucket slot itself for a chain's first pair, a pool slot for later ones.
    struct _Node {
        _Node *_nextNode;  // next node of the chain, null at its end; in a bucket slot maybe the marker
        size_t _hashCode;  // the key's full hash, not reduced modulo the capacity
        Pair<TKey, TValue> _pair;

        _Node(_Node *nextNode, size_t hashCode, const TKey &key, const TValue &value)
            : _nextNode(nextNode), _hashCode(hashCode), _pair(key, value) {}

        _Node(_Node *nextNode, size_t hashCode, Pair<TKey, TValue> &&pair)
            : _nextNode(nextNode), _hashCode(hashCode), _pair(std::move(pair)) {}
    };

    // Bucket arrays come from the memory policy, which guarantees fundamental alignment only.
    static_assert(alignof(_Node) <= alignof(std::max_align_t),
                  "Dictionary stores keys and values of fundamental alignment only");

    /// Shared state of the three enumerators: a position, and whether MoveNext has started.
    class _Cursor {
    public:
        explicit _Cursor(const Dictionary &dictionary) noexcept
            : _dictionary(&dictionary), _position(), _started(false) {}

        bool MoveNext() noexcept {
            if (!_started) {
                _position = _dictionary->begin();
                _started = true;
            } else if (_position != Iterator()) {
                ++_position;
            }
            return _position != Iterator();
        }

        _Node *GetNode() const {
            if (_position == Iterator()) {
                throw std::out_of_range("The enumerator is not positioned on an item.");
            }
            return _position._node;
        }

        void Reset() noexcept {
            _position = Iterator();
            _started = false;
        }

    private:
        const Dictionary *_dictionary;
        Iterator _position;
        bool _started;
    };

    // A chain node's pool: a first block of 32 nodes, doubling up to blocks of 1'000'000.
    static constexpr size_t _poolInitialCapacity = 32;
    static constexpr size_t _poolMaxBlockLength = 1000000;

    // Whether a pair can be moved into a bucket slot without any risk of throwing.
    static constexpr bool _nothrowRelocation = std::is_nothrow_move_constructible_v<TKey> &&
                                               std::is_nothrow_move_constructible_v<TValue>;

    /// The empty-bucket marker: the node pointer with all bits set.
    static _Node *_GetEmptyPointer() noexcept {
        return reinterpret_cast<_Node *>(~static_cast<std::uintptr_t>(0));
    }

    /// Whether the bucket slot `node` is empty.
    static bool _IsEmpty(const _Node *node) noexcept {
        return node->_nextNode == _GetEmptyPointer();
    }

    /// Marks the bucket slot `node`, which holds no constructed pair, as empty.
    static void _MarkEmpty(_Node *node) noexcept { node->_nextNode = _GetEmptyPointer(); }

    static bool _Matches(const _Node *node, size_t hashCode, const TKey &key) {
        return node->_hashCode == hashCode && TEqualityComparer::Equals(node->_pair._key, key);
    }

    /// The capacity used for `size` wanted buckets: 31 up to 31; above, the first odd candidate
    /// (an odd size itself, else size + 1, then steps of 2) that none of the primes 3 to 31 divides.
    /// Arithmetic wraps at 2^64, so a result below `size` means no such capacity exists.
    static size_t _AdaptSize(size_t size) noexcept {
        if (size <= 31) {
            return 31;
        }
        static constexpr size_t divisors[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31};
        size_t candidate = size % 2 == 0 ? size + 1 : size;
        for (;; candidate += 2) {
            bool accepted = true;
            for (size_t divisor : divisors) {
                if (candidate % divisor == 0) {
                    accepted = false;
                    break;
                }
            }
            if (accepted) {
                return candidate;
            }
        }
    }

    /// The pool for chain nodes after a bucket's first, created on first use. If creating it throws,
    /// `_pool` stays null and the next request tries again.
    _Pool *_GetPool() {
        if (_pool == nullptr) {
            _pool = new _Pool(_poolInitialCapacity, _poolMaxBlockLength);
        }
        return _pool;
    }

    /// A bucket array of `capacity` empty slots. Throws std::bad_alloc.
    static _Node *_AllocateBuckets(size_t capacity) {
        if (capacity > static_cast<size_t>(-1) / sizeof(_Node)) {
            throw std::bad_alloc();
        }
        _Node *buckets = static_cast<_Node *>(TMemoryAllocator::Allocate(capacity * sizeof(_Node)));
        if (buckets == nullptr) {
            throw std::bad_alloc();
        }
        for (size_t i = 0; i < capacity; ++i) {
            _MarkEmpty(&buckets[i]);
        }
        return buckets;
    }

    static void _DeallocateBuckets(_Node *buckets, size_t capacity) noexcept {
        TMemoryAllocator::Deallocate(buckets, capacity * sizeof(_Node));
    }

    /// Destroys the pair of every node of every chain of `buckets`, inline node first. The storage
    /// itself (bucket array, pool) is released by the caller.
    static void _DestroyChains(_Node *buckets, size_t capacity) noexcept {
        for (size_t i = 0; i < capacity; ++i) {
            _Node *node = &buckets[i];
            if (_IsEmpty(node)) {
                continue;
            }
            while (node != nullptr) {
                _Node *nextNode = node->_nextNode;
                node->~_Node();
                node = nextNode;
            }
        }
    }

    /// Builds a node in the empty bucket slot `bucket`. If the key or value copy throws, the slot is
    /// marked empty again before the exception passes on.
    template <typename... TArguments>
    static void _ConstructInBucket(_Node *bucket, TArguments &&...arguments) {
        try {
            ::new (static_cast<void *>(bucket)) _Node(std::forward<TArguments>(arguments)...);
        } catch (...) {
            _MarkEmpty(bucket);
            throw;
        }
    }

    /// Moves `pair` into the bucket slot `bucket`, whose previous pair is already destroyed. Nothing
    /// can restore the chain if this fails, so a throw here terminates the program.
    static void _PlaceInBucket(_Node *bucket, _Node *nextNode, size_t hashCode,
                               Pair<TKey, TValue> &&pair) noexcept {
        ::new (static_cast<void *>(bucket)) _Node(nextNode, hashCode, std::move(pair));
    }

    /// The insertion path shared by TryAdd, Set and GetOrCreateValue. Returns the node that holds
    /// `key` and whether it was added just now. `valueSource()` yields the value of a new node and is
    /// called only when the key is absent, once its bucket is settled.
    ///
    /// When a collision needs the table to grow, the new pair is copied out of the caller's key and
    /// value before the rehash, because the arguments may refer to pairs of this very dictionary (say
    /// `d.Set(k, d.GetValue(j))`), which the rehash destroys; the rehash then places it in the new
    /// table before committing, so an insertion that grows the table is all or nothing too.
    template <typename TValueSource>
    std::pair<_Node *, bool> _Insert(const TKey &key, TValueSource &&valueSource) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        _Node *firstNode = &_buckets[hashCode % _capacity];
        if (_IsEmpty(firstNode)) {
            _ConstructInBucket(firstNode, static_cast<_Node *>(nullptr), hashCode, key,
                               valueSource());
            ++_count;
            return {firstNode, true};
        }
        for (_Node *node = firstNode; node != nullptr; node = node->_nextNode) {
            if (_Matches(node, hashCode, key)) {
                return {node, false};
            }
        }
        if (_count >= _capacity) {
            // The new pair is placed into the new table before that table is committed, so a
            // failure anywhere leaves the dictionary as it was, capacity included.
            Pair<TKey, TValue> pending(key, valueSource());
            _Node *node = _Resize(&pending, hashCode);
            ++_count;
            return {node, true};
        }
        // The slot is taken first and the value made afterwards, so a failure to get a slot never
        // runs a value creator for nothing.
        return {_LinkPooledNode(firstNode,
                                [&](void *slot, _Node *nextNode) {
                                    ::new (slot) _Node(nextNode, hashCode, key, valueSource());
                                }),
                true};
    }

    /// Takes a pool slot, has `build(slot, firstNode->_nextNode)` construct the node in it, and links
    /// the node directly behind the inline node `firstNode`. If the construction throws, the slot goes
    /// back to the pool's free list and nothing is linked.
    template <typename TBuild>
    _Node *_LinkPooledNode(_Node *firstNode, TBuild &&build) {
        _Pool *pool = _GetPool();
        _Node *node = pool->GetNextWithoutInitializing();
        try {
            build(static_cast<void *>(node), firstNode->_nextNode);
        } catch (...) {
            pool->DeleteWithoutDestroying(node);
            throw;
        }
        firstNode->_nextNode = node;
        ++_count;
        return node;
    }

    /// Grows to `_AdaptSize(2 * _capacity)` buckets. Throws std::out_of_range, changing nothing, when
    /// the doubling or the capacity search wraps around the size_t range. With a `pending` pair, see
    /// _ResizeAlreadyAdaptedSize.
    _Node *_Resize(Pair<TKey, TValue> *pending, size_t pendingHashCode) {
        const size_t newCapacity = _AdaptSize(_capacity * 2);
        if (newCapacity < _capacity) {
            throw std::out_of_range("The new required capacity is not supported in this environment.");
        }
        return _ResizeAlreadyAdaptedSize(newCapacity, pending, pendingHashCode);
    }

    /// Builds a node from `pairArguments` in a table under construction: in its empty bucket, or in
    /// a slot of `newPool` (created on first need) linked directly behind the bucket's inline node.
    /// Returns the node. On an exception nothing is linked; the caller's rollback releases the rest.
    template <typename... TPairArguments>
    static _Node *_PlaceInNewTable(_Node *newBuckets, size_t newCapacity, _Pool *&newPool,
                                   size_t hashCode, TPairArguments &&...pairArguments) {
        _Node *newFirstNode = &newBuckets[hashCode % newCapacity];
        if (_IsEmpty(newFirstNode)) {
            _ConstructInBucket(newFirstNode, static_cast<_Node *>(nullptr), hashCode,
                               std::forward<TPairArguments>(pairArguments)...);
            return newFirstNode;
        }
        if (newPool == nullptr) {
            newPool = new _Pool(_poolInitialCapacity, _poolMaxBlockLength);
        }
        _Node *newNode = newPool->GetNextWithoutInitializing();
        ::new (static_cast<void *>(newNode)) _Node(newFirstNode->_nextNode, hashCode,
                                                   std::forward<TPairArguments>(pairArguments)...);
        newFirstNode->_nextNode = newNode;
        return newNode;
    }

    /// Rehashes every pair into a new table of `newCapacity` buckets and a fresh pool, then releases
    /// the old table. All or nothing: an exception while the new table is built releases all of it
    /// and leaves the dictionary as it was.
    ///
    /// A `pending` pair (an insertion that needs the table to grow) is moved into the new table after
    /// the old pairs and before the commit, exactly where an insertion into the committed table would
    /// put it: in its empty bucket, or directly behind the bucket's inline node. Its node is returned
    /// (null without one); the caller counts it.
    _Node *_ResizeAlreadyAdaptedSize(size_t newCapacity, Pair<TKey, TValue> *pending = nullptr,
                                     size_t pendingHashCode = 0) {
        assert(newCapacity >= 1);
        _Pool *newPool = nullptr;
        _Node *newBuckets = _AllocateBuckets(newCapacity);
        _Node *pendingNode = nullptr;
        try {
            if (_count != 0) {
                size_t newCount = 0;
                for (size_t i = 0; i < _capacity && newCount != _count; ++i) {
                    _Node *oldNode = &_buckets[i];
                    if (_IsEmpty(oldNode)) {
                        continue;
                    }
                    while (oldNode != nullptr) {
                        _PlaceInNewTable(newBuckets, newCapacity, newPool, oldNode->_hashCode,
                                         oldNode->_pair._key, oldNode->_pair._value);
                        oldNode = oldNode->_nextNode;
                        if (++newCount == _count) {
                            break;
                        }
                    }
                }
                assert(newCount == _count);
            }
            if (pending != nullptr) {
                pendingNode = _PlaceInNewTable(newBuckets, newCapacity, newPool, pendingHashCode,
                                               std::move(*pending));
            }
        } catch (...) {
            _DestroyChains(newBuckets, newCapacity);
            _DeallocateBuckets(newBuckets, newCapacity);
            delete newPool;
            throw;
        }

        _Node *oldBuckets = _buckets;
        _Pool *oldPool = _pool;
        const size_t oldCapacity = _capacity;
        _capacity = newCapacity;
        _buckets = newBuckets;
        _pool = newPool;

        _DestroyChains(oldBuckets, oldCapacity);
        _DeallocateBuckets(oldBuckets, oldCapacity);
        delete oldPool;
        return pendingNode;
    }

    _Node *_buckets; // `_capacity` node slots of raw storage from TMemoryAllocator
    size_t _count;   // stored pairs; may exceed `_capacity`
    size_t _capacity;
    _Pool *_pool;    // chain nodes after a bucket's first; null until the first collision
};

#ifdef DICTIONARY_RESTORE_NDEBUG_
#undef DICTIONARY_RESTORE_NDEBUG_
#define NDEBUG
#include <cassert>
#endif
