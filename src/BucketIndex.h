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
//   A hash below the capacity is its own bucket: integer keys hash to themselves, so dense keys take
//   that branch every time, while strongly mixed hashes practically never do; either way it
//   predicts well. (Keys spread over about twice the capacity make it a coin toss; that costs a
//   mispredicted branch per operation and stays correct.)
//
//   Any other hash h is reduced by multiplication. With c = ceil(2^128 / d) = (2^128 + e) / d,
//   0 <= e < d, and h = q * d + r, the product c * h is q * 2^128 + g with g = q * e + r * c. Now
//   g * d = r * 2^128 + e * h and e * h < 2^128 (both factors below 2^64), so g < (r + 1) * 2^128 / d
//   <= 2^128: g is the low 128 bits of c * h, and floor(g * d / 2^128), the top word of the 192-bit
//   product, is exactly r. That holds for every 64-bit h and every capacity d >= 2 (d = 1 wraps c to
//   0 and gives 0, also right). Four multiplications and no divide; c changes only with d.
//
// Without such a multiply the index is the plain remainder.
#pragma once

#include <cstddef>

namespace DictionaryDetail {

/// The constant that reduces hashes modulo one capacity. Made from the capacity, used with it.
class BucketReduction {
public:
#if defined(__SIZEOF_INT128__)
    explicit BucketReduction(size_t capacity) noexcept {
        const _Wide multiplier = ~static_cast<_Wide>(0) / capacity + 1;
        _low = static_cast<size_t>(multiplier);
        _high = static_cast<size_t>(multiplier >> 64);
    }

    /// hashCode % capacity, for the capacity this constant was made for.
    size_t Reduce(size_t hashCode, size_t capacity) const noexcept {
        if (hashCode < capacity) {
            return hashCode;
        }
        return ReduceByMultiplying(hashCode, capacity);
    }

    /// The same by the multiplication alone, for a caller that has tested hashCode < capacity
    /// itself (right for every hash).
    size_t ReduceByMultiplying(size_t hashCode, size_t capacity) const noexcept {
        // g = c * h mod 2^128, from c's two words.
        const _Wide lowProduct = static_cast<_Wide>(_low) * hashCode;
        const size_t fractionLow = static_cast<size_t>(lowProduct);
        const size_t fractionHigh = static_cast<size_t>(lowProduct >> 64) + _high * hashCode;
        // The high 64 bits of the 192-bit g * d; the sum stays below 2^128.
        const _Wide top = static_cast<_Wide>(fractionHigh) * capacity;
        const _Wide bottom = static_cast<_Wide>(fractionLow) * capacity;
        return static_cast<size_t>((top + (bottom >> 64)) >> 64);
    }

    /// Word-by-word access, for a constant that one thread replaces while others read it without
    /// a lock (SharedReads.h): `store(size_t &word, size_t value)` writes each of this constant's
    /// words from `other`'s, and `load(const size_t &word)` reads each into the copy returned.
    template <typename TStore>
    void AssignWords(const BucketReduction &other, TStore &&store) noexcept {
        store(_low, other._low);
        store(_high, other._high);
    }
    template <typename TLoad>
    BucketReduction CopyWords(TLoad &&load) const noexcept {
        return BucketReduction(load(_low), load(_high));
    }

private:
    __extension__ typedef unsigned __int128 _Wide;

    BucketReduction(size_t low, size_t high) noexcept : _low(low), _high(high) {}

    size_t _low;  // ceil(2^128 / capacity), low 64 bits
    size_t _high; // and high 64 bits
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

} // namespace DictionaryDetail
