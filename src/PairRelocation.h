// PairRelocation.h - how a stored pair's key and value move from one place to another.
//
// Owns: the compile-time choice of how a dictionary relocates a pair's contents, and the one
// readable message for types it cannot relocate. A dictionary relocates pairs in two places:
//   * the rehash, which brings every pair into a new table: when both types move trivially, a move
//     copies the bytes and leaves the old pair as it was, so a failed rehash has nothing to undo
//     (int, pointers, and move-only handles whose copy is deleted); otherwise the pairs are moved
//     when neither type's move can throw (a failed rehash moves them back), and copied when a move
//     could throw;
//   * a removal that refills a bucket slot with its successor's pair, which must not throw: the
//     whole pair destroyed and move-constructed when both types allow it, otherwise key and value
//     separately, each by the first of move assignment, swap, or destroy and move-construct that
//     cannot throw; only types with none of them are copied.
// Every relocation needs both types nothrow-movable, or both copyable; std::atomic and move-only
// types whose move may throw have neither, and get one static_assert naming what to do.
//
// Knows the two types and nothing of nodes, buckets or storage: the dictionary decides where a
// pair goes, this header how its contents get there.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace dictionary {

namespace detail {

template <typename TKey, typename TValue>
struct PairRelocation {
    /// Whether destroying a pair does nothing at all (the walk that would do it can be skipped).
    static constexpr bool trivialDestruction =
        std::is_trivially_destructible_v<TKey> && std::is_trivially_destructible_v<TValue>;

    /// Whether a whole pair can be destroyed and move-constructed elsewhere without throwing.
    static constexpr bool nothrowRebuild = std::is_nothrow_move_constructible_v<TKey> &&
                                           std::is_nothrow_move_constructible_v<TValue>;

    /// Whether one member can take another's contents without throwing, by some means.
    template <typename T>
    static constexpr bool nothrowRelocatable = std::is_nothrow_move_assignable_v<T> ||
                                               std::is_nothrow_swappable_v<T> ||
                                               std::is_nothrow_move_constructible_v<T>;

    /// Whether a bucket slot can take over its successor's pair without throwing.
    static constexpr bool nothrowRefill =
        nothrowRebuild || (nothrowRelocatable<TKey> && nothrowRelocatable<TValue>);

    /// What every relocation needs: both types nothrow-movable, or both copyable.
    static constexpr bool relocatable =
        nothrowRebuild || (std::is_copy_constructible_v<TKey> && std::is_copy_constructible_v<TValue>);

    /// Whether the rehash moves pairs by copying their bytes (trivial moves): nothing to undo.
    static constexpr bool trivialMove = std::is_trivially_move_constructible_v<TKey> &&
                                        std::is_trivially_move_constructible_v<TValue>;

    /// Whether the rehash moves pairs and, should it fail, moves them back.
    static constexpr bool moveWithRollback = !trivialMove && nothrowRebuild;

    /// The one message for types that cannot be relocated; instantiated only in their place.
    template <bool TRelocatable = relocatable>
    static void Require() noexcept {
        static_assert(TRelocatable,
                      "Dictionary relocates its pairs when the table grows and when a removal "
                      "refills a bucket slot, so TKey and TValue must both be nothrow "
                      "move-constructible or both be copy-constructible. Hold a type that cannot be "
                      "moved (std::atomic, std::mutex) through std::unique_ptr, and declare the move "
                      "constructor of a move-only type noexcept.");
    }

    /// Gives `target` the contents of `source` without throwing; both stay alive objects. For a
    /// member of a type with nothrowRelocatable.
    template <typename T>
    static void Relocate(T &target, T &source) noexcept {
        if constexpr (std::is_nothrow_move_assignable_v<T>) {
            target = std::move(source);
        } else if constexpr (std::is_nothrow_swappable_v<T>) {
            using std::swap;
            swap(target, source);
        } else {
            T *address = std::addressof(target);
            address->~T();
            ::new (static_cast<void *>(address)) T(std::move(source));
        }
    }
};

} // namespace detail

} // namespace dictionary
