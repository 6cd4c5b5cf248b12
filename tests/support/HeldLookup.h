// HeldLookup.h - a lookup without the lock that stays inside its read section, as one pre-empted
// there does, for the tests of when a writer may release storage.
//
// It enters a read section in the dictionary's reader slots, notes every shard's table as a lookup
// entering then could reach it, and keeps the section open until it is destroyed. Touch reads a
// byte of every page of those tables: with FaultingMemory, a table that a writer released while the
// section was open faults there, deterministically. Also the tests' access to a concurrent
// dictionary's reader slots and shards.
#pragma once

#include <cstddef>
#include <vector>

#include "ConcurrentDictionary.h"
#include "Inspector.h"

using dictionary::ConcurrentDictionaryInspector;
using dictionary::ReaderSlotsInspector;

namespace dictionary {
template <typename TKey, typename TValue, typename TComparer, typename TMemory>
struct ConcurrentDictionaryInspector<ConcurrentDictionary<TKey, TValue, TComparer, TMemory>> {
    using Map = ConcurrentDictionary<TKey, TValue, TComparer, TMemory>;
    using ShardDictionary = typename Map::_ShardDictionary;

    static detail::ReaderSlots &Readers(const Map &map) { return *map._readers; }
    static const ShardDictionary &Shard(const Map &map, size_t index) {
        return map._shards[index]._dictionary;
    }
    /// Whether replaced tables wait behind the shard's table.
    static bool HasRetired(const Map &map, size_t index) {
        return detail::ShardAccess::HasRetired(Shard(map, index));
    }
};

struct ReaderSlotsInspector {
    /// Slots of `block` that a thread holds now.
    static size_t Claimed(const detail::ReaderSlots &block) {
        size_t count = 0;
        for (size_t i = 0; i < block._count; ++i) {
            count += block._Slots()[i].taken.load() != 0 ? 1 : 0;
        }
        return count;
    }
};
} // namespace dictionary

template <typename TMap>
class HeldLookup {
    using _Inspector = ConcurrentDictionaryInspector<TMap>;
    using _Shard = typename _Inspector::ShardDictionary;

public:
    explicit HeldLookup(const TMap &map) : _block(_Inspector::Readers(map)), _slot(_block.Enter(false)) {
        for (size_t i = 0; i < map.GetShardCount(); ++i) {
            const _Shard &shard = _Inspector::Shard(map, i);
            const size_t capacity = DictionaryInspector<_Shard>::Capacity(shard);
            if (capacity > 1) { // a shard without storage reads the shared empty bucket
                _tables.push_back({static_cast<const unsigned char *>(
                                       DictionaryInspector<_Shard>::Buckets(shard)),
                                   DictionaryInspector<_Shard>::TableBytes(capacity)});
            }
        }
    }
    ~HeldLookup() {
        if (_slot != nullptr) {
            dictionary::detail::ReaderSlots::Leave(_slot);
        }
    }
    HeldLookup(const HeldLookup &) = delete;
    HeldLookup &operator=(const HeldLookup &) = delete;

    bool Entered() const { return _slot != nullptr; }

    /// Reads a byte of every page of the tables noted on entry (as atomic loads, as a lookup
    /// does); returns their sum.
    unsigned Touch() const {
        unsigned sum = 0;
        for (const _Table &table : _tables) {
            for (size_t offset = 0; offset < table.bytes; offset += 4096) {
                sum += __atomic_load_n(table.start + offset, __ATOMIC_RELAXED);
            }
        }
        return sum;
    }

private:
    struct _Table {
        const unsigned char *start;
        size_t bytes;
    };
    dictionary::detail::ReaderSlots &_block;
    dictionary::detail::ReaderSlots::Slot *_slot;
    std::vector<_Table> _tables;
};
