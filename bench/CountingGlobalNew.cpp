// CountingGlobalNew.cpp - the race's replacement of the global allocation functions.
//
// Every block carries a 16-byte header holding the bytes that were counted for it (0 while
// MemoryCounter::countGlobalNew is off), so a block is uncounted exactly as it was counted, whatever
// the flag says when it dies. The aligned forms keep the library's defaults; they neither see nor
// touch these headers. See CountingMemory.h for what is counted and why.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CountingMemory.h"

namespace {

constexpr size_t kNewHeaderSize = alignof(std::max_align_t);
static_assert(kNewHeaderSize >= sizeof(size_t), "header too small for its size field");

void *CountedNew(size_t size) noexcept {
    if (size > SIZE_MAX - kNewHeaderSize)
        return nullptr;
    void *raw = std::malloc(size + kNewHeaderSize);
    if (raw == nullptr)
        return nullptr;
    const size_t counted = MemoryCounter::countGlobalNew ? size : 0;
    std::memcpy(raw, &counted, sizeof counted);
    MemoryCounter::Add(counted);
    return static_cast<char *>(raw) + kNewHeaderSize;
}

void *ThrowingNew(size_t size) {
    for (;;) {
        if (void *storage = CountedNew(size))
            return storage;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void CountedDelete(void *pointer) noexcept {
    if (pointer == nullptr)
        return;
    char *raw = static_cast<char *>(pointer) - kNewHeaderSize;
    size_t counted = 0;
    std::memcpy(&counted, raw, sizeof counted);
    MemoryCounter::Subtract(counted);
    std::free(raw);
}

} // namespace

void *operator new(size_t size) { return ThrowingNew(size); }
void *operator new[](size_t size) { return ThrowingNew(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    try {
        return ThrowingNew(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    try {
        return ThrowingNew(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *pointer) noexcept { CountedDelete(pointer); }
void operator delete[](void *pointer) noexcept { CountedDelete(pointer); }
void operator delete(void *pointer, size_t) noexcept { CountedDelete(pointer); }
void operator delete[](void *pointer, size_t) noexcept { CountedDelete(pointer); }
void operator delete(void *pointer, const std::nothrow_t &) noexcept { CountedDelete(pointer); }
void operator delete[](void *pointer, const std::nothrow_t &) noexcept { CountedDelete(pointer); }
