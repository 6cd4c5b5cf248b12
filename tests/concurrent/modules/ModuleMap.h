// ModuleMap.h - what the test program and the modules it uses share: the type of the dictionary
// they race on, and the functions each module exports.
//
// Every module compiles its own copy of the library's inline code. A module built with hidden
// symbols (the usual advice for a shared library, and what every Windows DLL gets), or loaded with
// dlopen into a program that exports none, keeps its own copies of the library's statics and
// thread-locals, so nothing a dictionary's safety depends on may live there.
#pragma once

#include <cstdint>

#include "ConcurrentDictionary.h"
#include "FaultingMemory.h"

using ModuleKey = std::uint64_t;
using ModuleMap =
    ConcurrentDictionary<ModuleKey, ModuleKey, DefaultEqualityComparer<ModuleKey>, FaultingMemory>;

/// The keys a writer churns and readers look up, spread over many buckets, and their values.
inline ModuleKey ModuleKeyOf(ModuleKey i) { return i * 0x9E3779B97F4A7C15ull >> 8; }
inline ModuleKey ModuleValueOf(ModuleKey key) { return key ^ 0x5555; }

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

/// Grows `map` from `first` keys on through many rehashes, `rounds` times: each round adds keys
/// [first, first + added) and removes them again. Keys below `first` stay.
using ModuleWriter = void (*)(ModuleMap &map, ModuleKey first, ModuleKey added, unsigned rounds);

/// Sets `key` to `value` in `map`: a write made by the module's own copy of the library.
using ModuleSetter = void (*)(ModuleMap &map, ModuleKey key, ModuleKey value);
