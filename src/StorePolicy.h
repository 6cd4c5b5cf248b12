// StorePolicy.h - how a table writes into its own storage, and which way a table's memory policy
// chooses.
//
// Owns: the store policy contract, `PlainStores` (the policy of every dictionary that one thread
// uses at a time), the trait that reads a memory policy's choice (`StorePolicyOf`), and
// `PairMembers`, the library's own way to a Pair's key and value.
//
// A table writes its bucket slots, chain nodes, filter words and free-list links only through its
// store policy. The plain policy writes them as ordinary C++ assignments and constructions. A table
// whose storage other threads read beside its writer (a shard of ConcurrentDictionary) takes a
// policy that writes the same words as atomic stores instead (SharedStores.h). Which one a table
// uses is its memory policy's choice: a memory policy that declares a member type `StorePolicy`
// selects that policy, every other one selects `PlainStores`.
//
// Knows nothing of readers, threads or any table's layout: a policy is handed words, pairs, nodes and
// blocks and writes or releases them.
//
// Store policy contract, a class of static members that is never instantiated:
//
//   static constexpr bool linksLast;
//       Whether a node's link must be written after its pair (a reader beside the writer follows
//       the link only once the pair it leads to is complete). When false, the table may write the
//       link first, in address order.
//   template <typename T> static void Store(T &word, T value) noexcept;
//       Writes one word of the table's storage (a hash, a filter word, a capacity).
//   template <typename T> static void StoreLink(T *&link, T *value) noexcept;
//       Writes a pointer that makes storage reachable (a chain link, the bucket array's address).
//   template <typename TPair, typename... TArguments>
//   static void ConstructPair(TPair &place, TArguments &&...arguments);
//       Builds a pair in the raw storage `place` from `arguments`. On an exception no pair exists.
//   template <typename TPair, typename TValueArgument>
//   static void AssignValue(TPair &pair, TValueArgument &&value);
//       Assigns `value` to the pair's value.
//   template <typename TNode> static TNode *StartNode(void *slot, TNode *next, size_t hashCode) noexcept;
//       Begins the life of a chain node in the raw slot `slot`, with its link and hash.
//   template <typename T> static void StoreFreeLink(T *slot, T *link) noexcept;
//       Writes the free-list link into the first word of a slot given back to a pool.
//   template <typename TMemoryAllocator, typename TNode, typename TPool>
//   static void ReleaseReplaced(TNode *table, TNode *replaced, size_t replacedBytes, TPool *pool) noexcept;
//       Called when a rehash has installed `table`: releases the table it replaced (`replacedBytes`
//       bytes from `TMemoryAllocator`) and that table's node pool (null if it had none), or keeps them
//       for as long as readers may be inside them.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace dictionary {

namespace detail {

/// The library's way to the key and value of a Pair (a friend of Pair): the tuple protocol's `get`
/// (Element: the key read-only), and store policies that write a pair member by member.
struct PairMembers {
    template <size_t TIndex, typename TPair>
    static decltype(auto) Element(TPair &pair) noexcept {
        return pair.template _Element<TIndex>();
    }
    template <typename TPair>
    static auto &Key(TPair &pair) noexcept {
        return pair._key;
    }
    template <typename TPair>
    static auto &Value(TPair &pair) noexcept {
        return pair._value;
    }
    /// Builds a pair in the raw storage `place` with any of its constructors, the dictionary's own
    /// (from a value source, relocating) included.
    template <typename TPair, typename... TArguments>
    static void ConstructAt(TPair &place, TArguments &&...arguments) {
        ::new (static_cast<void *>(std::addressof(place))) TPair(std::forward<TArguments>(arguments)...);
    }
    /// A pair made with any of its constructors, as ConstructAt.
    template <typename TPair, typename... TArguments>
    static TPair Make(TArguments &&...arguments) {
        return TPair(std::forward<TArguments>(arguments)...);
    }
};

/// The store policy of a table that one thread uses at a time: plain assignments and constructions,
/// and a replaced table released at once.
struct PlainStores {
    static constexpr bool linksLast = false;

    template <typename T>
    static void Store(T &word, T value) noexcept {
        word = value;
    }

    template <typename T>
    static void StoreLink(T *&link, T *value) noexcept {
        link = value;
    }

    template <typename TPair, typename... TArguments>
    static void ConstructPair(TPair &place, TArguments &&...arguments) {
        PairMembers::ConstructAt(place, std::forward<TArguments>(arguments)...);
    }

    template <typename TPair, typename TValueArgument>
    static void AssignValue(TPair &pair, TValueArgument &&value) {
        PairMembers::Value(pair) = std::forward<TValueArgument>(value);
    }

    template <typename TNode>
    static TNode *StartNode(void *slot, TNode *next, size_t hashCode) noexcept {
        return ::new (slot) TNode(next, hashCode);
    }

    // memcpy keeps the access free of aliasing assumptions about whatever the slot held before.
    template <typename T>
    static void StoreFreeLink(T *slot, T *link) noexcept {
        std::memcpy(static_cast<void *>(slot), &link, sizeof link);
    }

    template <typename TMemoryAllocator, typename TNode, typename TPool>
    static void ReleaseReplaced(TNode *, TNode *replaced, size_t replacedBytes, TPool *pool) noexcept {
        TMemoryAllocator::Deallocate(replaced, replacedBytes);
        delete pool;
    }

    PlainStores() = delete; // a policy, never instantiated
};

/// The store policy that the memory policy `TMemoryAllocator` selects: its member type `StorePolicy`,
/// or PlainStores when it declares none.
template <typename TMemoryAllocator, typename = void>
struct StorePolicyOf {
    using Type = PlainStores;
};
template <typename TMemoryAllocator>
struct StorePolicyOf<TMemoryAllocator, std::void_t<typename TMemoryAllocator::StorePolicy>> {
    using Type = typename TMemoryAllocator::StorePolicy;
};

} // namespace detail

} // namespace dictionary
