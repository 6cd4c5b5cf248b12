// ShardLookup.h - one lookup in a shard's table without its lock, beside the writer that changes it.
//
// Owns: the walk of one chain that a lookup without the lock makes (`ReadShard`) and what it can
// tell (`ShardRead`). Knows the table through ShardAccess.h alone, and nothing of locks or read
// sections: its caller validates what it read against the shard's version before and after
// (ConcurrentDictionary.h), and keeps the storage alive meanwhile (ReaderSlots.h).
//
// Every word is loaded atomically, while the writer may change anything. So what the walk finds is
// only a candidate, and the walk itself must stay safe however the chain changes under it: it only
// follows links it loaded, which lead into the shard's bucket arrays and pool blocks (kept alive by
// the caller's read section), stops after 64 nodes or at the empty marker in a pooled node (a mixed
// state), and copies the value it finds into the caller's variable instead of handing out a
// reference.
#pragma once

#include <cstddef>
#include <type_traits>

#include "BucketFilter.h"
#include "ShardAccess.h"

namespace dictionary {

namespace detail {

/// What a lookup beside a writer found: valid only if no write overlapped it, except `ruledOut`,
/// which is valid on its own (see ReadShard).
enum class ShardRead : unsigned char { absent, present, unsure, ruledOut };

/// The longest chain a lookup beside a writer walks before it gives up (`unsure`), so that a chain
/// changing under it cannot keep it walking. Chains are far shorter (8 at the most with a million
/// random keys).
constexpr unsigned shardChainLimit = 64;

/// Looks `key` (of hash `hashCode`) up in `table`, a validated geometry of a TDictionary, and
/// copies its value into `value` when present.
///
/// `ruledOut` when the bucket's filter word rules the key out: an answer that holds without
/// validating the walk, since no store into a filter word of a table that readers can reach drops
/// the bits of a pair that its chain holds both before and after the write that stores it. An
/// insertion ORs the new pair's bits in, a removal stores the word of the chain it leaves, Clear
/// stores 0 behind the chain it has destroyed, and a rehash fills its table before publishing it
/// and never writes the old table's words again.
///
/// Always inlined, as its caller is: at -O2, gcc otherwise makes it a call.
template <typename TDictionary, typename TKey, typename TValue>
[[gnu::always_inline]] inline ShardRead ReadShard(const ShardAccess::Table<TDictionary> &table,
                                                  const TKey &key, size_t hashCode,
                                                  TValue &value) noexcept {
    using Access = ShardAccess;
    using Node = std::remove_const_t<std::remove_pointer_t<decltype(table.buckets)>>;
    using Comparer = typename TDictionary::EqualityComparer;
    size_t bucketIndex;
    if (hashCode < table.capacity) {
        bucketIndex = hashCode;
    } else {
        bucketIndex = table.reduction.ReduceByMultiplying(hashCode, table.capacity);
        if (table.filter != nullptr &&
            !BucketFilter::MayHold(SharedLoad(table.filter[bucketIndex]), BucketFilter::Bits(hashCode))) {
            return ShardRead::ruledOut;
        }
    }
    const Node *node = &table.buckets[bucketIndex];
    const Node *nextNode = Access::LoadLink(node);
    if (nextNode == Access::EmptyMarker<TDictionary>()) {
        return ShardRead::absent;
    }
    for (unsigned steps = 0; steps != shardChainLimit; ++steps) {
        if (Access::LoadHash(node) == hashCode &&
            (Access::hashIsKey<TDictionary> || Comparer::Equals(Access::LoadKey(node), key))) {
            value = Access::LoadValue(node);
            return ShardRead::present;
        }
        if (nextNode == nullptr) {
            return ShardRead::absent;
        }
        if (nextNode == Access::EmptyMarker<TDictionary>()) {
            return ShardRead::unsure; // only a bucket slot holds the marker: a mixed state
        }
        node = nextNode;
        nextNode = Access::LoadLink(node);
    }
    return ShardRead::unsure;
}

} // namespace detail

} // namespace dictionary
