// DictionaryStandardInterface.h - the standard container's names for a dictionary.
//
// Owns: the member types (key_type, value_type, iterator, ...), begin/end, and the thin forwards
// with the standard names and results (size, find, at, insert, emplace, erase, reserve, swap, ==,
// ...), so that generic code and code written for std::unordered_map work unchanged. Where the
// design differs (validity of references and iterators, iteration order, value_type), README's
// "Coming from std::unordered_map" says how.
//
// It is a base class of Dictionary (CRTP, empty, so it adds nothing to a dictionary's size). Every
// member only forwards to the dictionary's own operations or to the private helpers they share;
// nothing here touches nodes, buckets or storage, and nothing here decides what an operation
// does. Dictionary.h holds the operations themselves.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "DictionaryCheck.h"
#include "DictionaryIterators.h"
#include "DictionaryTraits.h"

namespace dictionary {

template <typename TKey, typename TValue>
class Pair;

namespace detail {

template <typename TDictionary, typename TKey, typename TValue, typename TEqualityComparer>
class DictionaryStandardInterface {
    // Enables an overload for lookup keys of type TLookup that are not TKey (see ContainsKey).
    template <typename TLookup>
    using _EnableHeterogeneous =
        std::enable_if_t<IsHeterogeneousLookup<TEqualityComparer, TKey, TLookup>::value>;

public:
    // The policies are classes of static operations, not function objects, so in place of hasher,
    // key_equal and allocator_type the dictionary names them EqualityComparer and MemoryAllocator.
    using key_type = TKey;
    using mapped_type = TValue;
    using value_type = Pair<TKey, TValue>;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type &;
    using const_reference = const value_type &;
    using pointer = value_type *;
    using const_pointer = const value_type *;
    using iterator = PairIterator<TDictionary, false>;
    using const_iterator = PairIterator<TDictionary, true>;

    /// Iteration visits the pairs bucket by bucket in ascending index and along each chain. The
    /// iterators of a non-const dictionary hand out the values writable.
    const_iterator begin() const noexcept { return _Self().template _Begin<true>(); }
    const_iterator end() const noexcept { return const_iterator(); }
    iterator begin() noexcept { return _Self().template _Begin<false>(); }
    iterator end() noexcept { return iterator(); }
    const_iterator cbegin() const noexcept { return _Self().template _Begin<true>(); }
    const_iterator cend() const noexcept { return const_iterator(); }

    /// GetCount().
    size_type size() const noexcept { return _Self().GetCount(); }
    /// Whether there are no pairs.
    bool empty() const noexcept { return _Self().GetCount() == 0; }
    /// The largest count a bucket array could be made for.
    size_type max_size() const noexcept {
        return static_cast<size_t>(-1) / sizeof(typename TDictionary::_Node);
    }
    /// Clear().
    void clear() noexcept { _Self().Clear(); }
    /// GetCapacity().
    size_type bucket_count() const noexcept { return _Self().GetCapacity(); }
    /// Pairs per bucket. May pass 1: filling empty buckets never grows the table.
    float load_factor() const noexcept {
        return static_cast<float>(_Self().GetCount()) / static_cast<float>(_Self().GetCapacity());
    }
    /// Grows the table so that inserting keys until there are `count` pairs never rehashes; never
    /// shrinks. All or nothing, as SetCapacity.
    void reserve(size_type count) {
        if (count > _Self().GetCapacity()) {
            _Self().SetCapacity(count);
        }
    }
    /// SetCapacity(count): at least `count` buckets and at least one per pair; may shrink.
    void rehash(size_type count) { _Self().SetCapacity(count); }

    /// An iterator to the pair of `key`, or end(). Read-only on a const dictionary.
    iterator find(const TKey &key) { return _Self().template _Find<false>(key); }
    const_iterator find(const TKey &key) const { return _Self().template _Find<true>(key); }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    iterator find(const TLookup &key) {
        return _Self().template _Find<false>(key);
    }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    const_iterator find(const TLookup &key) const {
        return _Self().template _Find<true>(key);
    }

    /// ContainsKey(key).
    bool contains(const TKey &key) const { return _Self().ContainsKey(key); }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    bool contains(const TLookup &key) const {
        return _Self().ContainsKey(key);
    }

    /// 1 when `key` is present, else 0.
    size_type count(const TKey &key) const { return _Self().ContainsKey(key) ? 1 : 0; }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    size_type count(const TLookup &key) const {
        return _Self().ContainsKey(key) ? 1 : 0;
    }

    /// The stored value of `key`. Throws std::out_of_range when the key is absent.
    TValue &at(const TKey &key) { return _Self()._At(key); }
    const TValue &at(const TKey &key) const { return _Self()._At(key); }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    TValue &at(const TLookup &key) {
        return _Self()._At(key);
    }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    const TValue &at(const TLookup &key) const {
        return _Self()._At(key);
    }

    /// The value of `key`, first adding a value-initialised one when the key is absent.
    TValue &operator[](const TKey &key) { return _Self()._Subscript(key); }
    TValue &operator[](TKey &&key) { return _Self()._Subscript(std::move(key)); }

    /// Adds a copy of `pair` (from an rvalue: a copy of its key and its moved value, as moving a
    /// Pair does, so that a pair of another dictionary keeps its key) when its key is absent;
    /// returns an iterator to the pair with that key and whether it was added.
    std::pair<iterator, bool> insert(const value_type &pair) {
        return _Self()._TryEmplace(pair.GetKey(), pair.GetValue());
    }
    std::pair<iterator, bool> insert(value_type &&pair) {
        return _Self()._InsertMovedPair(std::move(pair));
    }
    template <typename TFirst, typename TSecond>
    std::pair<iterator, bool> insert(const std::pair<TFirst, TSecond> &pair) {
        return emplace(pair.first, pair.second);
    }
    template <typename TFirst, typename TSecond>
    std::pair<iterator, bool> insert(std::pair<TFirst, TSecond> &&pair) {
        return emplace(std::forward<TFirst>(pair.first), std::forward<TSecond>(pair.second));
    }

    /// InsertOrAssign(key, value).
    template <typename TValueArgument>
    std::pair<iterator, bool> insert_or_assign(const TKey &key, TValueArgument &&value) {
        return _Self().InsertOrAssign(key, std::forward<TValueArgument>(value));
    }
    template <typename TValueArgument>
    std::pair<iterator, bool> insert_or_assign(TKey &&key, TValueArgument &&value) {
        return _Self().InsertOrAssign(std::move(key), std::forward<TValueArgument>(value));
    }

    /// TryEmplace with the key made from `key` (a TKey is used as it is) and the value from
    /// `arguments`: the key comes first, the value's constructor arguments after it. The key is
    /// direct-initialised from `key`, so only conversions TKey itself accepts apply (a pointer
    /// never becomes an integer key, an int never an enum class key).
    template <typename TKeyArgument, typename... TArguments>
    std::pair<iterator, bool> emplace(TKeyArgument &&key, TArguments &&...arguments) {
        if constexpr (std::is_same_v<std::decay_t<TKeyArgument>, TKey>) {
            return _Self()._TryEmplace(std::forward<TKeyArgument>(key),
                                       std::forward<TArguments>(arguments)...);
        } else if constexpr (std::is_constructible_v<TKey, TKeyArgument &&>) {
            TKey madeKey(std::forward<TKeyArgument>(key));
            return _Self()._TryEmplace(std::move(madeKey), std::forward<TArguments>(arguments)...);
        } else {
            static_assert(std::is_constructible_v<TKey, TKeyArgument &&>,
                          "emplace builds the key from its first argument, and TKey cannot be "
                          "constructed from that argument's type.");
            return {};
        }
    }

    /// TryEmplace(key, arguments...).
    template <typename... TArguments>
    std::pair<iterator, bool> try_emplace(const TKey &key, TArguments &&...arguments) {
        return _Self().TryEmplace(key, std::forward<TArguments>(arguments)...);
    }
    template <typename... TArguments>
    std::pair<iterator, bool> try_emplace(TKey &&key, TArguments &&...arguments) {
        return _Self().TryEmplace(std::move(key), std::forward<TArguments>(arguments)...);
    }

    /// Remove(key): 1 when the key was present and is removed, else 0.
    size_type erase(const TKey &key) {
        return _Self()._Remove(key, DICTIONARY_FUNCTION_NAME_) ? 1 : 0;
    }
    template <typename TLookup, typename = _EnableHeterogeneous<TLookup>>
    size_type erase(const TLookup &key) {
        return _Self()._Remove(key, DICTIONARY_FUNCTION_NAME_) ? 1 : 0;
    }
    /// Erase(position).
    iterator erase(iterator position) { return _Self().Erase(position); }
    iterator erase(const_iterator position) { return _Self().Erase(position); }

    /// Swap(other).
    void swap(TDictionary &other) noexcept { _Self().Swap(other); }
    friend void swap(TDictionary &a, TDictionary &b) noexcept { a.Swap(b); }

    /// Equal when both hold the same keys with equal values (TValue's operator==), whatever the
    /// capacities and the orders of iteration. O(n).
    friend bool operator==(const TDictionary &a, const TDictionary &b) {
        if (a.GetCount() != b.GetCount()) {
            return false;
        }
        for (const value_type &pair : a) {
            const TValue *value = b.TryGetValue(pair.GetKey());
            if (value == nullptr || !(*value == pair.GetValue())) {
                return false;
            }
        }
        return true;
    }
    friend bool operator!=(const TDictionary &a, const TDictionary &b) { return !(a == b); }

protected:
    DictionaryStandardInterface() = default;
    DictionaryStandardInterface(const DictionaryStandardInterface &) = default;
    DictionaryStandardInterface &operator=(const DictionaryStandardInterface &) = default;
    ~DictionaryStandardInterface() = default;

private:
    TDictionary &_Self() noexcept { return static_cast<TDictionary &>(*this); }
    const TDictionary &_Self() const noexcept { return static_cast<const TDictionary &>(*this); }
};

} // namespace detail

} // namespace dictionary
