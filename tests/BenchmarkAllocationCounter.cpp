// Replaces every global allocation function of the test program with a counting one, so that a
// test can prove that a piece of code gave back everything it allocated. It lives in a file of its
// own so that the compiler never sees a counted allocation and its release inlined together.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
long liveAllocations = 0;

void *CountedAllocate(std::size_t size) noexcept {
    void *pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer != nullptr) {
        liveAllocations++;
    }
    return pointer;
}

void CountedFree(void *pointer) noexcept {
    if (pointer != nullptr) {
        liveAllocations--;
        std::free(pointer);
    }
}
} // namespace

long LiveAllocations() {
    return liveAllocations;
}

void *operator new(std::size_t size) {
    void *pointer = CountedAllocate(size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void *operator new[](std::size_t size) {
    return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return CountedAllocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return CountedAllocate(size);
}
void operator delete(void *pointer) noexcept {
    CountedFree(pointer);
}
void operator delete[](void *pointer) noexcept {
    CountedFree(pointer);
}
void operator delete(void *pointer, std::size_t) noexcept {
    CountedFree(pointer);
}
void operator delete[](void *pointer, std::size_t) noexcept {
    CountedFree(pointer);
}
void operator delete(void *pointer, const std::nothrow_t &) noexcept {
    CountedFree(pointer);
}
void operator delete[](void *pointer, const std::nothrow_t &) noexcept {
    CountedFree(pointer);
}
