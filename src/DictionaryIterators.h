// DictionaryIterators.h - walking a dictionary's pairs: its two iterators and three enumerators.
//
// Owns: the position of a walk over one table, bucket by bucket in ascending index and along each
// chain (inline node first, then the pooled nodes newest first), and the enumerators' protocol
// (MoveNext, GetCurrent, Reset) on top of it.
//
// What a walk holds is the table, never the dictionary object: the bucket array, its capacity, the
// bucket and node of the current pair, and for iterators the dictionary's `_version` when they were
// made (Erase compares it). A move or swap of the dictionary hands the table to another object, so
// iterators and enumerators go on walking the same pairs, and nothing here ever reads a moved-from
// or destroyed dictionary object.
//
// Knows the node's link, the empty-bucket marker and where a node's pair is, through the
// dictionary's private static helpers (`_Node`, `_IsEmpty`, `_GetPair`, of which it is a friend);
// knows nothing of hashing, growth or storage. Which changes invalidate a walk is stated in
// Dictionary.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace dictionary {

namespace detail {

/// A forward iterator over a dictionary's pairs, read-only (`TConst`) or with writable values (the
/// key stays read-only). The mutable one converts to the read-only one, and the two compare.
template <typename TDictionary, bool TConst>
class PairIterator {
    using _Node = typename TDictionary::_Node;
    using _Version = typename TDictionary::_Version;

public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename TDictionary::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<TConst, const value_type *, value_type *>;
    using reference = std::conditional_t<TConst, const value_type &, value_type &>;

    /// The end of every walk.
    PairIterator() noexcept
        : _buckets(nullptr), _capacity(0), _version(), _bucketIndex(0), _node(nullptr) {}

    /// The read-only view of a mutable iterator.
    template <bool TOtherConst, typename = std::enable_if_t<TConst && !TOtherConst>>
    PairIterator(const PairIterator<TDictionary, TOtherConst> &other) noexcept
        : _buckets(other._buckets), _capacity(other._capacity), _version(other._version),
          _bucketIndex(other._bucketIndex), _node(other._node) {}

    reference operator*() const noexcept { return TDictionary::_GetPair(_node); }
    pointer operator->() const noexcept { return std::addressof(TDictionary::_GetPair(_node)); }

    PairIterator &operator++() noexcept {
        if (_node->_nextNode != nullptr) {
            _node = _node->_nextNode;
        } else {
            _Seek(_bucketIndex + 1);
        }
        return *this;
    }
    PairIterator operator++(int) noexcept {
        PairIterator previous = *this;
        ++*this;
        return previous;
    }

    friend bool operator==(const PairIterator &a, const PairIterator &b) noexcept {
        return a._node == b._node;
    }
    friend bool operator!=(const PairIterator &a, const PairIterator &b) noexcept {
        return a._node != b._node;
    }

private:
    friend TDictionary;
    template <typename, bool>
    friend class PairIterator;
    template <typename, typename>
    friend class Enumerator;

    /// Positioned on the first pair at or after bucket `bucketIndex` of the table, or at the end.
    PairIterator(_Node *buckets, size_t capacity, const _Version &version, size_t bucketIndex) noexcept
        : _buckets(buckets), _capacity(capacity), _version(version), _bucketIndex(0),
          _node(nullptr) {
        _Seek(bucketIndex);
    }

    /// Positioned on `node`, which lies in the chain of bucket `bucketIndex`.
    PairIterator(_Node *buckets, size_t capacity, const _Version &version, size_t bucketIndex,
                 _Node *node) noexcept
        : _buckets(buckets), _capacity(capacity), _version(version), _bucketIndex(bucketIndex),
          _node(node) {}

    // Moves to the inline node of the first non-empty bucket at or after `bucketIndex`, or to the
    // end (a null node).
    void _Seek(size_t bucketIndex) noexcept {
        for (; bucketIndex < _capacity; ++bucketIndex) {
            if (!TDictionary::_IsEmpty(&_buckets[bucketIndex])) {
                _bucketIndex = bucketIndex;
                _node = &_buckets[bucketIndex];
                return;
            }
        }
        _bucketIndex = _capacity;
        _node = nullptr;
    }

    _Node *_buckets;     // the table walked: bucket array and capacity
    size_t _capacity;
    _Version _version;   // the dictionary's _version when the iterator was made (see Erase)
    size_t _bucketIndex; // the bucket whose chain holds `_node`
    _Node *_node;        // the current pair's node; null at the end
};

/// What each enumerator hands out of the current pair: the pair itself, its key, or its value
/// (writable, as a dictionary's values enumerator hands it out).
struct EnumeratedPair {
    template <typename TPair>
    static const TPair &Of(TPair &pair) noexcept {
        return pair;
    }
};
struct EnumeratedKey {
    template <typename TPair>
    static const auto &Of(TPair &pair) noexcept {
        return pair.GetKey();
    }
};
struct EnumeratedValue {
    template <typename TPair>
    static auto &Of(TPair &pair) noexcept {
        return pair.GetValue();
    }
};

/// Enumerates the pairs of one table, handing out what `TView` takes of each (EnumeratedPair,
/// EnumeratedKey, EnumeratedValue): MoveNext() advances (the first call moves to the first pair)
/// and returns whether there is a current pair; GetCurrent() reads it (std::out_of_range when there
/// is none); Reset() goes back to before the first pair. The first MoveNext, and the first after
/// Reset, start from the table's first bucket, so they see pairs added since without a rehash.
template <typename TDictionary, typename TView>
class Enumerator {
    using _Node = typename TDictionary::_Node;
    using _Version = typename TDictionary::_Version;
    using _Iterator = PairIterator<TDictionary, true>;

public:
    explicit Enumerator(const TDictionary &dictionary) noexcept
        : _buckets(dictionary._buckets), _capacity(dictionary._capacity), _position(),
          _started(false) {}

    bool MoveNext() noexcept {
        if (!_started) {
            _position = _Iterator(_buckets, _capacity, _Version(), 0);
            _started = true;
        } else if (_position != _Iterator()) {
            ++_position;
        }
        return _position != _Iterator();
    }

    decltype(auto) GetCurrent() const {
        if (_position == _Iterator()) {
            throw std::out_of_range("The enumerator is not positioned on an item.");
        }
        return TView::Of(TDictionary::_GetPair(_position._node));
    }

    void Reset() noexcept {
        _position = _Iterator();
        _started = false;
    }

private:
    _Node *_buckets; // the table walked
    size_t _capacity;
    _Iterator _position;
    bool _started;
};

} // namespace detail

} // namespace dictionary
