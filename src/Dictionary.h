// Dictionary.h - a separately chained hash dictionary whose chain heads live in the bucket array.
//
// Owns: the table (`Dictionary` and its chain node `_Node`), `Pair`, the default comparer and the
// identity of a table (`TableVersion`). Every concern around the table (growth, the bucket index,
// the filter, relocation, iteration, the standard names, the node pool) has a header of its own,
// included below; the README's layout lists them. Knows nothing of threads: a sharded owner
// (ConcurrentDictionary.h) reaches beyond the public operations only through ShardAccess.h.
//
// The class reads in the order of its operations, each part under a banner: nodes and buckets,
// lookup and iteration, insertion, removal, growth, storage and copy. A path through it (an Add
// that grows the table, say) only goes down the file.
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
//       all 64 bits set (`_GetEmptyPointer()`)  empty: the slot holds no pair
//       null                                     one pair, in the slot itself
//       a pool node                              the chain continues in the pool
//   The marker is stored only in bucket slots, never in pool nodes. Every bucket slot holds a live
//   `_Node` (link and cached hash) from the array's allocation to its release; the pair is a union
//   member built and destroyed in place. When building the pair can throw, the slot's link is written
//   only after the pair is complete, so a throwing key or value copy leaves the bucket reading as
//   empty; a pair that cannot throw is written in address order (link, hash, pair).
//
//   Hashing. Bucket = hash % `_capacity`, in size_t arithmetic. Each node caches its key's full hash;
//   the chain walk compares that word before calling `TEqualityComparer::Equals`, and a rehash reuses
//   it without hashing again. Integer and pointer keys under the default comparer hash to their
//   own value, so for them that word alone decides and the key is never compared
//   (`HashIdentifiesKey`): one load and branch less per node walked. The remainder is computed
//   without a divide where the compiler has a 128-bit multiply: a hash below the capacity is its
//   own bucket, any other is reduced by a multiplier that `_reduction` caches for the current
//   capacity (BucketIndex.h).
//
//   The filter. Behind the bucket slots, in the same block, the table keeps one 16-bit word per
//   bucket (`_filter`, BucketFilter.h): the OR of two bits of the sixteen chosen by each hash
//   stored in the bucket's chain, 0 for an empty bucket. The one chain search that lookups,
//   insertions and removals share asks the word first: a key whose bits are missing from it is
//   absent, known without reading the slot, so most misses read two bytes of an array far smaller
//   than the slots. A hash below the capacity skips the filter and reads its slot directly, so the
//   dense integer keys that hash to themselves pay nothing for it. Only tables up to
//   `BucketFilter::maximumCapacity` buckets keep a filter: the filter of a larger one would lie far
//   out of cache and cost a miss of its own. The word is only a cache of the chain: the slot's link
//   still tells the bucket's state, and every insertion, removal, rehash, Clear and copy keeps the
//   word exact (a removal recomputes it from the chain that is left), as the invariant checker of
//   the tests verifies.
//
//   When the table grows. Only when an absent key lands in an occupied bucket while `_count` >=
//   `_capacity`. Filling empty buckets never grows the table, so `_count` may exceed `_capacity`.
//   Growth goes to `_AdaptSize(2 * _capacity)`: the smallest odd number above it that no prime up
//   to 31 divides (31, 67, 137, 277, ..., 36'732'581, ...). Such capacities spread keys that share
//   small factors (aligned pointers, multiples of 8 or 10) although integer keys hash to themselves.
//
//   Rehash, all or nothing. The complete new table (bucket array, fresh pool, every pair, and the
//   new pair of the insertion that triggered the growth) is built beside the old one. Any exception
//   while building it destroys what was built and leaves the dictionary exactly as it was. Then
//   three field assignments install it, and only after that are the old pairs destroyed and the old
//   storage released. Slots on the old pool's free list die with it: every rehash also compacts the
//   chain nodes. The rehash reads the old pairs in batches, computes every destination from the
//   cached hashes and starts fetching the destination slots and filter words of a whole batch
//   before it places it, so that the cache misses of scattered placements overlap; it skips the
//   walk over the old pairs when they have nothing to destroy. How the pairs get into the new table
//   (PairRelocation.h): types whose move is trivial have their bytes copied, which leaves the old
//   pairs as they were; other types that move without throwing (std::string, containers,
//   unique_ptr) are moved, and each old node's hash word, which nothing reads again, holds the
//   rollback link, the new node its pair went to, so that a failed rehash moves every pair back
//   before releasing the new table; types whose move may throw are copied.
//
//   Removal unlinks the node and gives a pooled slot back to the pool's free list. Removing an inline
//   pair that has a successor moves the successor's pair into the bucket slot (without throwing,
//   for every type with a non-throwing move construction, move assignment or swap) and frees the
//   successor's pool slot. Nothing shrinks the table except SetCapacity and TrimExcess.
//
//   Value creators. GetOrCreateValue's creator is user code and may use the dictionary itself, so
//   the value is created before the key's place is settled and inserted afterwards by the ordinary
//   path, which finds the bucket again.
//
//   Insertion builds a new pair once, in its node: the key from the caller's key (moved from an
//   rvalue), the value from a "value source" that yields a reference to copy or move from, or a
//   value made in place (TryEmplace, Emplace, operator[]). The source runs only for an absent key.
//
//   Moves. A dictionary moves in O(1) by taking its fields. The moved-from one is left with
//   `_capacity` 1 and a bucket (and filter word 0) shared by all moved-from dictionaries and never
//   written, so every lookup finds it empty and it owns no storage; its first insertion grows it
//   into a table of its own (no real table has fewer than 31 buckets, so the capacity tells the
//   state).
//
//   Standard names. Beside its own operations the dictionary offers the standard container's
//   (find, at, insert, emplace, erase, size, ...) as thin forwards with the standard results, and
//   `Pair` is tuple-like, so structured bindings and generic code written for std::unordered_map
//   work. The iterator of a non-const dictionary hands out writable values, never writable keys.
//
// Validity of pointers, references, iterators and enumerators
// -----------------------------------------------------------
//   * Adding an absent key (Add, TryAdd, Set, GetOrCreateValue, the emplacing and standard forms)
//     may rehash, which invalidates all of them. An insertion that does not rehash moves no existing
//     pair, but iterators and enumerators must still be considered invalid after it (the new pair
//     may land before or after them).
//   * Set of a present key, lookups and GetValueOrDefault invalidate nothing.
//   * Remove invalidates access to the removed pair and, when that pair headed a longer chain, to
//     the pair moved into its bucket slot; iterators and enumerators are invalidated. Erase (by
//     iterator) does the same and returns a valid iterator to the pair that followed.
//   * Clear, SetCapacity (when it returns true) and TrimExcess (when it returns true) invalidate all.
//   * An enumerator belongs to the table it was created on: a rehash ends it, even one not yet
//     started or just Reset (it would walk the released bucket array). Create enumerators after the
//     insertions that may grow the table; Reset serves to walk the same table again.
//   * Moving or swapping a dictionary invalidates nothing: the pairs stay where they are and belong
//     to the other dictionary afterwards. Iterators and enumerators hold the table they walk (its
//     bucket array), never the dictionary object, so they go on walking the same pairs, and a
//     moved-from or destroyed dictionary object is never read through them.
//   * Erase checks what it is given: an iterator made before the last removal, Clear or rehash
//     (a counter, `_version`, that the iterators copy and that no two tables share) or one of
//     another table is refused with std::invalid_argument.
//
// Policies
// --------
//   TEqualityComparer: a class of static members, never instantiated:
//       static size_t GetHashCode(const TKey &key);
//           The key's hash. Equal keys must have equal hashes. Called once per operation.
//       static bool Equals(const TKey &a, const TKey &b);
//           Key equality; called only for nodes whose cached hash equals the key's.
//     A comparer that declares a member type `is_transparent` may also take lookup keys of other
//     types (GetHashCode and Equals overloads for them; equal keys, whatever their type, must hash
//     equally): ContainsKey, TryGetValue, GetValue, Remove, find, contains, count, at and erase then
//     accept them without building a TKey.
//     `DefaultEqualityComparer<T>` hashes integers to themselves (signed ones sign-extended), enums by
//     their value, pointers by address, and everything else with std::hash<T>; for std::string it is
//     transparent to std::string_view and C strings. Identity hashing is fast and keeps sequential
//     keys in order, but whoever chooses the keys chooses the buckets: for keys from an untrusted
//     source, plug in a comparer that mixes the key with a secret chosen at run time
//     (KeyedComparer.h, beside this header, is one: SipHash-2-4 under a secret from the OS).
//   TMemoryAllocator: a memory policy, whose contract MemoryPolicy.h states (static Allocate, null
//     on exhaustion, and static Deallocate); the default is ObjectPool.h's DefaultMemoryAllocator.
//     Tables (a block of `capacity` bucket slots followed, up to the filter's limit, by `capacity`
//     16-bit filter words: capacity * (sizeof(_Node) + 2) bytes) and pool blocks come from it; the
//     pool object and its later block records come from the global operator new.
//
// Errors: std::invalid_argument for a missing key (GetValue) or a present one (Add, Emplace), or an
// iterator that designates no pair of the dictionary (Erase); std::out_of_range for a missing key
// (at); std::bad_alloc when storage runs out or a byte count would overflow size_t;
// std::out_of_range when growth would wrap around the size_t range. Internal consistency checks
// (DICTIONARY_CHECK) are active in every build, whatever NDEBUG says, and leave the includer's
// NDEBUG and assert alone; a failed one prints the standard assertion diagnostic and aborts.
//
// A key type without a hash, and an operation whose types lack what it needs (a copy of a move-only
// value, say), are reported at compile time by one static_assert that says what to provide.
//
// A dictionary is used by one thread at a time. It can be moved and swapped in O(1), and copied
// (a deep copy that keeps the capacity and the order of iteration, all or nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "BucketFilter.h"
#include "BucketIndex.h"
#include "DictionaryCheck.h"
#include "DictionaryIterators.h"
#include "DictionaryStandardInterface.h"
#include "DictionaryTraits.h"
#include "GrowthPolicy.h"
#include "ObjectPool.h"
#include "PairRelocation.h"
#include "StorePolicy.h"

namespace dictionary {

namespace detail {

/// The identity hash of an integer wider than size_t (__int128 where the compiler's dialect makes
/// it an integer type): a value that fits in a size_t (sign-extended for a signed type) hashes to
/// that value, as a narrower integer would; the bits above it are mixed in by an odd multiplier, so
/// that keys differing only there (i << 64) still spread over the buckets.
template <typename T>
size_t FoldWideInteger(T value) noexcept {
    // The standard traits know __int128 only under GNU dialects, so neither make_unsigned nor
    // is_signed is asked: the type is taken by its size, its sign by comparing -1 with 0.
    static_assert(sizeof(T) == 2 * sizeof(std::uint64_t) && sizeof(size_t) == sizeof(std::uint64_t),
                  "wide integer keys are 128-bit integers on 64-bit targets");
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 Bits;
    constexpr bool isSigned = static_cast<T>(-1) < static_cast<T>(0);
    const Bits bits = static_cast<Bits>(value);
    const size_t low = static_cast<size_t>(bits);
    const size_t high = static_cast<size_t>(bits >> 64);
    // What the high word is when the value fits in a size_t (sign-extended for a signed type).
    const size_t extension = isSigned ? size_t{0} - (low >> 63) : size_t{0};
    return low ^ ((high ^ extension) * static_cast<size_t>(0x9E3779B97F4A7C15ull));
#else
    return static_cast<size_t>(value);
#endif
}
} // namespace detail

/// The default hashing and equality policy.
///
/// Integer keys (signed ones sign-extended, so -1 hashes to 2^64 - 1) and enums hash to their own
/// value, pointers to their address; integers wider than size_t (__int128 under GNU dialects) hash
/// to their value when it fits in a size_t, and fold their higher bits in otherwise; any other type
/// uses std::hash<T> (for std::string a real string hash). Equality is operator==. A key type that
/// has neither gets one readable compile-time error.
template <typename T>
struct DefaultEqualityComparer {
private:
    // Scalars are passed by value, everything else by reference.
    using _Argument = std::conditional_t<std::is_scalar_v<T>, T, const T &>;
    static constexpr bool _hashable = std::is_integral_v<T> || std::is_enum_v<T> ||
                                      std::is_pointer_v<T> || detail::HasStdHash<T>::value;

public:
    static size_t GetHashCode(_Argument value) {
        if constexpr (std::is_integral_v<T> && (sizeof(T) > sizeof(size_t))) {
            return detail::FoldWideInteger(value);
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<size_t>(value);
        } else if constexpr (std::is_enum_v<T>) {
            using Underlying = std::underlying_type_t<T>;
            if constexpr (sizeof(Underlying) > sizeof(size_t)) {
                return detail::FoldWideInteger(static_cast<Underlying>(value));
            } else {
                return static_cast<size_t>(static_cast<Underlying>(value));
            }
        } else if constexpr (std::is_pointer_v<T>) {
            return static_cast<size_t>(reinterpret_cast<std::uintptr_t>(value));
        } else if constexpr (_hashable) {
            return std::hash<T>{}(value);
        } else {
            static_assert(_hashable,
                          "Dictionary: this key type has no std::hash specialisation. Specialise "
                          "std::hash for it (and give it operator==), or pass a comparer class with "
                          "static size_t GetHashCode(const TKey &) and static bool Equals(const TKey "
                          "&, const TKey &) as Dictionary's third template argument.");
            return 0;
        }
    }

    static bool Equals(_Argument value1, _Argument value2) {
        if constexpr (detail::HasEquality<T>::value) {
            return value1 == value2;
        } else {
            // A type that has no hash either is already reported, once, by GetHashCode.
            static_assert(detail::HasEquality<T>::value || !_hashable,
                          "Dictionary: this key type has no operator==. Give it one, or pass a "
                          "comparer class with static size_t GetHashCode(const TKey &) and static "
                          "bool Equals(const TKey &, const TKey &) as Dictionary's third template "
                          "argument.");
            return false;
        }
    }

    DefaultEqualityComparer() = delete; // a policy, never instantiated
};

/// The default policy for std::string keys: the std::hash of the text, and transparent, so that a
/// std::string_view or a C string looks a key up without building a std::string. Equal text hashes
/// equally whichever of the three holds it (std::hash<std::string> and std::hash<std::string_view>
/// agree on equal text).
template <>
struct DefaultEqualityComparer<std::string> {
    using is_transparent = void;

    static size_t GetHashCode(const std::string &value) { return std::hash<std::string>{}(value); }
    static size_t GetHashCode(std::string_view value) {
        return std::hash<std::string_view>{}(value);
    }
    /// Throws std::invalid_argument for a null pointer, which holds no text.
    static size_t GetHashCode(const char *value) {
        if (value == nullptr) {
            throw std::invalid_argument("A null C string is not a key.");
        }
        return GetHashCode(std::string_view(value));
    }

    static bool Equals(const std::string &value1, const std::string &value2) {
        return value1 == value2;
    }
    static bool Equals(const std::string &value1, std::string_view value2) {
        return std::string_view(value1) == value2;
    }
    static bool Equals(const std::string &value1, const char *value2) {
        return std::string_view(value1) == std::string_view(value2);
    }

    DefaultEqualityComparer() = delete; // a policy, never instantiated
};

namespace detail {

/// Whether equal hashes of `TComparer` mean equal keys of type `TKey`, so that a node whose cached
/// hash is the key's holds that key without a comparison: DefaultEqualityComparer of an integer
/// no wider than size_t or of a pointer, whose hash is the key's value itself and whose equality
/// is the built-in ==. Not enums (their == may be the user's), wider integers (their hash folds
/// two words into one), floating point (NaN is unequal to itself) or any other comparer.
template <typename TComparer, typename TKey>
struct HashIdentifiesKey
    : std::bool_constant<std::is_same_v<TComparer, DefaultEqualityComparer<TKey>> &&
                         ((std::is_integral_v<TKey> && sizeof(TKey) <= sizeof(size_t)) ||
                          std::is_pointer_v<TKey>)> {};

} // namespace detail

template <typename TKey, typename TValue,
          typename TEqualityComparer = DefaultEqualityComparer<TKey>,
          typename TMemoryAllocator = DefaultMemoryAllocator>
class Dictionary;

/// Test-only access to a dictionary's private state. Declared here, defined only by the test suite.
template <typename TDictionary>
struct DictionaryInspector;

namespace detail {
/// Tag of Dictionary's private constructor that leaves it without storage.
struct WithoutStorage {};

/// The narrow interface through which a sharded owner (ConcurrentDictionary) uses a Dictionary
/// beyond its public operations. Defined by ShardAccess.h, which lists what it may reach.
struct ShardAccess;

/// What Erase compares to tell a table's present state from an earlier one: the table's identity,
/// which no other table of the process had before it, and the removals made in it since it was
/// built. A new table takes a new identity; a removal or Clear counts up.
class TableVersion {
public:
    /// The version no table has: that of iterators made by no table (the end of every walk).
    TableVersion() noexcept : _table(0), _removals(0) {}

    /// The version of a table built now.
    static TableVersion New() noexcept {
        return TableVersion(_Counter().fetch_add(1, std::memory_order_relaxed) + 1);
    }

    void CountRemoval() noexcept { ++_removals; }

    friend bool operator==(const TableVersion &a, const TableVersion &b) noexcept {
        return a._table == b._table && a._removals == b._removals;
    }
    friend bool operator!=(const TableVersion &a, const TableVersion &b) noexcept { return !(a == b); }

private:
    template <typename>
    friend struct ::dictionary::DictionaryInspector;

    explicit TableVersion(std::uint64_t table) noexcept : _table(table), _removals(0) {}

    /// The identities handed out so far, counted from a start of its own in each copy of this
    /// function (a shared library built with hidden symbols has one of its own), so that two such
    /// copies practically never hand out the same identity. 64 bits do not wrap around. The
    /// identities are no memory-safety matter: Erase also checks that the node it is given lies in
    /// its bucket's chain.
    static std::atomic<std::uint64_t> &_Counter() noexcept {
        static std::atomic<std::uint64_t> counter{_Start()};
        return counter;
    }
    static std::uint64_t _Start() noexcept {
        static const char here = 0; // an address of this copy's own
        std::uint64_t z = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here)) ^
                          static_cast<std::uint64_t>(
                              std::chrono::steady_clock::now().time_since_epoch().count());
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull; // the splitmix64 finaliser
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (z ^ (z >> 31)) >> 1; // far from the end of the range
    }

    std::uint64_t _table;
    std::uint64_t _removals;
};
} // namespace detail

/// A stored key and its value. Users read both; the value is writable through a non-const Pair (a
/// dictionary's mutable iterator hands those out), the key never is. Pairs are tuple-like, so
/// `const auto &[key, value] = pair` and `for (auto &&[key, value] : dictionary)` work. Assigning
/// a whole Pair is reserved to the dictionary, since it would change a stored key.
template <typename TKey, typename TValue>
class Pair {
    // Whether the copy constructor, trivial, does all that a move could (see the moving
    // constructor).
    static constexpr bool _trivialCopy = std::is_trivially_copy_constructible_v<TKey> &&
                                         std::is_trivially_copy_constructible_v<TValue>;

public:
    Pair(const TKey &key, const TValue &value) noexcept(
        std::is_nothrow_copy_constructible_v<TKey> && std::is_nothrow_copy_constructible_v<TValue>)
        : _key(key), _value(value) {}

    /// Builds the key from `key` and the value from `value`, moving from rvalues.
    template <typename TKeyArgument, typename TValueArgument,
              typename = std::enable_if_t<std::is_constructible_v<TKey, TKeyArgument &&> &&
                                          std::is_constructible_v<TValue, TValueArgument &&>>>
    Pair(TKeyArgument &&key, TValueArgument &&value) noexcept(
        std::is_nothrow_constructible_v<TKey, TKeyArgument &&> &&
        std::is_nothrow_constructible_v<TValue, TValueArgument &&>)
        : _key(std::forward<TKeyArgument>(key)), _value(std::forward<TValueArgument>(value)) {}

    Pair(const Pair &) = default;

    /// Moving a pair moves its value and copies its key, as moving a std::pair<const K, V> does:
    /// a stored key is never left moved-from (`std::move(*iterator)` drains the value and keeps the
    /// dictionary intact). A key that cannot be copied cannot leave its pair this way. The
    /// dictionary's own relocations move the key through a private path.
    ///
    /// A template, so that it is no move constructor and never changes the pair's triviality. A
    /// pair whose members both have a trivial copy keeps that copy as its only constructor from a
    /// pair (a move could do no more), and stays trivially move-constructible; for every other pair,
    /// a move-only value with a trivial move among them, it is chosen over the copy for every rvalue
    /// pair.
    template <typename TOther,
              typename = std::enable_if_t<std::is_same_v<TOther, Pair> && !_trivialCopy>>
    Pair(TOther &&other) noexcept(std::is_nothrow_copy_constructible_v<TKey> &&
                                  std::is_nothrow_move_constructible_v<TValue>)
        : _key(_CopyKey(other._key)), _value(std::move(other._value)) {}

    const TKey &GetKey() const noexcept { return _key; }
    const TValue &GetValue() const noexcept { return _value; }
    TValue &GetValue() noexcept { return _value; }

private:
    template <typename, typename, typename, typename>
    friend class Dictionary;
    friend struct detail::PairMembers;

    /// Moves key and value out of `other`: the dictionary's relocation of a pair that it owns.
    struct _Relocating {};
    Pair(_Relocating, Pair &other) noexcept(std::is_nothrow_move_constructible_v<TKey> &&
                                            std::is_nothrow_move_constructible_v<TValue>)
        : _key(std::move(other._key)), _value(std::move(other._value)) {}

    /// The key to build a moved pair's key from: the stored key, to copy.
    static decltype(auto) _CopyKey(TKey &key) noexcept {
        if constexpr (std::is_copy_constructible_v<TKey>) {
            return static_cast<const TKey &>(key);
        } else {
            static_assert(std::is_copy_constructible_v<TKey>,
                          "Moving a Pair out of a dictionary copies its key (the stored key must "
                          "stay intact), so TKey must be copy-constructible; move the value alone "
                          "(std::move(pair.GetValue())) for a move-only TKey.");
            return std::move(key); // not reached: only keeps this the one error
        }
    }

    /// Builds the key from `key` and the value from `valueSource()`'s result, in place.
    struct _FromSource {};
    template <typename TKeyArgument, typename TValueSource>
    Pair(_FromSource, TKeyArgument &&key, TValueSource &&valueSource) noexcept(
        std::is_nothrow_constructible_v<TKey, TKeyArgument &&> &&
        noexcept(TValue(std::declval<TValueSource &>()())))
        : _key(std::forward<TKeyArgument>(key)), _value(valueSource()) {}

    Pair &operator=(const Pair &) = default;
    Pair &operator=(Pair &&) = default;

    template <size_t TIndex>
    const auto &_Element() const noexcept {
        static_assert(TIndex < 2, "a Pair has two elements: the key (0) and the value (1)");
        if constexpr (TIndex == 0) {
            return _key;
        } else {
            return _value;
        }
    }
    template <size_t TIndex>
    auto &_Element() noexcept {
        static_assert(TIndex < 2, "a Pair has two elements: the key (0) and the value (1)");
        if constexpr (TIndex == 0) {
            return static_cast<const TKey &>(_key);
        } else {
            return _value;
        }
    }

    TKey _key;
    TValue _value;
};

// The tuple protocol of Pair: element 0 is the key (const), element 1 the value.
template <size_t TIndex, typename TKey, typename TValue>
decltype(auto) get(Pair<TKey, TValue> &pair) noexcept {
    return detail::PairMembers::Element<TIndex>(pair);
}
template <size_t TIndex, typename TKey, typename TValue>
decltype(auto) get(const Pair<TKey, TValue> &pair) noexcept {
    return detail::PairMembers::Element<TIndex>(pair);
}
template <size_t TIndex, typename TKey, typename TValue>
decltype(auto) get(Pair<TKey, TValue> &&pair) noexcept {
    auto &element = detail::PairMembers::Element<TIndex>(pair);
    return static_cast<std::remove_reference_t<decltype(element)> &&>(element);
}
template <size_t TIndex, typename TKey, typename TValue>
decltype(auto) get(const Pair<TKey, TValue> &&pair) noexcept {
    auto &element = detail::PairMembers::Element<TIndex>(pair);
    return static_cast<std::remove_reference_t<decltype(element)> &&>(element);
}

} // namespace dictionary

namespace std {
template <typename TKey, typename TValue>
struct tuple_size<dictionary::Pair<TKey, TValue>> : integral_constant<size_t, 2> {};
template <typename TKey, typename TValue>
struct tuple_element<0, dictionary::Pair<TKey, TValue>> {
    using type = const TKey;
};
template <typename TKey, typename TValue>
struct tuple_element<1, dictionary::Pair<TKey, TValue>> {
    using type = TValue;
};
} // namespace std

namespace dictionary {

template <typename TKey, typename TValue, typename TEqualityComparer, typename TMemoryAllocator>
class Dictionary : public detail::DictionaryStandardInterface<
                       Dictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>, TKey, TValue,
                       TEqualityComparer> {
    struct _Node;
    using _Pool = ObjectPool<_Node, TMemoryAllocator>;
    using _StandardInterface =
        detail::DictionaryStandardInterface<Dictionary, TKey, TValue, TEqualityComparer>;
    using _BucketIndex = detail::BucketIndex;
    using _Version = detail::TableVersion;
    using _Filter = detail::BucketFilter;
    // How pairs are relocated (PairRelocation.h): by the rehash, and by a removal that refills a
    // bucket slot with its successor's pair.
    using _Relocation = detail::PairRelocation<TKey, TValue>;

    // Tag of Pair's constructor that builds the value from a value source's result, in place.
    using _FromSource = typename Pair<TKey, TValue>::_FromSource;
    // Tag of Pair's constructor that moves the key too: relocations of the dictionary's own pairs.
    using _Relocating = typename Pair<TKey, TValue>::_Relocating;

    // Enables an overload for lookup keys of type TLookup that are not TKey (see ContainsKey).
    template <typename TLookup>
    using _EnableHeterogeneous = std::enable_if_t<
        detail::IsHeterogeneousLookup<TEqualityComparer, TKey, TLookup>::value>;

    template <typename TDictionary>
    friend struct DictionaryInspector;
    friend _StandardInterface;
    template <typename, bool>
    friend class detail::PairIterator;
    template <typename, typename>
    friend class detail::Enumerator;
    friend struct detail::ShardAccess;

public:
    /// Read-only forward iterator over the pairs (what a const dictionary hands out).
    using Iterator = detail::PairIterator<Dictionary, true>;
    /// Forward iterator over the pairs with writable values (`Pair &`; the key stays read-only).
    using MutableIterator = detail::PairIterator<Dictionary, false>;
    /// Enumerators over the pairs, the keys and the (modifiable) values (DictionaryIterators.h).
    using DictionaryEnumerator =
        detail::Enumerator<Dictionary, detail::EnumeratedPair>;
    using KeysEnumerator = detail::Enumerator<Dictionary, detail::EnumeratedKey>;
    using ValuesEnumerator =
        detail::Enumerator<Dictionary, detail::EnumeratedValue>;

    // The standard member types (key_type, value_type, iterator, ...) come with the standard names
    // from the base class; the policies are named here.
    using EqualityComparer = TEqualityComparer;
    using MemoryAllocator = TMemoryAllocator;

    // The constructors, the destructor, copies and moves are under "Storage and copy" below.

private:
    // =============================================================================================
    // Nodes and buckets
    // =============================================================================================

    /// A chain node: the bucket slot itself for a chain's first pair, a pool slot for later ones.
    ///
    /// The link and the cached hash are the node's own, alive for as long as the node: every slot
    /// of a bucket array holds a live `_Node` from allocation to release, empty or not, and a pooled
    /// node lives from the insertion that takes its slot to the removal that gives it back. The pair
    /// is a union member that the dictionary constructs and destroys explicitly (`_ConstructPair`,
    /// `_DestroyPair`); it exists exactly while the node belongs to a chain. `_Node` itself never
    /// touches the pair.
    struct _Node {
        _Node *_nextNode;  // next node of the chain, null at its end; in a bucket slot maybe the marker
        size_t _hashCode;  // the key's full hash, not reduced modulo the capacity
        union {
            Pair<TKey, TValue> _pair; // constructed only while the node holds a pair
        };

        _Node(_Node *nextNode, size_t hashCode) noexcept : _nextNode(nextNode), _hashCode(hashCode) {}
        /// A node with a link only: an empty bucket slot, whose hash is written with its first pair.
        explicit _Node(_Node *nextNode) noexcept : _nextNode(nextNode) {}
        /// A node whose link and hash the caller stores itself, word by word (shared storage).
        struct _Unwritten {};
        explicit _Node(_Unwritten) noexcept {}
        ~_Node() {} // the pair is the dictionary's to destroy
        _Node(const _Node &) = delete;
        _Node &operator=(const _Node &) = delete;
    };

    // Bucket arrays come from the memory policy, which guarantees fundamental alignment only.
    static_assert(alignof(_Node) <= alignof(std::max_align_t),
                  "Dictionary stores keys and values of fundamental alignment only");

    /// The empty-bucket marker: the node pointer with all bits set.
    static _Node *_GetEmptyPointer() noexcept {
        return reinterpret_cast<_Node *>(~static_cast<std::uintptr_t>(0));
    }

    /// Whether the bucket slot `node` is empty.
    static bool _IsEmpty(const _Node *node) noexcept {
        return node->_nextNode == _GetEmptyPointer();
    }

    /// Marks the bucket slot `node`, which holds no constructed pair, as empty.
    static void _MarkEmpty(_Node *node) noexcept { _StoreLink(node, _GetEmptyPointer()); }

    /// The pair of a node that holds one. Laundered, because a pair may be rebuilt in the same node
    /// and a key or value type may have const or reference members.
    static Pair<TKey, TValue> &_GetPair(_Node *node) noexcept {
        return *std::launder(std::addressof(node->_pair));
    }
    static const Pair<TKey, TValue> &_GetPair(const _Node *node) noexcept {
        return *std::launder(std::addressof(node->_pair));
    }

    // ---- Stores into the table and the pool ----
    // Every store into a bucket slot, a pooled node or a filter word after their allocation goes
    // through the store policy that the memory policy selects (StorePolicy.h): plain assignments
    // for every dictionary but the shards of a ConcurrentDictionary, whose readers load the same
    // words beside the writer.
    using _Stores = typename detail::StorePolicyOf<TMemoryAllocator>::Type;

    template <typename T>
    static void _Store(T &word, T value) noexcept {
        _Stores::Store(word, value);
    }

    static void _StoreLink(_Node *node, _Node *link) noexcept {
        _Stores::StoreLink(node->_nextNode, link);
    }

    /// Builds the pair of `node`, which holds none, from `arguments` (key and value). On an
    /// exception no pair exists and the node is as it was.
    template <typename... TArguments>
    static void _ConstructPair(_Node *node, TArguments &&...arguments) {
        _Stores::ConstructPair(node->_pair, std::forward<TArguments>(arguments)...);
    }

    /// Assigns `value` to the value of `node`, which holds a pair. Throws what the assignment
    /// throws, with the guarantee TValue's assignment gives.
    template <typename TValueArgument>
    static void _AssignValue(_Node *node, TValueArgument &&value) {
        _Stores::AssignValue(_GetPair(node), std::forward<TValueArgument>(value));
    }

    /// Destroys the pair of `node`; the node itself (link and hash) stays alive.
    static void _DestroyPair(_Node *node) noexcept { _GetPair(node).~Pair<TKey, TValue>(); }

    // ---- Where a hash goes ----

    /// The bucket of `hashCode` in this table: hashCode % _capacity (BucketIndex.h).
    size_t _GetBucketIndex(size_t hashCode) const noexcept {
        return _reduction.Reduce(hashCode, _capacity);
    }

    /// Whether the filter word `filter` of a table lets a key of hash `hashCode` through: a search
    /// that it stops knows the key is absent. A table too large to keep a filter (null) stops none.
    static bool _MayHold(const _Filter::Word *filter, size_t bucketIndex,
                         size_t hashCode) noexcept {
        return filter == nullptr || _Filter::MayHold(filter[bucketIndex], _Filter::Bits(hashCode));
    }

    // ---- Building a new pair's node ----

    /// The pool that a table's chain nodes after a bucket's first come from, created on first use.
    /// If creating it throws, `pool` stays null and the next request tries again.
    static _Pool *_EnsurePool(_Pool *&pool) {
        if (pool == nullptr) {
            pool = new _Pool(_poolInitialCapacity, _poolMaxBlockLength);
        }
        return pool;
    }

    // A table's chain-node pool: a first block of 32 nodes, doubling up to blocks of 1'000'000.
    static constexpr size_t _poolInitialCapacity = 32;
    static constexpr size_t _poolMaxBlockLength = 1000000;

    /// Builds a pair in the empty bucket slot `bucket` and only then makes the slot a one-pair
    /// chain: if the key or value construction throws, the slot never stopped reading as empty.
    template <typename... TPairArguments>
    static void _ConstructInBucket(_Node *bucket, size_t hashCode, TPairArguments &&...pairArguments) {
        _Store(bucket->_hashCode, hashCode); // not read while the slot is empty
        if constexpr (noexcept(Pair<TKey, TValue>(std::declval<TPairArguments>()...)) &&
                      !_Stores::linksLast) {
            // Nothing can fail in between: the stores go out in address order (link, hash, pair),
            // which the write-back of a sequential fill handles best.
            bucket->_nextNode = nullptr;
            _ConstructPair(bucket, std::forward<TPairArguments>(pairArguments)...);
        } else {
            // (Where the store policy asks for it, the link comes last, after the pair it leads to.)
            _ConstructPair(bucket, std::forward<TPairArguments>(pairArguments)...);
            _StoreLink(bucket, nullptr);
        }
    }

    /// Builds a pooled node directly behind `previousNode` (a bucket's inline node, or the tail of
    /// a chain being copied): takes a slot from `pool`, builds the pair in it and only then links
    /// it. If the pair's construction throws, the slot goes back to the pool's free list and
    /// nothing is linked. Returns the node.
    template <typename... TPairArguments>
    static _Node *_ConstructPooled(_Pool *pool, _Node *previousNode, size_t hashCode,
                                   TPairArguments &&...pairArguments) {
        _Node *node = _Stores::StartNode(static_cast<void *>(pool->GetNextWithoutInitializing()),
                                         previousNode->_nextNode, hashCode);
        try {
            _ConstructPair(node, std::forward<TPairArguments>(pairArguments)...);
        } catch (...) {
            pool->Delete(node);
            throw;
        }
        _StoreLink(previousNode, node);
        return node;
    }

    /// Builds a node for a new pair of hash `hashCode` in bucket `bucketIndex` of a table
    /// (`buckets`, its `filter` and its `pool`, created on first need): in the bucket slot when it
    /// is empty, otherwise in a pool slot linked directly behind the inline node; then sets the
    /// hash's bits in the bucket's filter word. Serves an insertion into the present table and the
    /// rehash's placements into a new one alike. Returns the node. On an exception nothing is
    /// linked and the filter word is unchanged.
    ///
    /// Always inlined: called out of line (as clang otherwise does, for its several callers), every
    /// insertion would pay a call with arguments on the stack.
    template <typename... TPairArguments>
    [[gnu::always_inline]] static _Node *_PlaceNewPair(_Node *buckets, _Filter::Word *filter,
                                                       size_t bucketIndex, _Pool *&pool,
                                                       size_t hashCode,
                                                       TPairArguments &&...pairArguments) {
        _Node *firstNode = &buckets[bucketIndex];
        if (_IsEmpty(firstNode)) {
            _ConstructInBucket(firstNode, hashCode, std::forward<TPairArguments>(pairArguments)...);
            if (filter != nullptr) {
                _Store(filter[bucketIndex], _Filter::Bits(hashCode)); // an empty bucket's word is 0
            }
            return firstNode;
        }
        _Node *node = _ConstructPooled(_EnsurePool(pool), firstNode, hashCode,
                                       std::forward<TPairArguments>(pairArguments)...);
        if (filter != nullptr) {
            _Store(filter[bucketIndex],
                   static_cast<_Filter::Word>(filter[bucketIndex] | _Filter::Bits(hashCode)));
        }
        return node;
    }

    /// Destroys the pair of the pooled node `node` and gives its slot back to `pool`.
    static void _FreePooledNode(_Pool *pool, _Node *node) noexcept {
        _DestroyPair(node);
        pool->Delete(node);
    }

public:
    // =============================================================================================
    // Lookup and iteration
    // =============================================================================================
    // Lookups change nothing and throw only what the comparer's GetHashCode and Equals throw
    // (besides GetValue's error for an absent key).

    /// The number of stored pairs. O(1).
    size_t GetCount() const noexcept { return _count; }

    /// Whether `key` is present.
    bool ContainsKey(const TKey &key) const { return TryGetValue(key) != nullptr; }

    /// The stored value of `key`, modifiable, or null when the key is absent.
    TValue *TryGetValue(const TKey &key) const { return _FindValue(key); }

    /// The stored value of `key`. Throws std::invalid_argument when the key is absent.
    TValue &GetValue(const TKey &key) const { return _GetValue(key); }

    // The same three lookups with a key of another type that the comparer hashes and compares with
    // stored keys directly (a transparent comparer, such as the default one for std::string with a
    // std::string_view or a C string): no TKey is built.
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    bool ContainsKey(const TLookup &key) const {
        return _FindValue(key) != nullptr;
    }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    TValue *TryGetValue(const TLookup &key) const {
        return _FindValue(key);
    }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    TValue &GetValue(const TLookup &key) const {
        return _GetValue(key);
    }

    /// A copy of the stored value of `key`, or a value-initialised TValue when it is absent. Throws
    /// what that copy or construction throws.
    TValue GetValueOrDefault(const TKey &key) const {
        if constexpr (std::is_copy_constructible_v<TValue>) {
            const TValue *result = TryGetValue(key);
            return result != nullptr ? *result : TValue();
        } else {
            static_assert(std::is_copy_constructible_v<TValue>,
                          "GetValueOrDefault returns a copy of the value, so TValue must be "
                          "copy-constructible; use TryGetValue, GetValue or find for a move-only "
                          "TValue.");
            std::abort();
        }
    }

    /// A copy of the stored value of `key`, or of `defaultValue` when it is absent. Throws what
    /// that copy throws.
    TValue GetValueOrDefault(const TKey &key, const TValue &defaultValue) const {
        if constexpr (std::is_copy_constructible_v<TValue>) {
            const TValue *result = TryGetValue(key);
            return result != nullptr ? *result : defaultValue;
        } else {
            static_assert(std::is_copy_constructible_v<TValue>,
                          "GetValueOrDefault returns a copy of the value, so TValue must be "
                          "copy-constructible; use TryGetValue, GetValue or find for a move-only "
                          "TValue.");
            std::abort();
        }
    }

    /// A new enumerator over the pairs, positioned before the first. The caller owns it and deletes
    /// it (for example by holding it in a std::unique_ptr). Throws std::bad_alloc.
    DictionaryEnumerator *CreateEnumerator() { return new DictionaryEnumerator(*this); }

    /// A new enumerator over the keys; the caller deletes it. Throws std::bad_alloc.
    KeysEnumerator *CreateKeysEnumerator() { return new KeysEnumerator(*this); }

    /// A new enumerator over the values, which it hands out modifiable; the caller deletes it.
    /// Throws std::bad_alloc.
    ValuesEnumerator *CreateValuesEnumerator() { return new ValuesEnumerator(*this); }

private:
    /// What the chain search found: the key's bucket, and the node that holds the key with the
    /// node before it in the chain. Enough for every caller: a lookup takes the node, a removal
    /// unlinks it, an insertion of an absent key builds its node in the bucket.
    struct _Found {
        size_t bucketIndex;  // the bucket of the key's hash
        _Node *previousNode; // the node before `node`; null when `node` is the inline node or null
        _Node *node;         // the node holding the key; null when the key is absent
    };

    /// The chain search that every operation on a key runs: lookups, insertions, GetOrCreateValue
    /// and removals. A hash below the capacity is its own bucket and goes to the slot directly:
    /// dense integer keys, which hash to themselves, are found there (mostly hits, whose slot is
    /// read anyway), and scattered hashes practically never take that branch. Every other hash asks
    /// the bucket's filter word first, and a key the word rules out is absent without a read of the
    /// slot. Then the chain is walked from its inline node, comparing cached hashes first.
    template <typename TLookup>
    _Found _Search(const TLookup &key, size_t hashCode) const {
        size_t bucketIndex = hashCode;
        if (!detail::BucketReduction::IsOwnBucket(hashCode, _capacity)) {
            bucketIndex = _reduction.ReduceByMultiplying(hashCode, _capacity);
            if (!_MayHold(_filter, bucketIndex, hashCode)) {
                return {bucketIndex, nullptr, nullptr};
            }
        }
        _Node *node = &_buckets[bucketIndex];
        if (_IsEmpty(node)) {
            return {bucketIndex, nullptr, nullptr};
        }
        _Node *previousNode = nullptr;
        do {
            if (_Matches(node, hashCode, key)) {
                return {bucketIndex, previousNode, node};
            }
            previousNode = node;
            node = node->_nextNode;
        } while (node != nullptr);
        return {bucketIndex, nullptr, nullptr};
    }

    /// Whether a node's cached hash alone tells its key (integers and pointers under the default
    /// comparer): the walks then compare that word and never the key.
    static constexpr bool _hashIdentifiesKey =
        detail::HashIdentifiesKey<TEqualityComparer, TKey>::value;

    /// Whether `node` holds `key`, of hash `hashCode`: the cached hash first, then the comparer.
    template <typename TLookup>
    static bool _Matches(const _Node *node, size_t hashCode, const TLookup &key) {
        if constexpr (_hashIdentifiesKey && std::is_same_v<TLookup, TKey>) {
            static_cast<void>(key);
            return node->_hashCode == hashCode;
        } else {
            return node->_hashCode == hashCode &&
                   TEqualityComparer::Equals(_GetPair(node)._key, key);
        }
    }

    /// The node holding `key` (of hash `hashCode`), or null.
    template <typename TLookup>
    _Node *_FindNode(const TLookup &key, size_t hashCode) const {
        return _Search(key, hashCode).node;
    }

    template <typename TLookup>
    _Node *_FindNode(const TLookup &key) const {
        return _FindNode(key, TEqualityComparer::GetHashCode(key));
    }

    template <typename TLookup>
    TValue *_FindValue(const TLookup &key) const {
        _Node *node = _FindNode(key);
        return node != nullptr ? std::addressof(_GetPair(node)._value) : nullptr;
    }

    // The errors of GetValue, Add and Emplace, thrown out of line so that those stay small enough to
    // be inlined into a caller's loop.
    [[noreturn]] static void _ThrowNoValue() {
        throw std::invalid_argument("There's no value for the given key.");
    }
    [[noreturn]] static void _ThrowValuePresent() {
        throw std::invalid_argument("There's already a value for the given key.");
    }

    template <typename TLookup>
    TValue &_GetValue(const TLookup &key) const {
        TValue *result = _FindValue(key);
        if (result == nullptr) {
            _ThrowNoValue();
        }
        return *result;
    }

    /// at's work: the stored value, or std::out_of_range.
    template <typename TLookup>
    TValue &_At(const TLookup &key) const {
        TValue *result = _FindValue(key);
        if (result == nullptr) {
            throw std::out_of_range("There's no value for the given key.");
        }
        return *result;
    }

    /// find's work: an iterator to the pair of `key`, or the end.
    template <bool TConst, typename TLookup>
    detail::PairIterator<Dictionary, TConst> _Find(const TLookup &key) const {
        return _IteratorAt<TConst>(_FindNode(key));
    }

    /// An iterator on the first pair, or the end (without reading the table when it is empty).
    template <bool TConst>
    detail::PairIterator<Dictionary, TConst> _Begin() const noexcept {
        using Position = detail::PairIterator<Dictionary, TConst>;
        return _count == 0 ? Position() : Position(_buckets, _capacity, _version, 0);
    }

    /// An iterator positioned on `node`, a node of this dictionary's present table, or the end.
    template <bool TConst>
    detail::PairIterator<Dictionary, TConst> _IteratorAt(_Node *node) const noexcept {
        using Position = detail::PairIterator<Dictionary, TConst>;
        return node == nullptr ? Position()
                               : Position(_buckets, _capacity, _version,
                                          _GetBucketIndex(node->_hashCode), node);
    }

public:
    // =============================================================================================
    // Insertion
    // =============================================================================================
    // Every insertion is all or nothing: when it throws (a key or value construction, the storage
    // for a chain node, a growth of the table), the dictionary is as it was, capacity included.

    /// Adds the pair. Throws std::invalid_argument, changing nothing, when `key` is present. The
    /// rvalue forms move the key and the value into the new pair instead of copying them (and
    /// leave them untouched when the key is present).
    void Add(const TKey &key, const TValue &value) { _Add(key, value); }
    void Add(const TKey &key, TValue &&value) { _Add(key, std::move(value)); }
    void Add(TKey &&key, const TValue &value) { _Add(std::move(key), value); }
    void Add(TKey &&key, TValue &&value) { _Add(std::move(key), std::move(value)); }

    /// Adds the pair and returns true when `key` is absent; returns false, changing nothing, when
    /// it is present. The rvalue forms move, as Add's.
    bool TryAdd(const TKey &key, const TValue &value) { return _TryAdd(key, value); }
    bool TryAdd(const TKey &key, TValue &&value) { return _TryAdd(key, std::move(value)); }
    bool TryAdd(TKey &&key, const TValue &value) { return _TryAdd(std::move(key), value); }
    bool TryAdd(TKey &&key, TValue &&value) { return _TryAdd(std::move(key), std::move(value)); }

    /// Adds the pair when `key` is absent; otherwise assigns `value` to the stored value (copy or
    /// move assignment, by the form), with the guarantee that assignment gives.
    void Set(const TKey &key, const TValue &value) { _Set(key, value); }
    void Set(const TKey &key, TValue &&value) { _Set(key, std::move(value)); }
    void Set(TKey &&key, const TValue &value) { _Set(std::move(key), value); }
    void Set(TKey &&key, TValue &&value) { _Set(std::move(key), std::move(value)); }

    /// When `key` is absent, adds it with a value constructed in place from `arguments` (none: a
    /// value-initialised TValue) and returns an iterator to the new pair and true; when it is
    /// present, constructs nothing, leaves the arguments untouched, and returns an iterator to the
    /// present pair and false. The TKey&& form moves the key only when it is added.
    template <typename... TArguments>
    std::pair<MutableIterator, bool> TryEmplace(const TKey &key, TArguments &&...arguments) {
        return _TryEmplace(key, std::forward<TArguments>(arguments)...);
    }
    template <typename... TArguments>
    std::pair<MutableIterator, bool> TryEmplace(TKey &&key, TArguments &&...arguments) {
        return _TryEmplace(std::move(key), std::forward<TArguments>(arguments)...);
    }

    /// Adds `key` with a value constructed in place from `arguments` and returns the new value.
    /// Throws std::invalid_argument, constructing and changing nothing, when `key` is present.
    template <typename... TArguments>
    TValue &Emplace(const TKey &key, TArguments &&...arguments) {
        return _Emplace(key, std::forward<TArguments>(arguments)...);
    }
    template <typename... TArguments>
    TValue &Emplace(TKey &&key, TArguments &&...arguments) {
        return _Emplace(std::move(key), std::forward<TArguments>(arguments)...);
    }

    /// Adds `key` with a value constructed from `value` when it is absent (true), or assigns
    /// `value` to the stored value when it is present (false); returns an iterator to the pair.
    template <typename TValueArgument>
    std::pair<MutableIterator, bool> InsertOrAssign(const TKey &key, TValueArgument &&value) {
        return _InsertOrAssign(key, std::forward<TValueArgument>(value));
    }
    template <typename TValueArgument>
    std::pair<MutableIterator, bool> InsertOrAssign(TKey &&key, TValueArgument &&value) {
        return _InsertOrAssign(std::move(key), std::forward<TValueArgument>(value));
    }

    /// The stored value of `key`. When the key is absent, first adds it with the value that
    /// `valueCreator(key, contextData)` returns: the creator runs exactly once for a key that is
    /// added, never for one that is present, and receives the caller's `key` and `contextData`
    /// unchanged. If it throws, nothing is added.
    ///
    /// The creator may use this dictionary in any way: read it, add and remove pairs, clear it,
    /// make it grow (a memoising creator that computes its value from other keys is the classic
    /// case). The call still ends with exactly one pair for `key`, holding the created value, and
    /// returns a reference to it. If the creator added `key` itself, the created value replaces the
    /// one it stored (for a TValue without move assignment, the creator's pair is kept). When the
    /// key needs a chain node, a slot is secured before the creator runs, so a pool that cannot
    /// grow fails the call without running the creator; a growth of the table that fails after the
    /// creator ran adds nothing and destroys the created value.
    template <typename TContext>
    TValue &GetOrCreateValue(const TKey &key, TValue (*valueCreator)(const TKey &, TContext *),
                             TContext *contextData) {
        return _GetOrCreate(key, [&]() -> TValue { return valueCreator(key, contextData); });
    }

    /// The same with any callable creator (a lambda, with or without captures, a function object,
    /// or a function pointer with a null context written `nullptr`): `valueCreator(key,
    /// contextData)` makes the value, with the same once-only guarantee.
    template <typename TCreator, typename TContext,
              typename = std::enable_if_t<
                  std::is_invocable_r_v<TValue, TCreator &, const TKey &, TContext &>>>
    TValue &GetOrCreateValue(const TKey &key, TCreator &&valueCreator, TContext &&contextData) {
        return _GetOrCreate(key, [&]() -> TValue { return valueCreator(key, contextData); });
    }

    /// The same with a creator that takes the key alone: `valueCreator(key)`.
    template <typename TCreator,
              typename = std::enable_if_t<std::is_invocable_r_v<TValue, TCreator &, const TKey &>>>
    TValue &GetOrCreateValue(const TKey &key, TCreator &&valueCreator) {
        return _GetOrCreate(key, [&]() -> TValue { return valueCreator(key); });
    }

private:
    template <typename TKeyArgument, typename TValueArgument>
    void _Add(TKeyArgument &&key, TValueArgument &&value) {
        if (!_TryAdd(std::forward<TKeyArgument>(key), std::forward<TValueArgument>(value))) {
            _ThrowValuePresent();
        }
    }

    template <typename TKeyArgument, typename TValueArgument>
    bool _TryAdd(TKeyArgument &&key, TValueArgument &&value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        return _TryAdd(std::forward<TKeyArgument>(key), hashCode, std::forward<TValueArgument>(value));
    }

    template <typename TKeyArgument, typename TValueArgument>
    bool _TryAdd(TKeyArgument &&key, size_t hashCode, TValueArgument &&value) {
        constexpr bool constructible = std::is_constructible_v<TKey, TKeyArgument &&> &&
                                       std::is_constructible_v<TValue, TValueArgument &&>;
        if constexpr (constructible) {
            return _Insert(std::forward<TKeyArgument>(key), hashCode,
                           [&value]() noexcept -> TValueArgument && {
                               return std::forward<TValueArgument>(value);
                           })
                .second;
        } else {
            static_assert(constructible,
                          "Add, TryAdd and Set copy an lvalue key or value into the new pair, so a "
                          "move-only TKey or TValue must be passed as an rvalue (std::move).");
            return false;
        }
    }

    template <typename TKeyArgument, typename TValueArgument>
    void _Set(TKeyArgument &&key, TValueArgument &&value) {
        const size_t hashCode = TEqualityComparer::GetHashCode(key);
        _Set(std::forward<TKeyArgument>(key), hashCode, std::forward<TValueArgument>(value));
    }

    template <typename TKeyArgument, typename TValueArgument>
    void _Set(TKeyArgument &&key, size_t hashCode, TValueArgument &&value) {
        constexpr bool assignable = std::is_assignable_v<TValue &, TValueArgument &&>;
        if constexpr (assignable) {
            const std::pair<_Node *, bool> result =
                _Insert(std::forward<TKeyArgument>(key), hashCode,
                        [&value]() noexcept -> TValueArgument && {
                            return std::forward<TValueArgument>(value);
                        });
            if (!result.second) {
                _AssignValue(result.first, std::forward<TValueArgument>(value));
            }
        } else {
            static_assert(assignable,
                          "Set assigns the value of a present key, so TValue must be copy-assignable "
                          "(move-assignable for an rvalue); TryAdd and TryEmplace need no assignment.");
        }
    }

    /// Inserts `key` with a value made in place from `arguments` when it is absent.
    template <typename TKeyArgument, typename... TArguments>
    std::pair<_Node *, bool> _InsertInPlace(TKeyArgument &&key, TArguments &&...arguments) {
        constexpr bool constructible = std::is_constructible_v<TKey, TKeyArgument &&> &&
                                       std::is_constructible_v<TValue, TArguments &&...>;
        if constexpr (constructible) {
            const size_t hashCode = TEqualityComparer::GetHashCode(key);
            // With one argument `TValue(argument)` is a cast, but `constructible` admits only
            // what direct-initialisation accepts, for which the two are the same.
            return _Insert(std::forward<TKeyArgument>(key), hashCode,
                           [&]() noexcept(std::is_nothrow_constructible_v<TValue, TArguments &&...>)
                               -> TValue { return TValue(std::forward<TArguments>(arguments)...); });
        } else {
            static_assert(constructible,
                          "The value cannot be constructed from these arguments (or the key, a "
                          "move-only TKey, must be passed as an rvalue).");
            return {};
        }
    }

    template <typename TKeyArgument, typename... TArguments>
    std::pair<MutableIterator, bool> _TryEmplace(TKeyArgument &&key, TArguments &&...arguments) {
        const std::pair<_Node *, bool> result = _InsertInPlace(
            std::forward<TKeyArgument>(key), std::forward<TArguments>(arguments)...);
        return {_IteratorAt<false>(result.first), result.second};
    }

    template <typename TKeyArgument, typename... TArguments>
    TValue &_Emplace(TKeyArgument &&key, TArguments &&...arguments) {
        const std::pair<_Node *, bool> result = _InsertInPlace(
            std::forward<TKeyArgument>(key), std::forward<TArguments>(arguments)...);
        if (!result.second) {
            _ThrowValuePresent();
        }
        return _GetPair(result.first)._value;
    }

    /// operator[]'s work: the value of `key`, added value-initialised when the key is absent.
    template <typename TKeyArgument>
    TValue &_Subscript(TKeyArgument &&key) {
        if constexpr (std::is_default_constructible_v<TValue>) {
            return _GetPair(_InsertInPlace(std::forward<TKeyArgument>(key)).first)._value;
        } else {
            static_assert(std::is_default_constructible_v<TValue>,
                          "operator[] adds a value-initialised TValue for an absent key, so TValue "
                          "must be default-constructible; use TryEmplace, find or at instead.");
            std::abort();
        }
    }

    template <typename TKeyArgument, typename TValueArgument>
    std::pair<MutableIterator, bool> _InsertOrAssign(TKeyArgument &&key, TValueArgument &&value) {
        constexpr bool assignable = std::is_assignable_v<TValue &, TValueArgument &&>;
        if constexpr (assignable) {
            const std::pair<_Node *, bool> result =
                _InsertInPlace(std::forward<TKeyArgument>(key), std::forward<TValueArgument>(value));
            if (!result.second) {
                _AssignValue(result.first, std::forward<TValueArgument>(value));
            }
            return {_IteratorAt<false>(result.first), result.second};
        } else {
            static_assert(assignable,
                          "InsertOrAssign assigns the value of a present key, so TValue must be "
                          "assignable from the argument; TryEmplace needs no assignment.");
            return {};
        }
    }

    /// insert(value_type &&)'s work: the key copied (a stored key must stay), the value moved.
    std::pair<MutableIterator, bool> _InsertMovedPair(Pair<TKey, TValue> &&pair) {
        return _TryEmplace(Pair<TKey, TValue>::_CopyKey(pair._key), std::move(pair._value));
    }

    /// The insertion path shared by every insertion. Returns the node that holds `key` and whether
    /// it was added just now. `valueSource()` yields the value of a new node (a reference, or a
    /// value to move from) and is called only when the key is absent, once its place is settled;
    /// it must not run code that uses this dictionary (GetOrCreateValue runs its creator before
    /// calling this, for that reason).
    ///
    /// When the table must grow first, the new pair is built out of the caller's key and value
    /// before the rehash, because the arguments may refer to pairs of this very dictionary (say
    /// `d.Set(k, d.GetValue(j))`), which the rehash destroys; the rehash then places it in the new
    /// table before committing, so an insertion that grows the table is all or nothing too.
    template <typename TKeyArgument, typename TValueSource>
    std::pair<_Node *, bool> _Insert(TKeyArgument &&key, size_t hashCode,
                                     TValueSource &&valueSource) {
        const _Found found = _Search(key, hashCode);
        if (found.node != nullptr) {
            return {found.node, false};
        }
        _Node *node;
        if (_MustGrowFor(found.bucketIndex)) {
            Pair<TKey, TValue> pending(_FromSource(), std::forward<TKeyArgument>(key), valueSource);
            node = _Grow(pending, hashCode);
        } else {
            // The node is taken first and the value made in it afterwards.
            node = _PlaceNewPair(_buckets, _filter, found.bucketIndex, _pool, hashCode,
                                 _FromSource(), std::forward<TKeyArgument>(key), valueSource);
        }
        ++_count;
        return {node, true};
    }

    /// Whether an absent key of bucket `bucketIndex` needs a new table before it can be placed:
    /// when it collides in a table that must grow (GrowthPolicy.h), and for the first pair of a
    /// moved-from dictionary, whose shared bucket is never written.
    bool _MustGrowFor(size_t bucketIndex) const noexcept {
        return _IsEmpty(&_buckets[bucketIndex])
                   ? _capacity == _movedFromCapacity
                   : DictionaryGrowthPolicy::MustGrow(_count, _capacity);
    }

    /// GetOrCreateValue's path. The creator is user code that may read, add, remove, clear or
    /// rehash this very dictionary, so nothing computed before it runs is trusted afterwards: the
    /// value is created first, into a local, and then inserted by the ordinary path, which searches
    /// for the key again. Before the creator runs, the path makes sure that a chain node can be had
    /// when the key will need one (the pool exists and has a slot ready), so that running out of
    /// storage there never costs a creator call. If the creator added the key itself, the created
    /// value replaces the one it stored (it is kept when TValue cannot be move-assigned).
    template <typename TCreate>
    TValue &_GetOrCreate(const TKey &key, TCreate &&create) {
        return _GetOrCreate(key, TEqualityComparer::GetHashCode(key), std::forward<TCreate>(create));
    }

    template <typename TCreate>
    TValue &_GetOrCreate(const TKey &key, size_t hashCode, TCreate &&create) {
        const _Found found = _Search(key, hashCode);
        if (found.node != nullptr) {
            return _GetPair(found.node)._value;
        }
        if (!_IsEmpty(&_buckets[found.bucketIndex]) &&
            !DictionaryGrowthPolicy::MustGrow(_count, _capacity)) {
            // Taking a slot and giving it straight back leaves it at the head of the free list,
            // where the insertion below takes it again: the pool's state is as if it had been
            // taken just once, and no allocation can fail after the creator has run.
            _Pool *pool = _EnsurePool(_pool);
            pool->DeleteWithoutDestroying(pool->GetNextWithoutInitializing());
        }
        TValue created = create();
        const std::pair<_Node *, bool> result =
            _Insert(key, hashCode, [&created]() noexcept -> TValue && { return std::move(created); });
        if (!result.second) {
            if constexpr (std::is_move_assignable_v<TValue>) {
                _AssignValue(result.first, std::move(created));
            }
        }
        return _GetPair(result.first)._value;
    }

public:
    // =============================================================================================
    // Removal
    // =============================================================================================

    /// Removes the pair of `key`; returns whether it was present. A pooled node's slot goes back to
    /// the pool. When the removed pair sits in the bucket slot and has a successor, the successor's
    /// pair is brought into the slot and the successor's pool slot is given back.
    ///
    /// Bringing the successor's pair in destroys and move-constructs the whole pair when both
    /// types move without throwing; otherwise it uses, for the key and for the value separately,
    /// the first non-throwing operation the type offers: move assignment, else swap, else destroy
    /// and move-construct. Every standard type offers one (std::deque, whose move constructor may
    /// allocate, has a non-throwing move assignment), so for them Remove allocates nothing and
    /// never throws. A type that offers none of the three is copied: the successor's pair is copied
    /// into a local first (if that throws, the exception passes on and nothing has changed), then
    /// the inline pair is destroyed and the copy moved (or copied) into the slot; if that last step
    /// throws, no consistent chain could be restored and the program terminates.
    bool Remove(const TKey &key) { return _Remove(key, DICTIONARY_FUNCTION_NAME_); }

    /// Remove with a key of another type that a transparent comparer handles (see ContainsKey).
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    bool Remove(const TLookup &key) {
        return _Remove(key, DICTIONARY_FUNCTION_NAME_);
    }

    /// Removes the pair `position` designates and returns an iterator to the pair that followed it
    /// in the order of iteration (end() after the last). When the removed pair headed a longer
    /// chain, its successor's pair is brought into the bucket slot, so the iterator returned
    /// designates that slot again, now holding the successor's pair. Other iterators and
    /// references are invalidated as by Remove, and Remove's exception guarantee holds. Throws
    /// std::invalid_argument, changing nothing, when `position` is end(), belongs to another
    /// dictionary's table, or was made before a removal, Clear or rehash of this dictionary (the
    /// iterator Erase returns is made after its own removal). Such an iterator is refused whatever
    /// now sits where it points, even a pool slot reused by a later pair. An insertion that does
    /// not rehash moves no pair, so an iterator made before it is still accepted. An iterator of a
    /// dictionary that no longer exists is the caller's error and is not detected.
    MutableIterator Erase(Iterator position) {
        _Node *node = position._node;
        const size_t bucketIndex = position._bucketIndex;
        if (node == nullptr || position._buckets != _buckets || position._version != _version ||
            bucketIndex >= _capacity || _IsEmpty(&_buckets[bucketIndex])) {
            throw std::invalid_argument("The iterator does not designate a pair of this dictionary.");
        }
        // The node must lie in its bucket's chain; the walk finds the node before it as well.
        _Node *firstNode = &_buckets[bucketIndex];
        _Node *previousNode = nullptr;
        for (_Node *walk = firstNode; walk != node; walk = walk->_nextNode) {
            if (walk->_nextNode == nullptr) {
                throw std::invalid_argument(
                    "The iterator does not designate a pair of this dictionary.");
            }
            previousNode = walk;
        }
        _Node *nextNode = node->_nextNode; // read before the node is given back
        _RemoveNode(bucketIndex, previousNode, node, DICTIONARY_FUNCTION_NAME_);
        if (node == firstNode) {
            if (!_IsEmpty(firstNode)) {
                return MutableIterator(_buckets, _capacity, _version, bucketIndex, firstNode);
            }
        } else if (nextNode != nullptr) {
            return MutableIterator(_buckets, _capacity, _version, bucketIndex, nextNode);
        }
        return MutableIterator(_buckets, _capacity, _version, bucketIndex + 1);
    }

    /// Removes every pair for which `predicate(pair)` (a `Pair &`) holds, in one pass in the order
    /// of iteration, and returns how many it removed. The predicate sees each pair exactly once and
    /// must not change the dictionary; if it (or a removal) throws, the pairs removed so far stay
    /// removed.
    template <typename TPredicate>
    size_t EraseIf(TPredicate &&predicate) {
        size_t erased = 0;
        for (MutableIterator position = this->begin(); position != this->end();) {
            if (predicate(*position)) {
                position = Erase(position);
                ++erased;
            } else {
                ++position;
            }
        }
        return erased;
    }

    /// Destroys every pair and leaves every bucket empty. The bucket array keeps its capacity; the
    /// chain-node pool is released (the next collision creates a fresh one). Never throws.
    void Clear() noexcept { _Clear<false>(); }

private:
    /// Removal by key: the chain search, then _RemoveNode. `caller` names the public operation in
    /// the consistency checks' diagnostics.
    template <typename TLookup>
    bool _Remove(const TLookup &key, const char *caller) {
        return _Remove(key, TEqualityComparer::GetHashCode(key), caller);
    }

    template <typename TLookup>
    bool _Remove(const TLookup &key, size_t hashCode, const char *caller) {
        const _Found found = _Search(key, hashCode);
        if (found.node == nullptr) {
            return false;
        }
        _RemoveNode(found.bucketIndex, found.previousNode, found.node, caller);
        return true;
    }

    /// Takes `node` out of the chain of bucket `bucketIndex`; `previousNode` is the node before it
    /// (null for the inline node). See Remove for how the bucket slot is refilled.
    void _RemoveNode(size_t bucketIndex, _Node *previousNode, _Node *node, const char *caller) {
        _Node *firstNode = &_buckets[bucketIndex];
        if (node == firstNode) {
            DICTIONARY_CHECK_IN(previousNode == nullptr, caller);
            _Node *nextNode = firstNode->_nextNode;
            if (nextNode == nullptr) {
                _DestroyPair(firstNode);
                _MarkEmpty(firstNode);
            } else {
                DICTIONARY_CHECK_IN(_pool != nullptr, caller);
                _PullSuccessorIntoBucket(firstNode, nextNode);
                _FreePooledNode(_pool, nextNode);
            }
        } else {
            DICTIONARY_CHECK_IN(previousNode != nullptr, caller);
            DICTIONARY_CHECK_IN(_pool != nullptr, caller);
            _StoreLink(previousNode, node->_nextNode);
            _FreePooledNode(_pool, node);
        }
        if (_filter != nullptr) {
            // The removed pair's bits may have been its alone.
            _Store(_filter[bucketIndex],
                   _IsEmpty(firstNode) ? _Filter::Word{0} : _ChainFilter(firstNode));
        }
        --_count;
        _version.CountRemoval();
    }

    /// Brings the pair of `nextNode`, the successor of the inline node `firstNode`, into the bucket
    /// slot, replacing the inline pair, and takes over the successor's link and hash. The successor
    /// keeps a (moved-from) pair, which the caller destroys with its slot.
    static void _PullSuccessorIntoBucket(_Node *firstNode, _Node *nextNode) {
        Pair<TKey, TValue> &successor = _GetPair(nextNode);
        if constexpr (_Relocation::nothrowRebuild) {
            _DestroyPair(firstNode);
            _PlaceCopy(firstNode, successor);
        } else if constexpr (_Relocation::nothrowRefill) {
            Pair<TKey, TValue> &pair = _GetPair(firstNode);
            _Relocation::Relocate(pair._key, successor._key);
            _Relocation::Relocate(pair._value, successor._value);
        } else if constexpr (_Relocation::relocatable) {
            Pair<TKey, TValue> successorPair(successor); // may throw: nothing changed yet
            _DestroyPair(firstNode);
            _PlaceCopy(firstNode, successorPair);
        } else {
            _Relocation::Require();
        }
        _Store(firstNode->_hashCode, nextNode->_hashCode);
        _StoreLink(firstNode, nextNode->_nextNode);
    }

    /// Moves `pair` (key included) into the node `node`, whose pair is already destroyed. Nothing
    /// could restore the chain if this failed, so a throw here terminates the program (it cannot
    /// throw when both types are nothrow-move-constructible).
    static void _PlaceCopy(_Node *node, Pair<TKey, TValue> &pair) noexcept {
        _ConstructPair(node, _Relocating(), pair);
    }

    /// The filter word of the non-empty chain headed by the bucket slot `firstNode`.
    static _Filter::Word _ChainFilter(const _Node *firstNode) noexcept {
        _Filter::Word filter = 0;
        for (const _Node *node = firstNode; node != nullptr; node = node->_nextNode) {
            filter = static_cast<_Filter::Word>(filter | _Filter::Bits(node->_hashCode));
        }
        return filter;
    }

    /// Clear's work. With `TKeepPool`, the pool stays and every pooled node's slot goes back to its
    /// free list: for an owner whose readers may still walk the pool's nodes (ShardAccess.h), which
    /// must not be released under them.
    template <bool TKeepPool>
    void _Clear() noexcept {
        _DestroyPairs<true>(_buckets, _filter, _capacity, _count, TKeepPool ? _pool : nullptr,
                            DICTIONARY_FUNCTION_NAME_);
        _count = 0;
        _version.CountRemoval();
        if (!TKeepPool) {
            delete _pool;
            _pool = nullptr;
        }
    }

public:
    // =============================================================================================
    // Growth
    // =============================================================================================
    // An insertion grows the table by itself (see _Insert); these change its capacity on request.
    // A rehash is all or nothing: std::bad_alloc, or an exception of a key or value copy, leaves
    // the table as it was.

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
        _Rehash(newCapacity);
        return true;
    }

    /// Shrinks to the smallest capacity the count justifies, `_AdaptSize(GetCount())`, when that is
    /// below the present one; never grows. Returns whether it changed. All or nothing, as SetCapacity.
    bool TrimExcess() {
        const size_t newCapacity = _AdaptSize(_count);
        if (newCapacity >= _capacity) {
            return false;
        }
        _Rehash(newCapacity);
        return true;
    }

private:
    /// The capacity used for `size` wanted buckets (GrowthPolicy.h): 31 up to 31, then odd numbers
    /// that no prime up to 31 divides. A result below `size` means no such capacity exists.
    static size_t _AdaptSize(size_t size) noexcept { return DictionaryGrowthPolicy::AdaptSize(size); }

    /// The growth of an insertion: rehashes into `DictionaryGrowthPolicy::Grown(_capacity)` buckets
    /// (`_AdaptSize(2 * _capacity)`; a moved-from dictionary's capacity 1 gives the smallest table)
    /// with the insertion's `pending` pair, and returns the pair's node (see _Rehash). Throws
    /// std::out_of_range, changing nothing, when the doubling or the capacity search wraps around
    /// the size_t range.
    _Node *_Grow(Pair<TKey, TValue> &pending, size_t pendingHashCode) {
        const size_t newCapacity = DictionaryGrowthPolicy::Grown(_capacity);
        if (newCapacity < _capacity) {
            throw std::out_of_range("The new required capacity is not supported in this environment.");
        }
        return _Rehash(newCapacity, &pending, pendingHashCode);
    }

    /// A table under construction beside the present one.
    struct _NewTable {
        _BucketIndex index;    // its capacity and reduction constant
        _Node *buckets;        // its block from the memory policy
        _Filter::Word *filter; // the filter words in that block; null for a table too large
        _Pool *pool;           // its chain nodes after a bucket's first; null until the first one
        size_t count;          // the pairs placed in it so far
    };

    /// Rehashes every pair into a new table of `newCapacity` buckets and a fresh pool, then
    /// releases the old table. All or nothing: an exception while the new table is built releases
    /// all of it (a moving rehash first moves every pair back) and leaves the dictionary as it was.
    ///
    /// A `pending` pair (an insertion that needs the table to grow) is moved into the new table
    /// after the old pairs and before the commit, exactly where an insertion into the committed
    /// table would put it: in its empty bucket, or directly behind the bucket's inline node. Its
    /// node is returned (null without one); the caller counts it.
    _Node *_Rehash(size_t newCapacity, Pair<TKey, TValue> *pending = nullptr,
                   size_t pendingHashCode = 0) {
        if constexpr (_Relocation::relocatable) {
            DICTIONARY_CHECK(newCapacity >= 1);
            _Node *newBuckets = _AllocateBuckets(newCapacity);
            _NewTable table{_BucketIndex(newCapacity), newBuckets,
                            _FilterOf(newBuckets, newCapacity), nullptr, 0};
            _Node *pendingNode = nullptr;
            try {
                _FillNewTable(table);
                if (pending != nullptr) {
                    pendingNode =
                        _PlaceNewPair(table.buckets, table.filter, table.index.Of(pendingHashCode),
                                      table.pool, pendingHashCode, _Relocating(), *pending);
                }
            } catch (...) {
                if constexpr (_Relocation::moveWithRollback) {
                    _MoveBack(table.count);
                }
                _ReleaseTable(table.buckets, newCapacity, table.count, table.pool,
                              DICTIONARY_FUNCTION_NAME_);
                throw;
            }
            _InstallNewTable(table);
            return pendingNode;
        } else {
            _Relocation::Require();
            return nullptr;
        }
    }

    // How many old pairs the rehash reads ahead of placing them, and how many old buckets ahead of
    // that reading it starts fetching chain nodes.
    static constexpr size_t _rehashBatch = 32;
    static constexpr size_t _rehashChainPrefetchDistance = 32;

    /// Old nodes read ahead of their placement, each with its bucket in the new table.
    struct _Batch {
        _Node *nodes[_rehashBatch];
        size_t newBucketIndexes[_rehashBatch];
        size_t length;
    };

    /// Where the reading of the old table stands: the next old bucket to visit, and the next node
    /// of the chain being read (null between chains).
    struct _ReadPosition {
        size_t nextBucket;
        _Node *chain;
    };

    /// Places every pair of the present table into `table`, batch by batch: a batch of old nodes is
    /// read (and the fetch of each one's destination started) before any of it is placed, so that
    /// with scattered hashes the cache misses of a whole batch of placements overlap instead of
    /// following one another. Reading and placing both go in the order of the visit (bucket by
    /// bucket, each chain from its inline node), which is then the order of every new chain.
    void _FillNewTable(_NewTable &table) {
        _ReadPosition position{0, nullptr};
        _Batch batch;
        while (table.count != _count) {
            _ReadBatch(position, batch, table);
            if (batch.length == 0) {
                break; // fewer nodes than _count: the check below reports it
            }
            _PlaceBatch(batch, table);
        }
        DICTIONARY_CHECK(table.count == _count);
    }

    /// Reads the next batch of old nodes, at most as many as are left to place, and computes each
    /// one's bucket in `table` from its cached hash, starting the fetch of that bucket's slot and
    /// filter word. Chain nodes are fetched some buckets ahead of the reading, since each is found
    /// only through its predecessor. The batch is shorter than `_rehashBatch` only at the end.
    ///
    /// The prefetches stay beside the reads whose results the placement uses: to the compiler a
    /// function of prefetches alone has no effect to keep, and gcc drops the calls of one.
    void _ReadBatch(_ReadPosition &position, _Batch &batch, const _NewTable &table) const noexcept {
        const size_t left = _count - table.count;
        const size_t wanted = left < _rehashBatch ? left : _rehashBatch;
        size_t i = position.nextBucket;
        _Node *chain = position.chain;
        size_t length = 0;
        while (length != wanted) {
            if (chain == nullptr) {
                for (; i < _capacity && _IsEmpty(&_buckets[i]); ++i) {
                }
                if (i == _capacity) {
                    break;
                }
                if (i + _rehashChainPrefetchDistance < _capacity) {
                    const _Node *ahead = &_buckets[i + _rehashChainPrefetchDistance];
                    if (!_IsEmpty(ahead) && ahead->_nextNode != nullptr) {
                        _Prefetch(ahead->_nextNode);
                    }
                }
                chain = &_buckets[i++];
            }
            // Read before the node is placed: placing may write the rollback link over its hash.
            const size_t index = table.index.Of(chain->_hashCode);
            _Prefetch<true>(&table.buckets[index]);
            if (table.filter != nullptr) {
                _Prefetch<true>(&table.filter[index]);
            }
            batch.nodes[length] = chain;
            batch.newBucketIndexes[length] = index;
            ++length;
            chain = chain->_nextNode;
        }
        batch.length = length;
        position = _ReadPosition{i, chain};
    }

    /// Places the pairs of `batch` into `table`, in the batch's order, counting each one. Pairs
    /// whose move is trivial or cannot throw are moved (a moving rehash leaves the rollback link in
    /// the old node); the others are copied, and the old pairs stay intact until the commit.
    void _PlaceBatch(const _Batch &batch, _NewTable &table) {
        for (size_t k = 0; k != batch.length; ++k) {
            _Node *oldNode = batch.nodes[k];
            Pair<TKey, TValue> &oldPair = _GetPair(oldNode);
            const size_t bucketIndex = batch.newBucketIndexes[k];
            if constexpr (_Relocation::trivialMove || _Relocation::moveWithRollback) {
                _Node *newNode = _PlaceNewPair(table.buckets, table.filter, bucketIndex, table.pool,
                                               oldNode->_hashCode, std::move(oldPair._key),
                                               std::move(oldPair._value));
                if constexpr (_Relocation::moveWithRollback) {
                    _SetRollbackLink(oldNode, newNode);
                } else {
                    static_cast<void>(newNode);
                }
            } else {
                _PlaceNewPair(table.buckets, table.filter, bucketIndex, table.pool,
                              oldNode->_hashCode, oldPair._key, oldPair._value);
            }
            ++table.count;
        }
    }

    /// A hint to start loading the cache line at `address`, to read it or (`TWrite`) to write it;
    /// nothing where the compiler has none.
    template <bool TWrite = false>
    static void _Prefetch(const void *address) noexcept {
#if defined(__GNUC__) // also Clang
        __builtin_prefetch(address, TWrite ? 1 : 0);
#else
        static_cast<void>(address);
#endif
    }

    /// The rollback link of a moving rehash. From the placement of an old node's pair until the
    /// commit, the old node's hash word, which nothing else reads again, holds the address of the
    /// new node that took the pair (the new node holds the hash), so that a failed rehash can bring
    /// every pair back (_MoveBack).
    static void _SetRollbackLink(_Node *oldNode, _Node *newNode) noexcept {
        oldNode->_hashCode = static_cast<size_t>(reinterpret_cast<std::uintptr_t>(newNode));
    }
    static _Node *_RollbackLink(const _Node *oldNode) noexcept {
        return reinterpret_cast<_Node *>(static_cast<std::uintptr_t>(oldNode->_hashCode));
    }

    /// The rollback of a moving rehash: brings the first `movedCount` old pairs, in the order of
    /// the fill, back from the new nodes their rollback links name, and restores their hashes. The
    /// new nodes keep moved-from pairs, which the release of the new table destroys.
    void _MoveBack(size_t movedCount) noexcept {
        size_t restored = 0;
        for (size_t i = 0; i < _capacity && restored != movedCount; ++i) {
            _Node *oldNode = &_buckets[i];
            if (_IsEmpty(oldNode)) {
                continue;
            }
            for (; oldNode != nullptr && restored != movedCount; oldNode = oldNode->_nextNode) {
                _Node *newNode = _RollbackLink(oldNode);
                Pair<TKey, TValue> &newPair = _GetPair(newNode);
                _DestroyPair(oldNode);
                _ConstructPair(oldNode, std::move(newPair._key), std::move(newPair._value));
                oldNode->_hashCode = newNode->_hashCode;
                ++restored;
            }
        }
    }

    /// The commit of a rehash: installs `table` in place of the present one, then destroys the old
    /// pairs (a walk skipped when destroying them does nothing: it would only read the whole old
    /// table) and releases the old storage. Never throws.
    void _InstallNewTable(const _NewTable &table) noexcept {
        _Node *oldBuckets = _buckets;
        _Pool *oldPool = _pool;
        const size_t oldCapacity = _capacity;
        _SetBucketIndex(table.index);
        _Store(_filter, table.filter);
        // Last: a reader beside the writer that loads the new bucket array finds it complete.
        _Stores::StoreLink(_buckets, table.buckets);
        _pool = table.pool;
        _version = _Version::New();

        if constexpr (!_Relocation::trivialDestruction) {
            _DestroyPairs<false>(oldBuckets, nullptr, oldCapacity, _count, nullptr,
                                 DICTIONARY_FUNCTION_NAME_);
        }
        if (oldCapacity != _movedFromCapacity) {
            // Released at once, or kept while readers beside the writer may walk it
            // (StorePolicy.h).
            _Stores::template ReleaseReplaced<TMemoryAllocator>(table.buckets, oldBuckets,
                                                                _TableBytes(oldCapacity), oldPool);
        } else {
            delete oldPool; // the shared empty bucket is nobody's to release; it has no pool
        }
    }

    /// Installs the geometry of a new table: the only place, beside the constructors and the moves,
    /// that writes `_capacity` and `_reduction`, and it writes both.
    void _SetBucketIndex(const _BucketIndex &index) noexcept {
        _Store(_capacity, index.GetCapacity());
        _reduction.AssignWords(index.GetReduction(),
                               [](size_t &word, size_t value) { _Store(word, value); });
    }

public:
    // =============================================================================================
    // Storage and copy
    // =============================================================================================

    /// An empty table of 31 buckets. Not explicit, so `Dictionary d = {};` and `return {};` work.
    /// Throws std::bad_alloc when the bucket array cannot be allocated.
    Dictionary() : Dictionary(DictionaryGrowthPolicy::minimumCapacity) {}

    /// Builds an empty table of `_AdaptSize(capacity)` buckets (31 for any request up to 31).
    /// Throws std::bad_alloc when the bucket array cannot be allocated or its size cannot exist.
    explicit Dictionary(size_t capacity)
        : _buckets(nullptr), _count(0), _capacity(_AdaptSize(capacity)), _pool(nullptr),
          _filter(nullptr), _reduction(_capacity), _version(_Version::New()) {
        if (_capacity < capacity) {
            throw std::bad_alloc(); // the adapted size wrapped around the size_t range
        }
        _buckets = _AllocateBuckets(_capacity);
        _filter = _FilterOf(_buckets, _capacity);
    }

    /// Destroys every pair, bucket by bucket and along each chain, and releases all storage.
    /// The walk stops at the last pair; an empty table's bucket array is not read at all.
    ~Dictionary() {
        _ReleaseTable(_buckets, _capacity, _count, _pool, DICTIONARY_FUNCTION_NAME_);
    }

    /// A deep copy: the same capacity, a copy of every pair, and the same order of iteration (each
    /// chain is rebuilt in its own order). All or nothing: when an allocation or a key or value copy
    /// throws, everything built is released and the exception passes on. A copy of a moved-from
    /// dictionary is moved-from too (empty, capacity 1).
    Dictionary(const Dictionary &other)
        : _buckets(nullptr), _count(0), _capacity(other._capacity), _pool(nullptr),
          _filter(nullptr), _reduction(other._reduction), _version(_Version::New()) {
        constexpr bool copyable =
            std::is_copy_constructible_v<TKey> && std::is_copy_constructible_v<TValue>;
        if constexpr (copyable) {
            if (other._capacity == _movedFromCapacity) {
                _LeaveMovedFrom();
                return;
            }
            _buckets = _AllocateBuckets(_capacity);
            _filter = _FilterOf(_buckets, _capacity);
            try {
                _CopyChains(other);
            } catch (...) {
                _ReleaseTable(_buckets, _capacity, _count, _pool, DICTIONARY_FUNCTION_NAME_);
                throw;
            }
            if (_filter != nullptr) {
                // the same chains
                std::memcpy(_filter, other._filter, _capacity * sizeof(_Filter::Word));
            }
        } else {
            static_assert(copyable, "Copying a dictionary copies its keys and values, so TKey and "
                                    "TValue must be copy-constructible; move the dictionary instead.");
        }
    }

    /// Replaces the contents by a deep copy of `other`'s, as the copy constructor makes it. All or
    /// nothing: on an exception this dictionary is as it was.
    Dictionary &operator=(const Dictionary &other) {
        if (this != std::addressof(other)) {
            Dictionary copy(other);
            Swap(copy);
        }
        return *this;
    }

    /// Takes over `other`'s table, pairs and pool in O(1); allocates nothing and never throws.
    /// `other` is left empty and usable: it reads as an empty dictionary of capacity 1 (a shared,
    /// never-written bucket, so it owns no storage), and its first insertion (or SetCapacity) gives
    /// it a table of its own.
    Dictionary(Dictionary &&other) noexcept
        : _buckets(other._buckets), _count(other._count), _capacity(other._capacity),
          _pool(other._pool), _filter(other._filter), _reduction(other._reduction),
          _version(other._version) {
        other._LeaveMovedFrom();
    }

    /// Destroys this dictionary's pairs and storage and takes over `other`'s, as the move
    /// constructor does. Never throws; a self-assignment changes nothing.
    Dictionary &operator=(Dictionary &&other) noexcept {
        if (this != std::addressof(other)) {
            Dictionary old(std::move(*this));
            Swap(other);
        }
        return *this;
    }

    /// Exchanges the contents (table, pairs, pool) of the two dictionaries in O(1). Never throws.
    /// Pointers, references and iterators keep designating the same pairs, now in the other one.
    void Swap(Dictionary &other) noexcept {
        std::swap(_buckets, other._buckets);
        std::swap(_count, other._count);
        std::swap(_capacity, other._capacity);
        std::swap(_pool, other._pool);
        std::swap(_filter, other._filter);
        std::swap(_reduction, other._reduction);
        std::swap(_version, other._version);
    }

private:
    /// An empty dictionary in the moved-from state: capacity 1, the shared empty bucket, no
    /// storage of its own until its first insertion (or SetCapacity). Allocates nothing.
    explicit Dictionary(detail::WithoutStorage) noexcept
        : _buckets(nullptr), _count(0), _capacity(_movedFromCapacity), _pool(nullptr),
          _filter(nullptr), _reduction(_capacity), _version(_Version::New()) {
        _LeaveMovedFrom();
    }

    /// The bytes of a table's block: `capacity` bucket slots, then, for a table that keeps a
    /// filter, `capacity` filter words. Requires a capacity whose byte count fits in size_t.
    static constexpr size_t _TableBytes(size_t capacity) noexcept {
        return capacity * sizeof(_Node) +
               (_Filter::KeptFor(capacity) ? capacity * sizeof(_Filter::Word) : 0);
    }

    /// The filter words of the table whose block starts with `buckets`; null for a table too large
    /// to keep a filter.
    static _Filter::Word *_FilterOf(_Node *buckets, size_t capacity) noexcept {
        return _Filter::KeptFor(capacity) ? reinterpret_cast<_Filter::Word *>(buckets + capacity)
                                          : nullptr;
    }

    /// A table of `capacity` empty slots, each with its filter word 0 (if it keeps a filter), in one
    /// block from the memory policy. Throws std::bad_alloc.
    static _Node *_AllocateBuckets(size_t capacity) {
        const size_t bucketBytes =
            sizeof(_Node) + (_Filter::KeptFor(capacity) ? sizeof(_Filter::Word) : 0);
        if (capacity > static_cast<size_t>(-1) / bucketBytes) {
            throw std::bad_alloc();
        }
        _Node *buckets = static_cast<_Node *>(TMemoryAllocator::Allocate(_TableBytes(capacity)));
        if (buckets == nullptr) {
            throw std::bad_alloc();
        }
        for (size_t i = 0; i < capacity; ++i) {
            ::new (static_cast<void *>(&buckets[i])) _Node(_GetEmptyPointer());
        }
        if (_Filter::Word *filter = _FilterOf(buckets, capacity)) {
            std::memset(static_cast<void *>(filter), 0, capacity * sizeof(_Filter::Word));
        }
        return buckets;
    }

    /// Releases a bucket array. Its nodes need no destructor call: `_Node`'s does nothing, and
    /// every pair in it has been destroyed already.
    static void _DeallocateBuckets(_Node *buckets, size_t capacity) noexcept {
        if (capacity != _movedFromCapacity) {
            TMemoryAllocator::Deallocate(buckets, _TableBytes(capacity));
        }
    }

    /// The one walk that ends a table's pairs: destroys the `count` pairs of the table `buckets`
    /// of `capacity` buckets, bucket by bucket and each chain from its inline node, and stops after
    /// the last, so that the buckets behind it are never read. With `TEmpty` it also leaves every
    /// bucket it passes empty, with its word of `filter` (if any) 0, and gives each pooled node's
    /// slot back to `refill` when one is given (a pool that stays); without it the links are left
    /// as they were, for storage that the caller releases. `caller` names the operation in the
    /// consistency checks' diagnostics.
    template <bool TEmpty>
    static void _DestroyPairs(_Node *buckets, _Filter::Word *filter, size_t capacity, size_t count,
                              _Pool *refill, const char *caller) noexcept {
        size_t destroyed = 0;
        for (size_t i = 0; i < capacity && destroyed != count; ++i) {
            _Node *bucket = &buckets[i];
            if (_IsEmpty(bucket)) {
                continue;
            }
            for (_Node *node = bucket; node != nullptr;) {
                _Node *nextNode = node->_nextNode;
                if (TEmpty && refill != nullptr && node != bucket) {
                    _FreePooledNode(refill, node);
                } else {
                    _DestroyPair(node);
                }
                if (++destroyed == count) {
                    DICTIONARY_CHECK_IN(nextNode == nullptr, caller); // no pair beyond the count
                    break;
                }
                node = nextNode;
            }
            if constexpr (TEmpty) {
                _MarkEmpty(bucket);
                if (filter != nullptr) {
                    _Store(filter[i], _Filter::Word{0});
                }
            }
        }
        DICTIONARY_CHECK_IN(destroyed == count, caller);
    }

    /// Destroys the `count` pairs of a table and releases its bucket array and its pool (null for
    /// none).
    static void _ReleaseTable(_Node *buckets, size_t capacity, size_t count, _Pool *pool,
                              const char *caller) noexcept {
        _DestroyPairs<false>(buckets, nullptr, capacity, count, nullptr, caller);
        _DeallocateBuckets(buckets, capacity);
        delete pool;
    }

    /// Builds in this dictionary's empty table of `other._capacity` buckets a copy of every chain
    /// of `other`, each in its order: the inline pair in the same bucket slot, the pooled pairs
    /// appended behind it one by one. On an exception the pairs built so far, `_count` of them, are
    /// all reachable from the bucket slots (a pooled pair is linked only once it is built), for the
    /// caller to release.
    void _CopyChains(const Dictionary &other) {
        for (size_t i = 0; i < _capacity && _count != other._count; ++i) {
            const _Node *source = &other._buckets[i];
            if (_IsEmpty(source)) {
                continue;
            }
            _Node *tail = &_buckets[i];
            _ConstructInBucket(tail, source->_hashCode, _GetPair(source)._key,
                               _GetPair(source)._value);
            ++_count;
            for (source = source->_nextNode; source != nullptr; source = source->_nextNode) {
                tail = _ConstructPooled(_EnsurePool(_pool), tail, source->_hashCode,
                                        _GetPair(source)._key, _GetPair(source)._value);
                ++_count;
            }
        }
        DICTIONARY_CHECK(_count == other._count);
    }

    // A moved-from dictionary has one bucket, shared by all of them and never written: every lookup
    // finds it empty, and an insertion sees the capacity and first gives the dictionary a real table.
    // No real table has fewer than 31 buckets, so the capacity alone tells the state.
    static constexpr size_t _movedFromCapacity = 1;

    static _Node *_SharedEmptyBucket() noexcept {
        static _Node bucket(_GetEmptyPointer(), 0);
        return &bucket;
    }
    /// The shared bucket's filter word: 0, never written, so every lookup stops there.
    static _Filter::Word *_SharedEmptyFilter() noexcept {
        static _Filter::Word filter = 0;
        return &filter;
    }

    void _LeaveMovedFrom() noexcept {
        _buckets = _SharedEmptyBucket();
        _filter = _SharedEmptyFilter();
        _count = 0;
        _SetBucketIndex(_BucketIndex(_movedFromCapacity));
        _pool = nullptr;
    }

    _Node *_buckets; // `_capacity` node slots of raw storage from TMemoryAllocator
    size_t _count;   // stored pairs; may exceed `_capacity`
    size_t _capacity;
    _Pool *_pool;    // chain nodes after a bucket's first; null until the first collision
    // One 16-bit word per bucket, behind the bucket slots in the same block: the OR of the filter
    // bits of the chain's hashes (BucketFilter.h), 0 for an empty bucket; null for a table too large
    // to keep a filter. A moved-from dictionary points at a shared 0 word.
    detail::BucketFilter::Word *_filter;
    detail::BucketReduction _reduction; // `% _capacity` without a divide (BucketIndex.h)
    // Changes with every change that can take a pair from its node (a removal, Clear, a rehash)
    // and travels with the table in moves and swaps. Iterators carry the value they were made at,
    // so that Erase refuses one made before such a change. An insertion without a rehash moves no
    // pair and leaves it alone. Every new table takes an identity no table had before
    // (TableVersion), so an iterator is refused even by a table that got its bucket array's
    // address again.
    _Version _version;
};

} // namespace dictionary

#if !defined(DICTIONARY_NO_GLOBAL_NAMES)
// The public names at global scope too (see DICTIONARY_NO_GLOBAL_NAMES in README.md).
using dictionary::Dictionary;
using dictionary::Pair;
using dictionary::DefaultEqualityComparer;
using dictionary::get; // found by ordinary lookup, so that get<0>(pair) parses in C++17
#endif

