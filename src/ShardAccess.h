// ShardAccess.h - what a sharded owner does with a Dictionary beyond its public operations.
//
// Owns: the one interface through which ConcurrentDictionary reaches into the Dictionary each of
// its shards is. Everything it may do is listed here, and nothing else of Dictionary's private
// state is used by the concurrent side:
//   * build a shard without storage (the moved-from state: no bucket array until its first
//     insertion);
//   * run lookup, insertion and removal with the hash the owner already computed to pick the
//     shard, so that an operation hashes its key once;
//   * clear a shard without releasing the node pool, whose slots readers may still walk;
//   * release the tables that rehashes replaced and that wait behind the shard's table, once the
//     owner knows that no reader is inside them (SharedStores.h keeps them there);
//   * read the table beside its writer: its geometry loaded word by word, and the layout of a
//     chain node (link, cached hash, key, value) and of the filter, for the walk of ShardLookup.h.
//
// Knows nothing of locks, versions or readers: what keeps such a read sound is the owner's.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "Dictionary.h"
#include "SharedStores.h"

namespace dictionary {

namespace detail {

struct ShardAccess {
    // ---- Construction ----

    /// A dictionary without storage; its first insertion builds its table. Allocates nothing.
    template <typename TDictionary>
    static TDictionary WithoutStorage() noexcept {
        return TDictionary(detail::WithoutStorage());
    }

    // ---- Operations with the owner's hash (the comparer's hash of `key`) ----

    /// The stored value of `key`, or null.
    template <typename TDictionary, typename TKey>
    static auto *FindValue(const TDictionary &dictionary, const TKey &key, size_t hashCode) {
        const auto node = dictionary._FindNode(key, hashCode);
        return node != nullptr ? std::addressof(TDictionary::_GetPair(node).GetValue()) : nullptr;
    }

    /// TryAdd: adds the pair when `key` is absent; false when it is present.
    template <typename TDictionary, typename TKeyArgument, typename TValueArgument>
    static bool TryAdd(TDictionary &dictionary, TKeyArgument &&key, size_t hashCode,
                       TValueArgument &&value) {
        return dictionary._TryAdd(std::forward<TKeyArgument>(key), hashCode,
                                  std::forward<TValueArgument>(value));
    }

    /// Set: adds the pair, or assigns the value of a present key.
    template <typename TDictionary, typename TKeyArgument, typename TValueArgument>
    static void Set(TDictionary &dictionary, TKeyArgument &&key, size_t hashCode,
                    TValueArgument &&value) {
        dictionary._Set(std::forward<TKeyArgument>(key), hashCode, std::forward<TValueArgument>(value));
    }

    /// GetOrCreateValue with `create()` making the value of an absent key.
    template <typename TDictionary, typename TKey, typename TCreate>
    static auto &GetOrCreate(TDictionary &dictionary, const TKey &key, size_t hashCode,
                             TCreate &&create) {
        return dictionary._GetOrCreate(key, hashCode, std::forward<TCreate>(create));
    }

    /// Remove; `caller` names the public operation in the consistency checks' diagnostics.
    template <typename TDictionary, typename TKey>
    static bool Remove(TDictionary &dictionary, const TKey &key, size_t hashCode, const char *caller) {
        return dictionary._Remove(key, hashCode, caller);
    }

    /// Moves the value of `key` out into `value` and removes the pair; false when absent. Should
    /// the removal throw (only for types that offer no non-throwing move or swap), the value is
    /// moved back and the pair stays.
    template <typename TDictionary, typename TKey, typename TValue>
    static bool TakeOut(TDictionary &dictionary, const TKey &key, size_t hashCode, TValue &value) {
        const auto node = dictionary._FindNode(key, hashCode);
        if (node == nullptr) {
            return false;
        }
        const auto position = dictionary.template _IteratorAt<true>(node);
        TValue &stored = TDictionary::_GetPair(node).GetValue();
        value = std::move(stored);
        try {
            dictionary.Erase(position);
        } catch (...) {
            stored = std::move(value);
            throw;
        }
        return true;
    }

    /// Clear, keeping the node pool: its slots go back to its free list.
    template <typename TDictionary>
    static void ClearKeepingPool(TDictionary &dictionary) noexcept {
        dictionary.template _Clear<true>();
    }

    /// Add's error for a present key.
    template <typename TDictionary>
    [[noreturn]] static void ThrowValuePresent() {
        TDictionary::_ThrowValuePresent();
    }

    // ---- Tables that rehashes replaced (a dictionary whose memory policy is SharedMemory) ----

    /// Whether replaced tables wait behind the dictionary's table.
    template <typename TDictionary>
    static bool HasRetired(const TDictionary &dictionary) noexcept {
        return dictionary._capacity != TDictionary::_movedFromCapacity &&
               TDictionary::MemoryAllocator::HasRetired(dictionary._buckets);
    }

    /// Releases every table that waits behind the dictionary's, with its pool. The caller knows
    /// that no reader can be inside them.
    template <typename TDictionary>
    static void ReleaseRetired(TDictionary &dictionary) noexcept {
        if (dictionary._capacity != TDictionary::_movedFromCapacity) {
            TDictionary::MemoryAllocator::template ReleaseRetired<typename TDictionary::_Pool>(
                dictionary._buckets);
        }
    }

    // ---- The table as a reader beside its writer sees it ----

    /// The filter of a table (BucketFilter.h).
    using Filter = BucketFilter;

    /// A table's geometry as loaded word by word: consistent only once the owner has validated it.
    template <typename TDictionary>
    struct Table {
        const typename TDictionary::_Node *buckets;
        const Filter::Word *filter; // null for a table that keeps none
        size_t capacity;
        BucketReduction reduction;
    };

    template <typename TDictionary>
    static Table<TDictionary> LoadTable(const TDictionary &dictionary) noexcept {
        const auto *buckets = SharedLoad(dictionary._buckets, std::memory_order_acquire);
        return {buckets, SharedLoad(dictionary._filter), SharedLoad(dictionary._capacity),
                dictionary._reduction.CopyWords([](const size_t &word) { return SharedLoad(word); })};
    }

    /// A node's link (an acquire: what it leads to is complete), cached hash, key and value.
    template <typename TNode>
    static const TNode *LoadLink(const TNode *node) noexcept {
        return SharedLoad(node->_nextNode, std::memory_order_acquire);
    }
    template <typename TNode>
    static size_t LoadHash(const TNode *node) noexcept {
        return SharedLoad(node->_hashCode);
    }
    template <typename TNode>
    static auto LoadKey(const TNode *node) noexcept {
        return SharedLoad(PairMembers::Key(node->_pair));
    }
    template <typename TNode>
    static auto LoadValue(const TNode *node) noexcept {
        return SharedLoad(PairMembers::Value(node->_pair));
    }

    /// The link of an empty bucket slot (held only by bucket slots, never by pooled nodes).
    template <typename TDictionary>
    static const typename TDictionary::_Node *EmptyMarker() noexcept {
        return TDictionary::_GetEmptyPointer();
    }

    /// Whether a node's cached hash alone tells its key (then the key is never compared).
    template <typename TDictionary>
    static constexpr bool hashIsKey = TDictionary::_hashIdentifiesKey;
};

} // namespace detail

} // namespace dictionary
