// TestSupport.h - instruments shared by the test suite: a memory policy that counts and can fail on
// the Nth allocation, and a value type that counts its instances and can throw on the Nth copy.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "ObjectPool.h"

/// A memory policy that forwards to DefaultMemoryAllocator, counts live allocations and bytes, checks
/// that every Deallocate gets the byte count its Allocate was asked for, and returns null on the
/// allocation numbered `failAt` (1-based, counted since the last Reset) or on every allocation after
/// it when `failFromThenOn` is set.
struct CountingAllocator {
    struct State {
        size_t allocations = 0;      // Allocate calls since Reset (failed ones included)
        size_t liveAllocations = 0;  // successful Allocate calls not yet deallocated
        size_t liveBytes = 0;
        size_t peakBytes = 0;
        size_t failAt = 0;           // 0: never fail
        bool failFromThenOn = false;
        size_t sizeMismatches = 0;   // Deallocate sizes that differ from the allocation's
        std::map<void *, size_t> sizes;
    };

    static State &Get() {
        static State state;
        return state;
    }

    /// Forgets the history and the failure plan (live allocations must be zero for a clean start).
    static void Reset() { Get() = State(); }

    /// Fails allocation number `n` from now on counting (1 = the next one); 0 disables.
    static void FailAt(size_t n, bool fromThenOn = false) {
        State &s = Get();
        s.failAt = n == 0 ? 0 : s.allocations + n;
        s.failFromThenOn = fromThenOn;
    }

    static void *Allocate(size_t size) noexcept {
        State &s = Get();
        ++s.allocations;
        if (s.failAt != 0 &&
            (s.allocations == s.failAt || (s.failFromThenOn && s.allocations > s.failAt))) {
            return nullptr;
        }
        void *pointer = DefaultMemoryAllocator::Allocate(size);
        if (pointer != nullptr) {
            ++s.liveAllocations;
            s.liveBytes += size;
            if (s.liveBytes > s.peakBytes) {
                s.peakBytes = s.liveBytes;
            }
            try {
                s.sizes[pointer] = size;
            } catch (...) {
                // The books themselves could not grow: every later figure would be wrong, so stop
                // loudly instead of reporting a false size mismatch or drift.
                std::fputs("CountingAllocator: cannot record an allocation\n", stderr);
                std::abort();
            }
        }
        return pointer;
    }

    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer == nullptr) {
            return;
        }
        State &s = Get();
        auto it = s.sizes.find(pointer);
        if (it == s.sizes.end() || it->second != size) {
            ++s.sizeMismatches;
        }
        if (it != s.sizes.end()) {
            s.liveBytes -= it->second;
            s.sizes.erase(it);
        }
        --s.liveAllocations;
        DefaultMemoryAllocator::Deallocate(pointer, size);
    }

    CountingAllocator() = delete;
};

/// Thrown by Tracked's copy when its countdown runs out.
struct CopyFailure : std::runtime_error {
    CopyFailure() : std::runtime_error("injected copy failure") {}
};

/// A value (or key) that counts its live instances, counts copies, and throws CopyFailure on the
/// copy numbered `failAt` (1-based since the last Reset). Its move does not throw and is counted
/// apart. Destroying an instance twice, or using a destroyed one, is caught by the `alive` stamp.
struct Tracked {
    static constexpr unsigned aliveStamp = 0x5a5a1234u;

    struct State {
        long live = 0;
        size_t copies = 0;
        size_t moves = 0;
        size_t failAt = 0;
        size_t doubleDestroys = 0;
    };
    static State &Get() {
        static State state;
        return state;
    }
    static void Reset() { Get() = State(); }
    /// Fails copy number `n` from now on counting (1 = the next one); 0 disables.
    static void FailCopyAt(size_t n) { Get().failAt = n == 0 ? 0 : Get().copies + n; }

    int value;
    std::string payload; // heap-backed, so leaks and double frees show under sanitizers
    unsigned alive;

    explicit Tracked(int v = 0) : value(v), payload(Text(v)), alive(aliveStamp) { ++Get().live; }

    Tracked(const Tracked &other) : value(other.value), payload(), alive(0) {
        State &s = Get();
        ++s.copies;
        if (s.failAt != 0 && s.copies == s.failAt) {
            throw CopyFailure();
        }
        payload = other.payload;
        alive = aliveStamp;
        ++s.live;
    }

    Tracked(Tracked &&other) noexcept
        : value(other.value), payload(std::move(other.payload)), alive(aliveStamp) {
        ++Get().moves;
        ++Get().live;
    }

    Tracked &operator=(const Tracked &other) {
        State &s = Get();
        ++s.copies;
        if (s.failAt != 0 && s.copies == s.failAt) {
            throw CopyFailure();
        }
        value = other.value;
        payload = other.payload;
        return *this;
    }

    Tracked &operator=(Tracked &&other) noexcept {
        value = other.value;
        payload = std::move(other.payload);
        return *this;
    }

    ~Tracked() {
        if (alive != aliveStamp) {
            ++Get().doubleDestroys;
        }
        alive = 0;
        --Get().live;
    }

    bool operator==(const Tracked &other) const { return value == other.value; }

    static std::string Text(int v) { return "tracked value number " + std::to_string(v); }
};

/// Hashes a Tracked key by its number (identity, like int keys), so tests can aim at buckets.
struct TrackedComparer {
    static size_t GetHashCode(const Tracked &key) { return static_cast<size_t>(key.value); }
    static bool Equals(const Tracked &a, const Tracked &b) { return a.value == b.value; }
    TrackedComparer() = delete;
};
