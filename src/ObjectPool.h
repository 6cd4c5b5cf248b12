// ObjectPool.h - a block allocator for items of one type, and the default memory policy.
//
// Owns: `ObjectPool<T, TMemoryAllocator>`, and `DefaultMemoryAllocator`, the memory policy that
// pools and dictionaries take unless told otherwise (the contract every policy meets, and the
// huge-page hint the default one gives, are MemoryPolicy.h's). Knows nothing of what its items are
// or of the dictionary that keeps its chain nodes here.
//
// Design
// ------
// An `ObjectPool<T, TMemoryAllocator>` hands out uninitialised slots, each large enough for one `T`,
// and takes them back. It never constructs an item by itself (except in `New`), and it never
// destroys one except in `Delete`: the user builds each item in place in the slot it receives and
// decides when it dies. Destroying the pool releases the storage without running any destructor.
//
//   Blocks. Slots are carved from a singly linked chain of blocks. The first block's record is
//   embedded in the pool object (`_firstNode`), so a new pool costs one storage allocation. When the
//   current (last) block is used up, growth appends a block twice as long as the one before, capped
//   at `maxBlockLength` items: with (32, 1'000'000) the lengths are 32, 64, ..., 524'288 and then
//   1'000'000 for every further block. Blocks are never released before the pool dies.
//
//   Free list. A slot given back is pushed on a last-in-first-out list threaded through the slots
//   themselves: the first pointer-sized word of a free slot holds the address of the next free slot
//   (null at the end). Requests are served from that list first, and only then from the untouched
//   tail of the current block. The list costs no memory of its own; the other bytes of a free slot
//   keep whatever they held.
//
//   Slot states. Every slot is handed out, on the free list, or never handed out. Only the current
//   block has never-handed-out slots, at positions `_countInNode` and above.
//
// Storage comes from the memory policy `TMemoryAllocator`: a block's items in one Allocate call,
// given back with Deallocate when the pool dies.
//
// Failure guarantees. Every failed growth (storage exhausted, a zero-length block, a doubling that
// wraps around, the block record's own allocation) throws and leaves the pool exactly as it was; the
// same request repeated later grows normally. Giving slots back and destruction never fail.
//
// The pool is used by one thread at a time and cannot be copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "MemoryPolicy.h"
#include "StorePolicy.h"

namespace dictionary {

/// The library's default memory policy: the global allocation functions, non-throwing form, with
/// the huge-page hint for large blocks on Linux (MemoryPolicy.h), withdrawn again before a block
/// is freed.
struct DefaultMemoryAllocator {
    /// Raw storage from `operator new(size, std::nothrow)`; null when storage is exhausted. A block
    /// of `hugePageThreshold` bytes or more gets the huge-page hint. Never throws.
    static void *Allocate(size_t size) noexcept {
        void *storage = ::operator new(size, std::nothrow);
        if (storage != nullptr && detail::HugePageHint::AppliesTo(size)) {
            detail::HugePageHint::Advise(storage, size, true);
        }
        return storage;
    }

    /// Withdraws the huge-page hint of a large block, then gives the block back to the global
    /// `operator delete`. `size` must be the size that was asked of Allocate: it tells which range
    /// was advised. A null pointer does nothing. Never throws.
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer != nullptr && detail::HugePageHint::AppliesTo(size)) {
            detail::HugePageHint::Advise(pointer, size, false);
        }
        ::operator delete(pointer);
    }

    /// The smallest block that gets the huge-page hint, and the huge page size it aligns to.
    static constexpr size_t hugePageThreshold = detail::HugePageHint::threshold;
    static constexpr size_t hugePageSize = detail::HugePageHint::pageSize;

    /// Whether this build gives the hint at all (Linux, not disabled by DICTIONARY_NO_HUGE_PAGES).
    static constexpr bool GivesHugePageHint() noexcept {
        return detail::HugePageHint::GivenByThisBuild();
    }

    /// Whether large blocks get the hint in this process: the build gives it and the machine does
    /// not report free pages to a host (looked up once, on the first call; thread-safe). With
    /// -DDICTIONARY_HUGE_PAGES_ALWAYS, whether the build gives it. Never throws.
    static bool UsesHugePages() noexcept { return detail::HugePageHint::Used(); }

    /// Whether `devicesDirectory` (the kernel's /sys/bus/virtio/devices, or a copy of its layout)
    /// lists a balloon device whose features include free page reporting (MemoryPolicy.h). Anything
    /// unreadable counts as no. Never throws; errno is kept.
    static bool ReportsFreePagesToHost(const char *devicesDirectory) noexcept {
        return detail::HugePageHint::ReportsFreePagesToHost(devicesDirectory);
    }

    DefaultMemoryAllocator() = delete; // a policy, never instantiated
};

/// Test-only access to a pool's private state. Declared here, defined only by the test suite.
template <typename TPool>
struct ObjectPoolInspector;

template <typename T, typename TMemoryAllocator = DefaultMemoryAllocator>
class ObjectPool {
public:
    /// Creates the pool with a first block of `initialCapacity` items.
    /// Throws std::invalid_argument ("capacity must be at least 1.") when `initialCapacity` is 0 and
    /// std::bad_alloc when the block cannot be allocated; no storage stays allocated then.
    /// `maxBlockLength` bounds the length of the blocks that growth adds (a first block that is longer
    /// is kept as it is); a `maxBlockLength` of 0 makes every growth fail with invalid_argument.
    ObjectPool(size_t initialCapacity, size_t maxBlockLength)
        : _nodeMemory(nullptr), _firstDeleted(nullptr), _countInNode(0),
          _nodeCapacity(initialCapacity), _firstNode(initialCapacity), _lastNode(nullptr),
          _maxBlockLength(maxBlockLength) {
        _nodeMemory = _firstNode._memory;
        _lastNode = &_firstNode;
    }

    /// Releases every block, from the second to the last and then the first. Runs no item
    /// destructor: items still handed out must have been destroyed by their user.
    ~ObjectPool() {
        _Node *node = _firstNode._nextNode;
        while (node != nullptr) {
            _Node *nextNode = node->_nextNode;
            delete node;
            node = nextNode;
        }
    }

    /// Returns a slot holding a value-initialised `T`. If the construction throws, the slot goes
    /// back to the free list and the exception passes on. Give the item back with `Delete`. Part
    /// of the pool's public interface for users who keep items of their own in a pool; the
    /// dictionary builds its nodes in place (GetNextWithoutInitializing) and never calls it.
    T *New() {
        T *slot = GetNextWithoutInitializing();
        try {
            return ::new (static_cast<void *>(slot)) T();
        } catch (...) {
            DeleteWithoutDestroying(slot);
            throw;
        }
    }

    /// Returns a slot for one `T` without constructing anything in it; the caller constructs the item
    /// in place. The most recently given-back slot comes first; otherwise the next untouched slot of
    /// the current block, growing the pool when it is full. A failed growth leaves the pool unchanged.
    T *GetNextWithoutInitializing() {
        if (_firstDeleted != nullptr) {
            T *result = _firstDeleted;
            _firstDeleted = _ReadLink(result);
            return result;
        }
        if (_countInNode >= _nodeCapacity) {
            _AllocateNewNode();
        }
        void *address = static_cast<unsigned char *>(_nodeMemory) + _countInNode * _itemSize;
        ++_countInNode;
        return static_cast<T *>(address);
    }

    /// Destroys the item at `content` and gives its slot back. `content` must be a slot of this pool
    /// that is handed out; a null pointer does nothing.
    void Delete(T *content) noexcept {
        if (content == nullptr) {
            return;
        }
        content->~T();
        DeleteWithoutDestroying(content);
    }

    /// Gives the slot back without running T's destructor (for a slot whose item was never built or
    /// was destroyed already). A null pointer does nothing.
    void DeleteWithoutDestroying(T *content) noexcept {
        if (content == nullptr) {
            return;
        }
        _WriteLink(content, _firstDeleted);
        _firstDeleted = content;
    }

    ObjectPool(const ObjectPool &) = delete;
    ObjectPool &operator=(const ObjectPool &) = delete;

private:
    template <typename TPool>
    friend struct ObjectPoolInspector;

    // Stride of one slot. A free slot stores a pointer in its first word, so the stride is at least
    // one pointer wide and keeps both T's and the pointer's alignment.
    static constexpr size_t _MaxOf(size_t a, size_t b) { return a < b ? b : a; }
    static constexpr size_t _slotAlignment = _MaxOf(alignof(T), alignof(T *));
    static constexpr size_t _itemSize =
        (_MaxOf(sizeof(T), sizeof(T *)) + _slotAlignment - 1) / _slotAlignment * _slotAlignment;

    static_assert(alignof(T) <= alignof(std::max_align_t),
                  "ObjectPool serves types of fundamental alignment only");

    /// The record of one block: its storage, its length and the next record of the chain.
    struct _Node {
        void *_memory;
        size_t _capacity;
        _Node *_nextNode;

        /// Allocates `capacity` items of storage. Throws std::invalid_argument for 0 items and
        /// std::bad_alloc when the byte count overflows or the policy has no storage.
        explicit _Node(size_t capacity) : _memory(nullptr), _capacity(0), _nextNode(nullptr) {
            if (capacity < 1) {
                throw std::invalid_argument("capacity must be at least 1.");
            }
            if (capacity > static_cast<size_t>(-1) / _itemSize) {
                throw std::bad_alloc();
            }
            _memory = TMemoryAllocator::Allocate(capacity * _itemSize);
            if (_memory == nullptr) {
                throw std::bad_alloc();
            }
            _capacity = capacity;
        }

        ~_Node() { TMemoryAllocator::Deallocate(_memory, _capacity * _itemSize); }

        _Node(const _Node &) = delete;
        _Node &operator=(const _Node &) = delete;
    };

    /// Appends a block and makes it current. Called only when the current block is full; the new
    /// length is double the current one, capped at `_maxBlockLength`. Throws with nothing changed.
    void _AllocateNewNode() {
        size_t size = _countInNode;
        if (size >= _maxBlockLength) {
            size = _maxBlockLength;
        } else {
            size_t doubled = size * 2;
            if (doubled < size) {
                throw std::overflow_error("size became too big.");
            }
            size = doubled < _maxBlockLength ? doubled : _maxBlockLength;
        }
        _Node *newNode = new _Node(size);
        _lastNode->_nextNode = newNode;
        _lastNode = newNode;
        _nodeMemory = newNode->_memory;
        _countInNode = 0;
        _nodeCapacity = size;
    }

    // The free-list link lives in the first word of a free slot; memcpy keeps the access free of
    // aliasing assumptions about whatever bytes the slot held before. Only the pool's own thread
    // reads it.
    static T *_ReadLink(const T *slot) noexcept {
        T *link;
        std::memcpy(&link, static_cast<const void *>(slot), sizeof link);
        return link;
    }
    static void _WriteLink(T *slot, T *link) noexcept {
        // Through the store policy the memory policy selects (StorePolicy.h): a slot's first word
        // may be one that readers beside the writer load.
        detail::StorePolicyOf<TMemoryAllocator>::Type::StoreFreeLink(slot, link);
    }

    void *_nodeMemory;      // storage of the current block; fresh slots are carved from here
    T *_firstDeleted;       // head of the free list; null when empty
    size_t _countInNode;    // slots handed out from the current block by advancing through it
    size_t _nodeCapacity;   // length of the current block, in items
    _Node _firstNode;       // record of the first block, embedded
    _Node *_lastNode;       // record of the current block; &_firstNode until the first growth
    size_t _maxBlockLength; // cap on the length of a block that growth adds
};

} // namespace dictionary

#if !defined(DICTIONARY_NO_GLOBAL_NAMES)
// The public names at global scope too (see DICTIONARY_NO_GLOBAL_NAMES in README.md).
using dictionary::ObjectPool;
using dictionary::DefaultMemoryAllocator;
#endif

