// GlobalNewHook.cpp - see GlobalNewHook.h. It lives in a file of its own so that the compiler never
// sees a counted allocation and its release inlined together.

#include "GlobalNewHook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Atomic, so that a multi-threaded test program can link the hook too; its failure injection is
// still meant for one thread at a time (another thread's allocation may take the failure).
std::atomic<long> live{0};
std::atomic<bool> armed{false};
std::atomic<size_t> armedCalls{0};
std::atomic<size_t> failAt{0};
std::atomic<size_t> countdown{0}; // FailNthCall: 0 never fails, n: the nth call from now fails

bool CountdownFailsNow() noexcept {
    size_t left = countdown.load(std::memory_order_relaxed);
    while (left != 0 && !countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left == 1;
}

// Out of line, so that the compiler does not pair a `new` it sees with this `free`.
[[gnu::noinline]] void *RawAllocate(std::size_t size) noexcept {
    void *pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer != nullptr) {
        ++live;
    }
    return pointer;
}
[[gnu::noinline]] void *RawAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
    std::size_t align = static_cast<std::size_t>(alignment);
    align = align < sizeof(void *) ? sizeof(void *) : align;
    void *pointer = nullptr;
    if (posix_memalign(&pointer, align, size == 0 ? 1 : size) != 0) {
        return nullptr;
    }
    ++live;
    return pointer;
}
[[gnu::noinline]] void RawFree(void *pointer) noexcept {
    if (pointer != nullptr) {
        --live;
        std::free(pointer);
    }
}
} // namespace

namespace GlobalNewHook {
long Live() { return live; }
size_t ArmedCalls() { return armedCalls; }
void ArmThrowingAt(size_t call) {
    failAt = call;
    armed = true;
}
void Disarm() {
    armed = false;
    failAt = 0;
    countdown = 0;
}
void FailNthCall(size_t n) { countdown = n; }
} // namespace GlobalNewHook

void *operator new(std::size_t size) {
    if (armed && ++armedCalls == failAt) {
        throw std::bad_alloc();
    }
    if (CountdownFailsNow()) {
        throw std::bad_alloc();
    }
    void *pointer = RawAllocate(size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return CountdownFailsNow() ? nullptr : RawAllocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return ::operator new(size, std::nothrow);
}
void operator delete(void *pointer) noexcept { RawFree(pointer); }
void operator delete[](void *pointer) noexcept { RawFree(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { RawFree(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { RawFree(pointer); }
void operator delete(void *pointer, const std::nothrow_t &) noexcept { RawFree(pointer); }
void operator delete[](void *pointer, const std::nothrow_t &) noexcept { RawFree(pointer); }

// The over-aligned forms (types declared alignas beyond the fundamental alignment).
void *operator new(std::size_t size, std::align_val_t alignment) {
    if (armed && ++armedCalls == failAt) {
        throw std::bad_alloc();
    }
    if (CountdownFailsNow()) {
        throw std::bad_alloc();
    }
    void *pointer = RawAllocateAligned(size, alignment);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    return ::operator new(size, alignment);
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return CountdownFailsNow() ? nullptr : RawAllocateAligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return ::operator new(size, alignment, std::nothrow);
}
void operator delete(void *pointer, std::align_val_t) noexcept { RawFree(pointer); }
void operator delete[](void *pointer, std::align_val_t) noexcept { RawFree(pointer); }
void operator delete(void *pointer, std::size_t, std::align_val_t) noexcept { RawFree(pointer); }
void operator delete[](void *pointer, std::size_t, std::align_val_t) noexcept { RawFree(pointer); }
void operator delete(void *pointer, std::align_val_t, const std::nothrow_t &) noexcept { RawFree(pointer); }
void operator delete[](void *pointer, std::align_val_t, const std::nothrow_t &) noexcept {
    RawFree(pointer);
}
