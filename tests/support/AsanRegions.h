// AsanRegions.h - AddressSanitizer's manual poisoning, or nothing where the build has no ASan.
//
// Tests that make parts of a block unreadable poison them byte-exactly under AddressSanitizer (and
// page-protect them in every build); without the sanitizer's interface the two macros do nothing.
#pragma once

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif
