// GrowthPolicy.h - when a dictionary's table grows, and which capacities its tables take.
//
// Owns: the smallest capacity, the sequence of capacities (odd numbers that no prime up to 31
// divides: 31, 67, 137, 277, ..., 36'732'581, ...), and the rule that triggers growth. Such
// capacities spread keys that share small factors (aligned pointers, multiples of 8 or 10) although
// integer keys hash to themselves, which a power of two would not.
//
// Knows nothing of nodes, buckets or storage: counts and capacities come in, capacities go out. The
// dictionary asks it; the bucket index (BucketIndex.h) then reduces hashes for the capacity chosen.
#pragma once

#include <cstddef>

namespace dictionary {

struct DictionaryGrowthPolicy {
    /// The capacity of every new table: no real table has fewer buckets. (A moved-from dictionary's
    /// shared bucket, capacity 1, is no table: its first insertion builds one of this size.)
    static constexpr size_t minimumCapacity = 31;

    /// The capacity used for `size` wanted buckets: minimumCapacity up to it; above, the first odd
    /// candidate (an odd size itself, else size + 1, then steps of 2) that none of the primes 3 to 31
    /// divides. Arithmetic wraps at 2^64, so a result below `size` means that no such capacity
    /// exists; the caller must check. Never throws.
    static size_t AdaptSize(size_t size) noexcept {
        if (size <= minimumCapacity) {
            return minimumCapacity;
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

    /// Whether the table must grow before a new key is linked into an occupied bucket: when the
    /// count has reached the capacity. Asked only on such a collision, so filling empty buckets never
    /// grows the table and the count may exceed the capacity.
    static constexpr bool MustGrow(size_t count, size_t capacity) noexcept {
        return count >= capacity;
    }

    /// The capacity a table of `capacity` buckets grows to: AdaptSize(2 * capacity). A result below
    /// `capacity` means that the doubling or the search wrapped around the size_t range.
    static size_t Grown(size_t capacity) noexcept { return AdaptSize(capacity * 2); }

    DictionaryGrowthPolicy() = delete; // a policy, never instantiated
};

} // namespace dictionary

#if !defined(DICTIONARY_NO_GLOBAL_NAMES)
// The public names at global scope too (see DICTIONARY_NO_GLOBAL_NAMES in README.md).
using dictionary::DictionaryGrowthPolicy;
#endif

