// Inspector.h - test-only views of the private state of ObjectPool and Dictionary.
//
// The library declares `ObjectPoolInspector<TPool>` and `DictionaryInspector<TDictionary>` as friends
// and leaves them undefined; only the test suite defines them. Tests use them to see what behaviour
// alone cannot show: which bucket a pair sits in, the order of a chain, whether a pool exists, which
// slot the pool hands out next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "ObjectPool.h"

using dictionary::DictionaryInspector;
using dictionary::ObjectPoolInspector;

namespace dictionary {
template <typename T, typename TMemoryAllocator>
struct ObjectPoolInspector<ObjectPool<T, TMemoryAllocator>> {
    using Pool = ObjectPool<T, TMemoryAllocator>;

    static constexpr size_t ItemSize() { return Pool::_itemSize; }
    static size_t CountInNode(const Pool &pool) { return pool._countInNode; }
    static size_t NodeCapacity(const Pool &pool) { return pool._nodeCapacity; }
    static const void *NodeMemory(const Pool &pool) { return pool._nodeMemory; }
    static const void *FirstBlockMemory(const Pool &pool) { return pool._firstNode._memory; }
    static const void *LastNodeRecord(const Pool &pool) { return pool._lastNode; }
    static T *FirstDeleted(const Pool &pool) { return pool._firstDeleted; }
    static size_t MaxBlockLength(const Pool &pool) { return pool._maxBlockLength; }

    /// Lengths of all blocks, first to last.
    static std::vector<size_t> BlockLengths(const Pool &pool) {
        std::vector<size_t> lengths;
        for (const auto *node = &pool._firstNode; node != nullptr; node = node->_nextNode) {
            lengths.push_back(node->_capacity);
        }
        return lengths;
    }

    /// The free list, head first; stops after `limit` slots (a guard against a cycle).
    static std::vector<const T *> FreeList(const Pool &pool, size_t limit = static_cast<size_t>(-1)) {
        std::vector<const T *> slots;
        for (T *slot = pool._firstDeleted; slot != nullptr && slots.size() < limit;
             slot = Pool::_ReadLink(slot)) {
            slots.push_back(slot);
        }
        return slots;
    }

    /// Whether `slot` lies inside one of the pool's blocks at a slot boundary.
    static bool OwnsSlot(const Pool &pool, const void *slot) {
        for (const auto *node = &pool._firstNode; node != nullptr; node = node->_nextNode) {
            const auto *begin = static_cast<const unsigned char *>(node->_memory);
            const auto *end = begin + node->_capacity * Pool::_itemSize;
            const auto *address = static_cast<const unsigned char *>(slot);
            if (address >= begin && address < end) {
                return static_cast<size_t>(address - begin) % Pool::_itemSize == 0;
            }
        }
        return false;
    }
};

template <typename TKey, typename TValue, typename TEqualityComparer, typename TMemoryAllocator>
struct DictionaryInspector<Dictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>> {
    using Dict = Dictionary<TKey, TValue, TEqualityComparer, TMemoryAllocator>;
    using Node = typename Dict::_Node;
    using Pool = typename Dict::_Pool;
    using PoolInspector = ObjectPoolInspector<Pool>;

    static size_t Capacity(const Dict &d) { return d._capacity; }
    /// Hands out `count` table identities, as if that many tables were built now.
    static void SkipTableVersions(std::uint64_t count) {
        detail::TableVersion::_Counter().fetch_add(count);
    }
    static size_t Count(const Dict &d) { return d._count; }
    static bool HasPool(const Dict &d) { return d._pool != nullptr; }
    static const Pool *GetPool(const Dict &d) { return d._pool; }
    static const void *Buckets(const Dict &d) { return d._buckets; }
    static size_t AdaptSize(size_t size) { return Dict::_AdaptSize(size); }

    static bool IsBucketEmpty(const Dict &d, size_t bucket) {
        return Dict::_IsEmpty(&d._buckets[bucket]);
    }
    /// The raw link word of a bucket slot (the empty marker, null, or a pool node).
    static const void *BucketLink(const Dict &d, size_t bucket) {
        return d._buckets[bucket]._nextNode;
    }
    static const void *EmptyMarker() { return Dict::_GetEmptyPointer(); }
    /// A bucket's filter word, and the bits a hash sets in it.
    using Filter = detail::BucketFilter;
    static bool HasFilter(const Dict &d) { return d._filter != nullptr; }
    static Filter::Word FilterWord(const Dict &d, size_t bucket) { return d._filter[bucket]; }
    static Filter::Word FilterBits(size_t hashCode) { return Filter::Bits(hashCode); }
    /// The bytes of a table's block from the memory policy: bucket slots and filter words.
    static constexpr size_t TableBytes(size_t capacity) { return Dict::_TableBytes(capacity); }

    /// The keys of a bucket's chain, inline node first; empty for an empty bucket.
    static std::vector<TKey> ChainKeys(const Dict &d, size_t bucket) {
        std::vector<TKey> keys;
        if (IsBucketEmpty(d, bucket)) {
            return keys;
        }
        for (const Node *node = &d._buckets[bucket]; node != nullptr; node = node->_nextNode) {
            keys.push_back(node->_pair.GetKey());
        }
        return keys;
    }

    /// The address of the node holding `key` (inline or pooled), or null.
    static const void *NodeOf(const Dict &d, const TKey &key) {
        for (size_t b = 0; b < d._capacity; ++b) {
            if (IsBucketEmpty(d, b)) {
                continue;
            }
            for (const Node *node = &d._buckets[b]; node != nullptr; node = node->_nextNode) {
                if (TEqualityComparer::Equals(node->_pair.GetKey(), key)) {
                    return node;
                }
            }
        }
        return nullptr;
    }

    /// The cached hash of the node holding `key`; requires the key to be present.
    static size_t CachedHash(const Dict &d, const TKey &key) {
        return static_cast<const Node *>(NodeOf(d, key))->_hashCode;
    }

    /// Checks every structural invariant; returns an empty string when all hold, else what broke.
    static std::string CheckInvariants(const Dict &d) {
        size_t nodes = 0;
        size_t pooled = 0;
        if ((d._filter != nullptr) != Filter::KeptFor(d._capacity)) {
            return "a table of " + std::to_string(d._capacity) + " buckets " +
                   (d._filter != nullptr ? "keeps" : "lacks") + " a filter";
        }
        for (size_t b = 0; b < d._capacity; ++b) {
            if (IsBucketEmpty(d, b)) {
                if (d._filter != nullptr && d._filter[b] != 0) {
                    return "filter word of the empty bucket " + std::to_string(b) + " is not 0";
                }
                continue;
            }
            const Node *head = &d._buckets[b];
            Filter::Word filter = 0;
            size_t walked = 0; // a cycle is reported below; this walk only must not hang on one
            for (const Node *node = head; node != nullptr && walked++ <= d._count;
                 node = node->_nextNode) {
                filter = static_cast<Filter::Word>(filter | FilterBits(node->_hashCode));
            }
            if (d._filter != nullptr && d._filter[b] != filter) {
                return "filter word of bucket " + std::to_string(b) + " is " +
                       std::to_string(d._filter[b]) + ", its chain's hashes make " +
                       std::to_string(filter);
            }
            for (const Node *node = head; node != nullptr; node = node->_nextNode) {
                ++nodes;
                if (node != head) {
                    ++pooled;
                    if (d._pool == nullptr || !PoolInspector::OwnsSlot(*d._pool, node)) {
                        return "chain node outside the pool in bucket " + std::to_string(b);
                    }
                    if (node->_nextNode == Dict::_GetEmptyPointer()) {
                        return "empty marker in a pool node";
                    }
                }
                if (TEqualityComparer::GetHashCode(node->_pair.GetKey()) != node->_hashCode) {
                    return "cached hash differs in bucket " + std::to_string(b);
                }
                if (node->_hashCode % d._capacity != b) {
                    return "pair in the wrong bucket " + std::to_string(b);
                }
                for (const Node *other = head; other != node; other = other->_nextNode) {
                    if (TEqualityComparer::Equals(other->_pair.GetKey(), node->_pair.GetKey())) {
                        return "duplicate key in bucket " + std::to_string(b);
                    }
                }
                if (nodes > d._count + 1) {
                    return "more nodes than the count (or a cycle)";
                }
            }
        }
        if (nodes != d._count) {
            return "count " + std::to_string(d._count) + " but " + std::to_string(nodes) + " nodes";
        }
        if (d._pool != nullptr) {
            // Every slot the pool ever handed out is either a chain node or on the free list.
            const Pool &pool = *d._pool;
            const std::vector<size_t> blocks = PoolInspector::BlockLengths(pool);
            size_t handedOut = PoolInspector::CountInNode(pool);
            for (size_t i = 0; i + 1 < blocks.size(); ++i) {
                handedOut += blocks[i];
            }
            std::set<const void *> chainNodes;
            for (size_t b = 0; b < d._capacity; ++b) {
                if (!IsBucketEmpty(d, b)) {
                    for (const Node *n = d._buckets[b]._nextNode; n != nullptr; n = n->_nextNode) {
                        chainNodes.insert(n);
                    }
                }
            }
            const std::vector<const Node *> freeList = PoolInspector::FreeList(pool, handedOut + 1);
            if (freeList.size() > handedOut) {
                return "free list longer than the slots handed out (a cycle?)";
            }
            const size_t free = freeList.size();
            for (const Node *slot : freeList) {
                if (!PoolInspector::OwnsSlot(pool, slot)) {
                    return "free-list slot outside the pool";
                }
                if (chainNodes.count(slot) != 0) {
                    return "a chain node is also on the free list";
                }
            }
            if (pooled + free != handedOut) {
                return "pool slots lost: " + std::to_string(handedOut) + " handed out, " +
                       std::to_string(pooled) + " in chains, " + std::to_string(free) + " free";
            }
        }
        return std::string();
    }
};
} // namespace dictionary
