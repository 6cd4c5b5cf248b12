// BucketIndex.h - the bucket a hash falls in: exactly hashCode % capacity, without a divide.
//
// Owns: a table's capacity together with the constant that reduces hashes modulo it. The two are
// one value: `BucketIndex(capacity)` makes the constant from the capacity, and nothing else sets
// either, so they cannot disagree. A dictionary keeps one for its table and makes another for the
// table a rehash builds.
//
// Knows nothing of nodes, pairs, growth or storage: a capacity and a hash come in, an index below
// the capacity goes out. Which capacities a table takes is the growth policy's (GrowthPolicy.h).
//
// How the remainder is computed where the compiler has a 64 x 64 -> 128-bit multiply:
//
//   A hash below the capacity is its own bucket (`IsOwnBucket`): integer keys hash to themselves,
//   so dense keys take that branch every time, while strongly mixed hashes practically never do;
//   either way it predicts well. (Keys spread over about twice the capacity make it a coin toss;
//   that costs a mispredicted branch per operation and stays correct.)
//
//   Any other hash h is reduced by multiplication. With m = floor((2^64 - 1) / d), the estimate
//   q' = floor(h * m / 2^64) of the quotient q = floor(h / d) is q or q - 1: m < 2^64 / d gives
//   h * m / 2^64 < h / d, so q' <= q; m >= (2^64 - d) / d gives h * m / 2^64 >= h / d - h / 2^64,
//   above h / d - 1, so q' >= q - 1. h - q' * d is then the remainder r or r + d: never above h, so
//   it fits in 64 bits for every d, and one conditional subtraction of d, without a branch, makes
//   it r. That holds for every 64-bit h and every capacity d >= 1. Two multiplications, no divide;
//   m changes only with d.
//
//   The estimate and its one subtraction keep the constant a single word and the reduction two
//   multiplications, where an exact quotient would take a wider constant and more of them: every
//   instruction in a lookup's path counts, since out-of-cache lookups overlap their misses only as
//   far as the processor's reorder window reaches into the next lookups.
//
// Without such a multiply the index is the plain remainder.
#pragma once

#include <cstddef>

namespace dictionary {

namespace detail {

/// The constant that reduces hashes modulo one capacity. Made from the capacity, used with it.
class BucketReduction {
public:
    /// Whether `hashCode` is its own bucket in a table of `capacity` buckets: a hash below the
    /// capacity is its own remainder. The one statement of that shortcut: Reduce takes it, and a
    /// table may ask it too to choose a path for such hashes (the dense integer keys).
    static constexpr bool IsOwnBucket(size_t hashCode, size_t capacity) noexcept {
        return hashCode < capacity;
    }

#if defined(__SIZEOF_INT128__)
    explicit BucketReduction(size_t capacity) noexcept
        : _multiplier(~static_cast<size_t>(0) / capacity) {}

    /// hashCode % capacity, for the capacity this constant was made for.
    size_t Reduce(size_t hashCode, size_t capacity) const noexcept {
        if (IsOwnBucket(hashCode, capacity)) {
            return hashCode;
        }
        return ReduceByMultiplying(hashCode, capacity);
    }

    /// The same by the multiplication alone, for a caller that has asked IsOwnBucket itself (right
    /// for every hash).
    size_t ReduceByMultiplying(size_t hashCode, size_t capacity) const noexcept {
        const _Wide product = static_cast<_Wide>(hashCode) * _multiplier;
        const auto quotient = static_cast<size_t>(product >> 64); // q or q - 1
        const size_t remainder = hashCode - quotient * capacity; // r or r + capacity
        // The capacity subtracted once where the estimate was one short. Which of the two it is
        // depends on the hash, so a branch would often be mispredicted; compilers make this a
        // conditional move.
        const size_t reduced = remainder - capacity;
        return remainder >= capacity ? reduced : remainder;
    }

    /// Word-by-word access, for a constant that one thread replaces while others read it without
    /// a lock: `store(size_t &word, size_t value)` writes each of this constant's
    /// words from `other`'s, and `load(const size_t &word)` reads each into the copy returned.
    template <typename TStore>
    void AssignWords(const BucketReduction &other, TStore &&store) noexcept {
        store(_multiplier, other._multiplier);
    }
    template <typename TLoad>
    BucketReduction CopyWords(TLoad &&load) const noexcept {
        return BucketReduction(load(_multiplier), _Word{});
    }

private:
    __extension__ typedef unsigned __int128 _Wide;

    struct _Word {};
    BucketReduction(size_t multiplier, _Word) noexcept : _multiplier(multiplier) {}

    size_t _multiplier; // floor((2^64 - 1) / capacity)
#else
    explicit BucketReduction(size_t) noexcept {}

    size_t Reduce(size_t hashCode, size_t capacity) const noexcept { return hashCode % capacity; }
    size_t ReduceByMultiplying(size_t hashCode, size_t capacity) const noexcept {
        return hashCode % capacity;
    }

    template <typename TStore>
    void AssignWords(const BucketReduction &, TStore &&) noexcept {}
    template <typename TLoad>
    BucketReduction CopyWords(TLoad &&) const noexcept {
        return *this;
    }
#endif
};

/// A capacity and its reduction constant, made together: the geometry of one bucket array.
class BucketIndex {
public:
    /// For a table of `capacity` buckets (at least 1).
    explicit BucketIndex(size_t capacity) noexcept : _capacity(capacity), _reduction(capacity) {}

    size_t GetCapacity() const noexcept { return _capacity; }
    const BucketReduction &GetReduction() const noexcept { return _reduction; }

    /// The bucket of `hashCode`: hashCode % capacity.
    size_t Of(size_t hashCode) const noexcept { return _reduction.Reduce(hashCode, _capacity); }

private:
    size_t _capacity;
    BucketReduction _reduction;
};

} // namespace detail

} // namespace dictionary
