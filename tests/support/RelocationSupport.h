// RelocationSupport.h - a Tracked that a rehash copies instead of moving.
//
// A rehash moves pairs whose key and value types move without throwing (Tracked does), and copies
// the others, so that a failed rehash can leave the old table untouched. Tests of the copying
// rehash and of its rollback after a failed copy use this type.
#pragma once

#include <utility>

#include "TestSupport.h"

/// Tracked with a move constructor that is not declared noexcept (it does not throw, but the
/// dictionary must assume it may). Converts from Tracked both ways, so `Tracked(n)` builds a key or
/// a value of this type; a conversion from a Tracked temporary is a move, never a counted copy.
struct CopyRelocatedTracked : Tracked {
    explicit CopyRelocatedTracked(int v = 0) : Tracked(v) {}
    CopyRelocatedTracked(const Tracked &other) : Tracked(other) {}
    CopyRelocatedTracked(Tracked &&other) noexcept : Tracked(std::move(other)) {}
    CopyRelocatedTracked(const CopyRelocatedTracked &other) = default;
    CopyRelocatedTracked(CopyRelocatedTracked &&other) noexcept(false)
        : Tracked(static_cast<Tracked &&>(other)) {}
    CopyRelocatedTracked &operator=(const CopyRelocatedTracked &) = default;
    CopyRelocatedTracked &operator=(CopyRelocatedTracked &&) = default;
};
static_assert(!std::is_nothrow_move_constructible_v<CopyRelocatedTracked>);
static_assert(std::is_nothrow_move_assignable_v<CopyRelocatedTracked>);
