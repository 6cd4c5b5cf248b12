// SharedStores.h - storage that readers on other threads load without a lock while its one writer
// changes it: how the writer stores into it, how readers load from it, and how its blocks are kept
// for as long as a reader may be inside them.
//
// Owns: the one-word atomic accesses (`SharedStore`, `SharedLoad`, `Fence`), the store policy
// `SharedStores` that a table takes for such storage (the contract is StorePolicy.h's), and the
// memory policy `SharedMemory`, whose blocks carry a header in which a replaced table waits, behind
// the table that replaced it, until its owner releases it.
//
// Knows nothing of dictionaries or readers: which readers exist and when a block may go is
// ReaderSlots.h's; ConcurrentDictionary.h puts the two together.
//
//   Words. Every word that a reader may load while the writer may store it is accessed atomically,
//   at its own size: the writer's stores are relaxed, except a link that makes storage reachable,
//   which is a release; the reader's loads are relaxed, except a link or table pointer it follows,
//   which is an acquire. So the program has no data race in the language's sense and
//   ThreadSanitizer sees none. Each load is whole, but several loads together may mix the states
//   before and after a write: a reader validates what it read before it acts on it (the shard's
//   version), and until then only follows the links it loaded. Only trivially copyable types of one
//   word (1, 2, 4 or 8 bytes, aligned to their size: `IsSharedWord`) can be stored this way, and a
//   pair is written member by member, each member as the reader loads it.
//
//   Replaced tables. A rehash publishes its new table and leaves the old one, which readers may
//   still walk, to its store policy. Here the old table and its node pool are linked behind the new
//   table, in the header that `SharedMemory` puts in front of every block, and stay allocated until
//   the owner, knowing that no reader can still be inside them, calls `ReleaseRetired` on the table
//   they hang behind (a table replaced in turn takes its chain along). So a rehash never waits for
//   readers, and nothing needs storage of its own to remember what waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "DictionaryCheck.h"
#include "StorePolicy.h"

namespace dictionary {

namespace detail {

/// Whether a `T` can be stored and loaded as one atomic word: trivially copyable, 1, 2, 4 or 8 bytes,
/// aligned to its size (so that the access is lock-free and never split).
template <typename T>
struct IsSharedWord
    : std::bool_constant<std::is_trivially_copyable_v<T> &&
                         (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) &&
                         alignof(T) >= sizeof(T)> {};

/// Stores `value` into `object`, a word that readers may load at the same time.
template <typename T>
inline void SharedStore(T &object, T value, std::memory_order order = std::memory_order_relaxed) noexcept {
    static_assert(IsSharedWord<T>::value, "only one-word trivially copyable types are shared");
    __atomic_store(&object, &value,
                   order == std::memory_order_release ? __ATOMIC_RELEASE : __ATOMIC_RELAXED);
}

/// Loads `object`, a word that a writer may store at the same time.
template <typename T>
inline T SharedLoad(const T &object, std::memory_order order = std::memory_order_relaxed) noexcept {
    static_assert(IsSharedWord<T>::value, "only one-word trivially copyable types are shared");
    T value;
    __atomic_load(&object, &value,
                  order == std::memory_order_acquire ? __ATOMIC_ACQUIRE : __ATOMIC_RELAXED);
    return value;
}

#if defined(__SANITIZE_THREAD__)
#define DICTIONARY_THREAD_SANITIZER_ 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DICTIONARY_THREAD_SANITIZER_ 1
#endif
#endif

/// std::atomic_thread_fence(order). ThreadSanitizer does not model fences (gcc warns about them
/// there); under it, a read-modify-write of a local atomic takes the fence's place: a full barrier
/// on the processor (x86 locks the instruction), and nothing the sanitizer would take for
/// synchronisation between threads. Every access that can race is atomic anyway.
inline void Fence(std::memory_order order) noexcept {
#if defined(DICTIONARY_THREAD_SANITIZER_)
    std::atomic<unsigned> own{0};
    own.fetch_add(0, order == std::memory_order_seq_cst ? std::memory_order_seq_cst
                                                        : std::memory_order_acq_rel);
#else
    std::atomic_thread_fence(order);
#endif
}

/// One pause of the processor in a spin loop.
inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// The store policy of storage that readers load beside its writer (see the header comment).
struct SharedStores {
    static constexpr bool linksLast = true;

    template <typename T>
    static void Store(T &word, T value) noexcept {
        SharedStore(word, value);
    }

    template <typename T>
    static void StoreLink(T *&link, T *value) noexcept {
        SharedStore(link, value, std::memory_order_release);
    }

    /// Builds the pair aside and stores it into `place` member by member: its types are trivially
    /// copyable, so the stored members are the pair.
    template <typename TPair, typename... TArguments>
    static void ConstructPair(TPair &place, TArguments &&...arguments) {
        const TPair built = PairMembers::Make<TPair>(std::forward<TArguments>(arguments)...);
        _StoreMember(PairMembers::Key(place), PairMembers::Key(built));
        _StoreMember(PairMembers::Value(place), PairMembers::Value(built));
    }

    template <typename TPair, typename TValueArgument>
    static void AssignValue(TPair &pair, TValueArgument &&value) {
        using Value = std::remove_reference_t<decltype(PairMembers::Value(pair))>;
        _StoreMember(PairMembers::Value(pair), Value(std::forward<TValueArgument>(value)));
    }

    /// A node whose words a reader may be loading (a slot freed and taken again): its life begins
    /// without a plain write, and its hash and link are stored as words, the link last.
    template <typename TNode>
    static TNode *StartNode(void *slot, TNode *next, size_t hashCode) noexcept {
        TNode *node = ::new (slot) TNode(typename TNode::_Unwritten());
        SharedStore(node->_hashCode, hashCode);
        SharedStore(node->_nextNode, next, std::memory_order_release);
        return node;
    }

    /// For a reader walking a node that has just been freed, the free-list link is the node's own
    /// link word: a pointer of the same type, stored whole.
    template <typename T>
    static void StoreFreeLink(T *slot, T *link) noexcept {
        SharedStore(*reinterpret_cast<T **>(static_cast<void *>(slot)), link);
    }

    /// Keeps the replaced table and its pool behind the new table (TMemoryAllocator is SharedMemory).
    template <typename TMemoryAllocator, typename TNode, typename TPool>
    static void ReleaseReplaced(TNode *table, TNode *replaced, size_t, TPool *pool) noexcept {
        TMemoryAllocator::Retire(table, replaced, pool);
    }

    SharedStores() = delete; // a policy, never instantiated

private:
    template <typename T>
    static void _StoreMember(T &member, const T &value) noexcept {
        static_assert(IsSharedWord<std::remove_const_t<T>>::value,
                      "storage shared with readers holds one-word trivially copyable keys and values");
        SharedStore(const_cast<std::remove_const_t<T> &>(member), value);
    }
};

/// The memory policy of storage that readers load beside its writer: `TMemoryAllocator`'s storage,
/// each block behind a header of its own, and the stores of SharedStores. A table replaced by a
/// rehash waits in the header of the table that replaced it (Retire) until ReleaseRetired.
template <typename TMemoryAllocator>
struct SharedMemory {
    using StorePolicy = SharedStores;

    /// `size` bytes behind a header, or null when storage is exhausted or the size cannot exist.
    static void *Allocate(size_t size) noexcept {
        if (size > std::numeric_limits<size_t>::max() - sizeof(_Header)) {
            return nullptr;
        }
        void *block = TMemoryAllocator::Allocate(size + sizeof(_Header));
        if (block == nullptr) {
            return nullptr;
        }
        ::new (block) _Header{nullptr, nullptr, size};
        return static_cast<unsigned char *>(block) + sizeof(_Header);
    }

    /// Releases one block (not what waits behind it: see ReleaseRetired).
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer != nullptr) {
            TMemoryAllocator::Deallocate(_HeaderOf(pointer), size + sizeof(_Header));
        }
    }

    /// Makes `replaced`, a table of this policy, and its node pool (null if none) wait behind
    /// `table`, a table just allocated, together with whatever already waits behind `replaced`.
    template <typename TPool>
    static void Retire(void *table, void *replaced, TPool *pool) noexcept {
        _Header *header = _HeaderOf(replaced);
        header->pool = pool;
        DICTIONARY_CHECK(_HeaderOf(table)->retired == nullptr);
        _HeaderOf(table)->retired = header; // header->retired: the tables that waited already
    }

    /// Whether tables wait behind `table`.
    static bool HasRetired(const void *table) noexcept {
        return _HeaderOf(const_cast<void *>(table))->retired != nullptr;
    }

    /// Releases every table that waits behind `table`, each with its pool (of type `TPool`).
    template <typename TPool>
    static void ReleaseRetired(void *table) noexcept {
        _Header *retired = _HeaderOf(table)->retired;
        _HeaderOf(table)->retired = nullptr;
        while (retired != nullptr) {
            _Header *next = retired->retired;
            delete static_cast<TPool *>(retired->pool);
            TMemoryAllocator::Deallocate(retired, retired->bytes + sizeof(_Header));
            retired = next;
        }
    }

    /// The storage a block of `size` bytes takes from TMemoryAllocator (for the tests' accounting).
    static constexpr size_t BlockBytes(size_t size) noexcept { return size + sizeof(_Header); }

    SharedMemory() = delete; // a policy, never instantiated

private:
    // 32 bytes, so that a block behind it keeps the alignment TMemoryAllocator gives (16).
    struct alignas(16) _Header {
        _Header *retired; // the next table waiting behind this block's table
        void *pool;       // the node pool of this table, once it waits
        size_t bytes;     // the block's size as asked of Allocate
    };
    static_assert(sizeof(_Header) % alignof(std::max_align_t) == 0, "the header keeps the alignment");

    static _Header *_HeaderOf(void *pointer) noexcept {
        return reinterpret_cast<_Header *>(static_cast<unsigned char *>(pointer) - sizeof(_Header));
    }
};

} // namespace detail

} // namespace dictionary
