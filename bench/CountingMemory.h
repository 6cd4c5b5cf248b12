// CountingMemory.h - byte accounting for the containers raced by PeerBenchmark.
//
// Every container under test takes its storage through one of two counting front ends, so the race can
// report how many bytes each one really keeps per stored pair:
//
//   CountingAllocator<T>   a standard allocator for the std, boost, absl and tsl maps; it takes raw
//                          storage straight from malloc, exactly as std::allocator would through the
//                          global operator new, and counts the requested bytes.
//   CountingMemoryPolicy   the memory policy (TMemoryAllocator) for Dictionary; it forwards to the
//                          library's DefaultMemoryAllocator, so the dictionary runs on its real
//                          allocation path, and counts the requested bytes.
//
// The dictionary also creates small bookkeeping objects (its pool object and the pool's block records)
// with the global operator new. CountingGlobalNew.cpp replaces the global allocation functions and counts
// their requested bytes while MemoryCounter::countGlobalNew is set, so those objects are included too.
// CountingMemoryPolicy switches that counting off around its own call of DefaultMemoryAllocator (which
// uses the global operator new) so that its bytes are not counted twice.
//
// The counters are plain globals: each container runs alone, single-threaded, in its own process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "ObjectPool.h"

/// Live and peak bytes of the storage the container under test holds.
struct MemoryCounter {
    static inline size_t live = 0;
    static inline size_t peak = 0;
    /// When set, the replaced global operator new counts its requests as well.
    static inline bool countGlobalNew = false;

    static void Add(size_t bytes) noexcept {
        live += bytes;
        if (live > peak)
            peak = live;
    }
    static void Subtract(size_t bytes) noexcept { live -= bytes; }
    /// Starts a new peak measurement from the bytes live now.
    static void ResetPeak() noexcept { peak = live; }

    MemoryCounter() = delete;
};

/// Switches the counting of the global operator new off for one scope, restoring it afterwards.
class GlobalNewCountingPause {
public:
    GlobalNewCountingPause() noexcept : _saved(MemoryCounter::countGlobalNew) {
        MemoryCounter::countGlobalNew = false;
    }
    ~GlobalNewCountingPause() { MemoryCounter::countGlobalNew = _saved; }
    GlobalNewCountingPause(const GlobalNewCountingPause &) = delete;
    GlobalNewCountingPause &operator=(const GlobalNewCountingPause &) = delete;

private:
    bool _saved;
};

/// A standard allocator that counts the bytes it hands out.
template <typename T>
struct CountingAllocator {
    using value_type = T;

    CountingAllocator() noexcept = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U> &) noexcept {}

    T *allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        const size_t bytes = count * sizeof(T);
        void *storage = nullptr;
        if constexpr (alignof(T) > alignof(std::max_align_t)) {
            // aligned_alloc wants a size that is a multiple of the alignment.
            const size_t rounded = (bytes + alignof(T) - 1) / alignof(T) * alignof(T);
            storage = std::aligned_alloc(alignof(T), rounded == 0 ? alignof(T) : rounded);
        } else {
            storage = std::malloc(bytes == 0 ? 1 : bytes);
        }
        if (storage == nullptr)
            throw std::bad_alloc();
        MemoryCounter::Add(bytes);
        return static_cast<T *>(storage);
    }

    void deallocate(T *pointer, size_t count) noexcept {
        if (pointer == nullptr)
            return;
        MemoryCounter::Subtract(count * sizeof(T));
        std::free(pointer);
    }

    template <typename U>
    bool operator==(const CountingAllocator<U> &) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const CountingAllocator<U> &) const noexcept {
        return false;
    }
};

/// The dictionary's memory policy in the race: DefaultMemoryAllocator, counted.
struct CountingMemoryPolicy {
    static void *Allocate(size_t size) noexcept {
        GlobalNewCountingPause pause;
        void *storage = DefaultMemoryAllocator::Allocate(size);
        if (storage != nullptr)
            MemoryCounter::Add(size);
        return storage;
    }

    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer == nullptr)
            return;
        MemoryCounter::Subtract(size);
        DefaultMemoryAllocator::Deallocate(pointer, size);
    }

    CountingMemoryPolicy() = delete;
};
