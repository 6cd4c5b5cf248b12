// BucketFilter.h - one byte per bucket that says which keys a bucket's chain cannot hold.
//
// Owns: the filter byte's meaning and the bits a hash sets in it. Knows nothing of nodes, chains or
// storage: the dictionary keeps one byte per bucket (behind its bucket array, in the same block) and
// asks this header what to store and what a lookup may skip.
//
//   The byte of a bucket is the OR of `Bits(h)` over the hashes h of every pair in the bucket's chain,
//   and exactly that: 0 for an empty bucket, never a stale bit of a removed pair. Each hash sets two
//   different bits of the eight, chosen by the top six bits of the hash multiplied by an odd
//   constant (`mixer`), so that the choice does not follow the bucket index (the hash modulo the
//   capacity), even for integer keys that hash to themselves, nor a ConcurrentDictionary's shard.
//
//   A lookup whose bits are not all set in the byte knows the key is absent without reading the
//   bucket slot, which is 24 bytes or more of a much larger array. Measured with random int keys:
//   at a load of 0.87 pairs per bucket (a table about to grow) 5.5% of absent keys pass the filter
//   (against 58% that find a non-empty bucket), at a load of 0.5 3%. Most of those pass a chain of two
//   or three pairs, which sets four to six of the eight bits; a wider filter would stop more of them
//   at the price of its memory.
//
//   The byte is a cache of the chain: the bucket slot's link still tells the state of the bucket,
//   and every operation that changes a chain (insertion, removal, rehash, Clear, copy) sets it again.
//
//   Only tables up to `maximumCapacity` buckets keep a filter (see there); a rehash that crosses
//   that size in either direction builds the new table with or without one.
#pragma once

#include <cstddef>

namespace DictionaryDetail {

/// The filter byte of each six-bit choice: bit (choice >> 3) and one of the seven others, picked by
/// (choice & 7) (0 and 7 pick the same). Always two bits: a hash with a single bit would pass every
/// chain that has it, and one in eight would. A table, so that a lookup spends one load on it.
struct BucketFilterTable {
    unsigned char bits[64];
    constexpr BucketFilterTable() : bits() {
        for (unsigned choice = 0; choice < 64; ++choice) {
            const unsigned first = choice >> 3;
            const unsigned second = (first + 1 + (choice & 7u) % 7u) & 7u;
            bits[choice] = static_cast<unsigned char>((1u << first) | (1u << second));
        }
    }
};
inline constexpr BucketFilterTable bucketFilterTable{};

struct BucketFilter {
    using Byte = unsigned char;

    /// The odd multiplier of the hash whose product's top six bits choose the filter bits. Not
    /// 2^64 / golden ratio: ConcurrentDictionary names a key's shard by the top bits of the hash
    /// times that one, and with one product for both, all keys of a shard would set and ask the same
    /// two bits, so that the filter of a shard would rule out no miss.
    static constexpr size_t mixer = static_cast<size_t>(0xD6E8FEB86659FD93ull);

    /// The filter bits of one hash: two different bits of eight, from the top of the
    /// multiplicatively mixed hash.
    static Byte Bits(size_t hashCode) noexcept {
        return bucketFilterTable.bits[(hashCode * mixer) >> (8 * sizeof(size_t) - 6)];
    }

    /// Whether a chain whose filter byte is `filter` may hold a key whose bits are `bits`.
    static bool MayHold(Byte filter, Byte bits) noexcept {
        return (filter & bits) == bits;
    }

    /// The largest table that keeps a filter: 2^24 buckets, a 16 MiB filter, half of a 32 MiB
    /// last-level cache. A filter helps while it stays in cache: a ruled-out lookup then costs a
    /// cache hit instead of a miss into the bucket slots. Once it no longer fits, a lookup pays a
    /// miss for the filter byte and, when it passes, a second one for the slot; measured with
    /// random int keys (almost all absent), the filter made lookups 1.5-2x faster at 1,000,000 to
    /// 8,000,000 keys (filters of 1 to 9 MiB), was even at 10,000,000 (18 MiB) and 10-15% slower
    /// at 20,000,000 (37 MiB). Larger tables have no filter at all: no byte is allocated, read or
    /// written for them.
    static constexpr size_t maximumCapacity = size_t{1} << 24;

    /// Whether a table of `capacity` buckets keeps a filter.
    static constexpr bool KeptFor(size_t capacity) noexcept { return capacity <= maximumCapacity; }

    BucketFilter() = delete; // a set of rules, never instantiated
};

} // namespace DictionaryDetail
