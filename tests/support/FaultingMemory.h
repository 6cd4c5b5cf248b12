// FaultingMemory.h - a memory policy whose released blocks fault when they are read.
//
// Every block is a private anonymous mapping of its own. Deallocate does not give the addresses
// back: it replaces the block by an inaccessible mapping of the same range (its pages are freed,
// its addresses stay reserved), so a thread that reads a released block faults on the spot, with
// or without a sanitizer, and no later block can take its place. For the tests of storage that
// readers walk beside its writer; the address space a test's released blocks keep is small.
// Stateless, so that every module of a program that includes it allocates and releases alike.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

struct FaultingMemory {
    static void *Allocate(size_t size) noexcept {
        void *block = ::mmap(nullptr, _Rounded(size), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return block == MAP_FAILED ? nullptr : block;
    }
    static void Deallocate(void *pointer, size_t size) noexcept {
        if (pointer != nullptr) {
            ::mmap(pointer, _Rounded(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED |
                   MAP_NORESERVE, -1, 0);
        }
    }

private:
    static size_t _Rounded(size_t size) noexcept {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        return (size + page - 1) / page * page;
    }
};
