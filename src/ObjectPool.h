// ObjectPool.h - a block allocator for items of one type, and the default memory policy.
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
// Memory policy contract (`TMemoryAllocator`), a class of static members that is never instantiated.
// The policy owns every byte it hands out, and anything it attached to those bytes (a mapping, a
// kernel hint), until the storage comes back to Deallocate; after that nothing of the block may be
// left behind.
//
//   static void *Allocate(size_t size);
//       Returns `size` bytes of raw storage, aligned for any object of fundamental alignment, or null
//       when storage is exhausted or `size` cannot be served at all (a size so large that rounding it
//       to the policy's granule would wrap around). Must not throw: the caller reports null as
//       std::bad_alloc.
//
//   static void Deallocate(void *pointer, size_t size);
//       Releases storage obtained from Allocate, together with whatever the policy attached to it.
//       `size` is the byte count that was requested from Allocate for that pointer (the policy may
//       rely on it to tell how the block was obtained). Must not throw.
//
// Failure guarantees. Every failed growth (storage exhausted, a zero-length block, a doubling that
// wraps around, the block record's own allocation) throws and leaves the pool exactly as it was; the
// same request repeated later grows normally. Giving slots back and destruction never fail.
//
// Huge pages. On Linux, `DefaultMemoryAllocator` gives every block of 4 MiB or more a private anonymous
// mapping of its own (mmap), starting on a 2 MiB boundary and rounded up to whole pages, and asks the
// kernel to back the whole 2 MiB pages of it with transparent huge pages (madvise MADV_HUGEPAGE).
// Large bucket arrays and pool blocks then take one page fault and one TLB entry per 2 MiB instead of
// per 4 KiB, and are released faster. Deallocate unmaps the block, so the advice ends with it: no
// range of the global heap is ever advised, and no later allocation there is served with huge pages
// it did not ask for. Smaller blocks come from the global non-throwing operator new, untouched. The
// hint is only a hint: a refused one (the kernel's setting "never", an old kernel) changes nothing,
// and errno is kept as it was on every path. A size whose rounding wraps around, or that the system
// cannot map, gives null. Large blocks do not pass through the global operator new, so a replaced
// operator new sees only the small ones.
//
// Elsewhere, or compiled with -DDICTIONARY_NO_HUGE_PAGES, there is no hint and no mapping of the
// library's own: every block, large ones included, comes from the global non-throwing operator new
// and goes back to operator delete. (Without the hint a mapping of its own would buy nothing that
// the C library's allocator does not already do for large requests.)
//
// The pool is used by one thread at a time and cannot be copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__) && !defined(DICTIONARY_NO_HUGE_PAGES)
#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#if defined(MADV_HUGEPAGE) && defined(MAP_ANONYMOUS)
#define DICTIONARY_HUGE_PAGE_HINT_ 1
#endif
#endif

/// The library's default memory policy: the global allocation functions, non-throwing form, and on
/// Linux a private mapping with the huge-page hint for each large block (see the header comment).
struct DefaultMemoryAllocator {
    /// `size` bytes of raw storage, or null when storage is exhausted or `size` cannot be mapped.
    /// A block of `hugePageThreshold` bytes or more gets a mapping of its own, advised for huge
    /// pages, when the build gives the hint; every other block comes from
    /// `operator new(size, std::nothrow)`.
    static void *Allocate(size_t size) noexcept {
        if (GivesHugePageHint() && size >= hugePageThreshold) {
            return _MapAdvised(size);
        }
        return ::operator new(size, std::nothrow);
    }

    /// Releases a block obtained from Allocate; `size` must be the size that was asked for, which
    /// tells a mapped block from one of the global heap. A mapped block is unmapped, its advice
    /// with it. A null pointer does nothing.
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (GivesHugePageHint() && size >= hugePageThreshold) {
            _Unmap(pointer, size);
            return;
        }
        ::operator delete(pointer);
    }

    /// The smallest block that gets its own advised mapping, and the huge page size it aligns to.
    static constexpr size_t hugePageThreshold = size_t{4} << 20;
    static constexpr size_t hugePageSize = size_t{2} << 20;

    /// Whether this build gives the hint at all (Linux, not disabled by DICTIONARY_NO_HUGE_PAGES).
    static constexpr bool GivesHugePageHint() noexcept {
#ifdef DICTIONARY_HUGE_PAGE_HINT_
        return true;
#else
        return false;
#endif
    }

    DefaultMemoryAllocator() = delete; // a policy, never instantiated

private:
#ifdef DICTIONARY_HUGE_PAGE_HINT_
    /// `size` rounded up to whole pages of the system, or 0 when that wraps around.
    static size_t _MappedLength(size_t size) noexcept {
        static const size_t pageSize = [] {
            const long page = ::sysconf(_SC_PAGESIZE);
            return page > 0 ? static_cast<size_t>(page) : size_t{4096};
        }();
        if (size > static_cast<size_t>(-1) - (pageSize - 1)) {
            return 0;
        }
        return (size + (pageSize - 1)) / pageSize * pageSize;
    }

    /// A private anonymous mapping of `size` bytes (whole pages) starting on a huge page boundary,
    /// its whole huge pages advised with MADV_HUGEPAGE. Null when `size` cannot be mapped. errno is
    /// kept as it was; a refused hint is ignored.
    static void *_MapAdvised(size_t size) noexcept {
        const size_t length = _MappedLength(size);
        if (length == 0 || length > static_cast<size_t>(-1) - hugePageSize) {
            return nullptr;
        }
        const int savedErrno = errno;
        // Map one huge page more than needed and trim the ends, so the block starts aligned and
        // every whole huge page of it can be backed by one.
        const size_t span = length + hugePageSize;
        void *mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            errno = savedErrno;
            return nullptr;
        }
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (begin + (hugePageSize - 1)) & ~(hugePageSize - 1);
        const std::uintptr_t end = begin + span;
        if (aligned > begin) {
            static_cast<void>(::munmap(mapped, aligned - begin));
        }
        if (end > aligned + length) {
            static_cast<void>(::munmap(reinterpret_cast<void *>(aligned + length), end - (aligned + length)));
        }
        const size_t advised = size & ~(hugePageSize - 1);
        static_cast<void>(::madvise(reinterpret_cast<void *>(aligned), advised, MADV_HUGEPAGE));
        errno = savedErrno;
        return reinterpret_cast<void *>(aligned);
    }

    /// Unmaps a block of `_MapAdvised(size)`; errno is kept as it was.
    static void _Unmap(void *pointer, size_t size) noexcept {
        if (pointer == nullptr) {
            return;
        }
        const int savedErrno = errno;
        static_cast<void>(::munmap(pointer, _MappedLength(size)));
        errno = savedErrno;
    }
#else
    static void *_MapAdvised(size_t) noexcept { return nullptr; }
    static void _Unmap(void *, size_t) noexcept {}
#endif
};

#undef DICTIONARY_HUGE_PAGE_HINT_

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
    /// back to the free list and the exception passes on. Give the item back with `Delete`.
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
    // aliasing assumptions about whatever bytes the slot held before.
    static T *_ReadLink(const T *slot) noexcept {
        T *link;
        std::memcpy(&link, static_cast<const void *>(slot), sizeof link);
        return link;
    }
    static void _WriteLink(T *slot, T *link) noexcept {
        std::memcpy(static_cast<void *>(slot), &link, sizeof link);
    }

    void *_nodeMemory;      // storage of the current block; fresh slots are carved from here
    T *_firstDeleted;       // head of the free list; null when empty
    size_t _countInNode;    // slots handed out from the current block by advancing through it
    size_t _nodeCapacity;   // length of the current block, in items
    _Node _firstNode;       // record of the first block, embedded
    _Node *_lastNode;       // record of the current block; &_firstNode until the first growth
    size_t _maxBlockLength; // cap on the length of a block that growth adds
};
