// BucketFilter.h - a 16-bit word per bucket that says which keys a bucket's chain cannot hold.
//
// Owns: the filter word's meaning and the bits a hash sets in it. Knows nothing of nodes, chains or
// storage: the dictionary keeps one word per bucket (behind its bucket array, in the same block) and
// asks this header what to store and what a lookup may skip.
//
//   The word of a bucket is the OR of `Bits(h)` over the hashes h of every pair in the bucket's chain,
//   and exactly that: 0 for an empty bucket, never a stale bit of a removed pair. Each hash sets two
//   different bits of the sixteen, chosen by the top eight bits of the hash multiplied by an odd
//   constant (`mixer`), so that the choice does not follow the bucket index (the hash modulo the
//   capacity), even for integer keys that hash to themselves, nor a ConcurrentDictionary's shard.
//
//   A lookup whose bits are not all set in the word knows the key is absent without reading the
//   bucket slot, which is 24 bytes or more of a much larger array. Sixteen bits, two per hash: a
//   chain of two or three pairs sets four to six bits, which would fill most of an eight-bit word
//   and let most misses of a non-empty bucket through, but leaves most of sixteen clear.
//
//   The word is a cache of the chain: the bucket slot's link still tells the state of the bucket,
//   and every operation that changes a chain (insertion, removal, rehash, Clear, copy) sets it again.
//
//   Only tables up to `maximumCapacity` buckets keep a filter (see there); a rehash that crosses
//   that size in either direction builds the new table with or without one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dictionary {

namespace detail {

/// The filter word of each eight-bit choice: two different bits of the sixteen. The 120 pairs of
/// bits each take two of the 256 entries, in order; the last 16 entries take the neighbours (i, i+1)
/// once more, so that every bit is set by exactly 32 entries. Always two bits: a hash with a single
/// bit would pass every chain that has it. A table, so that a lookup spends one load on it.
struct BucketFilterTable {
    std::uint16_t bits[256];
    constexpr BucketFilterTable() : bits() {
        unsigned choice = 0;
        for (unsigned round = 0; round < 2; ++round) {
            for (unsigned first = 0; first < 16; ++first) {
                for (unsigned second = first + 1; second < 16; ++second) {
                    bits[choice++] = static_cast<std::uint16_t>((1u << first) | (1u << second));
                }
            }
        }
        for (unsigned first = 0; first < 16; ++first) {
            bits[choice++] = static_cast<std::uint16_t>((1u << first) | (1u << ((first + 1) & 15u)));
        }
    }
};
inline constexpr BucketFilterTable bucketFilterTable{};

struct BucketFilter {
    using Word = std::uint16_t;

    /// The odd multiplier of the hash whose product's top eight bits choose the filter bits. Not
    /// 2^64 / golden ratio: ConcurrentDictionary names a key's shard by the top bits of the hash
    /// times that one, and with one product for both, all keys of a shard would set and ask the same
    /// two bits, so that the filter of a shard would rule out no miss.
    static constexpr size_t mixer = static_cast<size_t>(0xD6E8FEB86659FD93ull);

    /// The filter bits of one hash: two different bits of sixteen, from the top eight bits of the
    /// multiplicatively mixed hash.
    static Word Bits(size_t hashCode) noexcept {
        return bucketFilterTable.bits[(hashCode * mixer) >> (8 * sizeof(size_t) - 8)];
    }

    /// Whether a chain whose filter word is `filter` may hold a key whose bits are `bits`.
    static bool MayHold(Word filter, Word bits) noexcept {
        return (filter & bits) == bits;
    }

    /// The largest table that keeps a filter: 20,000,000 buckets, a filter of at most 38 MiB, so
    /// that the growth sequence's table of 18,366,287 buckets keeps one (35 MiB) and the next, of
    /// 36,732,581 (70 MiB), does not. A ruled-out lookup costs a read of the filter instead of a
    /// miss into the bucket slots (12 times larger for int pairs); once the filter outgrows the
    /// cache, that read may miss too, and a lookup that passes pays a second miss for the slot. The
    /// bound lies where a filter stops fitting a large last-level cache. Larger tables have no
    /// filter at all: no word is allocated, read or written for them.
    static constexpr size_t maximumCapacity = 20'000'000;

    /// Whether a table of `capacity` buckets keeps a filter.
    static constexpr bool KeptFor(size_t capacity) noexcept { return capacity <= maximumCapacity; }

    BucketFilter() = delete; // a set of rules, never instantiated
};

} // namespace detail

} // namespace dictionary
